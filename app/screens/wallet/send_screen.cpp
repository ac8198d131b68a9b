/*
 * Builds the page for sending MOX and keeps its widgets in step with a SendLogic, which holds the
 * state of the transfer. Edits in the fields go to the logic; its changed signal brings back
 * errors, preview, busy state and the switch to the completion view, and its fieldsFilled signal
 * copies recipient, amount and memo into the fields. Two faces share a stacked widget, the form at
 * index 0 and the completion view at index 1. Confirmation, scanning and contact loading finish
 * later than the call that starts them, so their code holds guarded pointers to the page. Resizing
 * rearranges the recipient row and the completion lines for narrow pages.
 */
#include "wallet/send_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "ui_kit/format.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

QLabel* fieldHeading(const QString& text, QWidget* parent) {
  auto* label = textLabel(text, TextRole::caption, parent);
  label->setStyleSheet(QStringLiteral("color: %1; letter-spacing: 1px;")
                           .arg(Theme::css(colors::textSecondary)));
  return label;
}

// Opens the confirmation over the page; tapping beside it does not close it.
QCoro::Task<bool> askToSend(QPointer<QWidget> over, SendConfirmation c) {
  // A page destroyed before the question could be put counts as a refusal.
  if (!over) co_return false;
  QStringList lines{QStringLiteral("You are about to send"), c.amountText, QStringLiteral("to")};
  // The name and the memo are optional lines, the ID is shown in either case. With neither the
  // text has six lines, counting the blank one before the warning; with both it has eight.
  if (!c.recipientName.isEmpty()) lines << c.recipientName;
  lines << c.recipientId;
  if (!c.memo.isEmpty()) lines << QStringLiteral("Memo: ") + c.memo;
  lines << QString() << QStringLiteral("Transfers cannot be reversed. Check the recipient "
                                       "carefully.");
  Dialog::Options options;
  options.title = QStringLiteral("Confirm transfer");
  options.text = lines.join(QLatin1Char('\n'));
  // "&&" shows one ampersand; a single one would mark a keyboard shortcut.
  options.confirmLabel = QStringLiteral("Confirm && Send");
  options.cancelLabel = QStringLiteral("Cancel");
  auto* dialog = Dialog::open(over, options);
  dialog->setDismissible(false);
  // Lets the citizen select the ID and compare or copy it. If the dialog has no label of this name
  // the text simply stays unselectable.
  if (auto* text = dialog->findChild<QLabel*>(QStringLiteral("dialog_text"))) {
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
  // The coroutine is suspended here until the dialog closes. Any result other than kConfirmed
  // means that nothing may be sent.
  const int result = co_await dialog->result();
  co_return result == Dialog::kConfirmed;
}

}  // namespace

// Builds both faces before connecting the logic, because the connected slots write to widgets that
// the two builders create.
SendMoxScreen::SendMoxScreen(const SendInputs& inputs, SendLogic* logic,
                             std::shared_ptr<QrScanner> scanner, QWidget* parent)
    : QWidget(parent),
      _logic(logic ? logic : new SendLogic(inputs)),
      _scanner(scanner ? std::move(scanner) : std::make_shared<CodeEntryScanner>()) {
  // The page becomes the parent of the logic, whether it was passed in or created here, so the
  // logic is deleted along with the page's other children.
  _logic->setParent(this);
  // A logic that already has a way of asking keeps it; the dialog is just the default.
  if (!_logic->hasConfirm()) {
    // The lambda is no coroutine itself: it passes the guarded pointer and the confirmation by
    // value to askToSend, whose frame then keeps its own copies across the wait.
    QPointer<QWidget> self(this);
    _logic->setConfirm([self](SendConfirmation c) { return askToSend(self, std::move(c)); });
  }
  setObjectName(QStringLiteral("send_page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  _bar = new AppBar(QStringLiteral("Send MOX"), true, this);
  connect(_bar, &AppBar::backRequested, this, &SendMoxScreen::backRequested);
  column->addWidget(_bar);
  _faces = new QStackedWidget(this);
  // The order of these two calls fixes the indexes: _refresh takes 1 to be the completion view.
  _faces->addWidget(_buildForm());
  _faces->addWidget(_buildConfirmation());
  column->addWidget(_faces, 1);

  connect(_logic, &SendLogic::changed, this, &SendMoxScreen::_refresh);
  connect(_logic, &SendLogic::fieldsFilled, this, &SendMoxScreen::_showFields);
  // The notice goes over the modal host when there is one, else over the page itself.
  connect(_logic, &SendLogic::notice, this, [this](const SendLogic::Notice& n) {
    QWidget* host = modalHostFor(this);
    Notice::show(host ? host : this, n.text, std::chrono::milliseconds(n.ms),
                 n.success ? Notice::Kind::success : Notice::Kind::error);
  });
  // Whatever the logic emitted before it was connected is not repeated, so its present state is
  // fetched once by hand: the field texts first, then everything derived from them.
  _showFields();
  _refresh();
  // Drafts come after the first paint.
  QTimer::singleShot(0, _logic, &SendLogic::loadDrafts);
}

// Creates the form and connects its fields to the logic. The balance card is filled once from the
// state at this moment, and _refresh does not touch it; error lines, banner, preview and error box
// are created here and get their content from _refresh.
QWidget* SendMoxScreen::_buildForm() {
  auto scroll = centredScroll(this, QStringLiteral("send_form"), kWalletPageWidth);
  QWidget* content = scroll.content;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(space::md, space::md, space::md, space::lg);
  column->setSpacing(space::xs);

  auto* card = new Card(content);
  card->setObjectName(QStringLiteral("send_balance_card"));
  card->body()->setSpacing(space::xxs);
  card->body()->addWidget(textLabel(QStringLiteral("Available Balance"), TextRole::secondary, card));
  const SendInputs& in = _logic->inputs();
  // An unknown balance is shown as a dash and not as zero, with a line further down that explains
  // it.
  auto* balance = textLabel(_logic->balanceKnown() ? fmt::moxAmount(_logic->availableSeeds())
                                                   : QStringLiteral("—"),
                            TextRole::display, card);
  balance->setObjectName(QStringLiteral("send_balance"));
  balance->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
  card->body()->addWidget(balance);
  // Locked amounts get a line just when there is something locked; this one and the next are
  // independent, so both can appear.
  if (in.lockedSeeds > 0) {
    auto* locked = textLabel(fmt::moxAmount(in.lockedSeeds) + QStringLiteral(" locked in MOX Vault"),
                             TextRole::caption, card);
    locked->setObjectName(QStringLiteral("send_locked"));
    card->body()->addWidget(locked);
  }
  if (in.escrowSeeds > 0) {
    auto* escrow = textLabel(fmt::moxAmount(in.escrowSeeds) +
                                 QStringLiteral(" locked in MOX Shield (exchange)"),
                             TextRole::caption, card);
    escrow->setObjectName(QStringLiteral("send_escrow"));
    card->body()->addWidget(escrow);
  }
  if (!_logic->balanceKnown()) {
    auto* unknown = textLabel(QStringLiteral("Checked with the network when you send"),
                              TextRole::caption, card);
    unknown->setWordWrap(true);
    card->body()->addWidget(unknown);
  }
  column->addWidget(card);
  column->addSpacing(space::sm);

  column->addWidget(fieldHeading(QStringLiteral("RECIPIENT QUENDAL ID"), content));
  // The direction of this row is changed by _fitRecipientRow; left to right is the starting state.
  auto* recipientRow = new QBoxLayout(QBoxLayout::LeftToRight);
  _recipientRow = recipientRow;
  recipientRow->setSpacing(space::xxs);
  _recipient = new QLineEdit(content);
  _recipient->setObjectName(QStringLiteral("sendRecipientField"));
  _recipient->setPlaceholderText(QStringLiteral("MOX-XXXX…"));
  // A whole ID stays readable beside the three buttons on all but the narrowest pages.
  _recipient->setFont(Theme::monoFont(type::small));
  // textEdited fires for the user's edits but not for setText, so a text that _showFields writes
  // does not come back to the logic as if it had been typed.
  connect(_recipient, &QLineEdit::textEdited, _logic,
          [this](const QString& text) { _logic->setRecipient(text, true); });
  recipientRow->addWidget(_recipient, 1);
  auto* scan = iconButton(content, QStringLiteral("qr_code_scanner"), QStringLiteral("send_scan"),
                          QStringLiteral("Scan QR code"), 18);
  connect(scan, &QPushButton::clicked, this, &SendMoxScreen::scanQr);
  auto* contacts = iconButton(content, QStringLiteral("contacts"), QStringLiteral("send_contacts"),
                              QStringLiteral("Pick from contacts"), 18);
  connect(contacts, &QPushButton::clicked, this, &SendMoxScreen::openContactPicker);
  auto* paste = iconButton(content, QStringLiteral("content_paste"), QStringLiteral("send_paste"),
                           QStringLiteral("Paste"), 18);
  connect(paste, &QPushButton::clicked, this, &SendMoxScreen::pasteRecipient);
  // The buttons have a layout of their own so that they move under the field as one group and a
  // single size hint gives the width of the three.
  _recipientTools = new QHBoxLayout;
  _recipientTools->setSpacing(space::xxs);
  _recipientTools->addWidget(scan);
  _recipientTools->addWidget(contacts);
  _recipientTools->addWidget(paste);
  recipientRow->addLayout(_recipientTools);
  column->addLayout(recipientRow);
  // Starts in the column under the row, which matches the side-by-side arrangement;
  // _fitRecipientRow moves it when the row is stacked.
  _recipientError = fieldError(QStringLiteral("send_recipient_error"), content);
  column->addWidget(_recipientError);
  column->addSpacing(space::xs);

  column->addWidget(fieldHeading(QStringLiteral("AMOUNT (MOX)"), content));
  auto* amountRow = new QHBoxLayout;
  _amount = new QLineEdit(content);
  _amount->setObjectName(QStringLiteral("sendAmountField"));
  _amount->setPlaceholderText(QStringLiteral("0.000000"));
  // This is a hint for on-screen keyboards and filters nothing: other characters can still reach
  // setAmount, and the logic reports its complaint through fieldErrors().
  _amount->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  connect(_amount, &QLineEdit::textEdited, _logic,
          [this](const QString& text) { _logic->setAmount(text, true); });
  amountRow->addWidget(_amount, 1);
  amountRow->addWidget(textLabel(QStringLiteral("MOX"), TextRole::bodyStrong, content));
  column->addLayout(amountRow);
  _amountError = fieldError(QStringLiteral("send_amount_error"), content);
  column->addWidget(_amountError);

  _requestBanner = noteBox(QStringLiteral("send_request_banner"), QStringLiteral("receipt"),
                           QStringLiteral("Paying a tracked request — recipient will be notified"),
                           colors::teal, colors::tealTint, content);
  column->addWidget(_requestBanner);
  _preview = textLabel(QString(), TextRole::secondary, content);
  _preview->setObjectName(QStringLiteral("send_preview"));
  _preview->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::goldSeed)));
  // Its room is kept while empty: the line appearing as the citizen types never moves the form.
  _preview->setMinimumHeight(_preview->fontMetrics().lineSpacing() + 4);
  column->addWidget(_preview);
  column->addSpacing(space::xs);

  column->addWidget(fieldHeading(QStringLiteral("MEMO (OPTIONAL)"), content));
  _memo = new QLineEdit(content);
  _memo->setObjectName(QStringLiteral("send_memo"));
  _memo->setPlaceholderText(QStringLiteral("Payment note or reference"));
  // The limit also cuts text set by the program, so a longer memo from the logic is shortened when
  // _showFields writes it.
  _memo->setMaxLength(SendLogic::kMemoLimit);
  column->addWidget(_memo);
  auto* counter = textLabel(QStringLiteral("0/%1").arg(SendLogic::kMemoLimit), TextRole::caption,
                            content);
  counter->setObjectName(QStringLiteral("send_memo_counter"));
  counter->setAlignment(Qt::AlignRight);
  // textChanged, unlike the textEdited of the other two fields, also fires for setText. The
  // counter thus follows a memo filled in by the logic, and a memo cut to the limit is handed back
  // in its cut form.
  connect(_memo, &QLineEdit::textChanged, this, [this, counter](const QString& text) {
    _logic->setMemo(text);
    counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(SendLogic::kMemoLimit));
  });
  column->addWidget(counter);

  _errorBox = noteBox(QStringLiteral("send_error"), QStringLiteral("error_outline"), QString(),
                      colors::red, colors::redTint, content);
  // The label inside the box is found by its object name. _refresh uses the pointer without a null
  // check, so this name must agree with the one noteBox gives the label.
  _errorText = _errorBox->findChild<QLabel*>(QStringLiteral("send_error_text"));
  column->addWidget(_errorBox);
  column->addSpacing(space::sm);

  _submit = new BusyButton(QStringLiteral("send"), QStringLiteral("Send MOX"),
                           QStringLiteral("sendSubmitButton"), content);
  connect(_submit, &QPushButton::clicked, _logic, [this] { _logic->send(); });
  // Enter in the amount field goes through the button's click(), which does nothing while the
  // button is disabled, so both ways of sending obey the same state.
  connect(_amount, &QLineEdit::returnPressed, _submit, &QPushButton::click);
  column->addWidget(_submit);
  column->addStretch(1);
  return scroll.scroll;
}

// Builds just the frame of the completion view. The card stays empty until _fillConfirmation adds
// the rows, since amount, recipient and hash are known only once the transfer is done.
QWidget* SendMoxScreen::_buildConfirmation() {
  auto scroll = centredScroll(this, QStringLiteral("send_done"), kWalletPageWidth);
  QWidget* content = scroll.content;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(space::md, space::xl, space::md, space::lg);
  column->setSpacing(space::md);
  column->addWidget(roundBadge(QStringLiteral("check"), colors::green, content, 88), 0,
                    Qt::AlignHCenter);
  auto* title = textLabel(QStringLiteral("Transfer Complete"), TextRole::headline, content);
  title->setAlignment(Qt::AlignHCenter);
  column->addWidget(title);
  auto* card = new Card(content);
  card->setObjectName(QStringLiteral("send_done_card"));
  _completionRows = card->body();
  _completionRows->setSpacing(space::xs);
  column->addWidget(card);
  auto* home = new QPushButton(QStringLiteral("Back to Home"), content);
  home->setObjectName(QStringLiteral("send_back_home"));
  Theme::setRole(home, ButtonRole::primary);
  home->setMinimumHeight(44);
  // Emits the same signal as the back arrow of the bar; where to go is up to whoever listens.
  connect(home, &QPushButton::clicked, this, &SendMoxScreen::backRequested);
  column->addWidget(home);
  column->addStretch(1);
  return scroll.scroll;
}

// Fills the card from the finished transfer. It starts by clearing the card, so a second call
// would replace the rows and not append to them.
void SendMoxScreen::_fillConfirmation() {
  clearLayout(_completionRows);
  // These pointers refer to the layouts of the rows just cleared, so they must go at the same
  // time, or the next _fitCompletionRows would work on stale lines.
  _completionLines.clear();
  const SendLogic& l = *_logic;
  struct Row {
    QString label;
    QString value;
  };
  // The transaction row shows the first 16 characters of the hash followed by three dots, 19
  // characters for a full hash.
  std::vector<Row> rows{
      {QStringLiteral("Amount sent"), fmt::moxSixDecimals(l.sentSeeds())},
      {QStringLiteral("Seeds"), SendLogic::seedsText(l.sentSeeds())},
      {QStringLiteral("To"), fmt::idCompletion(l.sentTo())},
      {QStringLiteral("Transaction"), l.sentHash().left(16) + QStringLiteral("...")},
  };
  // The row is left out when no confirming node is named. Up to 20 characters are shown whole; 21
  // or more become 20 plus three dots, the 23 characters that the threshold in _fitCompletionRows
  // reckons with.
  if (!l.confirmedBy().isEmpty()) {
    rows.push_back({QStringLiteral("Confirmed by"),
                    l.confirmedBy().size() > 20 ? l.confirmedBy().left(20) + QStringLiteral("...")
                                                : l.confirmedBy()});
  }
  QWidget* card = _completionRows->parentWidget();
  for (size_t i = 0; i < rows.size(); ++i) {
    // Dividers go between rows, not before the first: four rows have three. They are not entered
    // in _completionLines, as they need no rearranging.
    if (i > 0) _completionRows->addWidget(divider(card));
    auto* line = new QBoxLayout(QBoxLayout::LeftToRight);
    line->setSpacing(space::sm);
    line->addWidget(textLabel(rows[i].label, TextRole::secondary, card));
    line->addStretch(1);
    auto* value = textLabel(rows[i].value, TextRole::mono, card);
    value->setObjectName(QStringLiteral("send_done_row_%1").arg(i));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The value must stay the last item of its line, because _fitCompletionRows takes the last
    // item to be the value label.
    line->addWidget(value);
    _completionRows->addLayout(line);
    _completionLines.push_back(line);
  }
  // Filling the card causes no resize of the page, so the new lines are arranged for the present
  // width at once.
  _fitCompletionRows();
}

// Both rows are fitted from the width of the page. Qt also delivers a resize event before a widget
// is first shown, which sets the initial arrangement.
void SendMoxScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _fitCompletionRows();
  _fitRecipientRow();
}

void SendMoxScreen::_fitRecipientRow() {
  // A whole ID must stay readable in its field: where the field beside the three buttons would
  // be too short for one, the buttons go on a line of their own under it.
  const int idWidth =
      QFontMetrics(_recipient->font()).horizontalAdvance(QStringLiteral("MOX-0000000000000000")) +
      2 * space::md;
  // Works from the width of the page and not from the field's geometry, which the layout may not
  // have updated yet. The page loses space::lg on each side and is capped at kWalletPageWidth; the
  // second subtraction is the left and right margin that _buildForm gives its column.
  const int content = std::min(kWalletPageWidth, width() - 2 * space::lg) - 2 * space::md;
  // What is left for the field once the buttons and the gap before them are taken off.
  const int beside = content - _recipientTools->sizeHint().width() - _recipientRow->spacing();
  const bool stacked = beside < idWidth;
  _recipientRow->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  // An empty alignment removes the right alignment again when the row returns to side by side.
  _recipientRow->setAlignment(_recipientTools, stacked ? Qt::AlignRight : Qt::Alignment());
  // The field's error stands right under the field: between it and the buttons when they go
  // under it, else under the row.
  auto* column = qobject_cast<QBoxLayout*>(_recipientRow->parent());
  // indexOf gives -1 for a widget that is not in the layout, so this compares where the error is
  // with where it belongs. It is moved just when the arrangement flips, not on each resize event.
  if (column && (_recipientRow->indexOf(_recipientError) >= 0) != stacked) {
    // Removing a widget from a layout that does not hold it has no effect, so both are asked
    // without first finding out which one has it.
    column->removeWidget(_recipientError);
    _recipientRow->removeWidget(_recipientError);
    if (stacked) {
      // Index 0 is the field, so inserting at 1 pushes the buttons to 2.
      _recipientRow->insertWidget(1, _recipientError);
    } else {
      // Looks up the row's position afresh, after the removal, so the error lands directly below
      // it.
      column->insertWidget(column->indexOf(_recipientRow) + 1, _recipientError);
    }
  }
}

void SendMoxScreen::_fitCompletionRows() {
  // Side by side the widest line (a label and a 23-character value) needs about 460 pixels of
  // page; a narrower page puts each value under its label rather than cutting it off.
  constexpr int kSideBySideWidth = 460;
  // A page 459 pixels wide stacks its lines, one of 460 keeps them side by side. Before the
  // transfer is done there are no lines and the loop does nothing.
  const bool stacked = width() < kSideBySideWidth;
  for (QBoxLayout* line : _completionLines) {
    line->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    line->setSpacing(stacked ? space::xxs : space::sm);
    // The last item is the value label added by _fillConfirmation, which is what makes the cast
    // below valid. It moves to the left edge when it stands under its label.
    if (QLayoutItem* item = line->itemAt(line->count() - 1); item && item->widget()) {
      static_cast<QLabel*>(item->widget())
          ->setAlignment(stacked ? Qt::AlignLeft | Qt::AlignVCenter
                                 : Qt::AlignRight | Qt::AlignVCenter);
    }
  }
}

// Copies the logic's texts into the fields. A field that already agrees is left alone, because
// setText would move the cursor to the end and clear the undo history.
void SendMoxScreen::_showFields() {
  if (_recipient->text() != _logic->recipient()) {
    _recipient->setText(_logic->recipient());
    _recipient->end(false);
  }
  if (_amount->text() != _logic->amount()) {
    _amount->setText(_logic->amount());
    _amount->end(false);
  }
  // This setText leads to setMemo through textChanged; the comparison keeps an unchanged memo from
  // being written again.
  if (_memo->text() != _logic->memo()) _memo->setText(_logic->memo());
}

// Redraws the page from the logic's state alone, so it can be called at any time and any number of
// times.
void SendMoxScreen::_refresh() {
  const SendLogic& l = *_logic;
  // The completion view is filled once, at the moment of the switch. Later changed signals find
  // index 1 and return, and nothing here leads back to the form.
  if (l.done()) {
    if (_faces->currentIndex() != 1) {
      _fillConfirmation();
      _faces->setCurrentIndex(1);
      _bar->setTitle(QStringLiteral("Transfer Complete"));
    }
    return;
  }
  showFieldError(_recipientError, l.fieldErrors().recipient);
  showFieldError(_amountError, l.fieldErrors().amount);
  _requestBanner->setVisible(l.requestInForce());
  _preview->setText(l.previewSeeds() > 0 ? QStringLiteral("= ") + SendLogic::seedsText(l.previewSeeds())
                                         : QString());
  // Each line of the error a paragraph of its own ("… you can send 8.50 MOX", then what is
  // locked), so that the two never read as one sentence.
  QStringList paragraphs;
  // The label shows rich text, so each line is escaped; otherwise a "<" in an error would be read
  // as markup. An empty error still yields one empty paragraph, which is not seen because the box
  // is hidden below.
  for (const QString& line : l.error().split(QLatin1Char('\n'))) {
    paragraphs << QStringLiteral("<p style=\"margin: 0 0 4px 0;\">%1</p>").arg(line.toHtmlEscaped());
  }
  _errorText->setTextFormat(Qt::RichText);
  _errorText->setText(paragraphs.join(QString()));
  _errorBox->setVisible(!l.error().isEmpty());
  _submit->setBusy(l.sending());
  // Read-only fields stay legible and selectable while the transfer runs, but the user cannot
  // change them under a transfer already on its way. The program can still set their text.
  _recipient->setReadOnly(l.sending());
  _amount->setReadOnly(l.sending());
  _memo->setReadOnly(l.sending());
}

void SendMoxScreen::scanQr() {
  // One scan at a time, and none once a transfer is running or finished.
  if (_scanning || _logic->sending() || _logic->done()) return;
  _scanning = true;
  _logic->setExternalActivityOpen(true);
  QPointer<SendMoxScreen> self(this);
  // The logic is guarded separately from the page, since the callback must end the external
  // activity whenever the logic still exists, before it asks about the page.
  QPointer<SendLogic> logic(_logic);
  // Both flags set above stay set until this callback runs, so a scanner has to call it for a
  // cancelled scan too, with an empty optional; the form is then left as it was.
  _scanner->scan(this, [self, logic](const std::optional<QString>& code) {
    if (logic) logic->setExternalActivityOpen(false);
    if (!self) return;
    self->_scanning = false;
    if (code) self->_logic->applyScannedCode(*code);
  });
}

void SendMoxScreen::pasteRecipient() {
  // The clipboard goes to the logic as it is and not into the field, so the logic decides what to
  // make of it. A clipboard without text gives an empty string.
  _logic->paste(QApplication::clipboard()->text());
}

void SendMoxScreen::openContactPicker() {
  // The lambda captures nothing and takes the page as a parameter on purpose: parameters are
  // copied into the coroutine's frame, while captures would live in the local `run`, which is gone
  // when this method returns during the wait.
  auto run = [](QPointer<SendMoxScreen> self) -> QCoro::Task<void> {
    auto loading = self->_logic->loadContacts();
    const auto contacts = co_await std::move(loading);
    // The page may have been closed during the load. A missing list ends quietly here, whereas an
    // empty one opens the sheet with a hint.
    if (!self || !contacts) co_return;
    // There is no further wait from here on. The panel has no parent yet and is handed to
    // Sheet::open at the end of either branch.
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("send_contact_picker"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(space::md, space::xs, space::md, space::md);
    column->setSpacing(space::xs);
    if (contacts->empty()) {
      auto* none = textLabel(QStringLiteral("No contacts yet.\nSend MOX or message someone first."),
                             TextRole::secondary, panel);
      none->setObjectName(QStringLiteral("send_contacts_empty"));
      none->setAlignment(Qt::AlignCenter);
      none->setWordWrap(true);
      none->setMinimumHeight(120);
      column->addWidget(none);
      Sheet::open(self, panel);
      co_return;
    }
    column->addWidget(textLabel(QStringLiteral("Select Recipient"), TextRole::title, panel));
    auto* list = new QScrollArea(panel);
    list->setWidgetResizable(true);
    list->setFrameShape(QFrame::NoFrame);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* rows = new QWidget;
    rows->setObjectName(QStringLiteral("send_contact_rows"));
    // A plain QWidget needs this attribute to draw a style sheet background. The selector by
    // object name keeps the transparency from spreading to the rows inside.
    rows->setAttribute(Qt::WA_StyledBackground);
    rows->setStyleSheet(QStringLiteral("#send_contact_rows { background: transparent; }"));
    auto* rowsColumn = new QVBoxLayout(rows);
    rowsColumn->setContentsMargins(0, 0, 0, 0);
    rowsColumn->setSpacing(space::xxs);
    for (size_t i = 0; i < contacts->size(); ++i) {
      const sdk::Contact& c = (*contacts)[i];
      // The citizen's own label wins over the nickname when it is set and not empty.
      const QString name =
          c.customLabel && !c.customLabel->isEmpty() ? *c.customLabel : c.nickname;
      auto* row = cardButton(QStringLiteral("send_contact_%1").arg(i), rows);
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(space::sm, space::xs, space::sm, space::xs);
      line->setSpacing(space::sm);
      // A contact without any name gets "?", one called "anna" gets "A". The radius of 18 is half
      // the fixed size of 36, which makes the badge a circle.
      auto* badge = textLabel(name.isEmpty() ? QStringLiteral("?") : name.left(1).toUpper(),
                              TextRole::bodyStrong, row);
      badge->setFixedSize(36, 36);
      badge->setAlignment(Qt::AlignCenter);
      badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 18px;")
                               .arg(Theme::css(colors::gold), Theme::css(colors::goldTint)));
      passClicks(badge);
      line->addWidget(badge);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(0);
      auto* nameLabel = textLabel(name, TextRole::bodyStrong, row);
      passClicks(nameLabel);
      texts->addWidget(nameLabel);
      auto* id = textLabel(fmt::idPicker(c.quendalId), TextRole::mono, row);
      passClicks(id);
      texts->addWidget(id);
      line->addLayout(texts, 1);
      // Copied for the click handler, because the contact list belongs to the coroutine and is
      // gone by the time a row is clicked.
      const QString citizenId = c.quendalId;
      // With the page as context the connection ends when the page is destroyed, so the handler
      // uses `self` without checking it.
      QObject::connect(row, &QPushButton::clicked, self, [self, citizenId, row] {
        self->_logic->pickContact(citizenId);
        // The sheet holds the row whose click this is: it closes once the click is over.
        for (QWidget* w = row; w; w = w->parentWidget()) {
          // The sheet does not exist yet when the row is built, so it is found at the click by
          // walking up the parents.
          if (auto* sheet = qobject_cast<Sheet*>(w)) {
            // The sheet is also the context of the queued call, which Qt drops if the sheet is
            // deleted first. The choice has already gone to pickContact, so the result code
            // carries none.
            QMetaObject::invokeMethod(
                sheet, [sheet] { sheet->finish(ModalLayer::kDismissed); }, Qt::QueuedConnection);
            break;
          }
        }
      });
      rowsColumn->addWidget(row);
    }
    rowsColumn->addStretch(1);
    // Qt asks for the widget's layout to be in place before setWidget; the scroll area then owns
    // the rows.
    list->setWidget(rows);
    QWidget* host = modalHostFor(self);
    // Taken from the modal host, or from the page without one. A height of 800 gives the list 440
    // - 72 = 368 pixels; at 400 the result would be 148, so the minimum of 160 applies.
    const int height = (host ? host : self.data())->height();
    // Opens at a little over half the window; long lists scroll inside it.
    list->setFixedHeight(std::max(160, height * 55 / 100 - 72));
    column->addWidget(list);
    Sheet::open(self, panel);
  };
  // A QCoro task starts at once and runs on after its handle is dropped, so the picker opens later
  // without anyone waiting for it.
  run(QPointer<SendMoxScreen>(this));
}

}  // namespace mox::screens
