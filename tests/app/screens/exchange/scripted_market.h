#pragma once
// The exchange screen's services as a test scripts them: what each load answers (or that it
// answers nothing), a gate that holds a load until the test opens it, the replies of the
// actions, and a record of what was asked.

#include <QTimer>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "exchange/exchange_logic.h"
#include "platform/timer_wait.h"

namespace mox::screens::testing {

using json::Json;

inline const QString kMe = QStringLiteral("MOX-AAAAAAAAAAAAAAAA");
inline const QString kSeller = QStringLiteral("MOX-BBBBBBBBBBBBBBBB");
inline const QString kBuyer = QStringLiteral("MOX-CCCCCCCCCCCCCCCC");

inline Json order(const std::string& id, const QString& seller, Json extra = Json::object()) {
  Json o{{"order_id", id},
         {"seller_id", seller.toStdString()},
         {"mox_amount", 2'500'000},
         {"status", "open"},
         {"memo", "1kg maize flour"},
         {"expires_at", 4'000'000'000'000LL}};
  for (auto it = extra.begin(); it != extra.end(); ++it) o[it.key()] = it.value();
  return o;
}

// Holds what waits on it until opened; open from the start unless closed.
class Gate {
 public:
  Gate() { _timer.setSingleShot(true); }
  void close() { _closed = true; }
  void open() {
    _closed = false;
    _timer.start(0);
  }
  QCoro::Task<void> pass() {
    if (_closed) co_await platform::nextTimeout(_timer);
  }

 private:
  QTimer _timer;
  bool _closed = false;
};

struct ScriptedMarket {
  // A co_return of a member would be moved from (the task's promise takes any non-const value
  // by forwarding reference and moves it): answers go out as copies.
  template <class T>
  static T copy(const T& value) {
    return value;
  }

  ExchangeServices::Feeds feeds;
  bool connected = true;
  int connects = 0;
  int subscribes = 0;
  int unsubscribes = 0;
  // Nothing: no answer.
  std::optional<std::vector<Json>> listings = std::vector<Json>{};
  std::optional<std::vector<Json>> fills = std::vector<Json>{};
  std::optional<Json> book = Json{{"bids", Json::array()}};
  std::optional<Json> history = Json{{"fills", Json::array()}};
  std::optional<qint64> balance;
  int listingFetches = 0;
  int fillFetches = 0;
  int bookFetches = 0;
  Gate listingsGate;
  Gate bookGate;
  // Replies of the actions by kind ("fill", "cancel", …); {"success": true} when unset.
  std::map<std::string, Json> replies;
  // Each action sent: kind and order id.
  std::vector<std::pair<std::string, QString>> sent;
  std::map<QString, QString> drafts;
  std::vector<QStringList> clearedDrafts;

  // Listings: each request as the services got it, and the replies in turn (the last one
  // repeats; {"success": true} when none).
  struct Listed {
    QString orderId, memo, payment;
    int days = 0;
    double coins = 0;
  };
  std::vector<Listed> listed;
  std::vector<Json> listReplies;
  int orderIds = 0;
  struct Edited {
    QString orderId;
    int days = 0;
    QString description;
  };
  std::vector<Edited> edited;
  Json editReply = Json{{"success", true}};
  std::vector<std::pair<QString, double>> pricedFills;
  Json pricedFillReply = Json{{"success", true}};

  // The chat: the thread (nothing: no answer), the threads' reply, each message sent, its reply,
  // a gate that holds the sends, and the listener of the pushes.
  std::optional<std::vector<Json>> thread = std::vector<Json>{};
  std::vector<std::optional<QString>> threadBuyers;
  Json threadsReply = Json{{"success", true}, {"threads", Json::array()}};
  int threadsFetches = 0;
  std::vector<QString> chatSent;
  Json chatReply = Json{{"success", true}, {"msg_id", "XMSG-1"}};
  Gate sendGate;
  std::function<void(const Json&)> chatPush;

  ExchangeServices services() {
    ExchangeServices s;
    s.isConnected = [this] { return connected; };
    s.connect = [this]() -> QCoro::Task<void> {
      ++connects;
      co_return;
    };
    s.subscribe = [this]() -> QCoro::Task<void> {
      ++subscribes;
      co_return;
    };
    s.unsubscribe = [this] { ++unsubscribes; };
    s.listen = [this](QObject*, ExchangeServices::Feeds f) { feeds = std::move(f); };
    s.myListings = [this](QString) -> QCoro::Task<std::optional<std::vector<Json>>> {
      ++listingFetches;
      co_await listingsGate.pass();
      co_return copy(listings);
    };
    s.myFills = [this](QString) -> QCoro::Task<std::optional<std::vector<Json>>> {
      ++fillFetches;
      co_return copy(fills);
    };
    s.orderBook = [this]() -> QCoro::Task<std::optional<Json>> {
      ++bookFetches;
      co_await bookGate.pass();
      co_return copy(book);
    };
    s.priceHistory = [this]() -> QCoro::Task<std::optional<Json>> { co_return copy(history); };
    s.queryBalance = [this](QString) -> QCoro::Task<std::optional<qint64>> {
      co_return copy(balance);
    };
    const auto action = [this](std::string kind) {
      return [this, kind](QString orderId, QString) -> QCoro::Task<Json> {
        sent.emplace_back(kind, orderId);
        auto it = replies.find(kind);
        co_return it == replies.end() ? Json{{"success", true}, {"order_id", orderId.toStdString()}}
                                      : copy(it->second);
      };
    };
    s.fill = action("fill");
    s.cancel = action("cancel");
    s.confirmDelivery = action("confirm");
    s.requestRefund = action("refund");
    s.raiseDispute = action("dispute");
    s.loadDraft = [this](QString key) { return drafts[key]; };
    s.saveDraft = [this](QString key, QString text) { drafts[key] = text; };
    s.clearDrafts = [this](QStringList keys) {
      clearedDrafts.push_back(keys);
      for (const auto& key : keys) drafts.erase(key);
    };
    s.newOrderId = [this] { return QStringLiteral("ORD-TEST-%1").arg(++orderIds); };
    s.listOrder = [this](QString id, QString, QString memo, int days, QString payment,
                         double coins) -> QCoro::Task<Json> {
      listed.push_back({id, memo, payment, days, coins});
      if (listReplies.empty()) co_return Json{{"success", true}};
      const size_t i = std::min(listed.size(), listReplies.size()) - 1;
      co_return copy(listReplies[i]);
    };
    s.editOrder = [this](QString id, QString, int days, QString text) -> QCoro::Task<Json> {
      edited.push_back({id, days, text});
      co_return copy(editReply);
    };
    s.fillAtPrice = [this](QString id, QString, double price) -> QCoro::Task<Json> {
      pricedFills.emplace_back(id, price);
      co_return copy(pricedFillReply);
    };
    s.chatMessages = [this](QString, std::optional<QString> buyer)
        -> QCoro::Task<std::optional<std::vector<Json>>> {
      threadBuyers.push_back(buyer);
      co_return copy(thread);
    };
    s.chatSend = [this](QString content, QString, QString, QString) -> QCoro::Task<Json> {
      chatSent.push_back(content);
      co_await sendGate.pass();
      co_return copy(chatReply);
    };
    s.chatThreads = [this](QString) -> QCoro::Task<Json> {
      ++threadsFetches;
      co_return copy(threadsReply);
    };
    s.listenChat = [this](QObject*, std::function<void(const Json&)> onMessage) {
      chatPush = std::move(onMessage);
    };
    return s;
  }
};

}  // namespace mox::screens::testing
