/*
 * Turns the order, bid and fill records that arrive as JSON into display-ready values: texts,
 * badge colours, chart shares and flags saying which buttons a card may offer. Low-level readers
 * (textAt, numberAt, timeAt) absorb missing or wrongly typed fields, small helpers build single
 * lines from them, and the card builders put those together into view structs. Nothing here keeps
 * state or reads the clock; the current time and the citizen's own id are passed in, so the same
 * input gives the same card. Amounts and times both pass through wholeSeeds before they reach the
 * integer formatters.
 */
#include "exchange/exchange_format.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

#include "ui_kit/format.h"
#include "ui_kit/node_words.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::exchange {

namespace {

const QString kServiceMarker = QStringLiteral("[SERVICE]");

// Takes a JSON number or a string holding one, so 12.5 and " 12.5 " both give 12.5. Other types
// and unparsable text give nothing rather than 0, which leaves the fallback to the caller.
std::optional<double> numberIn(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  bool ok = false;
  const double number = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
  if (!ok) return std::nullopt;
  return number;
}

// Seeds as a whole number for the formatters: rounded, and kept within what they can carry.
qint64 wholeSeeds(double seeds) {
  // Must come before the clamp, which lets NaN through. The 9e18 bound lies just under the qint64
  // maximum of about 9.22e18, so llround's result fits.
  if (!std::isfinite(seeds)) return 0;
  return static_cast<qint64>(std::llround(std::clamp(seeds, -9e18, 9e18)));
}

// Times come back as 0 when the field is absent or unreadable, so callers that care test for a
// value above 0.
qint64 timeAt(const Json& record, std::string_view key) {
  const auto value = numberAt(record, key);
  return value ? wholeSeeds(*value) : 0;
}

}  // namespace

std::optional<double> readDecimal(const QString& text) {
  static const QRegularExpression number(
      QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?$"));
  const QString trimmed = text.trimmed();
  if (!number.match(trimmed).hasMatch()) return std::nullopt;
  bool ok = false;
  const double value = trimmed.toDouble(&ok);
  // The pattern puts no limit on the exponent: "1e999" matches it and is turned away only here.
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return value;
}

// An empty string in the record is returned as a present, empty value; only a missing or
// non-string field gives nothing. Callers depend on that difference.
std::optional<QString> textAt(const Json& record, std::string_view key) {
  const Json* value = json::find(record, key);
  if (!value || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->get<std::string>());
}

std::optional<double> numberAt(const Json& record, std::string_view key) {
  const Json* value = json::find(record, key);
  return value ? numberIn(*value) : std::nullopt;
}

// A null pointer stands for an absent field and is treated like a JSON null. A value that is
// present but unreadable is formatted as zero seeds.
QString fmtMoxFromSeeds(const Json* value) {
  if (!value || value->is_null()) return QStringLiteral("0 MOX");
  return ui::fmt::moxTiered(wholeSeeds(numberIn(*value).value_or(0)));
}

QString formatBalance(qint64 seeds) {
  return ui::fmt::moxAmount(seeds);
}

QString expiresIn(qint64 expiresAtMs, qint64 nowMs) {
  return ui::fmt::timeLeft(expiresAtMs, nowMs);
}

// Each threshold belongs to the better colour: 80 is green, 79.9 and 50 are amber, 49.9 is red.
QColor reputationColor(double score) {
  if (score >= 80) return ui::colors::green;
  if (score >= 50) return ui::colors::amber;
  return ui::colors::red;
}

// Codes are compared whole, so ORDER_NOT_FOUND does not catch the longer codes that begin with it
// and the table's order does not matter. Anything not listed goes on to the shared node wording.
QString plainError(const QString& error) {
  static const std::pair<const char*, const char*> known[] = {
      {"ORDER_NOT_FOUND_OR_CLOSED", "This order is no longer open"},
      {"ORDER_NOT_FOUND_OR_ALREADY_CLOSED", "This order is already closed"},
      {"ORDER_NOT_FOUND_OR_NOT_FILLED", "This order is not waiting for your confirmation"},
      {"ORDER_NOT_FOUND_OR_NOT_REFUNDABLE", "This order cannot be refunded by you"},
      {"ORDER_NOT_FOUND_OR_NOT_DISPUTED", "This order cannot be disputed by you"},
      {"CANNOT_FILL_OWN_ORDER", "You cannot fill your own order"},
      {"MISSING_ORDER_ID", "The order has no id"},
      {"NOT_ENROLLED", "Your wallet is not enrolled on this node"},
      {"PRICE_NOT_AGREED", "The seller has not agreed to that price"},
      {"SENDER_MISMATCH", "The node refused: the request named another citizen"},
      {"INSUFFICIENT_BALANCE_FOR_BOND", "Not enough MOX for the 10 MOX dispute bond"},
      {"NO_JURORS_AVAILABLE", "No jurors are available to hear a dispute yet"},
      {"EXCHANGE_FAILED", "The node could not complete the request"},
      {"ORDER_TOO_LARGE", "This is more than the largest order the node takes"},
      {"INSUFFICIENT_BALANCE", "Not enough MOX in your wallet for this order"},
      {"INVALID_AMOUNT", "The node did not accept this amount"},
      {"ORDER_ID_EXISTS", "An order with this id is already listed"},
      {"ORDER_NOT_FOUND_OR_NOT_EDITABLE", "This order can no longer be edited"},
      {"NOT_THE_SELLER", "Only the seller of this order can see who wrote about it"},
      {"ORDER_NOT_FOUND", "This order is not on the node"},
      {"ORDER_UNAVAILABLE", "This order is no longer open for messages"},
      {"MESSAGE_TOO_LONG", "The message is too long"},
      {"CANNOT_MESSAGE_SELF", "You cannot message yourself"},
      {"NO_BUYER_SPECIFIED", "Choose the buyer to answer"},
  };
  for (const auto& [code, words] : known) {
    if (error == QLatin1String(code)) return QString::fromUtf8(words);
  }
  return ui::nodeWords(error);
}

QString rawDescription(const Json& order) {
  // Presence decides, not content: an empty asking_description still wins over memo.
  if (auto asking = textAt(order, "asking_description")) return *asking;
  return textAt(order, "memo").value_or(QString());
}

// Leading whitespace is stripped from a copy just to look for the marker, in any letter case. "
// [service] Logo design " becomes "Logo design" with the service flag set, while text without the
// marker comes back exactly as it was.
Description describe(const Json& order) {
  const QString raw = rawDescription(order);
  QString start = raw;
  while (!start.isEmpty() && start.front().isSpace()) start.remove(0, 1);
  if (!start.startsWith(kServiceMarker, Qt::CaseInsensitive)) return {raw, false};
  return {start.mid(kServiceMarker.size()).trimmed(), true};
}

QString expiryLine(const Json& order, qint64 nowMs) {
  const QString left = expiresIn(timeAt(order, "expires_at"), nowMs);
  // The prefix is left off by comparing with the formatter's own word; if that wording changes,
  // this test must change with it.
  return left == QLatin1String("Expired") ? left : QStringLiteral("Expires in ") + left;
}

QString relayChip(const Json& order) {
  const QString relay = textAt(order, "source_relay_id").value_or(QString());
  if (relay.isEmpty()) return {};
  return QStringLiteral("↗ ") + ui::fmt::relayExchange(relay);
}

QString orderId(const Json& order) {
  return textAt(order, "order_id").value_or(QString());
}

QString sellerId(const Json& order) {
  return textAt(order, "seller_id").value_or(QString());
}

// An order without a status counts as open, which in turn enables the open-only actions in
// orderCard and myOrderCard. filledOrderCard reads the field itself because its default is
// "filled".
QString statusOf(const Json& order) {
  return textAt(order, "status").value_or(QStringLiteral("open"));
}

bool isOpen(const Json& order) {
  return statusOf(order) == QLatin1String("open");
}

OrderCardView orderCard(const Json& order, const QString& myId, qint64 nowMs) {
  OrderCardView v;
  v.amount = fmtMoxFromSeeds(json::find(order, "mox_amount"));
  const QString seller = sellerId(order);
  // The has_value test keeps an order with no seller_id from passing as one's own when myId is
  // empty too, since sellerId turns a missing field into an empty string.
  v.own = textAt(order, "seller_id").has_value() && seller == myId;
  // Without a score from the node there is nothing to rate the seller by: no pill.
  if (auto score = numberAt(order, "seller_reputation_score")) {
    v.reputation = score;
    v.reputationText = QStringLiteral("Rep ") + QString::number(std::llround(*score));
    v.reputationColor = reputationColor(*score);
  }
  v.description = describe(order);
  v.payment = textAt(order, "payment_method").value_or(QString()).trimmed();
  v.fullSeller = seller;
  v.seller = v.own ? QStringLiteral("Your order") : ui::fmt::idExchange(seller);
  v.expiry = expiryLine(order, nowMs);
  v.fullRelay = textAt(order, "source_relay_id").value_or(QString());
  v.relay = relayChip(order);
  // Filling and chatting are for other citizens' orders, cancelling for one's own. Status is
  // consulted only for cancelling, and chatting also needs a seller id to address.
  v.canFill = !v.own;
  v.canChat = !v.own && !seller.isEmpty();
  v.canCancel = v.own && isOpen(order);
  v.fillLabel = v.description.service ? QStringLiteral("Hire") : QStringLiteral("Fill Order");
  return v;
}

namespace {

// White at three opacities, about 54, 24 and 38 percent, so the badge greys blend with whatever
// lies behind them.
const QColor kLightGrey(255, 255, 255, 138);
const QColor kDimGrey(255, 255, 255, 61);
const QColor kGrey(255, 255, 255, 97);

bool completed(const QString& status) {
  return status == QLatin1String("confirmed") || status == QLatin1String("completed");
}

}  // namespace

// The status picks both the badge and the actions: "open" allows editing and cancelling, "filled"
// allows confirming and disputing, and other statuses allow none of these. The inbox depends only
// on the order having an id.
MyOrderCardView myOrderCard(const Json& order, qint64 nowMs) {
  MyOrderCardView v;
  v.amount = fmtMoxFromSeeds(json::find(order, "mox_amount"));
  const QString status = statusOf(order);
  if (status == QLatin1String("open")) {
    v.badge = {QStringLiteral("Open"), kLightGrey};
  } else if (status == QLatin1String("filled")) {
    v.badge = {QStringLiteral("Filled — awaiting delivery"), ui::colors::amber};
  } else if (status == QLatin1String("cancelled")) {
    v.badge = {QStringLiteral("Cancelled"), kDimGrey};
  } else if (completed(status)) {
    v.badge = {QStringLiteral("Completed"), ui::colors::green};
  } else if (status == QLatin1String("expired")) {
    v.badge = {QStringLiteral("Expired"), kDimGrey};
  } else {
    // A status not known here is shown as the node sent it, so a new one still gets a readable
    // badge.
    v.badge = {status, kGrey};
  }
  v.description = describe(order);
  v.expiry = expiryLine(order, nowMs);
  v.filled = status == QLatin1String("filled");
  v.canEdit = v.canCancel = status == QLatin1String("open");
  const bool hasId = !orderId(order).isEmpty();
  v.inboxLabel = v.filled ? QStringLiteral("Chat with Buyer") : QStringLiteral("Inquiries");
  v.canOpenInbox = hasId;
  v.canConfirm = v.filled && hasId;
  v.canDispute = v.filled;
  return v;
}

FilledOrderCardView filledOrderCard(const Json& order, qint64 nowMs) {
  FilledOrderCardView v;
  v.amount = fmtMoxFromSeeds(json::find(order, "mox_amount"));
  const QString status = textAt(order, "status").value_or(QStringLiteral("filled"));
  if (status == QLatin1String("filled")) {
    v.badge = {QStringLiteral("Deliver item to seller"), ui::colors::amber};
  } else if (status == QLatin1String("refunded")) {
    v.badge = {QStringLiteral("Refunded"), kLightGrey};
  } else if (completed(status)) {
    v.badge = {QStringLiteral("Completed — MOX released"), ui::colors::green};
  } else {
    v.badge = {status, kGrey};
  }
  v.description = QLatin1Char('"') + rawDescription(order) + QLatin1Char('"');
  v.fullSeller = sellerId(order);
  v.seller = ui::fmt::idExchange(v.fullSeller);
  const QString relay = textAt(order, "source_relay_id").value_or(QString());
  if (!relay.isEmpty()) v.relay = QStringLiteral("↗ ") + relay.left(10);
  // The node stamps a fill's time on the order's last update when it sends no fill time.
  qint64 filled = timeAt(order, "filled_at");
  if (filled <= 0) filled = timeAt(order, "updated_at");
  if (filled > 0) v.filledOn = QStringLiteral("Filled: ") + ui::fmt::dayMonthYearNumeric(filled);
  const bool open = status == QLatin1String("filled");
  const qint64 expires = timeAt(order, "expires_at");
  v.canMessage = open && !v.fullSeller.isEmpty();
  // Refund opens strictly after expiry. With expires at 5000, a clock of 5000 gives no refund but
  // sets refundFromMs to 5000; at 5001 canRefund turns true and refundFromMs stays unset. Without
  // an expiry time neither is set.
  v.canRefund = open && expires > 0 && expires < nowMs;
  v.canDispute = open;
  if (open && expires >= nowMs) v.refundFromMs = expires;
  return v;
}

// Takes two passes because each share is relative to the largest total. Totals of 50, 200 and 100
// give shares of 0.25, 1 and 0.5.
std::vector<DepthLine> depthLines(const std::vector<Json>& bids) {
  double largest = 0;
  for (const auto& bid : bids) largest = std::max(largest, numberAt(bid, "total_mox").value_or(0));
  std::vector<DepthLine> lines;
  lines.reserve(bids.size());
  for (const auto& bid : bids) {
    DepthLine line;
    const double total = numberAt(bid, "total_mox").value_or(0);
    const double count = numberAt(bid, "orders").value_or(0);
    // A fractional count is cut, not rounded, before choosing singular or plural: 1.9 reads "1
    // order", 0 reads "0 orders".
    const qint64 whole = std::isfinite(count) ? static_cast<qint64>(std::trunc(count)) : 0;
    line.price = ui::fmt::moxCoinsTwoDecimals(numberAt(bid, "price").value_or(0));
    line.amount = ui::fmt::moxCoinsTwoDecimals(total);
    line.count = QString::number(whole) + (whole == 1 ? QStringLiteral(" order") : QStringLiteral(" orders"));
    // When no total is above zero, largest stays 0 and the division is skipped. The clamp turns a
    // negative total into an empty bar.
    line.share = largest > 0 ? std::clamp(total / largest, 0.0, 1.0) : 0;
    lines.push_back(line);
  }
  return lines;
}

FillLine fillLine(const Json& fill, qint64 nowMs) {
  FillLine line;
  line.time = ui::fmt::timeOrDayMonth(timeAt(fill, "filled_at"), nowMs);
  line.price = ui::fmt::moxCoinsTwoDecimals(numberAt(fill, "price").value_or(0));
  // The amount arrives in seeds, unlike the price, so it is cut to whole seeds and divided into
  // coins before sharing the same formatter.
  const double seeds = std::trunc(numberAt(fill, "amount_seeds").value_or(0));
  line.amount = ui::fmt::moxCoinsTwoDecimals(seeds / static_cast<double>(ui::fmt::kSeedsPerCoin));
  return line;
}

// Reverses the fills, so the last record becomes the first point. A fill without a readable price
// still adds a point, at 0, which keeps one point per fill.
std::vector<double> pricePoints(const std::vector<Json>& fills) {
  std::vector<double> points;
  points.reserve(fills.size());
  for (auto it = fills.rbegin(); it != fills.rend(); ++it) {
    points.push_back(numberAt(*it, "price").value_or(0));
  }
  return points;
}

}  // namespace mox::screens::exchange
