/*
 * Keeps forum posts and replies in two SQLite tables and turns rows back into structs. Every query
 * goes through _db, which is built with createSchema so that it knows the tables. Inserts report a
 * taken id through the number of changed rows, and reads of posts share one SELECT whose column
 * names postOf relies on.
 */
#include "messaging/forum_store.h"

namespace mox::node {
namespace {

// Each statement says IF NOT EXISTS, so running it against a database that already has the tables
// changes nothing. For the same reason, a column added here would not appear in an existing table.
void createSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS forum_posts (
  post_id     TEXT PRIMARY KEY,
  author_id   TEXT NOT NULL,
  channel     TEXT NOT NULL,
  title       TEXT NOT NULL,
  body        TEXT NOT NULL,
  created_at  INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS forum_replies (
  reply_id    TEXT PRIMARY KEY,
  post_id     TEXT NOT NULL,
  author_id   TEXT NOT NULL,
  body        TEXT NOT NULL,
  created_at  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS forum_replies_by_post ON forum_replies (post_id, created_at);
)sql");
}

// The reply count is computed on each read instead of being stored, so adding a reply needs no
// update of its post. The trailing space matters, because callers append WHERE or ORDER BY
// directly.
constexpr const char* kPostColumns =
    "SELECT p.post_id, p.author_id, p.channel, p.title, p.body, p.created_at, "
    "(SELECT COUNT(*) FROM forum_replies r WHERE r.post_id = p.post_id) AS reply_count "
    "FROM forum_posts p ";

ForumPost postOf(const json::Json& row) {
  return {json::getString(row, "post_id"), json::getString(row, "author_id"),
          json::getString(row, "channel"), json::getString(row, "title"),
          json::getString(row, "body"),    json::getInt(row, "created_at"),
          json::getInt(row, "reply_count")};
}

}  // namespace

ForumStore::ForumStore(DatabaseSource source) : _db(std::move(source), createSchema) {}

// The primary key decides: a taken id makes the insert a no-op with 0 changed rows, and the
// earlier post stays untouched. postId and the other texts are bound as parameters, never pasted
// into the SQL.
bool ForumStore::addPost(const ForumPost& p) {
  return _db().execute(
             "INSERT OR IGNORE INTO forum_posts (post_id, author_id, channel, title, body, "
             "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
             p.postId, p.authorId, p.channel, p.title, p.body, p.createdAt) > 0;
}

// Does not check that r.postId exists; the caller has to do that first.
bool ForumStore::addReply(const ForumReply& r) {
  return _db().execute(
             "INSERT OR IGNORE INTO forum_replies (reply_id, post_id, author_id, body, "
             "created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
             r.replyId, r.postId, r.authorId, r.body, r.createdAt) > 0;
}

std::optional<ForumPost> ForumStore::post(std::string_view postId) {
  auto row = _db().queryOne(std::string(kPostColumns) + "WHERE p.post_id = ?1", postId);
  if (!row) return std::nullopt;
  return postOf(*row);
}

std::vector<ForumPost> ForumStore::posts(std::int64_t limit, std::int64_t offset) {
  std::vector<ForumPost> out;
  // Posts made in the same millisecond are ordered by rowid, which keeps the order stable from one
  // page to the next.
  for (const auto& row :
       _db().query(std::string(kPostColumns) +
                       "ORDER BY p.created_at DESC, p.rowid DESC LIMIT ?1 OFFSET ?2",
                   limit, offset)) {
    out.push_back(postOf(row));
  }
  return out;
}

std::vector<ForumReply> ForumStore::replies(std::string_view postId) {
  std::vector<ForumReply> out;
  // The index on (post_id, created_at) serves both the filter and the time order; rowid settles
  // equal times by order of insertion.
  for (const auto& row :
       _db().query("SELECT reply_id, post_id, author_id, body, created_at FROM forum_replies "
                   "WHERE post_id = ?1 ORDER BY created_at, rowid",
                   postId)) {
    out.push_back({json::getString(row, "reply_id"), json::getString(row, "post_id"),
                   json::getString(row, "author_id"), json::getString(row, "body"),
                   json::getInt(row, "created_at")});
  }
  return out;
}

}  // namespace mox::node
