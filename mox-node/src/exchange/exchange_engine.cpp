/*
 * Runs a marketplace where citizens sell coins that wait in escrow. Handlers that change an order
 * write the order, its hold and the event for other nodes in one transaction, and only then
 * answer, notify and push to subscribers. An open order is filled or cancelled; a filled one is
 * confirmed, refunded or disputed; a disputed one ends through settleDisputed(). Confirming,
 * refunding, disputing, cancelling and expiring share _conclude(), which gives up when the order
 * has left the status it expects. start() must come first, because it makes the tables and the
 * expiry timer.
 */
#include "exchange/exchange_engine.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>

#include <spdlog/spdlog.h>

#include "common/crypto/crypto.h"
#include "exchange/price_agreement.h"
#include "ledger/holds.h"
#include "ledger/ledger_events.h"
#include "messaging/messaging_common.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"

namespace mox::node {
namespace {

using json::Json;
using namespace exchange;

constexpr std::string_view kRefundType = "BUYER_REQUESTS_REFUND";
constexpr std::string_view kDisputeType = "DISPUTE";

// A whole number of seeds from a JSON number, rounded half away from zero; nothing for
// anything else or out of range.
std::optional<std::int64_t> seedsOf(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  // The range is checked before the conversion, because llround has no defined result for a value
  // that does not fit. The lower bound is the smallest value that still rounds to a whole seed:
  // 0.5 becomes 1, while 0.4 would become 0 and is refused.
  if (!std::isfinite(number) || number < 0.5 ||
      number > static_cast<double>(storage::kSupplyCapSeeds)) {
    return std::nullopt;
  }
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  return static_cast<std::int64_t>(std::llround(number));
}

// A price per coin: a finite number, 0 or more.
std::optional<double> priceOf(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  return number;
}

// Zero, negative and non-finite values count as absent, so a caller falls back to its default or
// leaves the order's end as it was.
std::optional<double> positiveNumber(const Json& frame, std::string_view key) {
  auto value = json::optDouble(frame, key);
  if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
  return value;
}

std::string currencyOf(const Json& frame) {
  // Listing, order book and price history all pass through here, so "usd" and " USD" name the same
  // market. The text is cut before the spaces go, so leading spaces use up part of the allowed
  // length.
  auto text = cutToCharacters(json::getString(frame, "currency_code"), kMaxCurrencyCharacters);
  text.erase(
      std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }),
      text.end());
  // The cast to unsigned char is needed: toupper is undefined for a negative char, which a byte of
  // a multi-byte character can be.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text.empty() ? std::string(kDefaultCurrency) : text;
}

std::int64_t limitOf(const Json& frame, std::int64_t fallback, std::int64_t most) {
  const auto limit = json::getInt(frame, "limit", fallback);
  // A limit below 1 gets the fallback rather than being raised to 1, so 0 means "the usual
  // number". The cap applies to the caller's limit only, so a fallback must itself lie within
  // `most`.
  return limit < 1 ? fallback : std::min(limit, most);
}

std::int64_t hoursToMs(double hours) {
  return static_cast<std::int64_t>(std::llround(hours * 3'600'000.0));
}

// A random version-4 UUID, for an order listed without an id of its own.
std::string makeUuid() {
  auto bytes = crypto::randomBytes(16);
  // The high half of byte 6 carries the version and the top two bits of byte 8 the variant; the
  // other bits stay random. For example 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const auto hex = crypto::toHex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// The fee on a released escrow: `rate` of it, rounded down, never more than all of it.
std::int64_t feeOf(std::int64_t seeds, double rate) {
  // Written as a negation so that a rate that is not a number also gives no fee, instead of
  // reaching the conversion below.
  if (!(rate > 0)) return 0;
  // At a rate of 0.01, 150 seeds give 1.5 and so a fee of 1, and 99 seeds give no fee. A rate
  // above 1 counts as 1, which takes the whole escrow.
  const auto fee =
      static_cast<std::int64_t>(std::floor(static_cast<long double>(seeds) * std::min(rate, 1.0)));
  return std::clamp<std::int64_t>(fee, 0, seeds);
}

double coins(std::int64_t seeds) {
  return ledger::seedsToCoins(seeds);
}

}  // namespace

ExchangeEngine::ExchangeEngine(CitizenGateway& gateway, DatabaseSource db)
    : _gateway(gateway), _db(std::move(db)) {
  // Turns a member function into a gateway handler. The lambda holds a bare `this`, so the gateway
  // must not call a handler once the engine is gone.
  auto handle = [this](auto member) {
    return [this, member](const GatewayCall& call) { (this->*member)(call); };
  };
  _gateway.registerHandler("EXCHANGE_LIST_ORDER", handle(&ExchangeEngine::_list));
  _gateway.registerHandler("EXCHANGE_FILL_ORDER", handle(&ExchangeEngine::_fill));
  _gateway.registerHandler("EXCHANGE_CONFIRM_DELIVERY", handle(&ExchangeEngine::_settle));
  _gateway.registerHandler("EXCHANGE_EDIT_ORDER", handle(&ExchangeEngine::_edit));
  _gateway.registerHandler("EXCHANGE_CANCEL_ORDER", handle(&ExchangeEngine::_cancel));
  _gateway.registerHandler("EXCHANGE_VIEW_MY_LISTINGS",
                           [this](const GatewayCall& call) { _ownOrders(call, false); });
  _gateway.registerHandler("EXCHANGE_VIEW_MY_FILLS",
                           [this](const GatewayCall& call) { _ownOrders(call, true); });
  _gateway.registerHandler("EXCHANGE_VIEW_ORDERS", handle(&ExchangeEngine::_allOrders));
  _gateway.registerHandler("EXCHANGE_ORDER_BOOK", handle(&ExchangeEngine::_book));
  _gateway.registerHandler("EXCHANGE_PRICE_HISTORY", handle(&ExchangeEngine::_history));
  _gateway.registerHandler("EXCHANGE_CHAT_SEND", handle(&ExchangeEngine::_chatSend));
  _gateway.registerHandler("EXCHANGE_CHAT_LIST", handle(&ExchangeEngine::_chatList));
  _gateway.registerHandler("EXCHANGE_CHAT_THREADS", handle(&ExchangeEngine::_chatThreads));
  _gateway.registerHandler("EXCHANGE_SUBSCRIBE", handle(&ExchangeEngine::_subscribe));
  _gateway.registerHandler("EXCHANGE_UNSUBSCRIBE", handle(&ExchangeEngine::_unsubscribe));
}

ExchangeEngine::~ExchangeEngine() {
  stop();
}

asio::awaitable<void> ExchangeEngine::start() {
  auto& db = _db();
  // Both schemas must exist before expireDue() below, which reads orders and releases their holds.
  ledger::ensureHoldsSchema(db);
  ExchangeStore::ensureSchema(db);
  // Made before expireDue(), whose last step arms the timer: without a timer _armExpiry() returns
  // at once and no later expiry would be scheduled.
  _expiryTimer = std::make_unique<asio::steady_timer>(_gateway.io());
  // Orders that expired while the node was down end now; the timer takes the rest.
  const auto expired = expireDue();
  if (expired > 0) spdlog::info("[EXCHANGE] {} orders expired while the node was down", expired);
  co_return;
}

// May run twice, since the destructor calls it again. With the timer gone _armExpiry() does
// nothing, so an order changed after this starts no new wait.
void ExchangeEngine::stop() noexcept {
  if (_expiryTimer) _expiryTimer->cancel();
  _expiryTimer.reset();
  _subscribers.clear();
}

// ---- what other nodes hold of the orders

void ExchangeEngine::_saveChange(ledger::EventCapture& event, sqlite::Database& db,
                                 const Order& order) {
  // Call this inside the transaction that changed the order, so that the change and the event
  // telling other nodes of it are committed together. The record is built from `order` and the
  // event takes its time from updatedAt, so both must already hold the new values.
  event.addRecord(kHoldEngine, orderRecord(order));
  event.save(db, order.updatedAt, _gateway.nodeId());
}

// Applies an order record made by another node. The result is false for a record that cannot be
// read or that contradicts the stored order, and true otherwise, even when nothing changed here.
bool ExchangeEngine::takeChange(sqlite::Database& db, const Json& record) {
  auto order = orderFromRecord(record);
  if (!order) return false;
  ExchangeStore store(db);
  const auto before = store.find(order->orderId);
  if (!store.putChange(*order, _gateway.nowMs())) {
    spdlog::warn("[EXCHANGE] a change of order {} from another node contradicts ours",
                 order->orderId);
    return false;
  }
  auto now = store.find(order->orderId);
  // The order is read again because the stored row, not the incoming record, is what subscribers
  // should see. Only a moved updatedAt is pushed, so a record that leaves it as it was causes no
  // second update. An order first seen when already filled goes out as "updated", and one first
  // seen cancelled as "removed".
  if (now && (!before || before->updatedAt != now->updatedAt)) {
    _publish(*now, !before && now->status == kOpen ? "new"
                   : now->status == kCancelled     ? "removed"
                                                   : "updated");
  }
  return true;
}

// ---- pushes

void ExchangeEngine::_publish(const Order& order, std::string_view event) {
  const auto frame = _gateway.makeFrame(
      "EXCHANGE_ORDER_UPDATE",
      Json{{"order", orderRecord(order)}, {"event", std::string(event)}, {"ts", _gateway.nowMs()}});
  // Subscribers are held weakly and dropped here once their session is gone or closed, so a client
  // that vanishes need not unsubscribe. erase() hands back the next element, which is why that
  // branch skips the increment.
  for (auto it = _subscribers.begin(); it != _subscribers.end();) {
    auto session = it->second.lock();
    if (!session || !session->isOpen()) {
      it = _subscribers.erase(it);
      continue;
    }
    _gateway.sendFrame(*session, frame);
    ++it;
  }
}

// Tells a citizen about coins that a committed settlement has moved or returned. Errors are logged
// and go no further, because the settlement stands and its handler must still report success.
void ExchangeEngine::_creditNotice(const std::string& citizenId, const std::string& txId,
                                   const std::string& txHash, std::int64_t seeds,
                                   std::string_view source, const Order& order,
                                   bool keepUntilConfirmed) {
  const auto now = _gateway.nowMs();
  const auto frame =
      _gateway.makeFrame("MOX_TRANSFER_RECEIVED", Json{{"tx_id", txId},
                                                       {"tx_hash", txHash},
                                                       {"from_id", std::string(kEscrowAgent)},
                                                       {"amount", coins(seeds)},
                                                       {"amount_seeds", seeds},
                                                       {"memo", "Exchange order " + order.orderId},
                                                       {"order_id", order.orderId},
                                                       {"source", std::string(source)},
                                                       {"timestamp", now},
                                                       {"ts", now}});
  try {
    if (keepUntilConfirmed) {
      // In the citizen's history: the notice waits until the app has seen it there.
      _gateway.deliverOrQueue(citizenId, frame);
    } else if (_gateway.push(citizenId, frame) == 0) {
      // Not in any history (the coins never left the wallet): delivered once.
      _gateway.store().enqueue(citizenId, frame, "", now);
    }
  } catch (const std::exception& e) {
    spdlog::error("[EXCHANGE] notice of {} to {} lost: {}", txId, citizenId, e.what());
  }
}

// ---- listing

void ExchangeEngine::_list(const GatewayCall& call) {
  constexpr std::string_view kType = "EXCHANGE_ORDER_LISTED";
  const auto& frame = call.frame;
  auto orderId = json::getString(frame, "order_id");
  // A new id is made on each call without one, so a retry is recognised below only when the client
  // sends its own order_id. The echo is built after this, so a refusal too carries the id.
  if (orderId.empty()) orderId = makeUuid();
  const Json echo{{"order_id", orderId}};
  const auto amount = seedsOf(json::find(frame, "mox_amount"));
  if (!amount) return _replies.refuse(call, kType, echo, "INVALID_AMOUNT");
  const auto& seller = actingCitizen(call);
  if (seller.empty()) return _replies.refuse(call, kType, echo, "MISSING_FIELDS");
  if (namesAnotherActor(call, {"quendal_id"})) {
    return _replies.refuse(call, kType, echo, "SENDER_MISMATCH");
  }
  if (orderId.size() > static_cast<std::size_t>(kMaxOrderIdLength)) {
    // The echoed id is cut as well, so an overlong one is not sent back in full.
    return _replies.refuse(call, kType, {{"order_id", orderId.substr(0, kMaxOrderIdLength)}},
                           "INVALID_ORDER_ID");
  }
  const Json* priceField = json::find(frame, "price_per_mox");
  // A missing or null price is stored as 0, which leaves the price to be agreed in the chat (see
  // _fill). A price that is present but unusable is refused rather than taken as 0.
  const auto price = priceField && !priceField->is_null() ? priceOf(priceField) : 0.0;
  if (!price) return _replies.refuse(call, kType, echo, "INVALID_PRICE");

  auto& db = _db();
  storage::GovernanceParams governance(db);
  const auto maxCoins = governance.getDouble("exchange_max_order_mox", 10000);
  // The governance limit is in coins and the amount in seeds, a million to the coin: the default
  // of 10000 coins allows up to 10,000,000,000 seeds, that amount included.
  if (static_cast<double>(*amount) > maxCoins * 1'000'000.0) {
    return _replies.refuse(call, kType, echo, "ORDER_TOO_LARGE", Json{{"max_mox", maxCoins}});
  }

  const auto now = _gateway.nowMs();
  double hours = static_cast<double>(kDefaultExpiryHours);
  // Hours win over days when both are given, and a value that is not positive counts as not given.
  // For example expires_in_days 2 without hours gives 48 hours, or 172,800,000 ms.
  if (auto given = positiveNumber(frame, "expires_in_hours")) {
    hours = *given;
  } else if (auto days = positiveNumber(frame, "expires_in_days")) {
    hours = *days * 24;
  }
  // Capped before the conversion to milliseconds, so that a huge number of hours cannot overflow
  // it.
  hours = std::min(hours, static_cast<double>(kMaxExpiryHours));
  auto memo = json::getString(frame, "memo");
  // The older or newer field name is chosen by presence, not content: an empty memo stays empty
  // even when asking_description has text.
  if (!json::find(frame, "memo")) memo = json::getString(frame, "asking_description");

  Order order;
  order.orderId = orderId;
  order.sellerId = seller;
  order.moxAmount = *amount;
  order.pricePerMox = *price;
  order.currencyCode = currencyOf(frame);
  order.paymentMethod =
      cutToCharacters(json::getString(frame, "payment_method"), kMaxPaymentMethodCharacters);
  order.memo = cutToCharacters(memo, kMaxMemoCharacters);
  order.sourceNode = _gateway.nodeId();
  order.createdAt = now;
  order.updatedAt = now;
  // At least 1 ms, so that the end lies after the creation time even for a tiny span: 0.0000001
  // hours is 0.36 ms and would round to 0.
  order.expiresAt = now + std::max<std::int64_t>(hoursToMs(hours), 1);
  try {
    ExchangeStore store(db);
    // The same listing sent again (a retry after a lost answer) gets the order it made, and
    // its escrow is not taken twice. Only while that order is still open: once cancelled,
    // expired or taken, its escrow is gone, and a "success" would tell the seller that coins
    // wait in escrow that do not.
    if (auto known = store.find(orderId); known && known->sellerId == seller &&
                                          known->moxAmount == *amount && known->openAt(now)) {
      return _replies.succeed(call, kType, echo,
                              Json{{"order", orderRecord(*known)}, {"duplicate", true}});
    }
    ledger::EventCapture event("XLIST-" + orderId, "exchange_list");
    // Hold, order row and event stand or fall together. Every return before commit() rolls back,
    // so a refused listing leaves no coins locked.
    sqlite::Transaction tx(db);
    const auto outcome =
        ledger::hold(db, kHoldEngine, orderId, seller, *amount, ledger::HoldKind::Lock, now);
    if (outcome == ledger::HoldOutcome::NoWallet ||
        outcome == ledger::HoldOutcome::InsufficientBalance) {
      // Read only to tell the seller how far the balance falls short; a seller without a wallet is
      // shown 0.
      const auto wallet = ledger::readWallet(db, seller);
      return _replies.refuse(
          call, kType, echo, "INSUFFICIENT_BALANCE",
          Json{{"balance_seeds", wallet ? wallet->balanceSeeds : 0}, {"required_seeds", *amount}});
    }
    // Any other listing under a known id is refused; the rollback returns what was taken.
    if (outcome == ledger::HoldOutcome::AlreadyHeld || store.find(orderId)) {
      return _replies.refuse(call, kType, echo, "ORDER_ID_EXISTS");
    }
    store.insert(order);
    // The score is set after the insert because it is meant for the record sent to other nodes,
    // the answer and the push, all built from `order` below.
    order.sellerReputation = store.reputation(seller).score;
    _saveChange(event, db, order);
    tx.commit();
  } catch (const std::exception& e) {
    spdlog::error("[EXCHANGE] listing {} of {} failed: {}", orderId, seller, e.what());
    return _replies.refuse(call, kType, echo, "EXCHANGE_FAILED");
  }
  spdlog::info("[EXCHANGE] {} listed {} seeds as order {}", seller, *amount, orderId);
  _replies.succeed(call, kType, echo, Json{{"order", orderRecord(order)}});
  _gateway.deliverOrQueue(
      seller,
      _gateway.makeFrame("EXCHANGE_ESCROW_LOCKED",
                         Json{{"order_id", orderId}, {"mox_amount", coins(*amount)}, {"ts", now}}));
  _publish(order, "new");
  // The new order may end sooner than the one the timer is waiting for.
  _armExpiry();
}

// ---- filling

void ExchangeEngine::_fill(const GatewayCall& call) {
  constexpr std::string_view kType = "EXCHANGE_ORDER_FILLED";
  const auto orderId = json::getString(call.frame, "order_id");
  const Json echo{{"order_id", orderId}};
  if (orderId.empty()) return _replies.refuse(call, kType, echo, "MISSING_ORDER_ID");
  if (namesAnotherActor(call, {"buyer_quendal_id"})) {
    return _replies.refuse(call, kType, echo, "SENDER_MISMATCH");
  }
  const auto& buyer = actingCitizen(call);
  const auto now = _gateway.nowMs();
  auto& db = _db();
  ExchangeStore store(db);
  auto order = store.find(orderId);
  // Asks about the present moment and not only the status, because an order whose time has run out
  // can still be marked open until expireDue() reaches it.
  if (!order || !order->openAt(now))
    return _replies.refuse(call, kType, echo, "ORDER_NOT_FOUND_OR_CLOSED");
  if (order->sellerId == buyer) return _replies.refuse(call, kType, echo, "CANNOT_FILL_OWN_ORDER");
  // The escrow is paid into the buyer's wallet here, so the buyer needs one.
  if (!ledger::readWallet(db, buyer)) return _replies.refuse(call, kType, echo, "NOT_ENROLLED");

  // Stays 0 unless a negotiated price applies. An order listed at 5 is filled at 5 even if the
  // request says 3, and 0 is stored here. On an order listed at 0, a request naming 3 must be
  // borne out by the chat, while one naming no price is filled with 0.
  double agreed = 0;
  if (auto price = priceOf(json::find(call.frame, "agreed_price_per_mox")); price && *price > 0) {
    agreed = *price;
  }
  if (order->pricePerMox > 0) {
    agreed = 0;  // a listed price stands
  } else if (agreed > 0) {
    std::vector<ThreadLine> lines;
    // The largest possible bound is passed so that the thread is not cut short: an agreement made
    // early in a long negotiation still has to be found.
    for (auto& m : store.thread(orderId, buyer, std::numeric_limits<std::int64_t>::max())) {
      lines.push_back({std::move(m.fromId), std::move(m.content)});
    }
    // The buyer's word for the price is not enough; the messages between this buyer and the seller
    // must show it.
    if (!sellerAgreed(lines, order->sellerId, buyer, agreed)) {
      return _replies.refuse(call, kType, echo, "PRICE_NOT_AGREED");
    }
  }
  {
    // Filling moves no coins. The hold taken at listing stays in place until the trade is
    // confirmed, refunded or settled after a dispute.
    ledger::EventCapture event("XFILL-" + orderId, "exchange_fill");
    sqlite::Transaction tx(db);
    // The order was read before the transaction began, so the store has the last word: if it will
    // not fill the order now, the buyer gets the same answer as for a closed one.
    if (!store.fill(orderId, buyer, agreed, now)) {
      return _replies.refuse(call, kType, echo, "ORDER_NOT_FOUND_OR_CLOSED");
    }
    // The copy in memory is brought in line with the row by hand, since the event, the seller's
    // notice and the push are all built from it.
    order->status = std::string(kFilled);
    order->filledBy = buyer;
    order->agreedPricePerMox = agreed;
    order->filledAt = now;
    order->updatedAt = now;
    _saveChange(event, db, *order);
    tx.commit();
  }
  spdlog::info("[EXCHANGE] {} filled order {}", buyer, orderId);
  // Here mox_amount is in seeds. The seller's notice below gives mox_amount in coins and the seeds
  // under mox_amount_seeds, so 2,500,000 here is 2.5 there.
  _replies.succeed(
      call, kType, echo,
      Json{{"mox_amount", order->moxAmount}, {"seller_id", order->sellerId}, {"ts", now}});
  _gateway.deliverOrQueue(order->sellerId,
                          _gateway.makeFrame("EXCHANGE_ORDER_FILLED_NOTIFY",
                                             Json{{"order_id", orderId},
                                                  {"buyer_id", buyer},
                                                  {"mox_amount", coins(order->moxAmount)},
                                                  {"mox_amount_seeds", order->moxAmount},
                                                  {"asking_description", order->memo},
                                                  {"ts", now}}));
  _publish(*order, "updated");
}

// ---- settlement of a filled order

void ExchangeEngine::_settle(const GatewayCall& call) {
  const auto orderId = json::getString(call.frame, "order_id");
  const auto kind = json::getString(call.frame, "confirmation_type");
  if (kind == kRefundType) return _refund(call, orderId);
  if (kind == kDisputeType) return _dispute(call, orderId);
  // Any other confirmation_type, an empty one included, is a confirmation of the trade, which
  // _confirm() accepts from the seller alone.
  _confirm(call, orderId);
}

// Common gate for the handlers that act on an existing order. When it returns nothing it has
// already sent the refusal, so the caller must just return and not answer again. The order it
// returns is a snapshot: the write that follows has to check the status once more, as _conclude()
// and edit() do.
std::optional<Order> ExchangeEngine::_actionable(const GatewayCall& call, std::string_view type,
                                                 const std::string& orderId,
                                                 std::string_view actorKey, std::string_view error,
                                                 const std::function<bool(const Order&)>& allowed) {
  if (namesAnotherActor(call, {actorKey})) {
    _replies.refuse(call, type, {{"order_id", orderId}}, "SENDER_MISMATCH");
    return std::nullopt;
  }
  auto order = ExchangeStore(_db()).find(orderId);
  // An unknown order and one the caller may not act on get the same error, so the answer does not
  // reveal whether someone else's order exists.
  if (!order || !allowed(*order)) {
    _replies.refuse(call, type, {{"order_id", orderId}}, error);
    return std::nullopt;
  }
  return order;
}

// Moves an order from one status to another along with whatever `escrow` does, in one transaction.
// Stale means that the order was no longer in `from` or that `escrow` returned false; Failed means
// that something threw. In both cases nothing is kept and `order` is unchanged; on Done it holds
// the new status and time.
ExchangeEngine::Concluded ExchangeEngine::_conclude(
    Order& order, std::string_view from, std::string_view to, std::int64_t nowMs,
    const std::function<bool(sqlite::Database&)>& escrow) {
  // Works on a copy so that the caller's order never shows a status that was not committed.
  auto changed = order;
  changed.status = std::string(to);
  changed.updatedAt = nowMs;
  try {
    auto& db = _db();
    // One id per outcome of the order: nodes that settle a disputed trade alike, each on its
    // own verdict, make the same event once.
    ledger::EventCapture event("XCH-" + std::string(to) + "-" + order.orderId,
                               "exchange_" + std::string(to));
    sqlite::Transaction tx(db);
    // The status changes first, and `escrow` runs only if that worked. When the seller confirms
    // twice, the second call finds the order confirmed instead of filled and ends as Stale, before
    // any second payout.
    if (!ExchangeStore(db).transition(order.orderId, from, to, nowMs) || !escrow(db)) {
      return Concluded::Stale;
    }
    _saveChange(event, db, changed);
    tx.commit();
  } catch (const std::exception& e) {
    spdlog::error("[EXCHANGE] order {} could not become {}: {}", order.orderId, to, e.what());
    return Concluded::Failed;
  }
  order = std::move(changed);
  return Concluded::Done;
}

void ExchangeEngine::_confirm(const GatewayCall& call, const std::string& orderId) {
  const Json echo{{"order_id", orderId}};
  constexpr std::string_view kType = "EXCHANGE_DELIVERY_CONFIRMED";
  constexpr std::string_view kNotFilled = "ORDER_NOT_FOUND_OR_NOT_FILLED";
  // Only the seller may confirm, because confirming gives away the seller's escrow.
  auto order = _actionable(
      call, kType, orderId, "confirming_quendal_id", kNotFilled,
      [&](const Order& o) { return o.status == kFilled && o.sellerId == actingCitizen(call); });
  if (!order) return;
  std::int64_t fee = 0;
  // `fee` may be used only after Done: _payBuyer() sets it before it knows whether the payout
  // succeeds.
  const auto outcome = _payBuyer(*order, kFilled, fee);
  if (outcome != Concluded::Done) {
    return _replies.refuse(
        call, kType, echo,
        outcome == Concluded::Stale ? kNotFilled : std::string_view("EXCHANGE_FAILED"));
  }
  _replies.succeed(call, kType, echo,
                   Json{{"released_seeds", order->moxAmount - fee}, {"fee_seeds", fee}});
}

void ExchangeEngine::_refund(const GatewayCall& call, const std::string& orderId) {
  const Json echo{{"order_id", orderId}};
  constexpr std::string_view kType = "EXCHANGE_REFUND_PROCESSED";
  constexpr std::string_view kNotRefundable = "ORDER_NOT_FOUND_OR_NOT_REFUNDABLE";
  // Only the buyer may ask for this: the coins go back to the seller, so the buyer is the one
  // giving up a claim.
  auto order = _actionable(
      call, kType, orderId, "confirming_quendal_id", kNotRefundable,
      [&](const Order& o) { return o.status == kFilled && o.filledBy == actingCitizen(call); });
  if (!order) return;
  const auto outcome = _refundSeller(*order, kFilled);
  if (outcome != Concluded::Done) {
    return _replies.refuse(
        call, kType, echo,
        outcome == Concluded::Stale ? kNotRefundable : std::string_view("EXCHANGE_FAILED"));
  }
  _replies.succeed(call, kType, echo, Json{{"returned_seeds", order->moxAmount}});
}

// Pays the escrow to the buyer, less the network fee, and raises both parties' trade counts.
// `from` is the status the order must still have: filled for a plain confirmation, disputed for a
// verdict. With a fee of 0.01, an escrow of 10,000,000 seeds gives 100,000 in fees and 9,900,000
// to the buyer.
ExchangeEngine::Concluded ExchangeEngine::_payBuyer(Order& order, std::string_view from,
                                                    std::int64_t& fee) {
  // Read once, so that the transaction hash, the order, the payout and the transaction record all
  // carry the same time.
  const auto now = _gateway.nowMs();
  // A reference into `order`, which _conclude() replaces on success; it stays usable because the
  // replacement has the same id.
  const auto& orderId = order.orderId;
  fee = feeOf(order.moxAmount,
              storage::GovernanceParams(_db()).getDouble("exchange_network_fee", 0.01));
  const auto released = order.moxAmount - fee;
  const auto txId = "XREL-" + orderId;
  const auto txHash = ledger::transactionHash(txId, order.sellerId, order.filledBy, released, fee,
                                              std::nullopt, now);
  const auto outcome = _conclude(order, from, kConfirmed, now, [&](sqlite::Database& db) {
    // Returning false here undoes the status change too, so an order cannot end up confirmed
    // without its escrow having been paid out.
    if (!ledger::payOut(db, kHoldEngine, orderId, order.filledBy, now,
                        {fee, ledger::kOperatorPool, "exchange_fee"})) {
      return false;
    }
    // Stores the same id, parties, amounts and time that went into txHash above; a change to one
    // of the two calls needs the same change in the other.
    ledger::recordTransaction(
        db, {txId, txHash, "exchange_release", order.sellerId, order.filledBy, released, fee,
             "Exchange order " + orderId, "", std::nullopt, "", now, _gateway.nodeId()});
    ExchangeStore store(db);
    // Counted inside the transaction, so a trade adds to both parties' totals only if it is really
    // paid out. Refunds add nothing.
    store.addCompletedTrade(order.sellerId, now);
    store.addCompletedTrade(order.filledBy, now);
    return true;
  });
  if (outcome != Concluded::Done) return outcome;
  spdlog::info("[EXCHANGE] order {} confirmed: {} seeds to {}, fee {}", orderId, released,
               order.filledBy, fee);
  // Sent only after the commit, so nobody hears of coins that a rollback took back.
  _creditNotice(order.filledBy, txId, txHash, released, "exchange_release", order, true);
  _publish(order, "updated");
  return outcome;
}

// Gives the whole escrow back to the seller, without a fee. It serves the buyer's refund, a
// verdict against the buyer and the filled orders that expireDue() ends, with `from` naming the
// status expected in each case.
ExchangeEngine::Concluded ExchangeEngine::_refundSeller(Order& order, std::string_view from) {
  const auto now = _gateway.nowMs();
  const auto& orderId = order.orderId;
  const auto outcome = _conclude(order, from, kRefunded, now, [&](sqlite::Database& db) {
    // Without a hold to release the result is false, and the order keeps its old status.
    return ledger::release(db, kHoldEngine, orderId, now).has_value();
  });
  if (outcome != Concluded::Done) return outcome;
  spdlog::info("[EXCHANGE] order {} refunded: {} seeds back to {}", orderId, order.moxAmount,
               order.sellerId);
  // No ledger transaction is recorded for a refund, so there is no hash to send: the made-up id
  // stands in for both fields of the notice.
  const auto refundId = "XREF-" + orderId;
  _creditNotice(order.sellerId, refundId, refundId, order.moxAmount, "exchange_refund", order,
                false);
  _publish(order, "updated");
  return outcome;
}

// Ends a disputed trade by verdict: the buyer is paid when named as winner, and any other winnerId
// sends the escrow back to the seller. The result is false when the order is unknown, no longer
// disputed or could not be settled, so a verdict applied a second time changes nothing.
bool ExchangeEngine::settleDisputed(const std::string& orderId, const std::string& winnerId) {
  auto order = ExchangeStore(_db()).find(orderId);
  if (!order || order->status != kDisputed) return false;
  std::int64_t fee = 0;
  const auto outcome = winnerId == order->filledBy ? _payBuyer(*order, kDisputed, fee)
                                                   : _refundSeller(*order, kDisputed);
  return outcome == Concluded::Done;
}

void ExchangeEngine::_dispute(const GatewayCall& call, const std::string& orderId) {
  const Json echo{{"order_id", orderId}};
  constexpr std::string_view kType = "EXCHANGE_DISPUTE_RAISED";
  constexpr std::string_view kNotDisputed = "ORDER_NOT_FOUND_OR_NOT_DISPUTED";
  // Either party of the trade may dispute it; the escrow stays held until the dispute ends.
  auto order =
      _actionable(call, kType, orderId, "confirming_quendal_id", kNotDisputed, [&](const Order& o) {
        return o.status == kFilled &&
               (o.filledBy == actingCitizen(call) || o.sellerId == actingCitizen(call));
      });
  if (!order) return;
  // The court's case opens with the dispute, or neither does.
  std::string caseId;
  std::string_view refusal;
  const auto outcome =
      _conclude(*order, kFilled, kDisputed, _gateway.nowMs(), [&](sqlite::Database& db) {
        // With no court attached the order still becomes disputed, but no case id is returned.
        if (!_court.open) return true;
        const auto opened = _court.open(db, *order, actingCitizen(call));
        if (const auto* error = std::get_if<std::string_view>(&opened)) {
          // The view is read after `opened` has gone out of scope, so the court must return text
          // that outlives the call, such as a literal.
          refusal = *error;
          return false;
        }
        caseId = std::get<std::string>(opened);
        return true;
      });
  if (outcome != Concluded::Done) {
    // Checked first, because a refusal by the court also comes back from _conclude() as Stale and
    // would otherwise be reported as the order's own state.
    if (!refusal.empty()) return _replies.refuse(call, kType, echo, refusal);
    return _replies.refuse(
        call, kType, echo,
        outcome == Concluded::Stale ? kNotDisputed : std::string_view("EXCHANGE_FAILED"));
  }
  spdlog::info("[EXCHANGE] order {} disputed by {}", orderId, actingCitizen(call));
  _replies.succeed(call, kType, echo, caseId.empty() ? Json::object() : Json{{"case_id", caseId}});
  _publish(*order, "updated");
  // Called after the commit, so the hook can rely on the case being stored.
  if (!caseId.empty() && _court.opened) _court.opened(caseId);
}

// ---- the seller's changes to an open order

void ExchangeEngine::_edit(const GatewayCall& call) {
  constexpr std::string_view kType = "EXCHANGE_ORDER_EDITED";
  constexpr std::string_view kNotEditable = "ORDER_NOT_FOUND_OR_NOT_EDITABLE";
  const auto& frame = call.frame;
  const auto orderId = json::getString(frame, "order_id");
  const Json echo{{"order_id", orderId}};
  const auto now = _gateway.nowMs();
  auto order = _actionable(call, kType, orderId, "quendal_id", kNotEditable, [&](const Order& o) {
    return o.openAt(now) && o.sellerId == actingCitizen(call);
  });
  if (!order) return;
  // A missing or null price keeps the old one, and an unusable price ends the edit before anything
  // is written. The changes gather in `order` and are saved together below.
  if (const Json* priceField = json::find(frame, "price_per_mox");
      priceField && !priceField->is_null()) {
    const auto price = priceOf(priceField);
    if (!price) return _replies.refuse(call, kType, echo, "INVALID_PRICE");
    order->pricePerMox = *price;
  }
  // Presence decides here too, so an empty memo clears the old text.
  if (json::find(frame, "memo")) {
    order->memo = cutToCharacters(json::getString(frame, "memo"), kMaxMemoCharacters);
  } else if (json::find(frame, "asking_description")) {
    order->memo = cutToCharacters(json::getString(frame, "asking_description"), kMaxMemoCharacters);
  }
  if (auto days = positiveNumber(frame, "expires_in_days")) {
    const auto latest = now + kMaxExpiryHours * 3'600'000;
    // The days are added to the current end, not to now: with 24 hours left, expires_in_days 2
    // makes it 72. The result is held to the longest term counted from now, so repeated edits
    // cannot push the end out without limit.
    order->expiresAt = std::min(order->expiresAt + hoursToMs(*days * 24), latest);
  }
  {
    auto& db = _db();
    // The time is part of the id because an order can be edited many times, while listing and
    // filling use the order id alone.
    ledger::EventCapture event("XEDIT-" + orderId + "-" + std::to_string(now), "exchange_edit");
    sqlite::Transaction tx(db);
    // Checks again at the moment of writing; leaving here rolls the transaction back.
    if (!ExchangeStore(db).edit(*order, now))
      return _replies.refuse(call, kType, echo, kNotEditable);
    order->updatedAt = now;
    _saveChange(event, db, *order);
    tx.commit();
  }
  _replies.succeed(call, kType, echo, Json{{"order", orderRecord(*order)}});
  _publish(*order, "updated");
  // The end may have moved, so the timer is set anew.
  _armExpiry();
}

void ExchangeEngine::_cancel(const GatewayCall& call) {
  constexpr std::string_view kType = "EXCHANGE_ORDER_CANCELLED";
  constexpr std::string_view kClosed = "ORDER_NOT_FOUND_OR_ALREADY_CLOSED";
  const auto orderId = json::getString(call.frame, "order_id");
  const Json echo{{"order_id", orderId}};
  auto order = _actionable(call, kType, orderId, "quendal_id", kClosed, [&](const Order& o) {
    // Tests the status alone, unlike _edit(), so the seller can still cancel an order whose time
    // has run out but which expireDue() has not reached.
    return o.status == kOpen && o.sellerId == actingCitizen(call);
  });
  if (!order) return;
  std::int64_t returned = 0;
  const auto now = _gateway.nowMs();
  const auto outcome = _conclude(*order, kOpen, kCancelled, now, [&](sqlite::Database& db) {
    // A missing hold does not stop the cancellation; the answer then reports 0 seeds returned.
    if (auto hold = ledger::release(db, kHoldEngine, orderId, now)) returned = hold->seeds;
    return true;
  });
  if (outcome != Concluded::Done) {
    return _replies.refuse(
        call, kType, echo,
        outcome == Concluded::Stale ? kClosed : std::string_view("EXCHANGE_FAILED"));
  }
  spdlog::info("[EXCHANGE] order {} cancelled: {} seeds back to {}", orderId, returned,
               order->sellerId);
  _replies.succeed(call, kType, echo, Json{{"returned_seeds", returned}});
  _publish(*order, "removed");
}

// Ends the orders whose time is up, at start and whenever the timer fires, and returns how many it
// ended. Open orders become cancelled and filled ones refunded. Each has its own transaction, so
// one failure does not hold up the others.
int ExchangeEngine::expireDue() {
  const auto now = _gateway.nowMs();
  int expired = 0;
  std::vector<Order> due;
  try {
    due = ExchangeStore(_db()).dueForExpiry(now);
  } catch (const std::exception& e) {
    // With nothing read the loop is skipped, but the timer is still armed below, so the next run
    // tries again.
    spdlog::error("[EXCHANGE] reading the expired orders failed: {}", e.what());
  }
  for (auto& order : due) {
    if (order.status == kFilled) {
      // Nobody confirmed, refunded or disputed the trade in the week after the order's end (the
      // buyer's refund is offered from the end on): the escrow goes back to the seller, as that
      // refund would have sent it.
      if (_refundSeller(order, kFilled) != Concluded::Done) continue;
      ++expired;
      spdlog::info("[EXCHANGE] filled order {} ended unconfirmed: {} seeds back to {}",
                   order.orderId, order.moxAmount, order.sellerId);
      // _refundSeller() has already told the seller and pushed the update, so the "removed" push
      // below is for open orders only.
      continue;
    }
    // One that fails stays open, and the timer tries it again.
    const auto outcome = _conclude(order, kOpen, kCancelled, now, [&](sqlite::Database& db) {
      ledger::release(db, kHoldEngine, order.orderId, now);
      return true;
    });
    if (outcome != Concluded::Done) continue;
    ++expired;
    spdlog::info("[EXCHANGE] order {} expired: {} seeds back to {}", order.orderId, order.moxAmount,
                 order.sellerId);
    _publish(order, "removed");
  }
  _armExpiry();
  return expired;
}

// Sets the single timer for the next order that ends. Setting a new time cancels the wait before
// it, so calling this after every change leaves just one wait running.
void ExchangeEngine::_armExpiry() {
  if (!_expiryTimer) return;
  std::optional<std::int64_t> next;
  try {
    next = ExchangeStore(_db()).nextExpiry();
  } catch (const std::exception& e) {
    spdlog::error("[EXCHANGE] reading the next expiry failed: {}", e.what());
  }
  // The extra millisecond makes the timer fire after the end rather than on it: an end at 1000
  // seen at 400 gives a wait of 601. An end already past gives 0.
  const auto wait = std::chrono::milliseconds(
      next ? std::max<std::int64_t>(*next - _gateway.nowMs() + 1, 0) : INT64_MAX);
  // The cap also keeps the "no next order" value from overflowing when it is converted to the
  // clock's finer units. It makes the node look again after that time even when no end is known or
  // reading it failed.
  _expiryTimer->expires_after(std::min<std::chrono::milliseconds>(wait, kLongestExpiryWait));
  _expiryTimer->async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait arrives with an error and must do nothing, because the timer has been set
    // anew or the engine is stopping.
    if (!ec) expireDue();
  });
}

// ---- views

void ExchangeEngine::_ownOrders(const GatewayCall& call, bool fills) {
  const auto type = fills ? "EXCHANGE_MY_FILLS_LIST" : "EXCHANGE_MY_LISTINGS_LIST";
  const auto now = _gateway.nowMs();
  // Only the connection's citizen's own orders: another citizen's are private.
  const Json none{{"orders", Json::array()}, {"ts", now}};
  // Refusals carry an empty list as well, so the client finds an `orders` field in each answer.
  if (namesAnotherActor(call, {"quendal_id"})) {
    return _replies.refuse(call, type, Json::object(), "SENDER_MISMATCH", none);
  }
  Json orders = Json::array();
  try {
    ExchangeStore store(_db());
    const auto& citizenId = actingCitizen(call);
    for (const auto& o : fills ? store.filledBy(citizenId) : store.listedBy(citizenId)) {
      orders.push_back(orderRecord(o));
    }
  } catch (const std::exception& e) {
    return _replies.refuse(call, type, Json::object(), e.what(), none);
  }
  _replies.succeed(call, type, Json::object(), Json{{"orders", std::move(orders)}, {"ts", now}});
}

// No actor is checked, since the open orders are the same for everybody.
void ExchangeEngine::_allOrders(const GatewayCall& call) {
  const auto now = _gateway.nowMs();
  Json orders = Json::array();
  for (const auto& o : ExchangeStore(_db()).openOrders(now)) orders.push_back(orderRecord(o));
  _replies.reply(call, "EXCHANGE_ORDERS_LIST",
                 Json{{"success", true}, {"orders", std::move(orders)}, {"ts", now}});
}

void ExchangeEngine::_book(const GatewayCall& call) {
  const auto now = _gateway.nowMs();
  const auto currency = currencyOf(call.frame);
  _gateway.send(
      *call.session, "EXCHANGE_ORDER_BOOK_RESULT",
      Json{{"currency_code", currency},
           {"bids", ExchangeStore(_db()).depth(
                        currency, now, limitOf(call.frame, kBookDefaultLimit, kBookMaxLimit))},
           {"asks", Json::array()},
           {"ts", now}});
}

void ExchangeEngine::_history(const GatewayCall& call) {
  const auto currency = currencyOf(call.frame);
  _gateway.send(
      *call.session, "EXCHANGE_PRICE_HISTORY_RESULT",
      Json{{"currency_code", currency},
           {"fills", ExchangeStore(_db()).fills(
                         currency, limitOf(call.frame, kHistoryDefaultLimit, kHistoryMaxLimit))},
           {"ts", _gateway.nowMs()}});
}

// ---- the negotiation chat

void ExchangeEngine::_chatSend(const GatewayCall& call) {
  constexpr std::string_view kType = "EXCHANGE_CHAT_SEND_RESULT";
  const auto& frame = call.frame;
  const auto orderId = json::getString(frame, "order_id");
  const Json echo{{"order_id", orderId}};
  const auto content = json::getString(frame, "content");
  // Text made only of spaces, tabs and line breaks counts as missing. Other text is stored as
  // sent, with its outer spaces.
  const bool blank = content.find_first_not_of(" \t\r\n") == std::string::npos;
  if (orderId.empty() || blank) return _replies.refuse(call, kType, echo, "MISSING_FIELDS");
  if (namesAnotherActor(call, {"from_id"}))
    return _replies.refuse(call, kType, echo, "SENDER_MISMATCH");
  // Counted in UTF-16 units, so a character outside the basic plane, such as most emoji, counts as
  // two.
  if (utf16Length(content) > kMaxChatCharacters) {
    return _replies.refuse(call, kType, echo, "MESSAGE_TOO_LONG",
                           Json{{"max_characters", kMaxChatCharacters}});
  }
  const auto& sender = actingCitizen(call);
  const auto now = _gateway.nowMs();
  auto& db = _db();
  ExchangeStore store(db);
  auto order = store.find(orderId);
  if (!order) return _replies.refuse(call, kType, echo, "ORDER_NOT_FOUND");
  ChatMessage message;
  if (sender == order->sellerId) {
    // The seller answers one buyer: the one named, else the one who filled the order.
    auto to = json::getString(frame, "to_id");
    if (to.empty()) to = order->filledBy;
    if (to.empty()) return _replies.refuse(call, kType, echo, "NO_BUYER_SPECIFIED");
    message.toId = to;
    // buyerId names the thread in both directions, so the seller's answers land beside that
    // buyer's own messages, which is also where _fill() looks for an agreed price.
    message.buyerId = to;
  } else {
    // A buyer writes to the seller while the order is open, or after having filled it.
    if (!order->openAt(now) && order->filledBy != sender) {
      return _replies.refuse(call, kType, echo, "ORDER_UNAVAILABLE");
    }
    message.toId = order->sellerId;
    message.buyerId = sender;
  }
  // Catches a seller who names themselves in to_id. A buyer cannot get here with it, because the
  // sender is then not the seller.
  if (message.toId == sender) return _replies.refuse(call, kType, echo, "CANNOT_MESSAGE_SELF");
  message.msgId = makeRecordId("XMSG");
  message.orderId = orderId;
  message.fromId = sender;
  message.content = content;
  message.createdAt = now;
  try {
    // Stored before the answer and the push, so a message reported as sent can be found in the
    // thread later.
    store.addMessage(message);
  } catch (const std::exception& e) {
    spdlog::error("[EXCHANGE] chat message on {} failed: {}", orderId, e.what());
    return _replies.refuse(call, kType, echo, "EXCHANGE_FAILED");
  }
  _replies.succeed(call, kType, echo, Json{{"msg_id", message.msgId}, {"ts", now}});
  const auto incoming = _gateway.makeFrame("EXCHANGE_CHAT_INCOMING", Json{{"msg_id", message.msgId},
                                                                          {"order_id", orderId},
                                                                          {"from_id", sender},
                                                                          {"content", content},
                                                                          {"ts", now},
                                                                          {"created_at", now}});
  // Not queued: the thread keeps the message for the next EXCHANGE_CHAT_LIST.
  if (_gateway.push(message.toId, incoming) == 0 && _chatElsewhere) {
    _chatElsewhere(message.toId, incoming);
  }
}

void ExchangeEngine::_chatList(const GatewayCall& call) {
  const auto orderId = json::getString(call.frame, "order_id");
  if (orderId.empty()) return;
  const auto& reader = actingCitizen(call);
  const auto now = _gateway.nowMs();
  auto& db = _db();
  ExchangeStore store(db);
  auto order = store.find(orderId);
  // A seller reads any buyer's thread (or all of them); anybody else only their own.
  const bool seller = order && order->sellerId == reader;
  // A seller who names no buyer passes an empty one on, which stands for all threads of the order.
  // For anybody else buyer_id is ignored, and an unknown order is treated the same way, so a
  // reader cannot ask for another buyer's thread.
  const auto buyer = seller ? json::getString(call.frame, "buyer_id") : reader;
  Json messages = Json::array();
  try {
    // Marking and reading share one transaction, with the marking first, so the list reflects the
    // messages as this reader has now seen them.
    sqlite::Transaction tx(db);
    store.markRead(orderId, buyer, reader, now);
    for (const auto& m : store.thread(orderId, buyer)) messages.push_back(chatRecord(m));
    tx.commit();
  } catch (const std::exception& e) {
    spdlog::error("[EXCHANGE] reading the chat of {} failed: {}", orderId, e.what());
  }
  // Answers even after a failure, with whatever messages were gathered before it.
  _replies.reply(call, "EXCHANGE_CHAT_LIST_RESULT",
                 Json{{"order_id", orderId}, {"messages", std::move(messages)}, {"ts", now}});
}

void ExchangeEngine::_chatThreads(const GatewayCall& call) {
  const auto orderId = json::getString(call.frame, "order_id");
  const Json echo{{"order_id", orderId}};
  if (orderId.empty()) return;
  ExchangeStore store(_db());
  auto order = store.find(orderId);
  const auto now = _gateway.nowMs();
  // An unknown order and somebody else's get the same refusal, together with an empty thread list.
  if (!order || order->sellerId != actingCitizen(call)) {
    return _replies.refuse(call, "EXCHANGE_CHAT_THREADS_RESULT", echo, "NOT_THE_SELLER",
                           Json{{"threads", Json::array()}, {"ts", now}});
  }
  _replies.succeed(call, "EXCHANGE_CHAT_THREADS_RESULT", echo,
                   Json{{"threads", store.threads(orderId, order->sellerId)}, {"ts", now}});
}

// ---- the live feed

void ExchangeEngine::_subscribe(const GatewayCall& call) {
  // Keyed by session id, so subscribing twice still brings each update once. The session is
  // entered before the snapshot is read, so a later change reaches it as a push.
  _subscribers[call.session->id()] = call.session;
  const auto now = _gateway.nowMs();
  Json orders = Json::array();
  for (const auto& o : ExchangeStore(_db()).openOrders(now)) orders.push_back(orderRecord(o));
  _replies.reply(call, "EXCHANGE_STATE", Json{{"orders", std::move(orders)}, {"ts", now}});
}

void ExchangeEngine::_unsubscribe(const GatewayCall& call) {
  // Erasing an id that is not there does nothing, so a session that never subscribed also gets a
  // success.
  _subscribers.erase(call.session->id());
  _replies.reply(call, "EXCHANGE_UNSUBSCRIBED", Json{{"success", true}});
}

}  // namespace mox::node
