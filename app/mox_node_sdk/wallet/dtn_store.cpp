/*
 * Stores transfer packets carried for later delivery in SQLite and offers them to the connected
 * uplink until they are confirmed or expire. receiveCarriedPacket() checks and files a packet as
 * 'carrying'; the timer from startAutoForward() runs forwardPending(), which sends each waiting
 * packet or marks it expired; confirmDelivered() closes it and may confirm the matching wallet
 * transaction. Uplink, timer and pass mark belong to the event loop, while SQL runs as jobs handed
 * to the database with copied values.
 */
#include "wallet/dtn_store.h"

#include <QTimer>

#include <functional>
#include <stdexcept>

#include "common/sqlite/sqlite.h"
#include "keys/key_manager.h"
#include "wallet/wallet_engine.h"
#include "platform/background.h"
#include "platform/owned_state_impl.h"
#include "platform/app_paths.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/sqlite_worker.h"
#include "platform/worker_database.h"

namespace mox::sdk {
namespace {

using mox::json::Json;
using mox::platform::Clock;
using mox::platform::SqliteWorker;
namespace sql = mox::sqlite;

// The primary key allows one row per packet_id. The log has no foreign key, so an event can be
// recorded for an id without a packet row. 'pending' and 'carrying' both mean still waiting;
// 'delivered' and 'expired' are final.
const char* const kSchema = R"sql(
CREATE TABLE dtn_packets (
  packet_id TEXT PRIMARY KEY,
  tx_hash TEXT NOT NULL,
  from_id TEXT NOT NULL,
  to_id TEXT NOT NULL,
  amount REAL NOT NULL,
  signed_payload TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  hop_count INTEGER NOT NULL DEFAULT 0,
  max_hops INTEGER NOT NULL DEFAULT 10,
  status TEXT NOT NULL DEFAULT 'pending'
);
CREATE TABLE dtn_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  packet_id TEXT NOT NULL,
  event TEXT NOT NULL,
  node_id TEXT,
  timestamp INTEGER NOT NULL
);
)sql";

// Passed to the WorkerDatabase in State as its preparation step. The schema is tied to
// kSchemaVersion, so a change to the tables has to go in as a further migration step for existing
// databases to receive it.
void prepare(sql::Database& db) {
  sql::migrate(db, {{DTNStore::kSchemaVersion, kSchema}});
}

}  // namespace
}  // namespace mox::sdk

namespace mox::sdk::dtn_store_detail {
struct State {
  // Event-loop state.
  std::shared_ptr<DtnUplink> uplink;
  std::unique_ptr<QTimer> timer;
  // True while forwardPending() is somewhere between its start and end, including its awaits, so
  // that passes do not overlap.
  bool passRunning = false;
  platform::WorkerDatabase database{[] { return DTNStore::path(); }, prepare};
};
}  // namespace mox::sdk::dtn_store_detail

template class mox::platform::Owned<mox::sdk::dtn_store_detail::State>;

namespace mox::sdk {
namespace {

dtn_store_detail::State& loop() {
  return DTNStore::Instance::current();
}

platform::WorkerDatabase& database() {
  return loop().database;
}

// The common way to the database for the functions below. A job should capture values rather than
// references, as it runs apart from the code that queued it.
template <class T>
QCoro::Task<T> onDb(std::function<T(sql::Database&)> job) {
  return database().run<T>(std::move(job));
}

// Opens no transaction of its own, so the entry is committed or rolled back together with the
// caller's change.
void addLog(sql::Database& db, const std::string& packetId, const char* event,
            const std::optional<std::string>& nodeId, qint64 now) {
  db.execute("INSERT INTO dtn_log (packet_id, event, node_id, timestamp) VALUES (?, ?, ?, ?)",
             packetId, event, nodeId, now);
}

// Moves a waiting packet to a final status and logs it; a packet already final stays as it is.
void finish(sql::Database& db, const std::string& packetId, const char* status, const char* event) {
  // One transaction covers the status and its log entry, so neither is stored without the other.
  sql::Transaction tx(db);
  const auto changed = db.execute(
      "UPDATE dtn_packets SET status = ? WHERE packet_id = ? AND status IN ('pending', "
      "'carrying')",
      status, packetId);
  // No changed row means the id is unknown or the packet was already final; repeating a call
  // therefore adds no second log entry.
  if (changed > 0) addLog(db, packetId, event, std::nullopt, Clock::nowMs());
  tx.commit();
}

// The result refers into `map`, so the map must outlive its use. A missing key throws, whereas a
// key holding null is returned and left to the typed readers to refuse.
const Json& member(const Json& map, const char* name) {
  const auto it = map.find(name);
  if (it == map.end()) throw std::invalid_argument(std::string(name) + " missing");
  return *it;
}

QString textMember(const Json& map, const char* name) {
  const Json& value = member(map, name);
  if (!value.is_string()) throw std::invalid_argument(std::string(name) + " is not text");
  return QString::fromStdString(value.get<std::string>());
}

qint64 integerMember(const Json& map, const char* name) {
  const Json& value = member(map, name);
  // Stricter than numberMember(): 3 passes, but 3.0 is refused because it is stored as a
  // floating-point number.
  if (!value.is_number_integer()) {
    throw std::invalid_argument(std::string(name) + " is not an integer");
  }
  return value.get<qint64>();
}

double numberMember(const Json& map, const char* name) {
  const Json& value = member(map, name);
  if (!value.is_number()) throw std::invalid_argument(std::string(name) + " is not a number");
  return value.get<double>();
}

}  // namespace

// These words are also what the status column holds and what the SQL here compares with, so
// changing one means changing the queries and the stored rows too.
QString dtnStatusName(DTNPacketStatus status) {
  switch (status) {
    case DTNPacketStatus::pending:
      return QStringLiteral("pending");
    case DTNPacketStatus::carrying:
      return QStringLiteral("carrying");
    case DTNPacketStatus::delivered:
      return QStringLiteral("delivered");
    case DTNPacketStatus::expired:
      return QStringLiteral("expired");
  }
  // Reached only by a value outside the enumeration, which is treated as waiting.
  return QStringLiteral("pending");
}

// The keys equal the column names, so the same reader takes database rows and the output of
// toMap(). A missing or wrongly typed field throws; there are no defaults.
DTNPacket DTNPacket::fromMap(const Json& map) {
  if (!map.is_object()) throw std::invalid_argument("packet is not an object");
  DTNPacket packet;
  packet.packetId = textMember(map, "packet_id");
  packet.txHash = textMember(map, "tx_hash");
  packet.fromId = textMember(map, "from_id");
  packet.toId = textMember(map, "to_id");
  packet.amount = numberMember(map, "amount");
  packet.signedPayload = textMember(map, "signed_payload");
  packet.createdAt = integerMember(map, "created_at");
  packet.expiresAt = integerMember(map, "expires_at");
  packet.hopCount = integerMember(map, "hop_count");
  packet.maxHops = integerMember(map, "max_hops");
  const QString status = textMember(map, "status");
  // An unknown status word is no error: none of the candidates matches and the packet stays
  // pending.
  packet.status = DTNPacketStatus::pending;
  for (auto candidate : {DTNPacketStatus::pending, DTNPacketStatus::carrying,
                         DTNPacketStatus::delivered, DTNPacketStatus::expired}) {
    if (dtnStatusName(candidate) == status) packet.status = candidate;
  }
  return packet;
}

Json DTNPacket::toMap() const {
  Json map = Json::object();
  map["packet_id"] = packetId.toStdString();
  map["tx_hash"] = txHash.toStdString();
  map["from_id"] = fromId.toStdString();
  map["to_id"] = toId.toStdString();
  map["amount"] = amount;
  map["signed_payload"] = signedPayload.toStdString();
  map["created_at"] = createdAt;
  map["expires_at"] = expiresAt;
  map["hop_count"] = hopCount;
  map["max_hops"] = maxHops;
  map["status"] = dtnStatusName(status).toStdString();
  return map;
}

QString DTNStore::path() {
  return mox::platform::AppPaths::moxDatabasesDir() + QLatin1Char('/') +
         QString::fromLatin1(kFileName);
}

void DTNStore::setUplink(std::shared_ptr<DtnUplink> uplink) {
  loop().uplink = std::move(uplink);
}

// Reads and checks every field before the first await, so a malformed message throws before the
// database is touched. An exhausted, expired or already known packet is dropped without an error.
QCoro::Task<void> DTNStore::receiveCarriedPacket(Json message) {
  if (!message.is_object()) throw std::invalid_argument("packet is not an object");
  const std::string packetId = textMember(message, "packet_id").toStdString();
  const std::string txHash = textMember(message, "tx_hash").toStdString();
  const std::string fromId = textMember(message, "from_id").toStdString();
  const std::string toId = textMember(message, "to_id").toStdString();
  const std::string payload = textMember(message, "signed_payload").toStdString();
  const double amount = numberMember(message, "amount");
  const qint64 hopCount = integerMember(message, "hop_count");
  const qint64 expiresAt = integerMember(message, "expires_at");

  // The hop to this node counts: a packet arriving with kMaxHops - 2 is stored with kMaxHops - 1,
  // while one arriving with kMaxHops - 1 is dropped.
  if (hopCount + 1 >= kMaxHops) co_return;
  // A packet expiring in this very millisecond still counts as valid, the same limit that
  // forwardPending() and getPendingCount() use.
  if (expiresAt < Clock::nowMs()) co_return;

  // Fetched before the job is built, since the job is a plain function and cannot await. Without
  // an own id the log entry has no node.
  const auto own = co_await KeyManager::getQuendalId();
  std::optional<std::string> nodeId;
  if (own) nodeId = own->toStdString();
  const qint64 now = Clock::nowMs();
  std::function<void(sql::Database&)> job = [=](sql::Database& db) {
    sql::Transaction tx(db);
    // A duplicate leaves the first copy untouched, with its hop count and expiry. Returning
    // without commit loses nothing, as nothing was written yet.
    if (db.queryOne("SELECT packet_id FROM dtn_packets WHERE packet_id = ?", packetId)) return;
    // created_at is the time of receipt here, not a value from the message, and max_hops is this
    // node's own limit.
    db.execute(
        "INSERT INTO dtn_packets (packet_id, tx_hash, from_id, to_id, amount, signed_payload, "
        "created_at, expires_at, hop_count, max_hops, status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'carrying')",
        packetId, txHash, fromId, toId, amount, payload, now, expiresAt, hopCount + 1, kMaxHops);
    addLog(db, packetId, "CARRYING", nodeId, now);
    tx.commit();
  };
  co_await onDb<void>(std::move(job));
}

// Makes one pass over the waiting packets, oldest row first. A packet that was sent stays waiting
// and is sent again on the next pass, until confirmDelivered() or its expiry ends it.
QCoro::Task<void> DTNStore::forwardPending() {
  auto& state = loop();
  // A timer tick during a slow pass ends here instead of sending the same packets twice.
  if (state.passRunning) co_return;
  state.passRunning = true;
  // The destructor clears the mark on every way out, exceptions included; otherwise one failed
  // send would block all later passes.
  struct ClearMark {
    ~ClearMark() { loop().passRunning = false; }
  } clearMark;

  const auto packets = co_await getPendingPackets();
  for (const auto& packet : packets) {
    if (packet.expiresAt < Clock::nowMs()) {
      // If the delivery was confirmed after the list was read, finish() finds the packet final and
      // leaves it delivered.
      co_await _markExpired(packet.packetId);
      continue;
    }
    // Keep the uplink alive across the send even if another one is installed meanwhile.
    const auto uplink = loop().uplink;
    // Goes on rather than stopping, so expired packets further down the list are still marked
    // while there is no connection.
    if (!uplink || !uplink->isConnected()) continue;
    Json fields = Json::object();
    fields["type"] = "DTN_PACKET";
    fields["packet_id"] = packet.packetId.toStdString();
    fields["tx_hash"] = packet.txHash.toStdString();
    fields["from_id"] = packet.fromId.toStdString();
    fields["to_id"] = packet.toId.toStdString();
    fields["amount"] = packet.amount;
    fields["signed_payload"] = packet.signedPayload.toStdString();
    // Sent as stored, without adding one: receiveCarriedPacket() counts the hop on arrival.
    fields["hop_count"] = packet.hopCount;
    fields["expires_at"] = packet.expiresAt;
    // A written frame is not a delivery: the packet keeps waiting for the node's confirmation.
    co_await uplink->send(std::move(fields));
  }
}

void DTNStore::startAutoForward() {
  auto& state = loop();
  // Calling this again destroys the earlier timer and its connection, so only one timer runs. The
  // first pass comes after a full interval, not at once.
  state.timer = std::make_unique<QTimer>();
  state.timer->setInterval(kForwardIntervalMs);
  QObject::connect(state.timer.get(), &QTimer::timeout, [] {
    // Looked up at each tick, so an uplink installed or removed after the start takes effect
    // without restarting the timer.
    const auto uplink = loop().uplink;
    // Runs on; an error becomes a diagnostic line.
    if (uplink && uplink->isConnected()) platform::Background::detach(forwardPending(), "DTN");
  });
  state.timer->start();
}

bool DTNStore::autoForwardActive() {
  const auto& timer = loop().timer;
  return timer && timer->isActive();
}

// Includes packets past their expiry, because forwardPending() needs to see them to mark them;
// getPendingCount() leaves them out.
QCoro::Task<std::vector<DTNPacket>> DTNStore::getPendingPackets() {
  std::function<std::vector<DTNPacket>(sql::Database&)> job = [](sql::Database& db) {
    std::vector<DTNPacket> packets;
    for (const auto& row :
         db.query("SELECT packet_id, tx_hash, from_id, to_id, amount, signed_payload, created_at, "
                  "expires_at, hop_count, max_hops, status FROM dtn_packets "
                  "WHERE status IN ('pending', 'carrying') ORDER BY rowid")) {
      packets.push_back(DTNPacket::fromMap(row));
    }
    return packets;
  };
  co_return co_await onDb<std::vector<DTNPacket>>(std::move(job));
}

QCoro::Task<int> DTNStore::getPendingCount() {
  // Comparing with the time keeps the count right even before a pass has marked the expired
  // packets.
  const qint64 now = Clock::nowMs();
  std::function<int(sql::Database&)> job = [now](sql::Database& db) {
    const auto row = db.queryOne(
        "SELECT COUNT(*) AS n FROM dtn_packets WHERE status IN ('pending', 'carrying') AND "
        "expires_at >= ?",
        now);
    return row ? (*row)["n"].get<int>() : 0;
  };
  co_return co_await onDb<int>(std::move(job));
}

// Closes a packet for good. An id that is not stored is ignored, and a repeated confirmation
// changes neither status nor log.
QCoro::Task<void> DTNStore::confirmDelivered(QString packetId) {
  const std::string id = packetId.toStdString();
  std::function<std::optional<Json>(sql::Database&)> job = [id](sql::Database& db) {
    return db.queryOne("SELECT tx_hash, to_id FROM dtn_packets WHERE packet_id = ?", id);
  };
  // Holds the whole row, both tx_hash and to_id, or nothing when the packet is unknown.
  const auto toId = co_await onDb<std::optional<Json>>(std::move(job));
  if (!toId) co_return;
  co_await _markDelivered(packetId);
  // Only the citizen's own received transfer has a wallet row to confirm; transfers carried
  // for others are none of this wallet's business.
  const auto own = co_await KeyManager::getQuendalId();
  // An own id that is absent or empty matches no recipient, so the wallet is then left alone.
  if (own && !own->isEmpty() && (*toId)["to_id"] == own->toStdString()) {
    const QString txHash = QString::fromStdString((*toId)["tx_hash"].get<std::string>());
    co_await WalletEngine::confirmTransaction(txHash);
  }
}

QCoro::Task<std::vector<Json>> DTNStore::eventLog(QString packetId) {
  std::function<std::vector<Json>(sql::Database&)> job = [id = packetId.toStdString()](
                                                             sql::Database& db) {
    // Ordered by the growing row id, so entries keep the order of writing even when timestamps are
    // equal or the clock was set back. An unknown packet gives an empty list.
    return db.query(
        "SELECT packet_id, event, node_id, timestamp FROM dtn_log WHERE packet_id = ? ORDER BY id",
        id);
  };
  co_return co_await onDb<std::vector<Json>>(std::move(job));
}

QCoro::Task<void> DTNStore::_markDelivered(QString packetId) {
  std::function<void(sql::Database&)> job = [id = packetId.toStdString()](sql::Database& db) {
    finish(db, id, "delivered", "DELIVERED");
  };
  co_await onDb<void>(std::move(job));
}

QCoro::Task<void> DTNStore::_markExpired(QString packetId) {
  std::function<void(sql::Database&)> job = [id = packetId.toStdString()](sql::Database& db) {
    finish(db, id, "expired", "EXPIRED");
  };
  co_await onDb<void>(std::move(job));
}

// Adds an entry on its own, without checking that the packet exists or touching its status.
QCoro::Task<void> DTNStore::_logEvent(QString event, QString packetId,
                                      std::optional<QString> nodeId) {
  std::optional<std::string> node;
  if (nodeId) node = nodeId->toStdString();
  // Taken before the job is queued, so the entry shows when the event was reported, not when the
  // database got to it.
  const qint64 now = Clock::nowMs();
  std::function<void(sql::Database&)> job = [e = event.toStdString(), id = packetId.toStdString(),
                                             node, now](sql::Database& db) {
    db.execute("INSERT INTO dtn_log (packet_id, event, node_id, timestamp) VALUES (?, ?, ?, ?)", id,
               e, node, now);
  };
  co_await onDb<void>(std::move(job));
}

QCoro::Task<void> DTNStore::closeDb() {
  co_await database().close();
}

}  // namespace mox::sdk
