/*
 * Draws a row of dots that shows how far a PIN entry has come, and a pad of twelve keys that turns
 * clicks and key presses into digit, backspace and submit signals. The two widgets never call each
 * other: the listener to the signals passes the new count to setFilled and the submit key's state
 * to setSubmit. Two flags gate the pad, _keysEnabled for all input and _ready for submit alone,
 * and both the click handlers and keyPressEvent check them. Each resize works out the keys' size
 * and places them again.
 */
#include "ui_kit/pin_pad.h"

#include <algorithm>

#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>

#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {
constexpr int kDot = 14;
constexpr int kDotGap = 18;
constexpr int kKey = 68;
constexpr int kSmallestKey = 48;
constexpr int kKeyGap = 18;
constexpr int kRowGap = 12;

QSize padSize(int side) {
  // Three keys across with two gaps, four down with three: a side of 68 gives 240 by 308.
  return {3 * side + 2 * kKeyGap, 4 * side + 3 * kRowGap};
}
}  // namespace

PinDots::PinDots(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pin_dots"));
  setFixedSize(sizeHint());
}

void PinDots::setFilled(int count) {
  _filled = std::clamp(count, 0, kLength);
  // A count of 0 leaves the error alone, so clearing the entry after a wrong PIN keeps the red
  // outline until a digit arrives.
  if (_filled > 0) _error = false;
  update();
}

void PinDots::setError(bool error) {
  _error = error;
  update();
}

QSize PinDots::sizeHint() const {
  // The extra 4 leaves 2 pixels on each side, so that the outline, drawn half outside its circle,
  // is not clipped: 6 * 14 + 5 * 18 + 4 = 178 wide.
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
      // Only empty dots carry the error colour, so it shows on the whole row when the count is 0.
      painter.setPen(QPen(_error ? colors::red : QColor(255, 255, 255, 90), 1.5));
      painter.setBrush(Qt::NoBrush);
    }
    painter.drawEllipse(dot);
  }
}

PinPad::PinPad(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pin_pad"));
  setFocusPolicy(Qt::StrongFocus);
  const auto makeKey = [this](const QString& name) {
    auto* key = new QPushButton(this);
    key->setObjectName(name);
    key->setProperty("pinKey", true);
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
  }
  _back = makeKey(QStringLiteral("pin_back"));
  // Replaces the plain true that makeKey set, so a style sheet can tell this key from the digits.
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
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  _refreshSubmit();
  _placeKeys();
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
  // Enabling the pad again does not by itself wake the submit key: it also needs the last
  // setSubmit to have said ready.
  const bool active = _keysEnabled && _ready;
  _submit->setEnabled(active);
  _submit->setToolTip(_look == Submit::next ? QStringLiteral("Next") : QStringLiteral("Confirm"));
  _submit->setIcon(
      Theme::icon(_look == Submit::next ? QStringLiteral("arrow_forward") : QStringLiteral("check"),
                  26, active ? colors::textOnAccent : colors::textFaint));
}

QSize PinPad::sizeHint() const {
  return padSize(kKey);
}

QSize PinPad::minimumSizeHint() const {
  // Only the height gives way: the width stays that of full-size keys, 240, while the height may
  // fall to 4 * 48 + 3 * 12 = 228.
  return {padSize(kKey).width(), padSize(kSmallestKey).height()};
}

void PinPad::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _placeKeys();
}

// Laid out by hand rather than by a grid: a layout squeezed below its keys' size squashes them
// into flat rounded rectangles, where here they shrink as circles and stay centred.
void PinPad::_placeKeys() {
  // The height alone sets the size: 260 gives (260 - 36) / 4 = 56, hence a radius of 28 and a 21
  // pixel font.
  const int side = std::clamp((height() - 3 * kRowGap) / 4, kSmallestKey, kKey);
  // _side starts at 0, below the smallest key, so the constructor's call always sizes the keys;
  // later ones restyle them only when the size changes.
  if (side != _side) {
    _side = side;
    const QString shape = QStringLiteral("border-radius: %1px; font-size: %2px;")
                              .arg(side / 2)
                              .arg(side * 26 / kKey);
    for (auto* key : findChildren<QPushButton*>()) {
      key->setFixedSize(side, side);
      key->setStyleSheet(shape);
    }
  }
  const QSize used = padSize(side);
  const int left = (width() - used.width()) / 2;
  // Below the smallest height the pad starts at 0, so it is the bottom row that gets cut and not
  // the top one.
  const int top = std::max(0, (height() - used.height()) / 2);
  const auto place = [&](QPushButton* key, int row, int column) {
    key->move(left + column * (side + kKeyGap), top + row * (side + kRowGap));
  };
  // Digit 5 lands in row 1, column 1; 0 does not fit this rule and is placed on its own below.
  for (int d = 1; d <= 9; ++d) place(_digits.at(static_cast<size_t>(d)), (d - 1) / 3, (d - 1) % 3);
  place(_back, 3, 0);
  place(_digits[0], 3, 1);
  place(_submit, 3, 2);
}

void PinPad::keyPressEvent(QKeyEvent* event) {
  if (!_keysEnabled) {
    QWidget::keyPressEvent(event);
    return;
  }
  const QString text = event->text();
  // isDigit also accepts the digits of other scripts, so the limit of 128 keeps only 0 to 9.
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
      // Enter is consumed even when the entry is not ready, so it does not travel on to a parent
      // widget.
      if (_ready) Q_EMIT submit();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

}  // namespace mox::ui
