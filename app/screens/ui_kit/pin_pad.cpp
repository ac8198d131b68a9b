#include "ui_kit/pin_pad.h"

#include <algorithm>

#include <QGridLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>

#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {
constexpr int kDot = 14;
constexpr int kDotGap = 18;
constexpr int kKey = 68;
constexpr int kKeyGap = 18;
}  // namespace

PinDots::PinDots(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pin_dots"));
  setFixedSize(sizeHint());
}

void PinDots::setFilled(int count) {
  _filled = std::clamp(count, 0, kLength);
  if (_filled > 0) _error = false;
  update();
}

void PinDots::setError(bool error) {
  _error = error;
  update();
}

QSize PinDots::sizeHint() const {
  return {kLength * kDot + (kLength - 1) * kDotGap + 4, kDot + 4};
}

void PinDots::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i < kLength; ++i) {
    const QRectF dot(2 + i * (kDot + kDotGap), 2, kDot, kDot);
    if (i < _filled) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(colors::gold);
    } else {
      painter.setPen(QPen(_error ? colors::red : QColor(255, 255, 255, 90), 1.5));
      painter.setBrush(Qt::NoBrush);
    }
    painter.drawEllipse(dot);
  }
}

PinPad::PinPad(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pin_pad"));
  setFocusPolicy(Qt::StrongFocus);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(kKeyGap);
  grid->setVerticalSpacing(space::sm);

  const auto makeKey = [this](const QString& name) {
    auto* key = new QPushButton(this);
    key->setObjectName(name);
    key->setProperty("pinKey", true);
    key->setFixedSize(kKey, kKey);
    key->setCursor(Qt::PointingHandCursor);
    // The pad takes the keyboard as a whole; tabbing through twelve keys helps nobody.
    key->setFocusPolicy(Qt::NoFocus);
    return key;
  };
  for (int d = 0; d <= 9; ++d) {
    auto* key = makeKey(QStringLiteral("pin_%1").arg(d));
    key->setText(QString::number(d));
    connect(key, &QPushButton::clicked, this, [this, d] {
      if (_keysEnabled) Q_EMIT digit(d);
    });
    _digits.at(static_cast<size_t>(d)) = key;
    if (d > 0) grid->addWidget(key, (d - 1) / 3, (d - 1) % 3);
  }
  _back = makeKey(QStringLiteral("pin_back"));
  _back->setProperty("pinKey", QStringLiteral("quiet"));
  _back->setIcon(Theme::icon(QStringLiteral("backspace"), 24, colors::textSecondary));
  _back->setIconSize(QSize(24, 24));
  _back->setToolTip(QStringLiteral("Delete"));
  connect(_back, &QPushButton::clicked, this, [this] {
    if (_keysEnabled) Q_EMIT backspace();
  });
  _submit = makeKey(QStringLiteral("pin_submit"));
  _submit->setProperty("pinKey", QStringLiteral("submit"));
  _submit->setIconSize(QSize(26, 26));
  connect(_submit, &QPushButton::clicked, this, [this] {
    if (_keysEnabled && _ready) Q_EMIT submit();
  });
  grid->addWidget(_back, 3, 0);
  grid->addWidget(_digits[0], 3, 1);
  grid->addWidget(_submit, 3, 2);
  _refreshSubmit();
}

void PinPad::setKeysEnabled(bool enabled) {
  _keysEnabled = enabled;
  for (auto* key : _digits) key->setEnabled(enabled);
  _back->setEnabled(enabled);
  _refreshSubmit();
}

void PinPad::setSubmit(Submit look, bool ready) {
  _look = look;
  _ready = ready;
  _refreshSubmit();
}

void PinPad::_refreshSubmit() {
  const bool active = _keysEnabled && _ready;
  _submit->setEnabled(active);
  _submit->setToolTip(_look == Submit::next ? QStringLiteral("Next") : QStringLiteral("Confirm"));
  _submit->setIcon(
      Theme::icon(_look == Submit::next ? QStringLiteral("arrow_forward") : QStringLiteral("check"),
                  26, active ? colors::textOnAccent : colors::textFaint));
}

QSize PinPad::sizeHint() const {
  return {3 * kKey + 2 * kKeyGap, 4 * kKey + 3 * space::sm};
}

void PinPad::keyPressEvent(QKeyEvent* event) {
  if (!_keysEnabled) {
    QWidget::keyPressEvent(event);
    return;
  }
  const QString text = event->text();
  if (text.size() == 1 && text.at(0).isDigit() && text.at(0).unicode() < 128) {
    Q_EMIT digit(text.at(0).digitValue());
    return;
  }
  switch (event->key()) {
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
      Q_EMIT backspace();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (_ready) Q_EMIT submit();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

}  // namespace mox::ui
