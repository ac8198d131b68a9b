/*
 * Builds the wallet removal form and binds it to WalletResetLogic. Field signals feed the logic's
 * setters, the button starts submit(), and changed() runs _refresh(), which brings errors, busy
 * state and canSubmit() back to the widgets. The final question is a dialog over this page, handed
 * to the logic as a callback, so the logic itself needs no widgets. A back request and a completed
 * removal are passed on as signals for the owner to act on.
 */
#include "pin/wallet_reset_screen.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "ui_kit/busy_indicator.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

constexpr int kFormWidth = 680;

const QString kWarning = QStringLiteral(
    "This permanently erases your wallet from this device — signing keys, messages, contacts, "
    "and cached transaction history. There is no in-app undo.\n\n"
    "If you run a node on this computer, it is stopped and its identity, ledger copy and logs "
    "are removed too. Otherwise this machine would keep announcing its address to the network "
    "after you thought you had left.\n\n"
    "Your MOX is never lost on the network — but the ONLY way back on this or any other device "
    "is your 12-word seed phrase, or your appointed Guardians if you set them up.");

QLabel* wrapped(const QString& text, TextRole role, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  Theme::setRole(label, role);
  label->setWordWrap(true);
  return label;
}

// A tap anywhere on the acknowledgement's text toggles the box.
class ToggleLabel : public QLabel {
 public:
  ToggleLabel(const QString& text, QCheckBox* box, QWidget* parent)
      : QLabel(text, parent), _box(box) {
    setWordWrap(true);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Toggling the box emits its toggled signal, so a tap on the text reaches the logic by the
    // same path as a click on the box.
    if (event->button() == Qt::LeftButton) _box->toggle();
  }

 private:
  QCheckBox* _box;
};

}  // namespace

// The options are a local of this coroutine, so they live in its frame for as long as the dialog
// is open.
QCoro::Task<bool> WalletResetScreen::askFinal(QWidget* over) {
  Dialog::Options options;
  options.title = QStringLiteral("Remove wallet from this device?");
  options.text = QStringLiteral(
      "This is the last step. Once removed, this device has no way back in except your 12-word "
      "seed phrase or your appointed Guardians. Continue?");
  options.confirmLabel = QStringLiteral("Remove Wallet");
  options.cancelLabel = QStringLiteral("Cancel");
  options.destructive = true;
  co_return co_await Dialog::ask(over, options);
}

WalletResetScreen::WalletResetScreen(const QString& ownId,
                                     std::optional<WalletResetServices> services,
                                     QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("wallet_reset_screen"));
  // A caller may pass its own services; otherwise the real ones are built, with this page as the
  // place for the dialog. The QPointer turns null when the page is deleted, and the callback then
  // answers no, so a reset is not started without the question.
  if (!services) {
    QPointer<WalletResetScreen> self(this);
    services = WalletResetServices::real([self]() -> QCoro::Task<bool> {
      if (!self) co_return false;
      co_return co_await askFinal(self);
    });
  }
  // Created before the fields, because their signals are connected to it below. The page is its
  // parent, so the two are deleted together.
  _logic = new WalletResetLogic(ownId, std::move(*services), this);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("Remove Wallet From This Device"), true, this);
  connect(bar, &AppBar::backRequested, this, &WalletResetScreen::backRequested);
  outer->addWidget(bar);

  // A form reads best in a column: on a wide window the fields keep a form's width, centred,
  // instead of stretching across the whole page.
  const auto page = centredScroll(this, QStringLiteral("wallet_reset_scroll"), kFormWidth);
  page.centre->setContentsMargins(space::lg, space::md, space::lg, space::lg);
  _scroll = page.scroll;
  outer->addWidget(page.scroll, 1);
  QWidget* body = page.content;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);

  auto* warning = new QFrame(body);
  warning->setObjectName(QStringLiteral("reset_warning"));
  warning->setStyleSheet(
      QStringLiteral("#reset_warning { background: %1; border: 1px solid %2; border-radius: 12px; }")
          .arg(Theme::css(colors::redTint), Theme::css(colors::red)));
  auto* warningRow = new QHBoxLayout(warning);
  warningRow->setContentsMargins(space::md, space::md, space::md, space::md);
  warningRow->setSpacing(space::sm);
  warningRow->addWidget(Theme::iconLabel(QStringLiteral("warning"), 24, colors::red, warning), 0,
                        Qt::AlignTop);
  warningRow->addWidget(wrapped(kWarning, TextRole::body, warning), 1);
  column->addWidget(warning);
  column->addSpacing(space::xs);

  auto* ackRow = new QHBoxLayout;
  ackRow->setSpacing(space::xs);
  _ack = new QCheckBox(body);
  _ack->setObjectName(QStringLiteral("reset_ack"));
  ackRow->addWidget(_ack, 0, Qt::AlignTop);
  ackRow->addWidget(new ToggleLabel(QStringLiteral("I have saved my 12-word seed phrase and "
                                                   "understand this cannot be undone."),
                                    _ack, body),
                    1);
  column->addLayout(ackRow);
  connect(_ack, &QCheckBox::toggled, _logic, &WalletResetLogic::setAcknowledged);

  _pinBlock = new QWidget(body);
  auto* pinColumn = new QVBoxLayout(_pinBlock);
  pinColumn->setContentsMargins(0, space::xs, 0, 0);
  pinColumn->setSpacing(space::xs);
  pinColumn->addWidget(wrapped(QStringLiteral("Re-enter your PIN"), TextRole::bodyStrong, body));
  _pin = new QLineEdit(_pinBlock);
  _pin->setObjectName(QStringLiteral("reset_pin"));
  _pin->setEchoMode(QLineEdit::Password);
  _pin->setMaxLength(WalletResetLogic::kPinLength);
  // The validator refuses anything but digits, pasted text included, and the maximum length stops
  // at six. The input hint below only suggests a keypad and enforces nothing.
  _pin->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")),
                                                     _pin));
  _pin->setInputMethodHints(Qt::ImhDigitsOnly);
  pinColumn->addWidget(_pin);
  // What is wrong with the PIN sits under the PIN, not under the word further down.
  _pinError = fieldError(QStringLiteral("reset_pin_error"), _pinBlock, TextRole::body);
  pinColumn->addWidget(_pinError);
  column->addWidget(_pinBlock);
  connect(_pin, &QLineEdit::textChanged, _logic, &WalletResetLogic::setPin);

  column->addSpacing(space::xs);
  column->addWidget(wrapped(QStringLiteral("Type REMOVE to confirm"), TextRole::bodyStrong, body));
  _word = new QLineEdit(body);
  _word->setObjectName(QStringLiteral("reset_word"));
  _word->setPlaceholderText(WalletResetLogic::kWord);
  column->addWidget(_word);
  // textEdited fires for the user's edits only, so the setText() below does not call this handler
  // again; it does fire textChanged, which carries the text to the logic. setText() also moves the
  // cursor to the end, hence the saved position: an e typed between R and MOVE leaves the cursor
  // at 2, right after the new E.
  connect(_word, &QLineEdit::textEdited, this, [this](const QString& text) {
    // Letters capitalise as they are typed; the cursor stays where it was.
    const int at = _word->cursorPosition();
    _word->setText(text.toUpper());
    _word->setCursorPosition(at);
  });
  connect(_word, &QLineEdit::textChanged, _logic, &WalletResetLogic::setWord);

  _error = new QLabel(body);
  _error->setObjectName(QStringLiteral("reset_error"));
  _error->setTextFormat(Qt::PlainText);
  _error->setWordWrap(true);
  _error->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::red)));
  column->addWidget(_error);

  column->addSpacing(space::sm);
  _submit = new QPushButton(QStringLiteral("Remove Wallet From This Device"), body);
  _submit->setObjectName(QStringLiteral("reset_submit"));
  Theme::setRole(_submit, ButtonRole::danger);
  auto* submitRow = new QHBoxLayout(_submit);
  submitRow->setContentsMargins(0, 0, 0, 0);
  _spinner = new BusyIndicator(_submit, 20, 2);
  _spinner->setObjectName(QStringLiteral("reset_busy"));
  _spinner->setColor(colors::text);
  submitRow->addWidget(_spinner, 0, Qt::AlignCenter);
  column->addWidget(_submit);
  column->addStretch(1);
  // submit() is a coroutine that may go on long after the click handler has returned. Its task is
  // dropped here, because the outcome arrives through changed() and removed().
  connect(_submit, &QPushButton::clicked, _logic, [this] { _logic->submit(); });
  // Enter in either field presses the button, once the form allows it.
  for (auto* field : {_pin, _word}) {
    connect(field, &QLineEdit::returnPressed, this, [this] {
      if (_submit->isEnabled()) _submit->click();
    });
  }

  connect(_logic, &WalletResetLogic::changed, this, &WalletResetScreen::_refresh);
  connect(_logic, &WalletResetLogic::removed, this, &WalletResetScreen::removed);
  // Shows what the logic loaded in its constructor, such as a lock-out still running, since that
  // happened before changed() was connected.
  _refresh();
}

void WalletResetScreen::_refresh() {
  _pinBlock->setVisible(_logic->pinRequired());
  // Writes only on a difference, since setChecked() emits toggled, which sets the logic and brings
  // control back here.
  if (_ack->isChecked() != _logic->acknowledged()) _ack->setChecked(_logic->acknowledged());
  // Compared before the label is overwritten further down: only a message that differs from the
  // one on show counts as new, so a refresh caused by typing does not scroll to an old one.
  const bool newError = _logic->error() != _error->text() && !_logic->error().isEmpty();
  const bool newPinError =
      _logic->pinError() != _pinError->text() && !_logic->pinError().isEmpty();
  _error->setText(_logic->error());
  _error->setVisible(!_logic->error().isEmpty());
  showFieldError(_pinError, _logic->pinError());
  // On a short window the message sits below the fold: bring it into view (with the button).
  if (newError) {
    // The zero delay lets the event loop lay out the label just made visible; scrolling at once
    // would use the old geometry. If both messages are new, the removal's error decides where the
    // page scrolls.
    QTimer::singleShot(0, this, [this] { _scroll->ensureWidgetVisible(_submit); });
  } else if (newPinError) {
    QTimer::singleShot(0, this, [this] { _scroll->ensureWidgetVisible(_pinError); });
  }
  const bool busy = _logic->busy();
  _spinner->setVisible(busy);
  _submit->setText(busy ? QString() : QStringLiteral("Remove Wallet From This Device"));
  // canSubmit() is false while busy, so the button is also off during the PIN check and the reset.
  _submit->setEnabled(_logic->canSubmit());
}

}  // namespace mox::screens
