/*
 * Stores groups, their members and their messages in three SQLite tables and answers the
 * membership questions on which the engine bases its decisions. Rights live only in group_members:
 * a row makes a member, and its role makes an admin. Messages keep their envelopes as one JSON
 * text, which history parses again and contentFor narrows down to a single reader. Ids that must
 * be unique are guarded by keys in the schema, and the inserts report through their row count
 * whether they were new.
 */
#include "messaging/group_store.h"

namespace mox::node {
namespace {

// The unique index on (group_id, msg_id) is what makes a resend detectable, and it lets two groups
// use the same message id. The index on (group_id, ts) serves history, and the one on member_id
// serves groupsOf.
void createSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS chat_groups (
  group_id    TEXT PRIMARY KEY,
  name        TEXT NOT NULL,
  created_by  TEXT NOT NULL,
  created_at  INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS group_members (
  group_id   TEXT NOT NULL,
  member_id  TEXT NOT NULL,
  role       TEXT NOT NULL,
  joined_at  INTEGER NOT NULL,
  PRIMARY KEY (group_id, member_id)
);
CREATE INDEX IF NOT EXISTS group_members_by_member ON group_members (member_id);
CREATE TABLE IF NOT EXISTS group_messages (
  seq         INTEGER PRIMARY KEY,
  msg_id      TEXT NOT NULL,
  group_id    TEXT NOT NULL,
  sender_id   TEXT NOT NULL,
  envelopes   TEXT NOT NULL,
  media_type  TEXT NOT NULL,
  ts          INTEGER NOT NULL,
  created_at  INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS group_messages_by_id ON group_messages (group_id, msg_id);
CREATE INDEX IF NOT EXISTS group_messages_by_time ON group_messages (group_id, ts);
)sql");
}

// Expects all four columns by name, so each query that feeds it must select them.
GroupRecord groupOf(const json::Json& row) {
  return {json::getString(row, "group_id"), json::getString(row, "name"),
          json::getString(row, "created_by"), json::getInt(row, "created_at")};
}

}  // namespace

GroupStore::GroupStore(DatabaseSource source) : _db(std::move(source), createSchema) {}

std::optional<GroupRecord> GroupStore::group(std::string_view groupId) {
  auto row = _db().queryOne(
      "SELECT group_id, name, created_by, created_at FROM chat_groups WHERE group_id = ?1",
      groupId);
  if (!row) return std::nullopt;
  return groupOf(*row);
}

// Group and members are written in one transaction, so a group never becomes visible without its
// admin. The caller puts the creator first in members.
bool GroupStore::create(const GroupRecord& group, const std::vector<std::string>& members) {
  auto& db = _db();
  sqlite::Transaction tx(db);
  // No changed row means the id is taken. Returning here adds no members to the existing group.
  if (db.execute("INSERT OR IGNORE INTO chat_groups (group_id, name, created_by, created_at) "
                 "VALUES (?1, ?2, ?3, ?4)",
                 group.groupId, group.name, group.createdBy, group.createdAt) == 0) {
    return false;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    // For a repeated id the first row wins, so a creator listed again later keeps the admin role.
    // All rows share the group's creation time as joined_at.
    db.execute(
        "INSERT OR IGNORE INTO group_members (group_id, member_id, role, joined_at) "
        "VALUES (?1, ?2, ?3, ?4)",
        group.groupId, members[i], i == 0 ? "admin" : "member", group.createdAt);
  }
  tx.commit();
  return true;
}

// Those added at creation have equal joined_at values, so rowid keeps them in the order they were
// given, with the admin first.
std::vector<std::string> GroupStore::members(std::string_view groupId) {
  std::vector<std::string> out;
  for (const auto& row : _db().query(
           "SELECT member_id FROM group_members WHERE group_id = ?1 ORDER BY joined_at, rowid",
           groupId)) {
    out.push_back(json::getString(row, "member_id"));
  }
  return out;
}

// An unknown group counts 0, the same as one that everybody has left.
std::int64_t GroupStore::memberCount(std::string_view groupId) {
  auto row = _db().queryOne("SELECT COUNT(*) AS n FROM group_members WHERE group_id = ?1", groupId);
  return row ? json::getInt(*row, "n") : 0;
}

bool GroupStore::isMember(std::string_view groupId, std::string_view citizenId) {
  return _db()
      .queryOne("SELECT 1 AS y FROM group_members WHERE group_id = ?1 AND member_id = ?2", groupId,
                citizenId)
      .has_value();
}

// Looks at the stored role, not at created_by, so the right ends when the member row is deleted.
bool GroupStore::isAdmin(std::string_view groupId, std::string_view citizenId) {
  return _db()
      .queryOne(
          "SELECT 1 AS y FROM group_members WHERE group_id = ?1 AND member_id = ?2 AND "
          "role = 'admin'",
          groupId, citizenId)
      .has_value();
}

// Always gives the role "member". For someone already in the group the insert is ignored, so an
// admin added again keeps the admin role and the old joined_at.
bool GroupStore::addMember(std::string_view groupId, std::string_view citizenId,
                           std::int64_t nowMs) {
  return _db().execute(
             "INSERT OR IGNORE INTO group_members (group_id, member_id, role, joined_at) "
             "VALUES (?1, ?2, 'member', ?3)",
             groupId, citizenId, nowMs) > 0;
}

// Deletes only the membership; messages the citizen sent stay in the group's history.
bool GroupStore::removeMember(std::string_view groupId, std::string_view citizenId) {
  return _db().execute("DELETE FROM group_members WHERE group_id = ?1 AND member_id = ?2", groupId,
                       citizenId) > 0;
}

// On a repeated id the first message is kept as it was, even if the resend carries other content.
// ts comes from the message, nowMs only records when the node stored it.
bool GroupStore::addMessage(const GroupMessage& m, std::int64_t nowMs) {
  return _db().execute(
             "INSERT OR IGNORE INTO group_messages (msg_id, group_id, sender_id, envelopes, "
             "media_type, ts, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
             m.msgId, m.groupId, m.senderId, json::compact(m.envelopes), m.mediaType, m.ts,
             nowMs) > 0;
}

std::vector<GroupMessage> GroupStore::history(std::string_view groupId, std::int64_t beforeTs,
                                              std::int64_t limit) {
  std::vector<GroupMessage> out;
  // Equal ts values are ordered by seq, which puts the one stored later first.
  for (const auto& row : _db().query(
           "SELECT msg_id, group_id, sender_id, envelopes, media_type, ts FROM group_messages "
           "WHERE group_id = ?1 AND ts < ?2 ORDER BY ts DESC, seq DESC LIMIT ?3",
           groupId, beforeTs, limit)) {
    // Envelopes that cannot be parsed become an empty object, so one bad row gives an empty
    // content instead of failing the whole page.
    out.push_back({json::getString(row, "msg_id"), json::getString(row, "group_id"),
                   json::getString(row, "sender_id"),
                   json::parse(json::getString(row, "envelopes")).value_or(json::Json::object()),
                   json::getString(row, "media_type"), json::getInt(row, "ts")});
  }
  return out;
}

std::vector<GroupRecord> GroupStore::groupsOf(std::string_view citizenId) {
  std::vector<GroupRecord> out;
  // The join yields one row per group, because (group_id, member_id) is the primary key of the
  // members.
  for (const auto& row :
       _db().query("SELECT g.group_id, g.name, g.created_by, g.created_at FROM chat_groups g "
                   "JOIN group_members m ON m.group_id = g.group_id WHERE m.member_id = ?1 "
                   "ORDER BY g.created_at DESC, g.rowid DESC",
                   citizenId)) {
    out.push_back(groupOf(row));
  }
  return out;
}

// With {"A": "x", "*": "y"}, A reads x and B reads y. With {"A": "x"} alone, B gets an empty text,
// which does not reveal that others were addressed.
std::string GroupStore::contentFor(const json::Json& envelopes, std::string_view memberId) {
  if (auto own = json::optString(envelopes, memberId)) return *own;
  return json::optString(envelopes, "*").value_or("");
}

}  // namespace mox::node
