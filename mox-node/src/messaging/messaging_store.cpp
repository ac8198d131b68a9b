/*
 * Keeps message metadata and reactions in SQLite and reads citizens' keys and palm names from the
 * citizens table. Each method reaches the database through the schema guard, which creates the
 * tables and purges old rows the first time it meets a database object. Methods that change rows
 * pass the current time in, so the caller's clock decides what is stored.
 */
#include "messaging/messaging_store.h"

#include "common/util/time.h"
#include "storage/governance_params.h"

namespace mox::node {
namespace {

// Must be repeatable, as it runs again for each new database object over tables that may exist.
// The three-column key lets a citizen put several different emoji on a message, but each one only
// once.
void createSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS direct_messages (
  message_id    TEXT PRIMARY KEY,
  sender_id     TEXT NOT NULL,
  recipient_id  TEXT NOT NULL,
  message_type  TEXT NOT NULL,
  sent_at       INTEGER NOT NULL,
  status        TEXT NOT NULL,
  created_at    INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS message_reactions (
  message_id  TEXT NOT NULL,
  reactor_id  TEXT NOT NULL,
  emoji       TEXT NOT NULL,
  created_at  INTEGER NOT NULL,
  PRIMARY KEY (message_id, reactor_id, emoji)
);
)sql");
}

DirectMessageRecord recordOf(const json::Json& row) {
  return {json::getString(row, "message_id"),   json::getString(row, "sender_id"),
          json::getString(row, "recipient_id"), json::getString(row, "message_type"),
          json::getInt(row, "sent_at"),         json::getString(row, "status")};
}

}  // namespace

// The callback works on the database it is given and must not call _db(): the guard marks the
// database as prepared only after the callback returns, so that would recurse without end. It also
// captures this, which a copied or moved store would leave pointing at the old object.
MessagingStore::MessagingStore(DatabaseSource source)
    : _db(std::move(source), [this](sqlite::Database& db) {
        createSchema(db);
        _purgeExpired(db, util::nowMs());
      }) {}

// If A wrote message m1, a second write by A updates the row, while one by B fails the WHERE and
// changes nothing. created_at is not updated, so a retry does not extend how long the row is kept.
void MessagingStore::recordMessage(const DirectMessageRecord& r, std::int64_t nowMs) {
  _db().execute(
      "INSERT INTO direct_messages (message_id, sender_id, recipient_id, message_type, sent_at, "
      "status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (message_id) DO UPDATE SET recipient_id = ?3, message_type = ?4, sent_at = ?5, "
      "status = ?6 WHERE sender_id = ?2",
      r.messageId, r.senderId, r.recipientId, r.messageType, r.sentAt, r.status, nowMs);
}

std::optional<DirectMessageRecord> MessagingStore::message(std::string_view messageId) {
  auto row = _db().queryOne(
      "SELECT message_id, sender_id, recipient_id, message_type, sent_at, status "
      "FROM direct_messages WHERE message_id = ?1",
      messageId);
  if (!row) return std::nullopt;
  return recordOf(*row);
}

void MessagingStore::setStatus(std::string_view messageId, std::string_view status) {
  _db().execute("UPDATE direct_messages SET status = ?2 WHERE message_id = ?1", messageId, status);
}

std::int64_t MessagingStore::purgeExpired(std::int64_t nowMs) {
  return _purgeExpired(_db(), nowMs);
}

// Zero or negative days switch purging off. With the default of 90 the cutoff lies 7,776,000,000
// ms before now, and a row exactly on it stays. Reactions age by their own time, so a late one can
// outlast its message.
std::int64_t MessagingStore::_purgeExpired(sqlite::Database& db, std::int64_t nowMs) {
  const auto days =
      storage::GovernanceParams(db).getInt("message_retention_days", kDefaultRetentionDays);
  if (days <= 0) return 0;
  const auto cutoff = nowMs - days * 24 * 3600 * 1000;
  return db.execute("DELETE FROM direct_messages WHERE created_at < ?1", cutoff) +
         db.execute("DELETE FROM message_reactions WHERE created_at < ?1", cutoff);
}

bool MessagingStore::addReaction(std::string_view messageId, std::string_view reactorId,
                                 std::string_view emoji, std::int64_t nowMs) {
  // A repeated reaction is ignored by the insert, which then reports zero changed rows and gives
  // false. The first one keeps its time and so its place in the order.
  return _db().execute(
             "INSERT OR IGNORE INTO message_reactions (message_id, reactor_id, emoji, created_at) "
             "VALUES (?1, ?2, ?3, ?4)",
             messageId, reactorId, emoji, nowMs) > 0;
}

bool MessagingStore::removeReaction(std::string_view messageId, std::string_view reactorId,
                                    std::string_view emoji) {
  return _db().execute(
             "DELETE FROM message_reactions WHERE message_id = ?1 AND reactor_id = ?2 AND "
             "emoji = ?3",
             messageId, reactorId, emoji) > 0;
}

json::Json MessagingStore::reactions(std::string_view messageId) {
  json::Json out = json::Json::object();
  // Two reactions in the same millisecond are ordered by rowid. If A and then B choose the same
  // emoji, the result has one key with the list A, B; a message without reactions gives an empty
  // object, not null.
  for (const auto& row :
       _db().query("SELECT emoji, reactor_id FROM message_reactions WHERE message_id = ?1 "
                   "ORDER BY created_at, rowid",
                   messageId)) {
    const auto emoji = json::getString(row, "emoji");
    if (!out.contains(emoji)) out[emoji] = json::Json::array();
    out[emoji].push_back(json::getString(row, "reactor_id"));
  }
  return out;
}

std::optional<std::string> MessagingStore::messagingKey(std::string_view citizenId) {
  auto row =
      _db().queryOne("SELECT messaging_public_key FROM citizens WHERE quendal_id = ?1", citizenId);
  if (!row) return std::nullopt;
  auto key = json::getString(*row, "messaging_public_key");
  // A citizen row with no key yet is treated like an unknown citizen, so callers never receive an
  // empty key.
  if (key.empty()) return std::nullopt;
  return key;
}

std::string MessagingStore::palmName(std::string_view citizenId) {
  // Citizens have no profile of their own yet: the name given at enrollment (or in their
  // first signed handshake) is the one there is.
  auto row = _db().queryOne("SELECT palm_name FROM citizens WHERE quendal_id = ?1", citizenId);
  return row ? json::getString(*row, "palm_name") : std::string();
}

}  // namespace mox::node
