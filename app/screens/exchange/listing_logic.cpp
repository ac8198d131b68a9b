/*
 * Checks the two listing forms and sends their requests through ExchangeLogic as detached
 * coroutines. In both, a flag marks a request on its way and turns a second one away, changed
 * tells the sheet to read the state again, and done follows only a request that came back without
 * an error. The listing form reads its fields from the shared ExchangeLogic, while the edit form
 * keeps its own copy of the order and description. After the wait each coroutine tests its
 * Lifeline token before it touches the form, which may be gone by then.
 */
#include "exchange/listing_logic.h"

#include <algorithm>

#include "exchange/exchange_format.h"
#include "exchange/exchange_logic.h"
#include "platform/background.h"
#include "ui_kit/typed_number.h"

namespace mox::screens::exchange {

namespace {

constexpr const char* kTag = "EXCHANGE";
const QString kServiceMarker = QStringLiteral("[SERVICE]");

bool isChoice(int days) {
  return std::find(kDayChoices.begin(), kDayChoices.end(), days) != kDayChoices.end();
}

// Where the node's refusal of a listing stands: under the amount when it is about the amount
// (too large, more than the wallet holds, not accepted), so that the citizen sees which field
// to change; under the form otherwise. The refusal arrives in its plain words.
FormField refusalField(const QString& shown) {
  // Only the shown words arrive, not the code, so each code is put through plainError and the
  // results are compared. A refusal worded in any other way lands under the form.
  for (const char* code : {"ORDER_TOO_LARGE", "INSUFFICIENT_BALANCE", "INVALID_AMOUNT"}) {
    if (shown == plainError(QString::fromLatin1(code))) return FormField::amount;
  }
  return FormField::form;
}

}  // namespace

std::optional<double> listingAmount(const QString& text) {
  const auto value = ui::fmt::typedNumber(text);
  // Zero is refused along with negatives. A NaN would pass this comparison, so typedNumber has to
  // refuse it first.
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

QString listingMemo(const QString& description, bool service) {
  const QString trimmed = description.trimmed();
  // For a service, " Plumbing " becomes "[SERVICE] Plumbing", while "[service] Plumbing" stays as
  // typed and is not marked twice.
  if (!service || trimmed.startsWith(kServiceMarker, Qt::CaseInsensitive)) return trimmed;
  return kServiceMarker + QLatin1Char(' ') + trimmed;
}

// ---- the listing sheet

ListingSheetLogic::ListingSheetLogic(ExchangeLogic* market, bool serviceMode, QObject* parent)
    : QObject(parent), _market(market), _serviceMode(serviceMode) {}

void ListingSheetLogic::setExpiryDays(int days) {
  if (!isChoice(days) || days == _days) return;
  _days = days;
  Q_EMIT changed();
}

void ListingSheetLogic::submit() {
  if (_submitting) return;
  const auto amount = listingAmount(_market->amountText());
  const QString description = _market->descriptionText().trimmed();
  // The amount is checked first, so with both fields wrong only the amount's message shows.
  if (!amount) {
    _error = QStringLiteral("Enter a valid amount");
    _errorField = FormField::amount;
  } else if (description.isEmpty()) {
    _error = _serviceMode ? QStringLiteral("Describe your service")
                          : QStringLiteral("Enter what you want in return");
    _errorField = FormField::description;
  } else {
    _error.clear();
    _submitting = true;
  }
  // One signal serves both outcomes: the sheet shows either the message or the busy button.
  Q_EMIT changed();
  if (!_submitting) return;
  ExchangeLogic::Listing listing;
  listing.memo = listingMemo(description, _serviceMode);
  listing.days = _days;
  listing.payment = _market->paymentText().trimmed();
  listing.amountCoins = *amount;
  // The sheet may close while the listing is on its way; the answer then only reaches the
  // screen's state.
  const auto run = [](ListingSheetLogic* self, platform::Lifeline::Token alive,
                      QCoro::Task<std::optional<QString>> placing) -> QCoro::Task<void> {
    const std::optional<QString> error = co_await std::move(placing);
    // Without this test, self could point at a form deleted during the wait.
    if (!alive) co_return;
    self->_submitting = false;
    if (error) {
      self->_error = *error;
      self->_errorField = refusalField(*error);
    }
    Q_EMIT self->changed();
    // Emitted last, because it closes the sheet that owns this object; no member is used
    // afterwards.
    if (!error) Q_EMIT self->done();
  };
  platform::Background::detach(
      run(this, _lifeline.token(), _market->placeListing(std::move(listing))), kTag);
}

// ---- the edit sheet

EditOrderLogic::EditOrderLogic(ExchangeLogic* market, Json order, QObject* parent)
    : QObject(parent), _market(market), _order(std::move(order)) {
  _description = rawDescription(_order);
}

QString EditOrderLogic::amountLine() const {
  return fmtMoxFromSeeds(json::find(_order, "mox_amount")) + QStringLiteral(" in escrow");
}

QString EditOrderLogic::orderId() const {
  return exchange::orderId(_order);
}

void EditOrderLogic::setDescription(const QString& text) {
  _description = text;
}

void EditOrderLogic::setExtensionDays(int days) {
  if (!isChoice(days) || days == _days) return;
  _days = days;
  Q_EMIT changed();
}

void EditOrderLogic::save() {
  if (_saving) return;
  const QString description = _description.trimmed();
  if (description.isEmpty()) {
    _error = QStringLiteral("Description cannot be empty");
    _errorField = FormField::description;
    Q_EMIT changed();
    return;
  }
  // Clearing the text is enough: errorField() answers none while the error is empty, whatever
  // _errorField still holds.
  _error.clear();
  _saving = true;
  Q_EMIT changed();
  const auto run = [](EditOrderLogic* self, platform::Lifeline::Token alive,
                      QCoro::Task<std::optional<QString>> saving) -> QCoro::Task<void> {
    const std::optional<QString> error = co_await std::move(saving);
    if (!alive) co_return;
    self->_saving = false;
    if (error) {
      self->_error = *error;
      self->_errorField = FormField::form;
    }
    Q_EMIT self->changed();
    if (!error) Q_EMIT self->done();
  };
  // The days are sent with every save. They start at kDefaultDays, so a citizen who changes only
  // the description also asks for 7 more days.
  platform::Background::detach(
      run(this, _lifeline.token(), _market->editOrder(orderId(), _days, description)), kTag);
}

}  // namespace mox::screens::exchange
