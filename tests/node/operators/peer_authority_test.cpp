// Who is authorised to replicate, over a real SQLite file: registered nodes and the network's
// first nodes, nobody else; and a revocation stands only with the registry's majority behind it.

#include <gtest/gtest.h>

#include <vector>

#include "common/sqlite/sqlite.h"
#include "operators/operator_registry.h"
#include "operators/peer_authority.h"
#include "support/node_process.h"
#include "test_nodes.h"

namespace mox::node::operators {
namespace {

using json::Json;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kOperator = "MOX-AAAA000000000001";

class PeerAuthorityTest : public ::testing::Test {
 protected:
  PeerAuthorityTest() {
    db = sqlite::Database::open(dir.path() / "node.db");
    ensureRegistrySchema(db);
  }
  Json verdict(const TestNode& voter, const TestNode& candidate, bool approve) {
    return signVerdict(candidate.id, kOperator, {approve, approve ? "" : "no"}, voter.id,
                       voter.keyHex, kNow, voter.sign);
  }
  Json record(const TestNode& node, std::size_t asked, const std::vector<Json>& verdicts) {
    return signRecord(node.id, node.keyHex, kOperator, asked, verdicts, kNow, node.sign);
  }
  // `node` registered here, approved by `voter`.
  void registered(const TestNode& node, const TestNode& voter) {
    ASSERT_EQ(storeRecord(db, record(node, 1, {verdict(voter, node, true)})),
              StoreOutcome::Stored);
  }

  test::TempDir dir;
  sqlite::Database db;
};

TEST_F(PeerAuthorityTest, OnlyRegisteredNodesAndFirstNodesAreAuthorised) {
  const TestNode first, joined, pending, revoked, stranger, voter;
  ASSERT_TRUE(addFounder(db, first.id, kNow));
  EXPECT_FALSE(addFounder(db, first.id, kNow));
  registered(joined, first);
  ASSERT_EQ(storeRecord(db, record(pending, 2, {verdict(voter, pending, true)})),
            StoreOutcome::Stored);
  ASSERT_EQ(storeRecord(db, record(revoked, 1, {verdict(voter, revoked, false)})),
            StoreOutcome::Stored);

  const auto authorised = authorisedNodes(db);
  EXPECT_TRUE(authorised.contains(first.id));
  EXPECT_TRUE(authorised.contains(joined.id));
  for (const auto* node : {&pending, &revoked, &stranger}) {
    EXPECT_FALSE(authorised.contains(node->id));
  }
}

TEST_F(PeerAuthorityTest, ARevocationNeedsTheRegistrysMajority) {
  const TestNode candidate, r1, r2, r3, outsider1, outsider2, voter;
  // Nobody registered: nobody's refusal revokes (a fresh network locks nobody out).
  EXPECT_FALSE(revocationUpheld(db, record(candidate, 1, {verdict(r1, candidate, false)})));

  // A node alone with its one registered peer: that peer is the registry.
  registered(r1, voter);
  EXPECT_TRUE(revocationUpheld(db, record(candidate, 1, {verdict(r1, candidate, false)})));

  registered(r2, voter);
  registered(r3, voter);
  const struct {
    const char* name;
    std::vector<Json> verdicts;
    bool upheld;
  } cases[] = {
      {"one registered peer of three", {verdict(r1, candidate, false)}, false},
      {"one registered peer and nodes nobody admitted",
       {verdict(r1, candidate, false), verdict(outsider1, candidate, false),
        verdict(outsider2, candidate, false)},
       false},
      {"two registered peers of three",
       {verdict(r1, candidate, false), verdict(r2, candidate, false)},
       true},
  };
  for (const auto& c : cases) {
    const auto revocation = record(candidate, c.verdicts.size(), c.verdicts);
    ASSERT_EQ(revocation["status"], kRevoked) << c.name;
    EXPECT_EQ(revocationUpheld(db, revocation), c.upheld) << c.name;
  }
}

}  // namespace
}  // namespace mox::node::operators
