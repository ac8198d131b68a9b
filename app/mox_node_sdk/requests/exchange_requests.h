#pragma once
// The escrow market's requests: listing coin for sale, editing and cancelling a listing,
// filling another citizen's listing, the three settlement actions on a filled order, the
// citizen's own listings and fills, the order book, the price history, the negotiation chat of
// an order and the live order feed (whose frames arrive on the exchange streams of
// RelayConnector).
//
// Node refusals are replies with `success` false and an upper-case `error`, returned as they
// came. A missing answer gives the no-response map (actions), an empty list (lists) or nothing
// (order book, price history). Only a listing is tried again when unanswered (a refusal for
// the node's frame limit is asked again for every request, by RequestKit).

#include <QString>

#include <chrono>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

using json::Json;

class ExchangeRequests {
 public:
  ExchangeRequests() = delete;

  static constexpr std::chrono::milliseconds kListWait{12'000};
  static constexpr int kListTries = 3;
  static constexpr std::chrono::milliseconds kListRetryPause{2'000};
  static constexpr std::chrono::milliseconds kEditWait{10'000};
  static constexpr std::chrono::milliseconds kCancelWait{10'000};
  static constexpr std::chrono::milliseconds kFillWait{15'000};
  static constexpr std::chrono::milliseconds kSettleWait{15'000};
  static constexpr std::chrono::milliseconds kViewWait{10'000};
  static constexpr std::chrono::milliseconds kChatWait{10'000};
  static constexpr std::chrono::milliseconds kSubscribePause{300};
  // Orders the app lists are priced by agreement in the chat, in this currency; the book and
  // the price history are asked for the same one.
  static constexpr const char* kCurrency = "OTC";

  // Every try carries `orderId` (a new one when empty), so the lister can recognise its order.
  static QCoro::Task<Json> listExchangeOrder(QString sellerId, QString memo, int daysToExpiry,
                                             QString paymentMethod, double amountCoins,
                                             QString orderId = {});
  static QCoro::Task<Json> editExchangeOrder(QString orderId, QString sellerId, int daysToExpiry,
                                             QString description);
  static QCoro::Task<Json> cancelExchangeOrder(QString orderId, QString sellerId);
  // `agreedPrice` travels only when it is above 0.
  static QCoro::Task<Json> fillExchangeOrder(QString orderId, QString buyerId,
                                             double agreedPrice = 0);
  static QCoro::Task<Json> confirmDelivery(QString orderId, QString ownId);
  static QCoro::Task<Json> requestExchangeRefund(QString orderId, QString ownId);
  static QCoro::Task<Json> raiseExchangeDispute(QString orderId, QString ownId);
  static QCoro::Task<std::vector<Json>> viewMyListings(QString ownId);
  static QCoro::Task<std::vector<Json>> viewMyFilledOrders(QString ownId);
  // As the two above, telling an answer apart from none: nothing when no answer came, or the
  // node could not read its orders.
  static QCoro::Task<std::optional<std::vector<Json>>> myListings(QString ownId);
  static QCoro::Task<std::optional<std::vector<Json>>> myFills(QString ownId);
  static QCoro::Task<std::optional<Json>> getOrderBook();
  static QCoro::Task<std::optional<Json>> getPriceHistory();
  static QCoro::Task<std::vector<Json>> getExchangeChatThreads(QString orderId);
  static QCoro::Task<std::vector<Json>> getExchangeChatMessages(QString orderId,
                                                                std::optional<QString> buyerId);
  // As the two above, telling a refusal and a missing answer from an empty list: the threads'
  // reply as it came (or the no-response map), and the thread's messages or nothing.
  static QCoro::Task<Json> chatThreads(QString orderId);
  static QCoro::Task<std::optional<std::vector<Json>>> chatMessages(QString orderId,
                                                                    std::optional<QString> buyerId);
  static QCoro::Task<Json> sendExchangeChatMessage(QString content, QString senderId,
                                                   QString orderId, QString recipientId);
  // Connects first when needed (its failure reaches the caller), then asks for the live feed.
  static QCoro::Task<void> subscribeExchange();
  // Only while connected; the acknowledgement is not awaited.
  static void unsubscribeExchange();

  // "ORD-" + envelope clock ms + "-" + (1000 + microsecond part of the local clock).
  static QString makeOrderId();
  // Coins to seeds, halves away from zero.
  static qint64 seedsFromCoins(double coins);
};

}  // namespace mox::sdk
