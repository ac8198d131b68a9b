/*
 * Shows a PIN entry sheet and turns whatever happens to it into a single yes or no for the caller.
 * Pad presses and key events go into one PinLockLogic, whose changed signal makes the content
 * redraw itself from the logic's state, so the widgets keep no PIN of their own. The logic's
 * unlocked and forgotPin signals and the sheet's own finished signal all end in one shared reply,
 * and the first to arrive decides the answer.
 */
#include "shell/pin_confirm_sheet.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include <memory>

#include "platform/preferences.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/pin_pad.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

// The sheet's content: draws the logic and passes the keyboard to it.
class PinConfirmContent : public QWidget {
 public:
  explicit PinConfirmContent(PinLockLogic* logic) : _logic(logic) {
    setObjectName(QStringLiteral("pin_confirm"));
    setFocusPolicy(Qt::StrongFocus);
    // The content owns the logic from here, so the logic goes when the content is destroyed.
    logic->setParent(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(space::sm);
    auto* title = new QLabel(QStringLiteral("Enter your current PIN"), this);
    Theme::setRole(title, TextRole::title);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    _dots = new PinDots(this);
    column->addWidget(_dots, 0, Qt::AlignHCenter);
    _status = new QLabel(this);
    _status->setObjectName(QStringLiteral("pin_confirm_status"));
    _status->setTextFormat(Qt::PlainText);
    _status->setAlignment(Qt::AlignHCenter);
    _status->setWordWrap(true);
    // Room for one line is kept even when the text is empty, so the pad does not jump when a
    // message appears.
    _status->setMinimumHeight(QFontMetrics(Theme::font(type::body)).lineSpacing());
    column->addWidget(_status);
    _pad = new PinPad(this);
    column->addWidget(_pad, 0, Qt::AlignHCenter);
    connect(_pad, &PinPad::digit, logic, &PinLockLogic::onDigit);
    connect(_pad, &PinPad::backspace, logic, &PinLockLogic::onBackspace);
    connect(_pad, &PinPad::submit, logic, [logic] { logic->verify(); });
    connect(logic, &PinLockLogic::changed, this, [this] { _refresh(); });
    _refresh();
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (_logic->onKey(event)) return;
    QWidget::keyPressEvent(event);
  }

 private:
  void _refresh() {
    _dots->setFilled(static_cast<int>(_logic->entry().size()));
    const bool lockedOut = _logic->lockedOut();
    _status->setText(lockedOut ? QStringLiteral("Too many attempts. Try again in %1 seconds")
                                     .arg(_logic->lockoutSeconds())
                               : _logic->error().value_or(QString()));
    _status->setStyleSheet(
        QStringLiteral("color: %1;").arg(Theme::css(lockedOut ? colors::amber : colors::red)));
    // The dots show the error only until the first new digit; the message stays as long as the
    // logic holds it.
    _dots->setError(_logic->error().has_value() && _logic->entry().isEmpty());
    _pad->setKeysEnabled(!lockedOut && !_logic->verifying());
    _pad->setSubmit(PinPad::Submit::confirm,
                    _logic->entry().size() == PinLockLogic::kPinLength && !_logic->verifying());
  }

  PinLockLogic* _logic;
  PinDots* _dots = nullptr;
  QLabel* _status = nullptr;
  PinPad* _pad = nullptr;
};

}  // namespace

void confirmCurrentPinSheet(QWidget* over, std::function<void(bool)> done,
                            PinLockLogic::Verifier verifier) {
  auto* logic = new PinLockLogic(std::move(verifier));
  auto* content = new PinConfirmContent(logic);
  Sheet* sheet = Sheet::open(over, content);
  content->setFocus(Qt::PopupFocusReason);
  // One answer, whichever way the sheet ends.
  auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
  // The callback is moved out and cleared before it runs, so a second or nested call finds nothing
  // to run.
  const auto reply = [answer](bool confirmed) {
    if (!*answer) return;
    auto once = std::move(*answer);
    *answer = nullptr;
    once(confirmed);
  };
  QPointer<Sheet> open = sheet;
  // The reply goes first: finishing the sheet leads to reply(false), which must find the answer
  // already given. The callback may destroy the sheet, hence the guarded pointer.
  QObject::connect(logic, &PinLockLogic::unlocked, sheet, [reply, open] {
    reply(true);
    if (open) open->finish(Dialog::kConfirmed);
  });
  QObject::connect(logic, &PinLockLogic::forgotPin, sheet, [reply, open] {
    reply(false);
    if (open) open->finish(ModalLayer::kDismissed);
  });
  QObject::connect(sheet, &ModalLayer::finished, sheet, [reply](int) { reply(false); });
}

}  // namespace mox::screens
