/*
 * Keeps articles and upvotes in two SQLite tables and turns articles into JSON records and back.
 * Upvote counts are worked out from the upvote rows on each read, so no counter has to be kept in
 * step. Inserts ignore duplicates and report through their result whether a row was added, which
 * lets callers tell a first write from a repeat.
 */
#include "academy/academy_store.h"

namespace mox::node::academy {
namespace {

using json::Json;

// The body is left out so that listing many articles stays light. The trailing space matters,
// because list appends its WHERE or ORDER BY clause directly to this text.
constexpr const char* kListColumns =
    "SELECT a.article_id, a.author_id, a.title, a.category, a.created_at, a.bond_seeds, "
    "a.origin_node, (SELECT COUNT(*) FROM academy_upvotes u WHERE u.article_id = a.article_id) "
    "AS upvote_count FROM academy_articles a ";

// Serves both the single-article query and the list query; list rows have no body column, so their
// body stays empty. Column names here must match the aliases in both queries.
Article articleFromRow(const Json& row) {
  Article a;
  a.articleId = json::getString(row, "article_id");
  a.authorId = json::getString(row, "author_id");
  a.title = json::getString(row, "title");
  a.category = json::getString(row, "category");
  a.body = json::getString(row, "body");
  a.createdAt = json::getInt(row, "created_at");
  a.upvoteCount = json::getInt(row, "upvote_count");
  a.bondSeeds = json::getInt(row, "bond_seeds");
  a.originNode = json::getString(row, "origin_node");
  return a;
}

}  // namespace

// Can be run again on an existing database, but IF NOT EXISTS also means that a column added here
// does not reach a table already created. Upvotes carry no foreign key to articles, since an
// upvote may arrive first. Their two-column primary key is what limits a citizen to one upvote per
// article.
void AcademyStore::ensureSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS academy_articles (
  article_id   TEXT PRIMARY KEY,
  author_id    TEXT NOT NULL,
  title        TEXT NOT NULL,
  category     TEXT NOT NULL,
  body         TEXT NOT NULL,
  created_at   INTEGER NOT NULL,
  bond_seeds   INTEGER NOT NULL DEFAULT 0,
  origin_node  TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS academy_articles_by_time ON academy_articles (created_at);
CREATE INDEX IF NOT EXISTS academy_articles_by_category
  ON academy_articles (category, created_at);
CREATE TABLE IF NOT EXISTS academy_upvotes (
  article_id  TEXT NOT NULL,
  voter_id    TEXT NOT NULL,
  created_at  INTEGER NOT NULL,
  PRIMARY KEY (article_id, voter_id)
);
)sql");
}

// With a known id the insert changes no row, so the result is false and the stored article stays
// as it was.
bool AcademyStore::insertArticle(const Article& a) {
  return _db.execute(
             "INSERT OR IGNORE INTO academy_articles (article_id, author_id, title, category, "
             "body, created_at, bond_seeds, origin_node) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
             a.articleId, a.authorId, a.title, a.category, a.body, a.createdAt, a.bondSeeds,
             a.originNode) > 0;
}

std::optional<Article> AcademyStore::article(std::string_view articleId) {
  auto row = _db.queryOne(
      "SELECT a.article_id, a.author_id, a.title, a.category, a.body, a.created_at, "
      "a.bond_seeds, a.origin_node, (SELECT COUNT(*) FROM academy_upvotes u "
      "WHERE u.article_id = a.article_id) AS upvote_count FROM academy_articles a "
      "WHERE a.article_id = ?1",
      articleId);
  if (!row) return std::nullopt;
  return articleFromRow(*row);
}

// The category is bound as ?3 so that limit and offset keep the same numbers in both queries.
// Ordering by article_id after the time gives articles of the same millisecond a fixed order, so
// pages do not shuffle them: limit 50 with offset 50 gives the 51st to the 100th. Limits are not
// bounded here, and SQLite reads a negative LIMIT as no limit.
std::vector<Article> AcademyStore::list(std::string_view category, std::int64_t limit,
                                        std::int64_t offset) {
  const auto rows =
      category.empty()
          ? _db.query(std::string(kListColumns) +
                          "ORDER BY a.created_at DESC, a.article_id DESC LIMIT ?1 OFFSET ?2",
                      limit, offset)
          : _db.query(std::string(kListColumns) +
                          "WHERE a.category = ?3 ORDER BY a.created_at DESC, a.article_id DESC "
                          "LIMIT ?1 OFFSET ?2",
                      limit, offset, category);
  std::vector<Article> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(articleFromRow(row));
  return out;
}

std::vector<std::string> AcademyStore::articleIds() {
  std::vector<std::string> ids;
  for (const auto& row :
       _db.query("SELECT article_id FROM academy_articles ORDER BY created_at, article_id")) {
    ids.push_back(json::getString(row, "article_id"));
  }
  return ids;
}

// Does not check that the article exists. A repeat keeps the time of the first upvote.
bool AcademyStore::addUpvote(std::string_view articleId, std::string_view voterId,
                             std::int64_t atMs) {
  return _db.execute(
             "INSERT OR IGNORE INTO academy_upvotes (article_id, voter_id, created_at) "
             "VALUES (?1, ?2, ?3)",
             articleId, voterId, atMs) > 0;
}

bool AcademyStore::hasUpvoted(std::string_view articleId, std::string_view voterId) {
  return _db
      .queryOne("SELECT 1 AS k FROM academy_upvotes WHERE article_id = ?1 AND voter_id = ?2",
                articleId, voterId)
      .has_value();
}

// Gives 0 for an unknown article as well as for one without upvotes.
std::int64_t AcademyStore::upvoteCount(std::string_view articleId) {
  auto row = _db.queryOne("SELECT COUNT(*) AS n FROM academy_upvotes WHERE article_id = ?1",
                          articleId);
  return row ? json::getInt(*row, "n") : 0;
}

// The bond and the origin node are not part of this record, so a caller that needs them on the
// other side must send them itself.
json::Json articleJson(const Article& a, bool withBody) {
  Json out{{"article_id", a.articleId},   {"author_id", a.authorId},
           {"title", a.title},            {"category", a.category},
           {"created_at", a.createdAt},   {"upvote_count", a.upvoteCount}};
  if (withBody) out["body"] = a.body;
  return out;
}

std::optional<Article> articleOf(const json::Json& record) {
  const auto id = json::optString(record, "article_id");
  const auto author = json::optString(record, "author_id");
  const auto title = json::optString(record, "title");
  const auto body = json::optString(record, "body");
  const auto created = json::optInt(record, "created_at");
  // Only presence and kind are checked, so empty strings pass. A missing category becomes
  // "general", and a peer's upvote_count is not read, because the count comes from this node's own
  // upvote rows.
  if (!id || !author || !title || !body || !created) return std::nullopt;
  Article a;
  a.articleId = *id;
  a.authorId = *author;
  a.title = *title;
  a.body = *body;
  a.createdAt = *created;
  a.category = json::getString(record, "category", "general");
  a.bondSeeds = json::getInt(record, "bond_seeds");
  a.originNode = json::getString(record, "origin_node");
  return a;
}

}  // namespace mox::node::academy
