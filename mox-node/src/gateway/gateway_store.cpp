/*
 * Keeps the gateway's lasting state in SQLite: queued notices, watches, presence, greetings seen,
 * and the enrollment and wallet facts it looks up. ensureSchema() has to run first, as the other
 * methods rely on its tables. Presence can be written at once (mark...) or noted in memory
 * (note...) and written in one batch by flushPresence(), which also writes the remembered
 * greetings. Methods that read or directly write a citizen's presence first flush that citizen's
 * pending notes, so the table is up to date and an older note cannot land on top of a newer write.
 */
#include "gateway/gateway_store.h"

#include <optional>

#include "storage/wal_sync.h"

namespace mox::node {
namespace {

// Presence starts afresh with every start of the node, so its writes need not wait for the
// disk: a sync per greeting would make the disk the bound of how fast a town's apps come back.
// Inside a transaction the sync level cannot change: its commit decides.
std::optional<storage::WalSync::Unsynced> presenceUnsynced(sqlite::Database& db) {
  if (db.inTransaction()) return std::nullopt;
  // Built directly inside the optional. Callers keep the result in a named local, so that it lives
  // until their write is done; an unnamed temporary would be gone before the write began.
  return std::optional<storage::WalSync::Unsynced>(std::in_place, db);
}

}  // namespace

void GatewayStore::ensureSchema() {
  // `citizens` belongs to enrollment, which adds its own columns; the gateway needs only these.
  _db().exec(R"sql(
CREATE TABLE IF NOT EXISTS citizens (
  quendal_id            TEXT PRIMARY KEY,
  public_key            TEXT NOT NULL DEFAULT '',
  messaging_public_key  TEXT NOT NULL DEFAULT '',
  palm_name             TEXT NOT NULL DEFAULT '',
  enrolled_at           INTEGER NOT NULL DEFAULT 0,
  liveness_ts           INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS hellos_seen (
  quendal_id    TEXT NOT NULL,
  signature     TEXT NOT NULL,
  timestamp_ms  INTEGER NOT NULL,
  PRIMARY KEY (quendal_id, signature)
);
CREATE TABLE IF NOT EXISTS offline_queue (
  id            INTEGER PRIMARY KEY,
  recipient_id  TEXT NOT NULL,
  type          TEXT NOT NULL,
  payload       TEXT NOT NULL,
  tx_id         TEXT NOT NULL DEFAULT '',
  created_at    INTEGER NOT NULL,
  expires_at    INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS offline_queue_by_recipient ON offline_queue (recipient_id, id);
CREATE TABLE IF NOT EXISTS watches (
  watcher_id  TEXT NOT NULL,
  watched_id  TEXT NOT NULL,
  created_at  INTEGER NOT NULL,
  PRIMARY KEY (watcher_id, watched_id)
);
CREATE INDEX IF NOT EXISTS watches_by_watched ON watches (watched_id);
CREATE TABLE IF NOT EXISTS presence (
  quendal_id            TEXT PRIMARY KEY,
  node_id               TEXT NOT NULL,
  address               TEXT NOT NULL DEFAULT '',
  online                INTEGER NOT NULL DEFAULT 0,
  public_key            TEXT NOT NULL DEFAULT '',
  messaging_public_key  TEXT NOT NULL DEFAULT '',
  last_seen             INTEGER NOT NULL
);
)sql");
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so columns it may lack are added
  // here. `palm_registered_at` is not in the statement above, so even a new database gets it from
  // this loop. SQLite accepts a NOT NULL column on an existing table only with a default other
  // than NULL, hence the defaults.
  for (const auto& [column, declaration] : {std::pair{"public_key", "TEXT NOT NULL DEFAULT ''"},
                                            {"messaging_public_key", "TEXT NOT NULL DEFAULT ''"},
                                            {"palm_name", "TEXT NOT NULL DEFAULT ''"},
                                            {"liveness_ts", "INTEGER NOT NULL DEFAULT 0"},
                                            {"palm_registered_at", "INTEGER NOT NULL DEFAULT 0"}}) {
    sqlite::addColumnIfMissing(_db(), "citizens", column, declaration);
  }
  // Every citizen present here was present only until this node last stopped.
  _db().execute("UPDATE presence SET online = 0 WHERE online = 1 AND address = ''");
}

// ---- offline queue

void GatewayStore::enqueue(std::string_view recipientId, const Json& frame, std::string_view txId,
                           std::int64_t nowMs) {
  // The whole frame is kept as text in `payload`, with its type copied to a column of its own. The
  // expiry is fixed now, so a later change of the lifetime affects only new rows.
  _db().execute(
      "INSERT INTO offline_queue (recipient_id, type, payload, tx_id, created_at, expires_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      recipientId, json::getString(frame, "type"), json::compact(frame), txId, nowMs,
      nowMs + kOfflineQueueLifetimeMs);
}

// Returns the notices in the order they were queued and leaves them in the table; removeQueued()
// or removeConfirmed() takes them out. A notice whose expiry equals `nowMs` is already expired
// here, matching the `<=` in purgeExpired(), so no notice is both delivered and due for purging at
// the same instant.
std::vector<QueuedNotice> GatewayStore::queuedFor(std::string_view recipientId,
                                                  std::int64_t nowMs) {
  std::vector<QueuedNotice> out;
  auto st = _db().cached(
      "SELECT id, payload, tx_id FROM offline_queue WHERE recipient_id = ?1 AND expires_at > ?2 "
      "ORDER BY id");
  st.bindAll(recipientId, nowMs);
  while (st.step()) {
    auto frame = json::parse(st.columnText(1));
    // One unreadable payload does not hold up the others; its row stays until it expires or is
    // removed.
    if (!frame) continue;
    out.push_back({st.columnInt64(0), std::move(*frame), st.columnText(2)});
  }
  return out;
}

void GatewayStore::removeQueued(std::int64_t id) {
  _db().execute("DELETE FROM offline_queue WHERE id = ?1", id);
}

// Deletes only rows addressed to this recipient, so IDs of other citizens' notices have no effect.
// An ID given twice finds nothing the second time, while one ID may remove several rows, and the
// result counts rows. Notices without a transaction are stored with an empty `tx_id`, and the `<>
// ''` test keeps an empty ID from sweeping them all away.
std::int64_t GatewayStore::removeConfirmed(std::string_view recipientId,
                                           const std::vector<std::string>& ids) {
  std::int64_t removed = 0;
  // One transaction for the whole list, so there is one commit instead of one per ID.
  sqlite::Transaction tx(_db());
  for (const auto& id : ids) {
    removed += _db().execute(
        "DELETE FROM offline_queue WHERE recipient_id = ?1 AND tx_id <> '' AND tx_id = ?2",
        recipientId, id);
  }
  tx.commit();
  return removed;
}

std::int64_t GatewayStore::purgeExpired(std::int64_t nowMs) {
  return _db().execute("DELETE FROM offline_queue WHERE expires_at <= ?1", nowMs);
}

// ---- watches

void GatewayStore::addWatch(std::string_view watcherId, std::string_view watchedId,
                            std::int64_t nowMs) {
  // The pair is the primary key, so adding a watch again changes nothing and the first
  // `created_at` stays.
  _db().execute(
      "INSERT OR IGNORE INTO watches (watcher_id, watched_id, created_at) VALUES (?1, ?2, ?3)",
      watcherId, watchedId, nowMs);
}

void GatewayStore::removeWatch(std::string_view watcherId, std::string_view watchedId) {
  _db().execute("DELETE FROM watches WHERE watcher_id = ?1 AND watched_id = ?2", watcherId,
                watchedId);
}

std::vector<std::string> GatewayStore::watchersOf(std::string_view watchedId) {
  std::vector<std::string> out;
  // rowid order lists the watchers as they were inserted, unless the table's rowids are renumbered
  // or reused.
  auto st = _db().cached("SELECT watcher_id FROM watches WHERE watched_id = ?1 ORDER BY rowid");
  st.bindAll(watchedId);
  while (st.step()) out.push_back(st.columnText(0));
  return out;
}

// ---- presence


void GatewayStore::markPresentHere(std::string_view citizenId, std::string_view nodeId,
                                   std::string_view publicKey, std::string_view messagingKey,
                                   std::int64_t nowMs) {
  // Pending notes about this citizen are older than this call. Written later, they would overwrite
  // it, so they go first.
  flushPresenceFor(citizenId);
  const auto unsynced = presenceUnsynced(_db());
  _writePresentHere(citizenId, nodeId, publicKey, messagingKey, nowMs);
}

void GatewayStore::markAbsentHere(std::string_view citizenId, std::string_view nodeId,
                                  std::int64_t nowMs) {
  // The same order as in markPresentHere(): earlier notes first, then this change.
  flushPresenceFor(citizenId);
  const auto unsynced = presenceUnsynced(_db());
  _writeAbsentHere(citizenId, nodeId, nowMs);
}

bool GatewayStore::notePresentHere(std::string_view citizenId, std::string_view nodeId,
                                   std::string_view publicKey, std::string_view messagingKey,
                                   std::int64_t nowMs) {
  // Only noted in memory. The strings are copied because the views may not outlive the call, and
  // the note waits for a later flush.
  return _note({std::string(citizenId), std::string(nodeId), true, std::string(publicKey),
                std::string(messagingKey), nowMs});
}

// The keys stay empty because _writeAbsentHere() does not touch the key columns.
bool GatewayStore::noteAbsentHere(std::string_view citizenId, std::string_view nodeId,
                                  std::int64_t nowMs) {
  return _note({std::string(citizenId), std::string(nodeId), false, {}, {}, nowMs});
}

// Returns true for the first presence note since the last flush, which tells the caller that a new
// batch has begun and needs a flush to follow.
bool GatewayStore::_note(PresenceNote note) {
  // Taken before the push, after which the list is never empty.
  const bool first = _pendingPresence.empty();
  // Must come before the push, which moves the note and its strings away.
  _pendingCitizens.insert(note.citizenId);
  _pendingPresence.push_back(std::move(note));
  return first;
}

// A hit writes the whole batch, not just this citizen's notes, so the order among the notes is
// kept. Without a hit nothing is written.
void GatewayStore::flushPresenceFor(std::string_view citizenId) {
  // Each citizen's row is written on its own: other citizens' notes may wait.
  if (_pendingCitizens.contains(citizenId)) flushPresence();
}

void GatewayStore::flushPresence() {
  if (_pendingPresence.empty() && _pendingHellos.empty()) return;
  // The batch is taken over into locals and the members are emptied before any write. A moved-from
  // container has no guaranteed content, so clear() is what makes it empty. The set of citizens
  // must be cleared along with the notes, or flushPresenceFor() would go on finding citizens with
  // nothing pending.
  auto notes = std::move(_pendingPresence);
  _pendingPresence.clear();
  _pendingCitizens.clear();
  auto hellos = std::move(_pendingHellos);
  _pendingHellos.clear();
  // One commit for the lot, not waiting for the disk; in the order noted, so that a citizen
  // who came and went ends absent.
  const auto unsynced = presenceUnsynced(_db());
  // Opened after the sync level is set, because inside a transaction that level can no longer
  // change.
  sqlite::Transaction tx(_db());
  // A greeting already in the table is ignored, so a repeat cannot fail the batch.
  for (const auto& hello : hellos) {
    _db().execute(
        "INSERT OR IGNORE INTO hellos_seen (quendal_id, signature, timestamp_ms) "
        "VALUES (?1, ?2, ?3)",
        hello.citizenId, hello.signatureHex, hello.timestampMs);
  }
  for (const auto& note : notes) {
    if (note.present) {
      _writePresentHere(note.citizenId, note.nodeId, note.publicKey, note.messagingKey,
                        note.nowMs);
    } else {
      _writeAbsentHere(note.citizenId, note.nodeId, note.nowMs);
    }
  }
  tx.commit();
}

void GatewayStore::_writePresentHere(std::string_view citizenId, std::string_view nodeId,
                                     std::string_view publicKey, std::string_view messagingKey,
                                     std::int64_t nowMs) {
  // One row per citizen, so arriving here replaces whatever node was recorded before. The empty
  // address marks presence at this very node, which is what ensureSchema() goes by when it resets
  // rows at start. An empty messaging key keeps the stored one, while the public key is
  // overwritten even by an empty value.
  _db().execute(
      "INSERT INTO presence (quendal_id, node_id, address, online, public_key, "
      "messaging_public_key, last_seen) VALUES (?1, ?2, '', 1, ?3, ?4, ?5) "
      "ON CONFLICT (quendal_id) DO UPDATE SET node_id = ?2, address = '', online = 1, "
      "public_key = ?3, messaging_public_key = CASE WHEN ?4 = '' THEN messaging_public_key "
      "ELSE ?4 END, last_seen = ?5",
      citizenId, nodeId, publicKey, messagingKey, nowMs);
}

void GatewayStore::_writeAbsentHere(std::string_view citizenId, std::string_view nodeId,
                                    std::int64_t nowMs) {
  // Matching the node as well guards against a late departure. If the citizen has since appeared
  // at node n2, an absence noted for n1 finds no row and leaves the newer presence alone.
  _db().execute(
      "UPDATE presence SET online = 0, last_seen = ?3 WHERE quendal_id = ?1 AND node_id = ?2",
      citizenId, nodeId, nowMs);
}

void GatewayStore::markPresentElsewhere(std::string_view citizenId, std::string_view nodeId,
                                        std::string_view address, std::int64_t nowMs,
                                        std::string_view publicKey) {
  flushPresenceFor(citizenId);
  // With a non-empty address the row survives the reset in ensureSchema(), so presence at other
  // nodes outlasts a restart. The messaging key is not in the update and keeps its stored value.
  _db().execute(
      "INSERT INTO presence (quendal_id, node_id, address, online, public_key, last_seen) "
      "VALUES (?1, ?2, ?3, 1, ?5, ?4) ON CONFLICT (quendal_id) DO UPDATE SET node_id = ?2, "
      "address = ?3, online = 1, public_key = ?5, last_seen = ?4",
      citizenId, nodeId, address, nowMs, publicKey);
}

void GatewayStore::markAllAbsentAt(std::string_view nodeId, std::int64_t nowMs) {
  // Flushes everything, since any of the pending notes may concern a citizen at this node.
  flushPresence();
  // Rows already offline are left out so that their `last_seen` keeps the time they really went.
  _db().execute("UPDATE presence SET online = 0, last_seen = ?2 WHERE node_id = ?1 AND online = 1",
                nodeId, nowMs);
}

// Unlike presentElsewhere(), this also returns citizens who are offline, with the flag telling
// which. As each citizen has a single row, someone last recorded at `selfNodeId` yields nothing,
// even after having been elsewhere before.
std::optional<RemotePresence> GatewayStore::lastSeenElsewhere(std::string_view citizenId,
                                                              std::string_view selfNodeId) {
  flushPresenceFor(citizenId);
  auto row = _db().queryOne(
      "SELECT node_id, address, online, public_key FROM presence WHERE quendal_id = ?1 AND "
      "node_id <> ?2",
      citizenId, selfNodeId);
  if (!row) return std::nullopt;
  return RemotePresence{(*row)["node_id"].get<std::string>(), (*row)["address"].get<std::string>(),
                        (*row)["online"].get<std::int64_t>() != 0,
                        (*row)["public_key"].get<std::string>()};
}

std::optional<RemotePresence> GatewayStore::presentElsewhere(std::string_view citizenId,
                                                             std::string_view selfNodeId) {
  flushPresenceFor(citizenId);
  auto row = _db().queryOne(
      "SELECT node_id, address, public_key FROM presence WHERE quendal_id = ?1 AND online = 1 "
      "AND node_id <> ?2",
      citizenId, selfNodeId);
  if (!row) return std::nullopt;
  // `online` is the constant true because the query admits no other rows.
  return RemotePresence{(*row)["node_id"].get<std::string>(), (*row)["address"].get<std::string>(),
                        true, (*row)["public_key"].get<std::string>()};
}

// ---- enrollment facts

std::optional<Enrollment> GatewayStore::enrollment(std::string_view citizenId) {
  auto row = _db().queryOne(
      "SELECT public_key, palm_name, messaging_public_key FROM citizens WHERE quendal_id = ?1",
      citizenId);
  if (!row) return std::nullopt;
  return Enrollment{json::getString(*row, "public_key"), json::getString(*row, "palm_name"),
                    json::getString(*row, "messaging_public_key")};
}

// The two values follow different rules: a new messaging key replaces the old one, but a palm name
// is only filled in while there is none. Empty arguments change nothing. Comparing with `stored`,
// which the caller passes in, spares a write when nothing differs.
void GatewayStore::storeHelloKeys(const Enrollment& stored, std::string_view citizenId,
                                  std::string_view messagingKey, std::string_view palmName) {
  if (!messagingKey.empty() && messagingKey != stored.messagingKey) {
    _db().execute("UPDATE citizens SET messaging_public_key = ?2 WHERE quendal_id = ?1",
                  citizenId, messagingKey);
  }
  if (!palmName.empty() && stored.palmName.empty()) {
    // The empty name is tested again in SQL because `stored` may be older than the row; a name set
    // in the meantime is kept.
    _db().execute("UPDATE citizens SET palm_name = ?2 WHERE quendal_id = ?1 AND palm_name = ''",
                  citizenId, palmName);
  }
}

// Takes seconds, where most times in this class are milliseconds. False means that there is no row
// for this citizen; none is created.
bool GatewayStore::recordLiveness(std::string_view citizenId, std::int64_t seconds) {
  return _db().execute("UPDATE citizens SET liveness_ts = ?2 WHERE quendal_id = ?1", citizenId,
                       seconds) > 0;
}

std::int64_t GatewayStore::enrolledCount() {
  return countEnrolledCitizens(_db());
}

std::int64_t countEnrolledCitizens(sqlite::Database& db) {
  // A database whose `citizens` table has no such column would make the query fail, so it counts
  // as zero enrolled.
  if (!sqlite::hasColumn(db, "citizens", "palm_registered_at")) return 0;
  auto row = db.queryOne("SELECT COUNT(*) AS n FROM citizens WHERE palm_registered_at > 0");
  return row ? json::getInt(*row, "n") : 0;
}

// ---- wallets and history

std::optional<Wallet> GatewayStore::wallet(std::string_view citizenId) {
  auto row = _db().queryOne(
      "SELECT balance_seeds, locked_seeds FROM balances WHERE quendal_id = ?1", citizenId);
  // No row is told apart from a wallet holding zero, and BALANCE_QUERY relies on that to answer
  // NOT_ENROLLED.
  if (!row) return std::nullopt;
  return Wallet{json::getInt(*row, "balance_seeds"), json::getInt(*row, "locked_seeds")};
}

std::vector<Json> GatewayStore::confirmedHistory(std::string_view citizenId, std::int64_t afterTs,
                                                 std::int64_t limit) {
  // Covers both sides of a transfer. The bound is strict, so passing the last `confirmed_at` seen
  // does not return that row again: after 100, rows at 100, 101 and 105 with limit 1 give only
  // 105. `tx_id` settles the order of rows confirmed at the same time.
  return _db().query(
      "SELECT tx_id, tx_hash, from_id, to_id, amount_seeds, memo, status, confirmed_at, "
      "created_at FROM transactions WHERE (from_id = ?1 OR to_id = ?1) "
      "AND confirmed_at IS NOT NULL AND confirmed_at > ?2 "
      "ORDER BY confirmed_at DESC, tx_id LIMIT ?3",
      citizenId, afterTs, limit);
}

std::pair<std::int64_t, std::int64_t> GatewayStore::transfersSince(std::int64_t sinceMs) {
  // SUM over no rows is NULL in SQL, and COALESCE turns it into 0. Here the bound is inclusive,
  // unlike the one in confirmedHistory().
  auto row = _db().queryOne(
      "SELECT COUNT(*) AS n, COALESCE(SUM(amount_seeds), 0) AS v FROM transactions "
      "WHERE kind = 'transfer' AND confirmed_at IS NOT NULL AND confirmed_at >= ?1",
      sinceMs);
  if (!row) return {0, 0};
  return {json::getInt(*row, "n"), json::getInt(*row, "v")};
}

void GatewayStore::rememberHello(std::string_view citizenId, std::string_view signatureHex,
                                 std::int64_t timestampMs) {
  // Held in memory until the next flushPresence() writes it to `hellos_seen`.
  _pendingHellos.push_back({std::string(citizenId), std::string(signatureHex), timestampMs});
}

bool GatewayStore::helloSeen(std::string_view citizenId, std::string_view signatureHex) {
  auto st = _db().cached("SELECT 1 FROM hellos_seen WHERE quendal_id = ?1 AND signature = ?2");
  st.bindAll(citizenId, signatureHex);
  return st.step();
}

void GatewayStore::forgetHellosBefore(std::int64_t timestampMs) {
  // Goes by the timestamp given to rememberHello(), not by the time of writing; a greeting exactly
  // at the bound is kept.
  _db().execute("DELETE FROM hellos_seen WHERE timestamp_ms < ?1", timestampMs);
}

}  // namespace mox::node
