/*
 * Lays out the PIN page as a plain view of PinSetupLogic. Keys from the pad and the keyboard go to
 * the logic, which emits changed(), and _refresh() then sets prompt, dots, status and pad from the
 * logic's getters; the page keeps no digits of its own. Leaving is reported through finished():
 * true follows the logic's completed(), false follows the arrow or a back request that the logic
 * allows.
 */
#include "pin/pin_setup_screen.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui_kit/busy_indicator.h"
#include "ui_kit/pin_pad.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

// Two numbered dots joined by a short line; the second fills when the confirm step is reached.
class PinStepIndicator : public QWidget {
 public:
  // The fixed size is two dots and the line between them: 24 * 2 + 32 = 80 pixels wide and 24
  // high.
  explicit PinStepIndicator(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pin_steps"));
    setFixedSize(kDot * 2 + kLine, kDot);
  }
  void setSecond(bool on) {
    _second = on;
    update();
  }
  bool second() const { return _second; }

 protected:
  // The line runs from the right edge of the first dot at x = 24 to the left edge of the second at
  // x = 56, halfway down at y = 12, and takes its colour from the second dot's state. The first
  // dot is always lit, because the indicator is hidden until the new PIN is being chosen.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(_second ? colors::gold : colors::textFaint, 2));
    p.drawLine(kDot, kDot / 2, kDot + kLine, kDot / 2);
    auto dot = [&](int x, bool on, const QString& label) {
      p.setPen(Qt::NoPen);
      p.setBrush(on ? colors::gold : colors::raised);
      p.drawEllipse(QRect(x, 0, kDot, kDot));
      p.setPen(on ? colors::textOnAccent : colors::textFaint);
      p.setFont(Theme::font(type::small, 700));
      p.drawText(QRect(x, 0, kDot, kDot), Qt::AlignCenter, label);
    };
    dot(0, true, QStringLiteral("1"));
    dot(kDot + kLine, _second, QStringLiteral("2"));
  }

 private:
  static constexpr int kDot = 24;
  static constexpr int kLine = 32;
  bool _second = false;
};

namespace {

QLabel* lockTile(QWidget* parent) {
  auto* tile = Theme::iconLabel(QStringLiteral("lock"), 28, colors::textOnAccent, parent);
  tile->setObjectName(QStringLiteral("pin_logo"));
  tile->setFixedSize(52, 52);
  tile->setAlignment(Qt::AlignCenter);
  // The glyph's colour is restated: this style sheet replaces the icon's own.
  tile->setStyleSheet(QStringLiteral("background: %1; border-radius: 14px; color: %2;")
                          .arg(Theme::css(colors::gold), Theme::css(colors::textOnAccent)));
  return tile;
}

}  // namespace

PinSetupScreen::PinSetupScreen(const QString& title, const QString& subtitle,
                               PinSetupLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("pin_setup_screen"));
  // The page itself takes the keyboard focus, since typed digits are read in its keyPressEvent and
  // not in a text field.
  setFocusPolicy(Qt::StrongFocus);
  // As a child the logic is deleted with the page; a check or save still waiting then finds its
  // token dead and stops.
  logic->setParent(this);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  _bar = new AppBar(QString(), true, this);
  // The arrow does not ask onWillPop(): _refresh() hides the bar in the confirm step, so a press
  // comes from a step where leaving is allowed.
  connect(_bar, &AppBar::backRequested, this, [this] { Q_EMIT finished(false); });
  outer->addWidget(_bar);

  auto* column = new QVBoxLayout;
  column->setContentsMargins(space::lg, space::sm, space::lg, space::lg);
  column->setSpacing(0);
  outer->addLayout(column, 1);
  column->addStretch(1);
  column->addWidget(lockTile(this), 0, Qt::AlignHCenter);
  column->addSpacing(space::md);

  auto* titleLabel = new QLabel(title, this);
  titleLabel->setObjectName(QStringLiteral("pin_title"));
  Theme::setRole(titleLabel, TextRole::headline);
  titleLabel->setAlignment(Qt::AlignHCenter);
  titleLabel->setWordWrap(true);
  column->addWidget(titleLabel);
  column->addSpacing(space::xs);
  auto* subtitleLabel = new QLabel(subtitle, this);
  subtitleLabel->setObjectName(QStringLiteral("pin_subtitle"));
  Theme::setRole(subtitleLabel, TextRole::secondary);
  subtitleLabel->setAlignment(Qt::AlignHCenter);
  subtitleLabel->setWordWrap(true);
  column->addWidget(subtitleLabel);
  column->addSpacing(space::lg);

  _steps = new PinStepIndicator(this);
  column->addWidget(_steps, 0, Qt::AlignHCenter);
  column->addSpacing(space::lg);

  _prompt = new QLabel(this);
  _prompt->setObjectName(QStringLiteral("pin_prompt"));
  Theme::setRole(_prompt, TextRole::bodyStrong);
  _prompt->setAlignment(Qt::AlignHCenter);
  column->addWidget(_prompt);
  column->addSpacing(space::sm);
  _dots = new PinDots(this);
  column->addWidget(_dots, 0, Qt::AlignHCenter);
  column->addSpacing(space::sm);

  // The status line keeps two lines of height, so the pad never jumps.
  auto* statusBox = new QWidget(this);
  statusBox->setFixedHeight(2 * QFontMetrics(Theme::font(type::body)).lineSpacing());
  auto* statusRow = new QHBoxLayout(statusBox);
  statusRow->setContentsMargins(0, 0, 0, 0);
  _spinner = new BusyIndicator(statusBox, 20, 2);
  _spinner->setObjectName(QStringLiteral("pin_saving"));
  statusRow->addWidget(_spinner, 0, Qt::AlignCenter);
  _status = new QLabel(statusBox);
  _status->setObjectName(QStringLiteral("pin_status"));
  _status->setTextFormat(Qt::PlainText);
  _status->setAlignment(Qt::AlignCenter);
  _status->setWordWrap(true);
  statusRow->addWidget(_status, 1);
  column->addWidget(statusBox);
  column->addSpacing(space::sm);

  _pad = new PinPad(this);
  column->addWidget(_pad, 0, Qt::AlignHCenter);
  column->addStretch(1);
  // The keyboard path ends in the same onDigit and onBackspace, so both kinds of input obey the
  // same busy and lock-out checks.
  connect(_pad, &PinPad::digit, logic, &PinSetupLogic::onDigit);
  connect(_pad, &PinPad::backspace, logic, &PinSetupLogic::onBackspace);
  connect(_pad, &PinPad::submit, logic, &PinSetupLogic::onPinComplete);

  connect(logic, &PinSetupLogic::changed, this, &PinSetupScreen::_refresh);
  connect(logic, &PinSetupLogic::completed, this, [this] { Q_EMIT finished(true); });
  // The first fill comes last because _refresh() uses the widgets created above without null
  // checks.
  _refresh();
}

void PinSetupScreen::requestBack() {
  if (_logic->onWillPop()) Q_EMIT finished(false);
}

void PinSetupScreen::_refresh() {
  const auto step = _logic->step();
  _bar->setVisible(step != PinSetupLogic::Step::confirm);
  _steps->setVisible(step != PinSetupLogic::Step::current);
  _steps->setSecond(step == PinSetupLogic::Step::confirm);
  switch (step) {
    case PinSetupLogic::Step::current:
      _prompt->setText(QStringLiteral("Enter your current PIN"));
      break;
    case PinSetupLogic::Step::enter:
      _prompt->setText(QStringLiteral("Enter a new PIN"));
      break;
    case PinSetupLogic::Step::confirm:
      _prompt->setText(QStringLiteral("Confirm your PIN"));
      break;
  }
  _dots->setFilled(static_cast<int>(_logic->entry().size()));
  // The dots take the error look only while the entry is empty: a refusal clears the entry and
  // sets the message, and the next digit removes the message again.
  _dots->setError(_logic->error().has_value() && _logic->entry().isEmpty());

  _spinner->setVisible(_logic->busy());
  _status->setVisible(!_logic->busy());
  QColor color = colors::textFaint;
  QString text;
  // The lock-out comes before the error, so the countdown replaces an older message. The hint
  // about allowed PINs shows only in the enter step with nothing wrong.
  if (_logic->lockedOut()) {
    text = QStringLiteral("Too many attempts. Try again in %1 seconds")
               .arg(_logic->lockoutSeconds());
    color = colors::amber;
  } else if (_logic->error()) {
    text = *_logic->error();
    color = colors::red;
  } else if (step == PinSetupLogic::Step::enter) {
    text = QStringLiteral("At least 6 digits · Not all same · Not sequential");
  }
  _status->setText(text);
  _status->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(color)));

  _pad->setKeysEnabled(!_logic->busy() && !_logic->lockedOut());
  _pad->setSubmit(step == PinSetupLogic::Step::confirm ? PinPad::Submit::confirm
                                                       : PinPad::Submit::next,
                  _logic->entry().size() == PinSetupLogic::kPinLength);
}

void PinSetupScreen::keyPressEvent(QKeyEvent* event) {
  // Escape is handled before the logic sees the key, as it means back and not input. Keys the
  // logic declines, which is every key while it is busy or locked out, go on to the base class.
  if (event->key() == Qt::Key_Escape) {
    requestBack();
    return;
  }
  if (_logic->onKey(event)) return;
  QWidget::keyPressEvent(event);
}

// Taking the focus on each show lets the citizen type at once, without clicking the page first.
void PinSetupScreen::showEvent(QShowEvent*) { setFocus(Qt::OtherFocusReason); }

}  // namespace mox::screens
