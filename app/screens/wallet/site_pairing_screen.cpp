/*
 * Builds the page for typing a six-digit site code and runs the dialogs the pairing logic asks
 * for. Typed digits and pastes both go to the logic through onDigitChanged; the logic answers with
 * signals, and the page then reads its state back, so the code, the busy state and the error text
 * are held there and not here. The confirm and password dialogs are coroutines that suspend until
 * their modal closes and return the citizen's answer. The only flow state kept here is whether the
 * error dialog is open, which decides if the error box may show.
 */
#include "wallet/site_pairing_screen.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QVBoxLayout>

#include <functional>
#include <memory>

#include "ui_kit/busy_indicator.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/notice.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

constexpr int kMaxWidth = 600;

// One digit of the code. Typing keeps to one digit; a paste, by shortcut or from the context
// menu, is handed on whole so that it can fill every box.
class DigitBox : public QLineEdit {
 public:
  // A paste leaves through _onPaste before QLineEdit can handle it, because the one-character
  // limit and the validator would cut it down or refuse it. Ordinary typing stays with QLineEdit.
  DigitBox(int index, std::function<void(const QString&)> onPaste, QWidget* parent)
      : QLineEdit(parent), _onPaste(std::move(onPaste)) {
    // The object name counts from 0 and the spoken name from 1: index 0 gives "pair_digit_0" and
    // "Digit 1 of 6".
    setObjectName(QStringLiteral("pair_digit_%1").arg(index));
    setAccessibleName(QStringLiteral("Digit %1 of 6").arg(index + 1));
    setMaxLength(1);
    // The question mark makes an empty box acceptable input as well as a single digit, so a digit
    // can be erased.
    setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]?")), this));
    setAlignment(Qt::AlignCenter);
    setInputMethodHints(Qt::ImhDigitsOnly);
    setFont(Theme::monoFont(type::display));
    setFixedHeight(64);
    // Six fit the narrowest window's column; the digit keeps the middle of its box.
    setMinimumWidth(34);
    setMaximumWidth(72);
    setStyleSheet(QStringLiteral("QLineEdit { padding: 0px; }"));
    // Dragged text would enter through QLineEdit and not through _onPaste, so it would meet the
    // one-character limit; drag and drop is therefore off.
    setDragEnabled(false);
    setAcceptDrops(false);
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    // Returning without calling the base class matters: QLineEdit would otherwise paste into this
    // box as well, after the logic has already been given the text.
    if (event->matches(QKeySequence::Paste)) {
      _onPaste(QGuiApplication::clipboard()->text());
      return;
    }
    QLineEdit::keyPressEvent(event);
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    // The menu is a child of this box and exec() runs a nested event loop, in which the box can be
    // destroyed along with it. The QPointer then turns null, and deleting null does nothing.
    QPointer<QMenu> menu = createStandardContextMenu();
    // The standard menu's paste, known by its (translated) label, pastes through the logic.
    const QString pasteLabel = QLineEdit::tr("&Paste");
    for (QAction* action : menu->actions()) {
      // The comparison is by prefix because Qt may append the shortcut to the label after a tab.
      // Both sides carry the "&" mnemonic, so it must stay in the string.
      if (!action->text().startsWith(pasteLabel)) continue;
      action->setObjectName(QStringLiteral("edit-paste"));
      // Cuts the action's built-in connection to this line edit. Without this step one click would
      // run QLineEdit's own paste and the handler connected next.
      action->disconnect(this);
      connect(action, &QAction::triggered, this,
              [this] { _onPaste(QGuiApplication::clipboard()->text()); });
    }
    menu->exec(event->globalPos());
    delete menu;
  }
  void focusInEvent(QFocusEvent* event) override {
    QLineEdit::focusInEvent(event);
    selectAll();  // a digit typed into a full box replaces it
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLineEdit::mouseReleaseEvent(event);
    // A click places the caret and drops the selection made on focus. With a maximum length of
    // one, a full box accepts a new digit only while the old one is selected, so the selection is
    // restored; one the user dragged is left alone.
    if (!hasSelectedText()) selectAll();
  }

 private:
  std::function<void(const QString&)> _onPaste;
};

// A password input with its eye button, which shows and hides the text.
QLineEdit* passwordRow(const QString& label, const QString& name, QWidget* parent,
                       QVBoxLayout* column) {
  column->addWidget(textLabel(label, TextRole::caption, parent));
  auto* row = new QHBoxLayout;
  row->setSpacing(space::xs);
  auto* input = new QLineEdit(parent);
  input->setObjectName(name);
  input->setEchoMode(QLineEdit::Password);
  row->addWidget(input, 1);
  auto* eye = iconButton(parent, QStringLiteral("visibility"), name + QStringLiteral("_eye"),
                         QStringLiteral("Show password"), 20);
  // The mode is read once, before it changes, and icon and tooltip follow from that value. If the
  // text was hidden, it becomes readable and the tooltip offers "Hide password"; the next click
  // reverses both. The text itself is not touched.
  QObject::connect(eye, &QPushButton::clicked, input, [input, eye] {
    const bool hidden = input->echoMode() == QLineEdit::Password;
    input->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
    eye->setIcon(
        Theme::icon(hidden ? QStringLiteral("visibility_off") : QStringLiteral("visibility"), 20,
                    colors::text));
    eye->setToolTip(hidden ? QStringLiteral("Hide password") : QStringLiteral("Show password"));
  });
  row->addWidget(eye);
  column->addLayout(row);
  return input;
}

}  // namespace

SitePairingScreen::SitePairingScreen(SitePairingLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("site_pairing_page"));
  // The page becomes the logic's parent, so the logic is destroyed with it. The dialog callbacks
  // set next capture this page and rely on that shared lifetime.
  _logic->setParent(this);
  _logic->setDialogs({[this](QString domain) { return askConfirm(domain); },
                      [this](QString domain) { return askPassword(domain); },
                      [this](QString message) { showErrorDialog(message); }});
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("Verify MOX ID"), true, this);
  // The bar's back button and the Escape key both end in backRequested. The page only emits it;
  // leaving is up to whoever is connected.
  connect(bar, &AppBar::backRequested, this, &SitePairingScreen::backRequested);
  fill->addWidget(bar);
  auto page = centredScroll(this, QStringLiteral("site_pairing_scroll"), kMaxWidth);
  auto* column = new QVBoxLayout(page.content);
  column->setContentsMargins(0, space::md, 0, space::lg);
  column->setSpacing(space::md);

  column->addWidget(roundBadge(QStringLiteral("lock"), colors::gold, page.content, 64), 0,
                    Qt::AlignHCenter);
  auto* heading =
      textLabel(QStringLiteral("Enter the 6-digit code"), TextRole::headline, page.content);
  heading->setAlignment(Qt::AlignHCenter);
  column->addWidget(heading);
  auto* intro = wrappedLabel(
      QStringLiteral("A website wants to verify that you are a real MOX citizen.\nOpen the "
                     "website, look for the 6-digit code, and type it below.\n\nThis proves your "
                     "identity once. MOX does not keep watching you after this — the website "
                     "cannot read your wallet, your messages, or anything else."),
      TextRole::secondary, page.content);
  intro->setObjectName(QStringLiteral("pair_intro"));
  intro->setAlignment(Qt::AlignHCenter);
  column->addWidget(intro);

  auto* digits = new QHBoxLayout;
  digits->setSpacing(space::xs);
  // The outer stretches weigh 1 each and every box 2, so the boxes share twelve fourteenths of the
  // free width until they reach their maximum. Six boxes at 72 pixels take 432 plus the gaps, and
  // the outer stretches absorb the rest, which keeps the row centred.
  digits->addStretch(1);
  for (int i = 0; i < SitePairingLogic::kDigits; ++i) {
    auto* box = new DigitBox(
        i, [this, i](const QString& text) { _logic->onDigitChanged(i, text); }, page.content);
    // textEdited fires for user edits but not for setText, so _showDigits can write into the boxes
    // without its changes coming back to the logic as new input.
    connect(box, &QLineEdit::textEdited, this,
            [this, i](const QString& text) { _logic->onDigitChanged(i, text); });
    connect(box, &QLineEdit::returnPressed, this, [this] {
      // Enter does not pass through the Continue button, whose disabled state blocks clicks, so
      // the same condition has to be tested here. An incomplete code or a running request makes
      // Enter do nothing.
      if (_logic->canContinue()) _logic->onContinue();
    });
    _boxes[static_cast<std::size_t>(i)] = box;
    digits->addWidget(box, 2);
  }
  digits->addStretch(1);
  column->addLayout(digits);

  _error = noteBox(QStringLiteral("pair_error"), QStringLiteral("error_outline"), QString(),
                   colors::red, colors::redTint, page.content);
  // _refresh writes through this pointer without a null check, so the box built by noteBox must
  // contain a QLabel with exactly this name.
  _errorText = _error->findChild<QLabel*>(QStringLiteral("pair_error_text"));
  column->addWidget(_error);

  _continue = new BusyButton(QStringLiteral("arrow_forward"), QStringLiteral("Continue"),
                             QStringLiteral("pair_continue"), page.content);
  connect(_continue, &QPushButton::clicked, _logic, [this] { _logic->onContinue(); });
  column->addWidget(_continue);

  auto* about = new Card(page.content);
  about->setObjectName(QStringLiteral("pair_about"));
  auto* aboutTitle = new QHBoxLayout;
  aboutTitle->setSpacing(space::xs);
  aboutTitle->addWidget(Theme::iconLabel(QStringLiteral("shield"), 20, colors::teal, about));
  aboutTitle->addWidget(
      textLabel(QStringLiteral("How this protects you"), TextRole::bodyStrong, about), 1);
  about->body()->addLayout(aboutTitle);
  about->body()->addWidget(wrappedLabel(
      QStringLiteral("Your 12-word seed phrase NEVER leaves this app. When you tap Continue, this "
                     "app talks to your trusted MOX relays directly — not to the website. You "
                     "will see the website name in the next step before anything is signed.\n\n"
                     "This is a one-time identity check, NOT a permanent link. The website cannot "
                     "read your wallet, messages or any other MOX data, and MOX never reports "
                     "back to it. After verification you log in with a normal password — the MOX "
                     "app does not stay attached."),
      TextRole::secondary, about));
  column->addWidget(about);
  column->addStretch(1);
  fill->addWidget(page.scroll, 1);

  // The page stack focuses the page it shows: the code starts in the first box.
  setFocusProxy(box(0));
  connect(_logic, &SitePairingLogic::changed, this, &SitePairingScreen::_refresh);
  connect(_logic, &SitePairingLogic::digitsSet, this, &SitePairingScreen::_showDigits);
  // The explicit selectAll covers a target that already has focus: setFocus then sends no focus
  // event, and DigitBox would not select its digit by itself.
  connect(_logic, &SitePairingLogic::focusBox, this, [this](int index) {
    QLineEdit* target = box(index);
    target->setFocus(Qt::OtherFocusReason);
    target->selectAll();
  });
  connect(_logic, &SitePairingLogic::linked, this, &SitePairingScreen::_linked);
  // No signal has been emitted to this page yet, so the first state is pulled by hand. With no
  // error and no complete code, this hides the error box and disables Continue.
  _refresh();
}

void SitePairingScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A page can be shown more than once. Focus goes to the first box only while no digit is
  // entered, so a half-typed code keeps its place, and not while busy, since _refresh disables the
  // boxes then and a disabled widget cannot take focus.
  if (!_logic->busy() && _logic->pairingCode().isEmpty()) box(0)->setFocus(Qt::OtherFocusReason);
}

void SitePairingScreen::_showDigits() {
  for (int i = 0; i < SitePairingLogic::kDigits; ++i) {
    QLineEdit* b = box(i);
    // Boxes that already match are skipped, because setText also moves the cursor and clears the
    // undo history. The deselect applies to each box, changed or not; a later focusBox signal
    // selects its target again.
    if (b->text() != _logic->digit(i)) b->setText(_logic->digit(i));
    b->deselect();
  }
}

// Derives every visible state from the logic and _errorDialogOpen, so it can run at any time and
// repeatedly. Besides the logic's changed signal, opening and closing the error dialog must call
// it, as the logic knows nothing of that flag.
void SitePairingScreen::_refresh() {
  const bool busy = _logic->busy();
  for (QLineEdit* b : _boxes) b->setEnabled(!busy);
  // The dialog says it now; the box keeps it once the dialog is gone.
  _error->setVisible(!_logic->error().isEmpty() && !_errorDialogOpen);
  _errorText->setText(_logic->error());
  _continue->setBusy(busy);
  // While busy, the button's enabled state is left to setBusy. Once idle it follows canContinue,
  // which needs all six digits.
  if (!busy) _continue->setEnabled(_logic->canContinue());
}

void SitePairingScreen::_linked(const QString& domain) {
  Navigator* navigator = Navigator::of(this);
  // The notice is attached to the navigator and not to this page, because the page is about to be
  // popped and the message should outlast it. Without a navigator the window hosts the notice and
  // the page stays open.
  QWidget* host = navigator ? static_cast<QWidget*>(navigator) : window();
  Notice::show(host, QStringLiteral("MOX ID verified to ") + domain, std::chrono::seconds(4),
               Notice::Kind::success);
  // The pop comes last because it may end this page's life; no member is used after it.
  if (navigator) navigator->pop();
}

QCoro::Task<bool> SitePairingScreen::askConfirm(QString domain) {
  Dialog::Options options;
  options.title = QStringLiteral("Verify your MOX ID?");
  options.text = QStringLiteral("This website is asking you to prove you are a real MOX citizen:");
  options.quote = domain;
  options.textAfter = QStringLiteral(
      "Only continue if you started this on your own.\n\nThe website will know your MOX ID and "
      "that your palm was verified. It will NOT see your wallet, your messages, or any other MOX "
      "data.\n\nIf you did not start this, tap Cancel.");
  options.cancelLabel = QStringLiteral("Cancel");
  options.confirmLabel = QStringLiteral("Yes, Verify Me");
  Dialog* dialog = Dialog::open(this, options);
  dialog->setObjectName(QStringLiteral("pair_confirm_dialog"));
  dialog->setDismissible(false);
  // The site in a highlighted box, large and bold: the one thing to read before going on.
  if (auto* site = dialog->findChild<QLabel*>(QStringLiteral("dialog_quote"))) {
    site->setObjectName(QStringLiteral("pair_confirm_domain"));
    site->setAlignment(Qt::AlignCenter);
    // The two-string arg call fills %1 and %2 together, and %1 serves both text and border colour.
    // Each later call fills the lowest number left, so radius, padding and font size must stay in
    // this order.
    site->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %1;"
                                       " border-radius: %3px; padding: %4px; font-style: normal;"
                                       " font-size: %5px; font-weight: 700;")
                            .arg(Theme::css(colors::gold), Theme::css(colors::goldTint))
                            .arg(radius::control)
                            .arg(space::sm)
                            .arg(type::headline));
  }
  const int result = co_await dialog->result();
  // Only an explicit confirmation counts as consent; any other way the dialog can end returns
  // false.
  co_return result == Dialog::kConfirmed;
}

// Returns the password only after passwordProblem accepts the pair; Cancel yields nothing. The
// answer travels in the shared value "chosen", not in the sheet's result code, which is ignored.
QCoro::Task<std::optional<QString>> SitePairingScreen::askPassword(QString domain) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("site_password_sheet"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(space::xs);
  titleRow->addWidget(Theme::iconLabel(QStringLiteral("lock"), 22, colors::gold, content));
  titleRow->addWidget(textLabel(QStringLiteral("Set a password"), TextRole::title, content), 1);
  column->addLayout(titleRow);
  auto* body =
      wrappedLabel(QStringLiteral("Create a password for ") + domain +
                       QStringLiteral(" so you can sign in next time without opening the MOX "
                                      "app."),
                   TextRole::body, content);
  body->setObjectName(QStringLiteral("site_password_text"));
  column->addWidget(body);
  QLineEdit* first = passwordRow(QStringLiteral("New password (min 8 chars)"),
                                 QStringLiteral("site_password_new"), content, column);
  QLineEdit* second = passwordRow(QStringLiteral("Confirm password"),
                                  QStringLiteral("site_password_confirm"), content, column);
  auto* error = textLabel(QString(), TextRole::body, content);
  error->setObjectName(QStringLiteral("site_password_error"));
  error->setWordWrap(true);
  error->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::red)));
  error->hide();
  column->addWidget(error);
  column->addWidget(wrappedLabel(
      QStringLiteral("This password is ONLY for this site. It is NOT your MOX wallet password. "
                     "The network keeps a one-way check value, never the password itself, and "
                     "uses it to confirm you when you sign in."),
      TextRole::caption, content));
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(space::sm);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), content);
  cancel->setObjectName(QStringLiteral("site_password_cancel"));
  Theme::setRole(cancel, ButtonRole::outlined);
  auto* save = new QPushButton(QStringLiteral("Save"), content);
  save->setObjectName(QStringLiteral("site_password_save"));
  Theme::setRole(save, ButtonRole::primary);
  buttons->addWidget(cancel, 1);
  buttons->addWidget(save, 1);
  column->addLayout(buttons);

  Sheet* sheet = Sheet::open(this, content);
  sheet->setDismissible(false);
  // Shared because the save handler is copied into two connections while the coroutine reads the
  // value after resuming. It starts empty, so any ending other than a successful save returns no
  // password.
  auto chosen = std::make_shared<std::optional<QString>>();
  // The handlers hold the sheet weakly: if it is already gone, the pointer is null and they do
  // nothing with it.
  QPointer<Sheet> guard(sheet);
  connect(cancel, &QPushButton::clicked, sheet, [guard] {
    if (guard) guard->finish(ModalLayer::kDismissed);
  });
  // Runs for the Save button and for Enter in the second field. A problem is shown and the sheet
  // stays open with both inputs intact; a later valid attempt clears the message.
  const auto trySave = [guard, first, second, error, chosen] {
    const QString problem = SitePairingLogic::passwordProblem(first->text(), second->text());
    error->setText(problem);
    error->setVisible(!problem.isEmpty());
    if (!problem.isEmpty() || !guard) return;
    *chosen = first->text();
    // The password must be stored before this call, since finishing the sheet lets the waiting
    // coroutine go on and read it.
    guard->finish(Dialog::kConfirmed);
  };
  connect(save, &QPushButton::clicked, sheet, trySave);
  connect(first, &QLineEdit::returnPressed, second, [second] { second->setFocus(); });
  connect(second, &QLineEdit::returnPressed, sheet, trySave);
  first->setFocus(Qt::OtherFocusReason);
  co_await sheet->result();
  co_return *chosen;
}

// Returns at once and does not wait for the dialog. The flag is set before _refresh so that the
// error box hides while the dialog shows the same message; closing clears the flag and refreshes
// again, which reveals the box if the logic still holds an error.
void SitePairingScreen::showErrorDialog(const QString& message) {
  Dialog::Options options;
  options.title = QStringLiteral("Sign-in error");
  options.text = message;
  options.confirmLabel = QStringLiteral("OK");
  Dialog* dialog = Dialog::open(this, options);
  dialog->setObjectName(QStringLiteral("pair_error_dialog"));
  _errorDialogOpen = true;
  _refresh();
  // Using the page as context drops the connection if the page is destroyed first, so the handler
  // cannot touch a dead object.
  connect(dialog, &ModalLayer::finished, this, [this] {
    _errorDialogOpen = false;
    _refresh();
  });
}

void SitePairingScreen::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Q_EMIT backRequested();
    // Returning here leaves the event accepted, so parent widgets do not handle the same Escape
    // again. Other keys go to the base class, which passes them on.
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace mox::screens
