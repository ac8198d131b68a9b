/*
 * Drives the coin exchange over the relay: listing, editing, cancelling and filling orders,
 * settling them, reading order lists and prices, and the chat about an order. Most calls build one
 * request, wait for its reply type through RequestKit::ask and return the reply or a fallback.
 * Listing alone repeats itself, with one order id held across its tries. Subscribing and
 * unsubscribing bypass ask and write straight to RelayConnector, since they wait for no reply.
 */
#include "requests/exchange_requests.h"

#include <chrono>
#include <cmath>
#include <exception>

#include <qcoro/qcorotimer.h>

#include "relay/relay_connector.h"
#include "requests/request_family_kit.h"

namespace mox::sdk {

namespace {

using K = RequestKit;

// Shared by payment confirmation, refund and dispute, which differ only in the confirmation type
// sent and the reply type awaited; the two must be changed as a pair. The caller's own id travels
// as the confirming one, whether buyer or seller.
QCoro::Task<Json> settle(QString orderId, QString ownId, const char* kind, const char* replyType) {
  Json request = {{"type", "EXCHANGE_CONFIRM_DELIVERY"},
                  {"confirming_quendal_id", K::text(ownId)},
                  {"order_id", K::text(orderId)},
                  {"confirmation_type", kind}};
  auto job = K::ask(std::move(request), replyType, ExchangeRequests::kSettleWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), K::noResponse());
}

// Keeps "could not be read" apart from "has no orders": no reply or success false gives nullopt,
// while {"orders": []} gives an empty list.
QCoro::Task<std::optional<std::vector<Json>>> ownOrders(const char* type, const char* replyType,
                                                        QString ownId) {
  Json request = {{"type", type}, {"quendal_id", K::text(ownId)}};
  auto job = K::ask(std::move(request), replyType, ExchangeRequests::kViewWait);
  std::optional<Json> reply = co_await std::move(job);
  // A reply without a success field counts as good, because the default is true.
  if (!reply || reply->value("success", true) == false) co_return std::nullopt;
  co_return K::mapsIn(reply, {"orders"});
}

// For callers that only show a list: a failed read becomes an empty one. Use ownOrders where a
// failure must not look like having no orders.
QCoro::Task<std::vector<Json>> ownOrdersOrNone(const char* type, const char* replyType,
                                               QString ownId) {
  auto job = ownOrders(type, replyType, std::move(ownId));
  std::optional<std::vector<Json>> orders = co_await std::move(job);
  co_return orders.value_or(std::vector<Json>{});
}

// Owns the frame as a by-value parameter, so it stays alive until the send ends even though the
// caller has moved on. A QCoro task starts at once and runs on when its Task object is dropped; an
// exception in it then reaches nobody.
QCoro::Task<void> sendWithoutWaiting(Json frame) {
  co_await RelayConnector::send(frame);
}

}  // namespace

// Joins the connector's millisecond time to a four-digit suffix, so ids made in the same
// millisecond still differ when their microseconds do.
QString ExchangeRequests::makeOrderId() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The part below the millisecond, 0 to 999: a clock at 5,123,456 microseconds gives 456 and the
  // suffix 1456.
  const qint64 microPart = micros % 1000;
  return QStringLiteral("ORD-%1-%2").arg(RelayConnector::nowMs()).arg(1000 + microPart % 9000);
}

// One coin is 1,000,000 seeds, so 2.5 coins give 2,500,000 and 0.0000014 gives 1. Rounding matters
// because a product can land just under a whole number, where a plain cast would lose a seed. The
// amount must be finite and its product must fit a qint64.
qint64 ExchangeRequests::seedsFromCoins(double coins) {
  return static_cast<qint64>(std::llround(coins * 1'000'000.0));
}

// An empty orderId gets a fresh one on each call. A caller that wants to repeat the whole call
// after a no-response map should make the id first and pass the same one again, or the repeat
// counts as a new order. Days travel as hours here: 3 becomes 72.
QCoro::Task<Json> ExchangeRequests::listExchangeOrder(QString sellerId, QString memo,
                                                      int daysToExpiry, QString paymentMethod,
                                                      double amountCoins, QString orderId) {
  // One order id for every try: a try the node already recorded is answered with that order
  // instead of listing the coin twice.
  const Json request = {{"type", "EXCHANGE_LIST_ORDER"},
                        {"quendal_id", K::text(sellerId)},
                        {"order_id", K::text(orderId.isEmpty() ? makeOrderId() : orderId)},
                        {"mox_amount", seedsFromCoins(amountCoins)},
                        {"price_per_mox", 0},
                        {"memo", K::text(memo)},
                        {"expires_in_hours", daysToExpiry * 24},
                        {"currency_code", kCurrency},
                        {"payment_method", K::text(paymentMethod)}};
  for (int attempt = 1; attempt <= kListTries; ++attempt) {
    // Checked on every try, since the connection may drop during the wait or the pause before it.
    if (!RelayConnector::isConnected()) {
      try {
        auto connecting = RelayConnector::connect();
        co_await std::move(connecting);
      } catch (const std::exception&) {
        // the send below then finds no connection and the try counts as unanswered
      }
    }
    // The request is copied, not moved as in the other methods, because the next try needs it
    // whole with the same order id.
    auto job = K::ask(request, "EXCHANGE_ORDER_LISTED", kListWait);
    std::optional<Json> reply = co_await std::move(job);
    // Any reply ends the loop, a refusal included; only silence leads to another try.
    if (reply) co_return std::move(*reply);
    // An unanswered try costs its wait plus this pause, the last one too, so the no-response map
    // comes late.
    co_await QCoro::sleepFor(K::wait(kListRetryPause));
  }
  co_return K::noResponse();
}

// The expiry travels in days here, under another key than the hours used for listing, so the two
// values must not be swapped.
QCoro::Task<Json> ExchangeRequests::editExchangeOrder(QString orderId, QString sellerId,
                                                      int daysToExpiry, QString description) {
  // The node keeps the description as the order's memo: it travels under both names.
  Json request = {{"type", "EXCHANGE_EDIT_ORDER"},   {"order_id", K::text(orderId)},
                  {"quendal_id", K::text(sellerId)}, {"asking_description", K::text(description)},
                  {"expires_in_days", daysToExpiry}, {"memo", K::text(description)}};
  auto job = K::ask(std::move(request), "EXCHANGE_ORDER_EDITED", kEditWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), K::noResponse());
}

QCoro::Task<Json> ExchangeRequests::cancelExchangeOrder(QString orderId, QString sellerId) {
  Json request = {{"type", "EXCHANGE_CANCEL_ORDER"},
                  {"order_id", K::text(orderId)},
                  {"quendal_id", K::text(sellerId)}};
  auto job = K::ask(std::move(request), "EXCHANGE_ORDER_CANCELLED", kCancelWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), K::noResponse());
}

// Sent once, with no repeat. A no-response map leaves open whether the order was filled, so check
// the order before trying again.
QCoro::Task<Json> ExchangeRequests::fillExchangeOrder(QString orderId, QString buyerId,
                                                      double agreedPrice) {
  Json request = {{"type", "EXCHANGE_FILL_ORDER"},
                  {"buyer_quendal_id", K::text(buyerId)},
                  {"order_id", K::text(orderId)}};
  // Zero, a negative number, NaN or infinity means no agreed price, and the key is left out. JSON
  // has no form for NaN or infinity.
  if (std::isfinite(agreedPrice) && agreedPrice > 0) request["agreed_price_per_mox"] = agreedPrice;
  auto job = K::ask(std::move(request), "EXCHANGE_ORDER_FILLED", kFillWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), K::noResponse());
}

// Returns the task of settle directly and is no coroutine itself, so the ids are moved on and
// nothing here runs after the reply.
QCoro::Task<Json> ExchangeRequests::confirmDelivery(QString orderId, QString ownId) {
  return settle(std::move(orderId), std::move(ownId), "SELLER_CONFIRMS_PAYMENT_RECEIVED",
                "EXCHANGE_DELIVERY_CONFIRMED");
}

QCoro::Task<Json> ExchangeRequests::requestExchangeRefund(QString orderId, QString ownId) {
  return settle(std::move(orderId), std::move(ownId), "BUYER_REQUESTS_REFUND",
                "EXCHANGE_REFUND_PROCESSED");
}

QCoro::Task<Json> ExchangeRequests::raiseExchangeDispute(QString orderId, QString ownId) {
  return settle(std::move(orderId), std::move(ownId), "DISPUTE", "EXCHANGE_DISPUTE_RAISED");
}

// Gives an empty list on failure; myListings sends the same request and reports a failure as
// nullopt.
QCoro::Task<std::vector<Json>> ExchangeRequests::viewMyListings(QString ownId) {
  return ownOrdersOrNone("EXCHANGE_VIEW_MY_LISTINGS", "EXCHANGE_MY_LISTINGS_LIST",
                         std::move(ownId));
}

QCoro::Task<std::vector<Json>> ExchangeRequests::viewMyFilledOrders(QString ownId) {
  return ownOrdersOrNone("EXCHANGE_VIEW_MY_FILLS", "EXCHANGE_MY_FILLS_LIST", std::move(ownId));
}

QCoro::Task<std::optional<std::vector<Json>>> ExchangeRequests::myListings(QString ownId) {
  return ownOrders("EXCHANGE_VIEW_MY_LISTINGS", "EXCHANGE_MY_LISTINGS_LIST", std::move(ownId));
}

QCoro::Task<std::optional<std::vector<Json>>> ExchangeRequests::myFills(QString ownId) {
  return ownOrders("EXCHANGE_VIEW_MY_FILLS", "EXCHANGE_MY_FILLS_LIST", std::move(ownId));
}

// Asks for at most 20 entries in the one currency set by kCurrency. The reply comes back whole,
// refusals included; nullopt means no answer.
QCoro::Task<std::optional<Json>> ExchangeRequests::getOrderBook() {
  Json request = {{"type", "EXCHANGE_ORDER_BOOK"}, {"limit", 20}, {"currency_code", kCurrency}};
  auto job = K::ask(std::move(request), "EXCHANGE_ORDER_BOOK_RESULT", kViewWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<Json>> ExchangeRequests::getPriceHistory() {
  Json request = {{"type", "EXCHANGE_PRICE_HISTORY"}, {"limit", 50}, {"currency_code", kCurrency}};
  auto job = K::ask(std::move(request), "EXCHANGE_PRICE_HISTORY_RESULT", kViewWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<Json> ExchangeRequests::chatThreads(QString orderId) {
  Json request = {{"type", "EXCHANGE_CHAT_THREADS"}, {"order_id", K::text(orderId)}};
  auto job = K::ask(std::move(request), "EXCHANGE_CHAT_THREADS_RESULT", kChatWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), K::noResponse());
}

// Flattens chatThreads to a plain list, so a refusal or time-out looks like an order without
// threads.
QCoro::Task<std::vector<Json>> ExchangeRequests::getExchangeChatThreads(QString orderId) {
  auto job = chatThreads(std::move(orderId));
  const Json reply = co_await std::move(job);
  // A reply without a success field counts as failed here, the opposite of the default in
  // ownOrders.
  if (reply.value("success", false) != true) co_return std::vector<Json>{};
  co_return K::mapsIn(reply, {"threads"});
}

// Only a missing reply gives nullopt; the success field is not looked at. Without a buyer id the
// request names the order alone.
QCoro::Task<std::optional<std::vector<Json>>> ExchangeRequests::chatMessages(
    QString orderId, std::optional<QString> buyerId) {
  Json request = {{"type", "EXCHANGE_CHAT_LIST"}, {"order_id", K::text(orderId)}};
  // An empty id is treated like an absent one, so the node never gets a blank buyer_id.
  if (buyerId && !buyerId->isEmpty()) request["buyer_id"] = K::text(*buyerId);
  auto job = K::ask(std::move(request), "EXCHANGE_CHAT_LIST_RESULT", kChatWait);
  std::optional<Json> reply = co_await std::move(job);
  if (!reply) co_return std::nullopt;
  co_return K::mapsIn(reply, {"messages"});
}

QCoro::Task<std::vector<Json>> ExchangeRequests::getExchangeChatMessages(
    QString orderId, std::optional<QString> buyerId) {
  auto job = chatMessages(std::move(orderId), std::move(buyerId));
  std::optional<std::vector<Json>> messages = co_await std::move(job);
  co_return messages.value_or(std::vector<Json>{});
}

// Four QString parameters in an order unlike the frame's: content comes first, and the order id
// stands between sender and recipient.
QCoro::Task<Json> ExchangeRequests::sendExchangeChatMessage(QString content, QString senderId,
                                                            QString orderId, QString recipientId) {
  Json request = {{"type", "EXCHANGE_CHAT_SEND"},
                  {"order_id", K::text(orderId)},
                  {"from_id", K::text(senderId)},
                  {"to_id", K::text(recipientId)},
                  {"content", K::text(content)}};
  auto job = K::ask(std::move(request), "EXCHANGE_CHAT_SEND_RESULT", kChatWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), K::noResponse());
}

// Finishing says only that the send is over, not that the node accepted the subscription. An
// exception from connect is not caught here: it reaches the awaiting caller and nothing is sent.
QCoro::Task<void> ExchangeRequests::subscribeExchange() {
  if (!RelayConnector::isConnected()) {
    auto connecting = RelayConnector::connect();
    co_await std::move(connecting);
  }
  // The pause is kept even when the connection was already open.
  co_await QCoro::sleepFor(K::wait(kSubscribePause));
  Json request = {{"type", "EXCHANGE_SUBSCRIBE"}};
  co_await RelayConnector::send(request);  // writes nothing when the connection did not open
}

// Returns without waiting for the write. With no connection it does nothing, rather than opening
// one just to unsubscribe.
void ExchangeRequests::unsubscribeExchange() {
  if (!RelayConnector::isConnected()) return;
  sendWithoutWaiting(Json{{"type", "EXCHANGE_UNSUBSCRIBE"}});
}

}  // namespace mox::sdk
