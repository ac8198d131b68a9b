#pragma once
// The academy's articles as every node keeps them: what their authors wrote, who upvoted each
// (one upvote per citizen and article), and the bond each cost. An article's upvote count is
// the number of its upvotes, so an upvote that reaches a node before its article still counts
// once the article arrives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"

namespace mox::node::academy {

struct Article {
  std::string articleId;
  std::string authorId;
  std::string title;
  std::string category;
  std::string body;
  std::int64_t createdAt = 0;  // ms
  std::int64_t upvoteCount = 0;
  std::int64_t bondSeeds = 0;
  std::string originNode;  // the node it was published on
};

class AcademyStore {
 public:
  explicit AcademyStore(sqlite::Database& db) : _db(db) {}
  static void ensureSchema(sqlite::Database& db);

  // False when an article holds the id already.
  bool insertArticle(const Article& article);
  // With its body.
  std::optional<Article> article(std::string_view articleId);
  // Newest first, without bodies; every category when `category` is empty.
  std::vector<Article> list(std::string_view category, std::int64_t limit, std::int64_t offset);
  // Every article id held here, oldest first.
  std::vector<std::string> articleIds();

  // False when this citizen has upvoted the article already.
  bool addUpvote(std::string_view articleId, std::string_view voterId, std::int64_t atMs);
  bool hasUpvoted(std::string_view articleId, std::string_view voterId);
  std::int64_t upvoteCount(std::string_view articleId);

 private:
  sqlite::Database& _db;
};

// The record as replies and peers carry it; `withBody` adds the body (ACADEMY_GET, peers).
json::Json articleJson(const Article& article, bool withBody);
// An article from a peer's record; nothing when a field is missing or of the wrong kind.
std::optional<Article> articleOf(const json::Json& record);

}  // namespace mox::node::academy
