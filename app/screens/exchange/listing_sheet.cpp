/*
 * Lays out the listing and edit sheets and ties their widgets to the logic behind them. Edits flow
 * from the fields into the logic, which emits changed, and _refresh then copies errors, chosen
 * days and the busy state back into the widgets. The listing sheet writes its three fields through
 * to ExchangeLogic as drafts, whereas the edit sheet's description goes to its own EditOrderLogic.
 * Each static open builds logic and content, puts them in a Sheet and closes it when the request
 * succeeds or the market goes away.
 */
#include "exchange/listing_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>
#include <QVBoxLayout>

#include "exchange/exchange_format.h"
#include "exchange/exchange_logic.h"
#include "exchange/form_parts.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/compose_input.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::exchange {

using namespace mox::ui;

namespace {

// Lines a description field shows before it scrolls.
constexpr int kDescriptionLines = 2;

QVBoxLayout* formColumn(QWidget* form) {
  auto* column = new QVBoxLayout(form);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xs);
  return column;
}

}  // namespace

// ---- the listing sheet

ListingSheet::ListingSheet(ListingSheetLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  // The sheet takes over the logic, which open creates without a parent. Both then go together,
  // and a request still on its way finds its Lifeline token dead.
  _logic->setParent(this);
  const bool service = _logic->serviceMode();
  ExchangeLogic* market = _logic->market();
  setObjectName(QStringLiteral("exchange_listing_sheet"));
  auto* column = formColumn(this);

  auto* title = textLabel(service ? QStringLiteral("List a Service")
                                  : QStringLiteral("List New Order"),
                          TextRole::title, this);
  title->setObjectName(QStringLiteral("listing_title"));
  column->addWidget(title);
  _balance = textLabel(QString(), TextRole::secondary, this);
  _balance->setObjectName(QStringLiteral("listing_balance"));
  column->addWidget(_balance);
  column->addSpacing(space::xs);

  column->addWidget(sectionTitle(service ? QStringLiteral("YOUR PRICE (MOX)")
                                         : QStringLiteral("MOX AMOUNT"),
                                 this));
  auto* amountRow = new QHBoxLayout;
  amountRow->setSpacing(space::xs);
  // The fields start from the market's drafts, so a sheet closed halfway opens again with what was
  // typed.
  _amount = new QLineEdit(market->amountText(), this);
  _amount->setObjectName(service ? QStringLiteral("serviceAmountField")
                                 : QStringLiteral("listingAmountField"));
  _amount->setPlaceholderText(QStringLiteral("0.00"));
  _amount->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  amountRow->addWidget(_amount, 1);
  amountRow->addWidget(textLabel(QStringLiteral("MOX"), TextRole::bodyStrong, this));
  column->addLayout(amountRow);
  _amountError = fieldError(QStringLiteral("listing_amount_error"), this);
  column->addWidget(_amountError);

  column->addWidget(sectionTitle(service ? QStringLiteral("DESCRIBE YOUR SERVICE")
                                         : QStringLiteral("WHAT YOU WANT IN RETURN"),
                                 this));
  _description = new QPlainTextEdit(market->descriptionText(), this);
  _description->setObjectName(service ? QStringLiteral("serviceDescField")
                                      : QStringLiteral("listingDescField"));
  _description->setPlaceholderText(
      service ? QStringLiteral("e.g. \"Plumbing repair, 1hr · cert: Plumbing\"")
              : QStringLiteral("e.g. \"1kg maize flour\" or \"data bundle 2GB\""));
  // Tab moves on to the next field instead of putting a tab character into the text.
  _description->setTabChangesFocus(true);
  fitLines(_description, kDescriptionLines);
  column->addWidget(_description);
  _descriptionError = fieldError(QStringLiteral("listing_description_error"), this);
  column->addWidget(_descriptionError);

  column->addWidget(sectionTitle(QStringLiteral("HOW YOU ACCEPT PAYMENT (optional)"), this));
  _payment = new QLineEdit(market->paymentText(), this);
  _payment->setObjectName(QStringLiteral("listingPaymentField"));
  _payment->setPlaceholderText(QStringLiteral("e.g. \"Bank transfer, Mobile money, Cash\""));
  column->addWidget(_payment);
  column->addSpacing(space::xxs);

  column->addWidget(sectionTitle(QStringLiteral("EXPIRES IN"), this));
  // The inner braces make a vector from the array's begin and end, so the tiles are 1, 7, 14 and
  // 30 days.
  _days = new DayTiles({kDayChoices.begin(), kDayChoices.end()}, QStringLiteral("listingExpiry"),
                       this);
  column->addWidget(_days);

  _error = fieldError(QStringLiteral("listing_error"), this);
  column->addWidget(_error);
  column->addSpacing(space::xs);
  _submit = new BusyButton(service ? QStringLiteral("military_tech") : QStringLiteral("add"),
                           service ? QStringLiteral("List Service") : QStringLiteral("List Order"),
                           service ? QStringLiteral("listServiceSubmit")
                                   : QStringLiteral("listOrderSubmit"),
                           this);
  column->addWidget(_submit);

  // Only the citizen's own edits keep drafts.
  connect(_amount, &QLineEdit::textEdited, market, &ExchangeLogic::editAmount);
  // QPlainTextEdit has no such signal for typing alone: textChanged also follows changes made by
  // code, which is why _refresh blocks it while clearing.
  connect(_description, &QPlainTextEdit::textChanged, this,
          [this, market] { market->editDescription(_description->toPlainText()); });
  connect(_payment, &QLineEdit::textEdited, market, &ExchangeLogic::editPayment);
  // The logic answers a new choice with changed, and _refresh calls setChosen in turn. That emits
  // nothing, so the round ends there.
  connect(_days, &DayTiles::chosenChanged, _logic, &ListingSheetLogic::setExpiryDays);
  connect(_submit, &QPushButton::clicked, _logic, &ListingSheetLogic::submit);
  connect(_amount, &QLineEdit::returnPressed, _logic, &ListingSheetLogic::submit);
  connect(_payment, &QLineEdit::returnPressed, _logic, &ListingSheetLogic::submit);
  enterSends(_description, [this] { _logic->submit(); });
  connect(_logic, &ListingSheetLogic::changed, this, &ListingSheet::_refresh);
  // The market's own changes matter too: they bring a new balance while the sheet is open, and the
  // emptied drafts after a listing is placed.
  connect(market, &ExchangeLogic::changed, this, &ListingSheet::_refresh);
  _refresh();
}

// Brings the whole sheet in line with the logic and the market. It can run at any moment, even
// while the citizen is typing, so the text fields are touched only when their draft has become
// empty.
void ListingSheet::_refresh() {
  ExchangeLogic* market = _logic->market();
  _balance->setText(QStringLiteral("Available: ") + formatBalance(market->liveBalanceSeeds()));
  // A placed listing empties the fields; what the citizen types is never overwritten.
  if (market->amountText().isEmpty() && !_amount->text().isEmpty()) _amount->clear();
  if (market->descriptionText().isEmpty() && !_description->toPlainText().isEmpty()) {
    // Without the blocker, clear() would emit textChanged and call editDescription from inside the
    // market's own changed signal.
    const QSignalBlocker quiet(_description);
    _description->clear();
  }
  if (market->paymentText().isEmpty() && !_payment->text().isEmpty()) _payment->clear();
  _days->setChosen(_logic->expiryDays());
  const auto where = _logic->errorField();
  // All three labels are set each time: the one errorField names gets the message and the others
  // get empty text, so an old message does not stay behind under another field.
  showFieldError(_amountError, where == FormField::amount ? _logic->error() : QString());
  showFieldError(_descriptionError,
                 where == FormField::description ? _logic->error() : QString());
  showFieldError(_error, where == FormField::form ? _logic->error() : QString());
  _submit->setBusy(_logic->submitting());
}

// Builds the logic and the content without parents and passes the content to Sheet::open. The
// returned sheet may be closed by the citizen at any time, so callers should not count on it
// staying alive.
Sheet* ListingSheet::open(QWidget* over, ExchangeLogic* market, bool serviceMode) {
  auto* content = new ListingSheet(new ListingSheetLogic(market, serviceMode));
  Sheet* sheet = Sheet::open(over, content);
  // The guard turns null when the sheet is deleted, so a late call of close does nothing.
  QPointer<Sheet> guard(sheet);
  const auto close = [guard] {
    if (guard) guard->finish(ModalLayer::kDismissed);
  };
  // The sheet is also the context object of both connections, so Qt drops them when it is deleted.
  connect(content->logic(), &ListingSheetLogic::done, sheet, close);
  // The logic keeps a bare pointer to the market, and _refresh reads through it, so the sheet must
  // not stay open once the market is gone.
  connect(market, &QObject::destroyed, sheet, close);
  content->_amount->setFocus();
  return sheet;
}

// ---- the edit sheet

EditOrderSheet::EditOrderSheet(EditOrderLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  // As in the listing sheet, the content owns its logic, so closing the sheet also ends the
  // logic's Lifeline.
  _logic->setParent(this);
  setObjectName(QStringLiteral("exchange_edit_sheet"));
  auto* column = formColumn(this);
  auto* title = textLabel(QStringLiteral("Edit Order"), TextRole::title, this);
  title->setObjectName(QStringLiteral("edit_title"));
  column->addWidget(title);
  // The amount is read once and is not part of _refresh: this form changes only the description
  // and the expiry.
  auto* amount = textLabel(_logic->amountLine(), TextRole::bodyStrong, this);
  amount->setObjectName(QStringLiteral("edit_amount"));
  amount->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
  column->addWidget(amount);
  column->addSpacing(space::xs);

  column->addWidget(sectionTitle(QStringLiteral("WHAT YOU WANT IN RETURN"), this));
  _description = new QPlainTextEdit(_logic->description(), this);
  _description->setObjectName(QStringLiteral("editDescriptionField"));
  _description->setTabChangesFocus(true);
  fitLines(_description, kDescriptionLines);
  column->addWidget(_description);
  _descriptionError = fieldError(QStringLiteral("edit_description_error"), this);
  column->addWidget(_descriptionError);
  column->addSpacing(space::xxs);

  column->addWidget(sectionTitle(QStringLiteral("EXTEND EXPIRY BY"), this));
  _days = new DayTiles({kDayChoices.begin(), kDayChoices.end()}, QStringLiteral("editExtension"),
                       this);
  column->addWidget(_days);
  _error = fieldError(QStringLiteral("edit_error"), this);
  column->addWidget(_error);
  column->addSpacing(space::xs);
  _save = new BusyButton(QStringLiteral("save"), QStringLiteral("Save Changes"),
                         QStringLiteral("editSaveButton"), this);
  column->addWidget(_save);

  // Connected after the initial text is set, so filling the field does not count as an edit.
  // setDescription emits nothing, so typing triggers no refresh and an error message stays until
  // the next save.
  connect(_description, &QPlainTextEdit::textChanged, this,
          [this] { _logic->setDescription(_description->toPlainText()); });
  connect(_days, &DayTiles::chosenChanged, _logic, &EditOrderLogic::setExtensionDays);
  connect(_save, &QPushButton::clicked, _logic, &EditOrderLogic::save);
  // Enter goes to the same save as the button, and save ignores the call while a request is on its
  // way.
  enterSends(_description, [this] { _logic->save(); });
  connect(_logic, &EditOrderLogic::changed, this, &EditOrderSheet::_refresh);
  _refresh();
}

// The description is not written back here. The field is the source of that text, and resetting it
// would disturb the cursor while the citizen types.
void EditOrderSheet::_refresh() {
  _days->setChosen(_logic->extensionDays());
  const auto where = _logic->errorField();
  showFieldError(_descriptionError,
                 where == FormField::description ? _logic->error() : QString());
  showFieldError(_error, where == FormField::form ? _logic->error() : QString());
  _save->setBusy(_logic->saving());
}

Sheet* EditOrderSheet::open(QWidget* over, ExchangeLogic* market, const Json& order) {
  // EditOrderLogic takes the order by value, so the form keeps its own copy whatever happens to
  // the caller's.
  auto* content = new EditOrderSheet(new EditOrderLogic(market, order));
  Sheet* sheet = Sheet::open(over, content);
  QPointer<Sheet> guard(sheet);
  const auto close = [guard] {
    if (guard) guard->finish(ModalLayer::kDismissed);
  };
  connect(content->logic(), &EditOrderLogic::done, sheet, close);
  // Saving calls the market through a bare pointer, so here too the sheet closes when the market
  // is destroyed.
  connect(market, &QObject::destroyed, sheet, close);
  content->_description->setFocus();
  // The cursor goes behind the existing text, so that typing adds to the description instead of
  // landing in front of it.
  content->_description->moveCursor(QTextCursor::End);
  return sheet;
}

}  // namespace mox::screens::exchange
