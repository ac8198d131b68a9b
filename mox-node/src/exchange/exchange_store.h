#pragma once
// What the escrow exchange keeps in the node database: the orders, the negotiation chat (one
// thread per order and buyer) and each trader's reputation. The escrow itself is a hold of the
// ledger (ledger/holds.h) under the order's id; this store never moves coins.
//
// Every function runs inside whatever transaction its caller holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"

namespace mox::node::exchange {

using json::Json;

inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kFilled = "filled";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kDisputed = "disputed";
inline constexpr std::string_view kConfirmed = "confirmed";
inline constexpr std::string_view kRefunded = "refunded";

inline constexpr double kDefaultReputation = 100.0;

struct Order {
  std::string orderId;
  std::string sellerId;
  std::int64_t moxAmount = 0;  // seeds
  double pricePerMox = 0;      // 0: priced by agreement in the chat
  double agreedPricePerMox = 0;
  std::string currencyCode;
  std::string paymentMethod;
  std::string memo;
  std::string status{kOpen};
  std::string filledBy;
  std::string sourceNode;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::int64_t expiresAt = 0;
  std::int64_t filledAt = 0;
  bool isReplica = false;                        // listed on another node
  double sellerReputation = kDefaultReputation;  // read, never written through an order

  // The price of the trade: the agreed one where the listing named none.
  double tradePrice() const { return pricePerMox > 0 ? pricePerMox : agreedPricePerMox; }
  bool openAt(std::int64_t nowMs) const { return status == kOpen && expiresAt > nowMs; }
};

// The order as citizens see it: the stored fields, plus what the screens read beside them (the
// seller's reputation, the fill time, the relay the order was listed on); an order listed on
// another node carries `_src` "replica".
Json orderRecord(const Order& order);
// An order as another node sent it (an orderRecord); nothing when it is not a whole order.
std::optional<Order> orderFromRecord(const Json& record);

struct ChatMessage {
  std::string msgId;
  std::string orderId;
  std::string fromId;
  std::string toId;
  std::string buyerId;  // the thread: the order's non-seller party
  std::string content;
  std::int64_t createdAt = 0;
  std::int64_t readTs = 0;
};
Json chatRecord(const ChatMessage& message);

struct Reputation {
  double score = kDefaultReputation;
  std::int64_t tradesCompleted = 0;
};

class ExchangeStore {
 public:
  static constexpr std::int64_t kListLimit = 100;
  // How long a filled order outlives its expiry before the node ends it for the parties.
  static constexpr std::int64_t kFilledGraceMs = 7LL * 24 * 60 * 60 * 1000;
  static constexpr std::int64_t kChatLimit = 200;
  static constexpr std::int64_t kThreadLimit = 100;

  explicit ExchangeStore(sqlite::Database& db) : _db(db) {}

  // Creates the tables when missing.
  static void ensureSchema(sqlite::Database& db);

  // ---- orders
  std::optional<Order> find(std::string_view orderId);
  void insert(const Order& order);
  // Moves an order from one status to another; false when it was not in `from` any more.
  bool transition(std::string_view orderId, std::string_view from, std::string_view to,
                  std::int64_t nowMs);
  // open → filled by `buyerId`, recording an agreed price (0: none).
  bool fill(std::string_view orderId, std::string_view buyerId, double agreedPrice,
            std::int64_t nowMs);
  // Writes price, memo and expiry of an open order.
  bool edit(const Order& order, std::int64_t nowMs);
  // Stores an order as another node changed it: kept as a replica when new here, and the
  // latest change wins, so changes that arrive out of order end alike on every node. A trade
  // that became confirmed counts for both traders. False when the order contradicts the one
  // held here (another seller or amount).
  bool putChange(const Order& order, std::int64_t nowMs);

  // Open orders still before their expiry, newest listed first.
  std::vector<Order> openOrders(std::int64_t nowMs, std::int64_t limit = kListLimit);
  // A seller's orders and a buyer's fills in any status, most recently updated first.
  std::vector<Order> listedBy(std::string_view sellerId, std::int64_t limit = kListLimit);
  std::vector<Order> filledBy(std::string_view buyerId, std::int64_t limit = kListLimit);
  // Orders made here whose end has come: an open one at its expiry, a filled one kFilledGraceMs
  // later (until then its buyer may still ask for the refund an expired fill offers, its seller
  // confirm, either dispute); and the earliest such end still ahead.
  std::vector<Order> dueForExpiry(std::int64_t nowMs);
  std::optional<std::int64_t> nextExpiry();

  // Open, unexpired orders of a currency summed per price, highest first.
  Json depth(std::string_view currency, std::int64_t nowMs, std::int64_t limit);
  // Filled and confirmed orders of a currency, most recently updated first.
  Json fills(std::string_view currency, std::int64_t limit);

  // ---- reputation
  Reputation reputation(std::string_view citizenId);
  void addCompletedTrade(std::string_view citizenId, std::int64_t nowMs);

  // ---- chat
  void addMessage(const ChatMessage& message);
  // One buyer's thread of an order (every thread of it when `buyerId` is empty): the newest
  // `limit` messages, oldest first.
  std::vector<ChatMessage> thread(std::string_view orderId, std::string_view buyerId,
                                  std::int64_t limit = kChatLimit);
  // Marks read what was sent to `readerId` in that thread (or the whole order); returns how
  // many.
  std::int64_t markRead(std::string_view orderId, std::string_view buyerId,
                        std::string_view readerId, std::int64_t nowMs);
  // The seller's inbox of an order: one row per buyer, the most recently active first.
  Json threads(std::string_view orderId, std::string_view sellerId,
               std::int64_t limit = kThreadLimit);

 private:
  std::vector<Order> _orders(sqlite::Statement statement);

  sqlite::Database& _db;
};

}  // namespace mox::node::exchange
