#pragma once
// The escrow exchange: citizens sell coins for money paid outside the network. A seller lists
// coins, which leave the spendable balance into escrow (a lock of the ledger's holds, under the
// order's id) until the trade ends:
//   open --fill--> filled --seller confirms payment--> confirmed   (escrow to the buyer, less
//                                                                   the fee to the operators)
//                         --buyer asks for a refund--> refunded    (escrow back to the seller)
//                         --either party disputes---> disputed    (escrow stays held)
//   open --seller cancels, or the expiry passes--> cancelled       (escrow back to the seller)
//   filled --a week past the expiry, nobody acted--> refunded        (escrow back to the seller)
// Buyer and seller negotiate in a chat per order and buyer; a price the seller agreed to there
// becomes the price of a fill on an order listed without one. Subscribed connections hear of
// every change of an order.
//
// Every request acts for the connection's citizen: a request naming another citizen as the
// actor is refused. Every reply repeats the order id it was about.
//
// Orders expire on a timer armed from the table, so an expiry that fell while the node was
// down is carried out when it starts again; only the node where an order was listed (its home)
// ends it, and the others redo that as its ledger event.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/steady_timer.hpp>

#include "common/json/json.h"
#include "exchange/exchange_store.h"
#include "gateway/citizen_gateway.h"
#include "gateway/engine_kit.h"
#include "ledger/ledger_events.h"
#include "ledger/ledger_store.h"
#include "startup/component.h"
#include "storage/database_source.h"

namespace mox::node {

namespace exchange {

inline constexpr std::string_view kHoldEngine = "exchange";
// Sender of the notices for coins the escrow hands out.
inline constexpr std::string_view kEscrowAgent = "MOX-SHIELD";

inline constexpr std::int64_t kDefaultExpiryHours = 7 * 24;
inline constexpr std::int64_t kMaxExpiryHours = 720;
inline constexpr std::int64_t kMaxOrderIdLength = 128;
inline constexpr std::size_t kMaxMemoCharacters = 500;
inline constexpr std::size_t kMaxPaymentMethodCharacters = 200;
inline constexpr std::size_t kMaxCurrencyCharacters = 16;
inline constexpr std::size_t kMaxChatCharacters = 4000;
inline constexpr std::int64_t kBookDefaultLimit = 20;
inline constexpr std::int64_t kBookMaxLimit = 50;
inline constexpr std::int64_t kHistoryDefaultLimit = 50;
inline constexpr std::int64_t kHistoryMaxLimit = 200;
inline constexpr std::string_view kDefaultCurrency = "USD";
// The longest the expiry timer sleeps: a wall clock that jumps is noticed within this.
inline constexpr std::chrono::minutes kLongestExpiryWait{10};

}  // namespace exchange

class ExchangeEngine final : public Component {
 public:
  ExchangeEngine(CitizenGateway& gateway, DatabaseSource db);
  ~ExchangeEngine() override;

  std::string_view name() const override { return "exchange engine"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  // Ends every order made here whose expiry has come while open (cancelled), or which was filled
  // and left so for ExchangeStore::kFilledGraceMs past its expiry (refunded), the escrow back to
  // its seller, and arms the timer for the next end. Runs on the timer; returns how many ended.
  int expireDue();

  // Hands a chat message to a recipient who is not connected here to their own node (the peer
  // mesh installs it).
  using ChatElsewhere = std::function<void(const std::string& citizenId, const json::Json& frame)>;
  void setChatElsewhere(ChatElsewhere elsewhere) { _chatElsewhere = std::move(elsewhere); }
  // The court that hears disputed trades. `open` runs inside the dispute's transaction and
  // answers the case id, or the refusal that leaves the trade filled; `opened` runs once the
  // dispute is in.
  struct Court {
    std::function<std::variant<std::string, std::string_view>(
        sqlite::Database&, const exchange::Order&, const std::string& plaintiffId)>
        open;
    std::function<void(const std::string& caseId)> opened;
  };
  void setCourt(Court court) { _court = std::move(court); }
  // Ends a disputed trade for `winnerId`: the buyer is paid the escrow less the fee; for the
  // seller, or nobody, it goes back to the seller. False when no such order is disputed here.
  bool settleDisputed(const std::string& orderId, const std::string& winnerId);

  // Every change of an order goes to the other nodes with the ledger event that made it; this
  // stores one that came from another node (inside that event's transaction) and tells the
  // subscribers. False when it contradicts the order held here.
  bool takeChange(sqlite::Database& db, const json::Json& record);

 private:
  using Json = json::Json;

  void _list(const GatewayCall& call);
  void _fill(const GatewayCall& call);
  void _settle(const GatewayCall& call);
  void _confirm(const GatewayCall& call, const std::string& orderId);
  void _refund(const GatewayCall& call, const std::string& orderId);
  void _dispute(const GatewayCall& call, const std::string& orderId);
  void _edit(const GatewayCall& call);
  void _cancel(const GatewayCall& call);
  void _ownOrders(const GatewayCall& call, bool fills);
  void _allOrders(const GatewayCall& call);
  void _book(const GatewayCall& call);
  void _history(const GatewayCall& call);
  void _chatSend(const GatewayCall& call);
  void _chatList(const GatewayCall& call);
  void _chatThreads(const GatewayCall& call);
  void _subscribe(const GatewayCall& call);
  void _unsubscribe(const GatewayCall& call);

  // The order a request acts on, when the connection's citizen may act on it: a request naming
  // another citizen under `actorKey` is refused with SENDER_MISMATCH, an order that is missing
  // or that `allowed` rejects with `error`. Nothing once a refusal has gone out.
  std::optional<exchange::Order> _actionable(
      const GatewayCall& call, std::string_view type, const std::string& orderId,
      std::string_view actorKey, std::string_view error,
      const std::function<bool(const exchange::Order&)>& allowed);
  enum class Concluded { Done, Stale, Failed };
  // Moves the order from `from` to `to` and settles its escrow with `escrow`, in one
  // transaction. Stale (nothing changed) when the order or its escrow has moved on meanwhile;
  // Failed when the database failed.
  Concluded _conclude(exchange::Order& order, std::string_view from, std::string_view to,
                      std::int64_t nowMs, const std::function<bool(sqlite::Database&)>& escrow);
  // The two ends of a filled or disputed trade, each in one transaction, with their notices:
  // the escrow to the buyer less `fee`, or back to the seller.
  Concluded _payBuyer(exchange::Order& order, std::string_view from, std::int64_t& fee);
  Concluded _refundSeller(exchange::Order& order, std::string_view from);

  // One reply: `success`, the order id, then `fields`.
  // EXCHANGE_ORDER_UPDATE to every subscribed connection.
  void _publish(const exchange::Order& order, std::string_view event);
  // MOX_TRANSFER_RECEIVED for coins the escrow handed to a citizen.
  void _creditNotice(const std::string& citizenId, const std::string& txId,
                     const std::string& txHash, std::int64_t seeds, std::string_view source,
                     const exchange::Order& order, bool keepUntilConfirmed);
  void _armExpiry();
  // Adds the order as it now stands to the event and saves the event, in the caller's
  // transaction.
  void _saveChange(ledger::EventCapture& event, sqlite::Database& db, const exchange::Order& order);

  CitizenGateway& _gateway;
  Replies _replies{_gateway, false};
  DatabaseSource _db;
  std::map<std::uint64_t, std::weak_ptr<Session>> _subscribers;
  std::unique_ptr<asio::steady_timer> _expiryTimer;
  ChatElsewhere _chatElsewhere;
  Court _court;
};

}  // namespace mox::node
