/*
 * Keeps the exchange's orders, chat messages and completed trade counts in SQLite, and turns order
 * and chat rows into JSON records and order records back into orders. Order reads share one column
 * list and one row reader, so those two must change together. Status changes are guarded updates:
 * the expected status stands in the WHERE clause, and the row count tells the caller whether the
 * change took hold. Changes from other nodes enter through putChange, which marks new rows as
 * replicas so the expiry queries pass over them. ensureSchema must run first, since the queries
 * name its tables and the column it adds later.
 */
#include "exchange/exchange_store.h"

namespace mox::node::exchange {
namespace {

// Amounts are stored and summed as whole seeds; this divisor serves only the coin figures in
// replies. Being a double it keeps the fraction: 2,500,000 seeds become 2.5.
constexpr double kSeedsPerCoin = 1'000'000.0;

// Every order read goes through these columns, with the seller's reputation beside them.
constexpr std::string_view kOrderSelect =
    "SELECT o.order_id, o.seller_id, o.mox_amount, o.price_per_mox, o.agreed_price_per_mox, "
    "o.currency_code, o.payment_method, o.memo, o.status, o.filled_by, o.source_node, "
    "o.created_at, o.updated_at, o.expires_at, o.filled_at, "
    "COALESCE(r.reputation_score, 100), o.is_replica FROM exchange_orders o "
    "LEFT JOIN exchange_reputation r ON r.quendal_id = o.seller_id ";

// Clauses in `rest` need the `o.` prefix: the joined reputation table has an updated_at too, and
// the bare name would be ambiguous.
std::string orderQuery(std::string_view rest) {
  return std::string(kOrderSelect) + std::string(rest);
}

// Reads by position, 0 to 16 in the order of kOrderSelect. A column put in the middle of that list
// shifts each index after it, so add new ones at the end.
Order orderAt(const sqlite::Statement& st) {
  Order o;
  o.orderId = st.columnText(0);
  o.sellerId = st.columnText(1);
  o.moxAmount = st.columnInt64(2);
  o.pricePerMox = st.columnDouble(3);
  o.agreedPricePerMox = st.columnDouble(4);
  o.currencyCode = st.columnText(5);
  o.paymentMethod = st.columnText(6);
  o.memo = st.columnText(7);
  o.status = st.columnText(8);
  o.filledBy = st.columnText(9);
  o.sourceNode = st.columnText(10);
  o.createdAt = st.columnInt64(11);
  o.updatedAt = st.columnInt64(12);
  o.expiresAt = st.columnInt64(13);
  o.filledAt = st.columnInt64(14);
  o.sellerReputation = st.columnDouble(15);
  o.isReplica = st.columnInt64(16) != 0;
  return o;
}

// Fills the message by position, so the select list in thread() has to keep this exact order.
ChatMessage messageAt(const sqlite::Statement& st) {
  return {st.columnText(0), st.columnText(1), st.columnText(2),  st.columnText(3),
          st.columnText(4), st.columnText(5), st.columnInt64(6), st.columnInt64(7)};
}

}  // namespace

// The reputation here is the score joined in when the order was read, not a column of the order.
// source_relay_id is derived from the first 12 characters of the node id, or stays empty when
// there is no node id.
Json orderRecord(const Order& o) {
  Json record{{"order_id", o.orderId},
              {"seller_id", o.sellerId},
              {"seller_quendal_id", o.sellerId},
              {"mox_amount", o.moxAmount},
              {"price_per_mox", o.pricePerMox},
              {"agreed_price_per_mox", o.agreedPricePerMox},
              {"currency_code", o.currencyCode},
              {"status", o.status},
              {"filled_by", o.filledBy},
              {"source_node", o.sourceNode},
              {"source_relay_id", o.sourceNode.empty() ? "" : "node_" + o.sourceNode.substr(0, 12)},
              {"created_at", o.createdAt},
              {"updated_at", o.updatedAt},
              {"expires_at", o.expiresAt},
              {"filled_at", o.filledAt},
              {"memo", o.memo},
              {"payment_method", o.paymentMethod},
              {"seller_reputation_score", o.sellerReputation}};
  // The key appears only on replicas; a record of an order listed here goes without it.
  if (o.isReplica) record["_src"] = "replica";
  return record;
}

// Rebuilds an order from the keys orderRecord writes. The replica mark and the reputation are not
// taken from the record: putChange decides the first, and the second is joined in from this node's
// own table on each read.
std::optional<Order> orderFromRecord(const Json& record) {
  Order o;
  o.orderId = json::getString(record, "order_id");
  o.sellerId = json::getString(record, "seller_id");
  o.moxAmount = json::getInt(record, "mox_amount");
  o.pricePerMox = json::getDouble(record, "price_per_mox");
  o.agreedPricePerMox = json::getDouble(record, "agreed_price_per_mox");
  o.currencyCode = json::getString(record, "currency_code");
  o.status = json::getString(record, "status");
  o.filledBy = json::getString(record, "filled_by");
  o.sourceNode = json::getString(record, "source_node");
  o.createdAt = json::getInt(record, "created_at");
  o.updatedAt = json::getInt(record, "updated_at");
  o.expiresAt = json::getInt(record, "expires_at");
  o.filledAt = json::getInt(record, "filled_at");
  o.memo = json::getString(record, "memo");
  o.paymentMethod = json::getString(record, "payment_method");
  // A status outside these six would be stored as a row that no status query here selects, so the
  // record is turned down instead.
  const bool known = o.status == kOpen || o.status == kFilled || o.status == kCancelled ||
                     o.status == kDisputed || o.status == kConfirmed || o.status == kRefunded;
  // An amount of zero or less would also break the table's CHECK; refusing it here gives the
  // caller an empty result rather than a failed insert.
  if (o.orderId.empty() || o.sellerId.empty() || o.moxAmount <= 0 || !known) return std::nullopt;
  return o;
}

Json chatRecord(const ChatMessage& m) {
  return Json{{"msg_id", m.msgId},         {"order_id", m.orderId}, {"from_id", m.fromId},
              {"to_id", m.toId},           {"buyer_id", m.buyerId}, {"content", m.content},
              {"created_at", m.createdAt}, {"read_ts", m.readTs}};
}

// Can run at every start: what exists is left as it is.
void ExchangeStore::ensureSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS exchange_orders (
  order_id              TEXT PRIMARY KEY,
  seller_id             TEXT NOT NULL,
  mox_amount            INTEGER NOT NULL CHECK (mox_amount > 0),
  price_per_mox         REAL NOT NULL DEFAULT 0,
  agreed_price_per_mox  REAL NOT NULL DEFAULT 0,
  currency_code         TEXT NOT NULL,
  payment_method        TEXT NOT NULL DEFAULT '',
  memo                  TEXT NOT NULL DEFAULT '',
  status                TEXT NOT NULL,
  filled_by             TEXT NOT NULL DEFAULT '',
  source_node           TEXT NOT NULL DEFAULT '',
  created_at            INTEGER NOT NULL,
  updated_at            INTEGER NOT NULL,
  expires_at            INTEGER NOT NULL,
  filled_at             INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS exchange_orders_by_status ON exchange_orders (status, expires_at);
CREATE INDEX IF NOT EXISTS exchange_orders_by_seller ON exchange_orders (seller_id, updated_at);
CREATE INDEX IF NOT EXISTS exchange_orders_by_buyer ON exchange_orders (filled_by, updated_at);
CREATE TABLE IF NOT EXISTS exchange_chat (
  msg_id      TEXT PRIMARY KEY,
  order_id    TEXT NOT NULL,
  from_id     TEXT NOT NULL,
  to_id       TEXT NOT NULL,
  buyer_id    TEXT NOT NULL,
  content     TEXT NOT NULL,
  created_at  INTEGER NOT NULL,
  read_ts     INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS exchange_chat_by_thread ON exchange_chat (order_id, buyer_id);
CREATE TABLE IF NOT EXISTS exchange_reputation (
  quendal_id        TEXT PRIMARY KEY,
  reputation_score  REAL NOT NULL DEFAULT 100,
  trades_completed  INTEGER NOT NULL DEFAULT 0,
  updated_at        INTEGER NOT NULL
);
)sql");
  // CREATE TABLE IF NOT EXISTS does not alter a table that is already there, so the column is
  // added separately. With the default of 0, rows from before the column count as listed here and
  // stay subject to expiry.
  sqlite::addColumnIfMissing(db, "exchange_orders", "is_replica", "INTEGER NOT NULL DEFAULT 0");
}

// ---- orders

std::optional<Order> ExchangeStore::find(std::string_view orderId) {
  auto st = _db.cached(orderQuery("WHERE o.order_id = ?1"));
  st.bindAll(orderId);
  if (!st.step()) return std::nullopt;
  return orderAt(st);
}

void ExchangeStore::insert(const Order& o) {
  // A plain INSERT: an order id already in the table violates the primary key and does not
  // overwrite the row.
  _db.execute(
      "INSERT INTO exchange_orders (order_id, seller_id, mox_amount, price_per_mox, "
      "agreed_price_per_mox, currency_code, payment_method, memo, status, filled_by, "
      "source_node, created_at, updated_at, expires_at, filled_at, is_replica) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
      o.orderId, o.sellerId, o.moxAmount, o.pricePerMox, o.agreedPricePerMox, o.currencyCode,
      o.paymentMethod, o.memo, o.status, o.filledBy, o.sourceNode, o.createdAt, o.updatedAt,
      o.expiresAt, o.filledAt, o.isReplica ? 1 : 0);
}

// Stores an order as another node reports it. The lookup, the write and the two trade counts are
// separate statements, so they need the caller's transaction to take effect together.
bool ExchangeStore::putChange(const Order& o, std::int64_t nowMs) {
  const auto held = find(o.orderId);
  // Seller and amount never change over an order's life, so a record that differs in either is
  // about something else and is refused.
  if (held && (held->sellerId != o.sellerId || held->moxAmount != o.moxAmount)) return false;
  // With 2000 held, a record stamped 1500 is dropped yet reported as accepted, as it contradicts
  // nothing. One stamped 2000 passes and is written again.
  if (held && held->updatedAt > o.updatedAt) return true;  // a later change stands
  if (!held) {
    auto replica = o;
    replica.isReplica = true;
    insert(replica);
  } else {
    // is_replica is left alone, so an order listed here remains this node's to expire even after a
    // change from elsewhere. source_node and created_at keep their first values as well.
    _db.execute(
        "UPDATE exchange_orders SET price_per_mox = ?2, agreed_price_per_mox = ?3, "
        "currency_code = ?4, payment_method = ?5, memo = ?6, status = ?7, filled_by = ?8, "
        "updated_at = ?9, expires_at = ?10, filled_at = ?11 WHERE order_id = ?1",
        o.orderId, o.pricePerMox, o.agreedPricePerMox, o.currencyCode, o.paymentMethod, o.memo,
        o.status, o.filledBy, o.updatedAt, o.expiresAt, o.filledAt);
  }
  // `held` is the row as it was before the write, so only the step into confirmed counts. The same
  // record arriving twice finds the order confirmed already and adds nothing; an order first seen
  // as confirmed does count.
  if (o.status == kConfirmed && (!held || held->status != kConfirmed)) {
    addCompletedTrade(o.sellerId, nowMs);
    addCompletedTrade(o.filledBy, nowMs);
  }
  return true;
}

// The status test and the write are one statement, so of two competing moves out of the same
// status only the first matches. False means the order is missing or no longer in `from`. Whether
// `from` may lead to `to` is not checked here.
bool ExchangeStore::transition(std::string_view orderId, std::string_view from, std::string_view to,
                               std::int64_t nowMs) {
  return _db.execute(
             "UPDATE exchange_orders SET status = ?3, updated_at = ?4 "
             "WHERE order_id = ?1 AND status = ?2",
             orderId, from, to, nowMs) == 1;
}

// Only an open order matches, so a second buyer gets false and the first buyer's fill stands. The
// guard looks at status alone, not at the expiry.
bool ExchangeStore::fill(std::string_view orderId, std::string_view buyerId, double agreedPrice,
                         std::int64_t nowMs) {
  return _db.execute(
             "UPDATE exchange_orders SET status = 'filled', filled_by = ?2, "
             "agreed_price_per_mox = ?3, filled_at = ?4, updated_at = ?4 "
             "WHERE order_id = ?1 AND status = 'open'",
             orderId, buyerId, agreedPrice, nowMs) == 1;
}

// Takes only price, memo and expiry from `o`; other differences in it are ignored. The amount has
// to stay, since it is what lies in escrow and what putChange compares.
bool ExchangeStore::edit(const Order& o, std::int64_t nowMs) {
  return _db.execute(
             "UPDATE exchange_orders SET price_per_mox = ?2, memo = ?3, expires_at = ?4, "
             "updated_at = ?5 WHERE order_id = ?1 AND status = 'open'",
             o.orderId, o.pricePerMox, o.memo, o.expiresAt, nowMs) == 1;
}

// The statement must arrive with its values bound; it is taken by value and so let go once the
// rows are read.
std::vector<Order> ExchangeStore::_orders(sqlite::Statement statement) {
  std::vector<Order> out;
  while (statement.step()) out.push_back(orderAt(statement));
  return out;
}

std::vector<Order> ExchangeStore::openOrders(std::int64_t nowMs, std::int64_t limit) {
  // The expiry test hides orders that have run out but that the timer has not cancelled yet. An
  // order expiring at 1000 is gone from this list at 1000, the same moment dueForExpiry picks it
  // up. Replicas are included.
  auto st = _db.cached(orderQuery(
      "WHERE o.status = 'open' AND o.expires_at > ?1 ORDER BY o.created_at DESC, o.rowid DESC "
      "LIMIT ?2"));
  st.bindAll(nowMs, limit);
  return _orders(std::move(st));
}

std::vector<Order> ExchangeStore::listedBy(std::string_view sellerId, std::int64_t limit) {
  auto st = _db.cached(
      orderQuery("WHERE o.seller_id = ?1 ORDER BY o.updated_at DESC, o.rowid DESC LIMIT ?2"));
  st.bindAll(sellerId, limit);
  return _orders(std::move(st));
}

std::vector<Order> ExchangeStore::filledBy(std::string_view buyerId, std::int64_t limit) {
  // transition() leaves filled_by in place, so confirmed, refunded and disputed trades are listed
  // along with those still filled.
  auto st = _db.cached(
      orderQuery("WHERE o.filled_by = ?1 ORDER BY o.updated_at DESC, o.rowid DESC LIMIT ?2"));
  st.bindAll(buyerId, limit);
  return _orders(std::move(st));
}

// Only orders listed on this node, earliest expiry first. With a grace of G, an open order
// expiring at 1000 is due at 1000 and a filled one at 1000 + G. Disputed orders are not selected,
// however old.
std::vector<Order> ExchangeStore::dueForExpiry(std::int64_t nowMs) {
  auto st = _db.cached(
      orderQuery("WHERE o.is_replica = 0 AND ((o.status = 'open' AND o.expires_at <= ?1) OR "
                 "(o.status = 'filled' AND o.expires_at <= ?1 - ?2)) ORDER BY o.expires_at"));
  st.bindAll(nowMs, kFilledGraceMs);
  return _orders(std::move(st));
}

// The moment dueForExpiry will next have something to return, so both must use the same statuses,
// grace and replica test. With a grace of 10000, a filled order expiring at 1000 counts as 11000,
// and an open one expiring at 5000 comes first.
std::optional<std::int64_t> ExchangeStore::nextExpiry() {
  auto st = _db.cached(
      "SELECT MIN(CASE status WHEN 'filled' THEN expires_at + ?1 ELSE expires_at END) FROM "
      "exchange_orders WHERE status IN ('open', 'filled') AND is_replica = 0");
  st.bindAll(kFilledGraceMs);
  // MIN over no rows still yields one row, holding NULL, so the null test is what detects that
  // nothing is waiting.
  if (!st.step() || st.columnIsNull(0)) return std::nullopt;
  return st.columnInt64(0);
}

// One row per distinct price, highest first, and `limit` counts prices rather than orders. Two
// orders at 1.5 holding 2,000,000 and 500,000 seeds give one row with 2,500,000 seeds, 2 orders
// and 2.5 coins.
Json ExchangeStore::depth(std::string_view currency, std::int64_t nowMs, std::int64_t limit) {
  auto st = _db.cached(
      "SELECT price_per_mox, SUM(mox_amount), COUNT(*) FROM exchange_orders "
      "WHERE status = 'open' AND expires_at > ?1 AND currency_code = ?2 "
      "GROUP BY price_per_mox ORDER BY price_per_mox DESC LIMIT ?3");
  st.bindAll(nowMs, currency, limit);
  Json rows = Json::array();
  while (st.step()) {
    const auto total = st.columnInt64(1);
    rows.push_back(Json{{"price", st.columnDouble(0)},
                        {"total_seeds", total},
                        {"orders", st.columnInt64(2)},
                        {"total_mox", static_cast<double>(total) / kSeedsPerCoin}});
  }
  return rows;
}

Json ExchangeStore::fills(std::string_view currency, std::int64_t limit) {
  // Refunded and disputed trades are left out. Rows go by last change, so confirming an old trade
  // moves it to the front while its filled_at still shows the time of the fill.
  auto st =
      _db.cached(orderQuery("WHERE o.currency_code = ?1 AND o.status IN ('filled', 'confirmed') "
                            "ORDER BY o.updated_at DESC, o.rowid DESC LIMIT ?2"));
  st.bindAll(currency, limit);
  Json rows = Json::array();
  for (const auto& o : _orders(std::move(st))) {
    rows.push_back(Json{{"price", o.tradePrice()},
                        {"amount_seeds", o.moxAmount},
                        {"filled_at", o.filledAt},
                        {"amount_mox", static_cast<double>(o.moxAmount) / kSeedsPerCoin}});
  }
  return rows;
}

// ---- reputation

Reputation ExchangeStore::reputation(std::string_view citizenId) {
  auto row = _db.queryOne(
      "SELECT reputation_score, trades_completed FROM exchange_reputation WHERE quendal_id = ?1",
      citizenId);
  if (!row) return {};
  return {json::getDouble(*row, "reputation_score", kDefaultReputation),
          json::getInt(*row, "trades_completed")};
}

// Creates the row at 1 trade, with the score at its column default, or adds 1 and leaves the score
// alone. It cannot tell a repeated call for the same trade, so callers must count each trade once,
// as putChange does.
void ExchangeStore::addCompletedTrade(std::string_view citizenId, std::int64_t nowMs) {
  _db.execute(
      "INSERT INTO exchange_reputation (quendal_id, trades_completed, updated_at) "
      "VALUES (?1, 1, ?2) ON CONFLICT (quendal_id) DO UPDATE SET "
      "trades_completed = trades_completed + 1, updated_at = ?2",
      citizenId, nowMs);
}

// ---- chat

void ExchangeStore::addMessage(const ChatMessage& m) {
  _db.execute(
      "INSERT INTO exchange_chat (msg_id, order_id, from_id, to_id, buyer_id, content, "
      "created_at, read_ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      m.msgId, m.orderId, m.fromId, m.toId, m.buyerId, m.content, m.createdAt, m.readTs);
}

// An empty buyerId takes in the messages of every buyer on the order.
std::vector<ChatMessage> ExchangeStore::thread(std::string_view orderId, std::string_view buyerId,
                                               std::int64_t limit) {
  // The newest `limit`, read newest first and turned around.
  auto st = _db.cached(
      "SELECT msg_id, order_id, from_id, to_id, buyer_id, content, created_at, read_ts "
      "FROM exchange_chat WHERE order_id = ?1 AND (?2 = '' OR buyer_id = ?2) "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?3");
  st.bindAll(orderId, buyerId, limit);
  std::vector<ChatMessage> out;
  while (st.step()) out.push_back(messageAt(st));
  // Sorting oldest first in the query would make the limit keep the oldest. Of messages 1 to 5
  // with a limit of 3, the query yields 5, 4, 3 and this returns 3, 4, 5.
  return {out.rbegin(), out.rend()};
}

// Touches only messages addressed to the reader, so what the reader sent stays unread until the
// other side opens it. A read_ts of 0 means unread; testing for it preserves the time of the first
// reading and makes the result the number newly read.
std::int64_t ExchangeStore::markRead(std::string_view orderId, std::string_view buyerId,
                                     std::string_view readerId, std::int64_t nowMs) {
  return _db.execute(
      "UPDATE exchange_chat SET read_ts = ?4 WHERE order_id = ?1 AND (?2 = '' OR buyer_id = ?2) "
      "AND to_id = ?3 AND read_ts = 0",
      orderId, buyerId, readerId, nowMs);
}

// One row per buyer who has a chat on the order, latest activity first. Message and unread counts
// cover the whole thread, as `limit` bounds the threads. The reputation join finds at most one row
// per buyer, so it does not inflate the counts.
Json ExchangeStore::threads(std::string_view orderId, std::string_view sellerId,
                            std::int64_t limit) {
  // The last message of each thread is the one with the highest (created_at, rowid).
  auto st = _db.cached(R"sql(
SELECT c.buyer_id, COUNT(*), MAX(c.created_at),
       SUM(CASE WHEN c.to_id = ?2 AND c.read_ts = 0 THEN 1 ELSE 0 END),
       (SELECT l.content FROM exchange_chat l WHERE l.order_id = ?1 AND l.buyer_id = c.buyer_id
          ORDER BY l.created_at DESC, l.rowid DESC LIMIT 1),
       (SELECT l.from_id FROM exchange_chat l WHERE l.order_id = ?1 AND l.buyer_id = c.buyer_id
          ORDER BY l.created_at DESC, l.rowid DESC LIMIT 1),
       COALESCE(r.reputation_score, 100), COALESCE(r.trades_completed, 0)
FROM exchange_chat c LEFT JOIN exchange_reputation r ON r.quendal_id = c.buyer_id
WHERE c.order_id = ?1
GROUP BY c.buyer_id ORDER BY MAX(c.created_at) DESC, MAX(c.rowid) DESC LIMIT ?3
)sql");
  st.bindAll(orderId, sellerId, limit);
  Json rows = Json::array();
  while (st.step()) {
    // Unread and last_from_me are seen from the seller's side: sellerId is both the addressee
    // counted and the sender compared.
    rows.push_back(Json{{"buyer_id", st.columnText(0)},
                        {"message_count", st.columnInt64(1)},
                        {"last_ts", st.columnInt64(2)},
                        {"unread", st.columnInt64(3)},
                        {"last_content", st.columnText(4)},
                        {"last_from_me", st.columnText(5) == sellerId},
                        {"reputation_score", st.columnDouble(6)},
                        {"trades_completed", st.columnInt64(7)}});
  }
  return rows;
}

}  // namespace mox::node::exchange
