// The academy on real mox-node binaries joined in one mesh, driven over TLS by mox-probe: an
// article published on one node is listed and read on the other, an upvote made there is
// counted on the first, a node that joins later asks for the articles it lacks, and the supply
// stays whole on every node.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/json/json.h"
#include "support/http_client.h"
#include "support/probe_node.h"

namespace mox::node {
namespace {

using json::Json;
using Node = test::ProbeNode;
using Citizen = test::ProbeCitizen;
using namespace std::chrono_literals;

constexpr std::int64_t kCoin = 1'000'000;
const std::string kArticle = "ART-WINTER-NODE-0001";

Json listOn(const Node& node, const Citizen& who) {
  return node.one(who, Json{{"type", "ACADEMY_LIST"}, {"limit", 50}, {"offset", 0}},
                  "ACADEMY_LIST_RESULT")["articles"];
}

// The article as `node` lists it, once it is there (null after the time limit).
Json waitForArticle(const Node& node, const Citizen& who,
                    const std::function<bool(const Json&)>& wanted = {}) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& article : listOn(node, who)) {
      if (article["article_id"] == kArticle && (!wanted || wanted(article))) return article;
    }
    std::this_thread::sleep_for(200ms);
  }
  return Json();
}

Json economyOf(const Node& node) {
  return json::parse(test::httpRequest(node.ports().httpPort, "GET", "/economy/snapshot").body)
      .value_or(Json());
}

TEST(AcademyMesh, AnArticleReachesThePeersAndItsUpvotesComeBack) {
  test::TempDir dirA, dirB, dirC;
  Node a(dirA.path());
  Node b(dirB.path(), {&a});
  ASSERT_TRUE(b.meets(a, 30s)) << b.process().output();
  const auto ada = a.enrolled();
  const auto ben = b.enrolled();

  const auto published = a.one(ada,
                               Json{{"type", "ACADEMY_PUBLISH"},
                                    {"article_id", kArticle},
                                    {"title", "Keeping a node up through the winter"},
                                    {"body", std::string(120, 'w')},
                                    {"category", "technology"}},
                               "ACADEMY_PUBLISH_RESULT");
  ASSERT_EQ(published["success"], true) << published;

  // One peer message carries it; node B lists it and serves it whole.
  const auto there = waitForArticle(b, ben);
  ASSERT_FALSE(there.is_null()) << b.process().output();
  EXPECT_EQ(there["author_id"], ada.id);
  EXPECT_EQ(there["category"], "technology");
  const auto read = b.one(ben, Json{{"type", "ACADEMY_GET"}, {"article_id", kArticle}},
                          "ACADEMY_GET_RESULT");
  EXPECT_EQ(read["article"]["body"], std::string(120, 'w'));
  // The same id published again on B is refused there too: the article is known.
  const auto again = b.one(ben,
                           Json{{"type", "ACADEMY_PUBLISH"},
                                {"article_id", kArticle},
                                {"title", "Mine"},
                                {"body", std::string(60, 'b')}},
                           "ACADEMY_PUBLISH_RESULT");
  EXPECT_EQ(again["error"], "ARTICLE_ID_EXISTS");

  // Ben's upvote on B travels with its bond and is counted on A; a second one is refused on A.
  const auto upvoted = b.one(ben, Json{{"type", "ACADEMY_UPVOTE"}, {"article_id", kArticle}},
                             "ACADEMY_UPVOTE_RESULT");
  ASSERT_EQ(upvoted["success"], true) << upvoted;
  EXPECT_FALSE(
      waitForArticle(a, ada, [](const Json& x) { return x["upvote_count"] == 1; }).is_null());
  const auto twice = a.one(ben, Json{{"type", "ACADEMY_UPVOTE"}, {"article_id", kArticle}},
                           "ACADEMY_UPVOTE_RESULT");
  EXPECT_EQ(twice["error"], "ALREADY_UPVOTED");

  // A node that joins afterwards asks for what it lacks.
  // Its operator is a citizen the network knows, or its peers would turn it away.
  Node c(dirC.path(), {&b}, ada.id);
  ASSERT_TRUE(c.meets(b, 30s)) << c.process().output();
  EXPECT_FALSE(waitForArticle(c, ben).is_null()) << c.process().output();

  // Both bonds (the article's five coins, the upvote's one) sit in the bonds pool of every
  // node, and the supply is whole on each.
  const auto bondsOf = [](const Json& economy) {
    for (const auto& pool : economy["pools"]) {
      if (pool["pool_id"] == "bonds_held") return json::getInt(pool, "remaining_seeds");
    }
    return std::int64_t{-1};
  };
  for (const Node* node : {&a, &b, &c}) {
    Json economy;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      economy = economyOf(*node);
      if (bondsOf(economy) == 6 * kCoin) break;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(bondsOf(economy), 6 * kCoin) << economy;
    EXPECT_EQ(economy["invariant"]["ok"], true) << economy;
  }
}

}  // namespace
}  // namespace mox::node
