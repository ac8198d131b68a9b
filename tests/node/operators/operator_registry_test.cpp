// The operator registry over a real SQLite file: what a peer's verdict says of an operator, and
// which records every node keeps — only signed verdicts, tallied as their signers voted.

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"
#include "common/sqlite/sqlite.h"
#include "ledger/ledger_store.h"
#include "operators/operator_registry.h"
#include "storage/core_schema.h"
#include "storage/governance_params.h"
#include "support/node_process.h"
#include "test_nodes.h"

namespace mox::node::operators {
namespace {

using json::Json;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kOperator = "MOX-AAAA000000000001";
constexpr const char* kStranger = "MOX-BBBB000000000002";

using Node = TestNode;

class OperatorRegistryTest : public ::testing::Test {
 protected:
  OperatorRegistryTest() {
    db = sqlite::Database::open(dir.path() / "node.db");
    sqlite::migrate(db, storage::coreSchema());
    ledger::ensureLedgerSchema(db);
    ensureRegistrySchema(db);
  }
  void enrol(const char* citizen) {
    db.execute("INSERT INTO citizens (quendal_id, public_key, enrolled_at) VALUES (?1, '', 0)",
               citizen);
  }
  Json verdict(const Node& voter, const Node& candidate, bool approve,
               const char* operatorId = kOperator) {
    return signVerdict(candidate.id, operatorId, {approve, approve ? "" : "no"}, voter.id,
                       voter.keyHex, kNow, voter.sign);
  }
  Json record(const Node& node, std::size_t asked, const std::vector<Json>& verdicts,
              std::int64_t at = kNow) {
    return signRecord(node.id, node.keyHex, kOperator, asked, verdicts, at, node.sign);
  }

  test::TempDir dir;
  sqlite::Database db;
};

TEST(OperatorTally, MostOfThoseAskedDecide) {
  struct Case {
    std::size_t asked, approvals, refusals;
    std::string_view status;
  };
  for (const auto& c : std::vector<Case>{{0, 0, 0, kRegistered},
                                         {1, 1, 0, kRegistered},
                                         {5, 3, 2, kRegistered},
                                         {5, 2, 3, kRevoked},
                                         {5, 2, 2, kPending},
                                         {4, 2, 2, kPending},
                                         {3, 1, 0, kPending},
                                         {1, 0, 0, kPending}}) {
    EXPECT_EQ(tally(c.asked, c.approvals, c.refusals), c.status)
        << c.asked << " asked, " << c.approvals << " approve, " << c.refusals << " refuse";
  }
}

TEST_F(OperatorRegistryTest, APeerApprovesOnlyAnEnrolledOperatorWithinTheNodeLimit) {
  const Node candidate;
  // A ledger without citizens cannot know anybody yet: a new network lets its nodes meet.
  EXPECT_TRUE(checkCandidate(db, candidate.id, kStranger).approve);
  EXPECT_FALSE(checkCandidate(db, candidate.id, "MOX-NOT-AN-ID").approve);

  enrol(kOperator);
  EXPECT_TRUE(checkCandidate(db, candidate.id, kOperator).approve);
  const auto stranger = checkCandidate(db, candidate.id, kStranger);
  EXPECT_FALSE(stranger.approve);
  EXPECT_EQ(stranger.reason, "operator is not enrolled");

  storage::GovernanceParams(db).set("operator_max_nodes", "2");
  const Node first, second;
  for (const auto* node : {&first, &second}) {
    ASSERT_EQ(storeRecord(db, record(*node, 0, {})), StoreOutcome::Stored);
  }
  EXPECT_FALSE(checkCandidate(db, candidate.id, kOperator).approve);
  // A node already counted is not refused for its own place.
  EXPECT_TRUE(checkCandidate(db, first.id, kOperator).approve);
}

TEST_F(OperatorRegistryTest, ARecordIsKeptOnlyWhenEverySignatureAndTheTallyHold) {
  const Node candidate, p1, p2, p3;
  const std::vector<Json> votes{verdict(p1, candidate, false), verdict(p2, candidate, false),
                                verdict(p3, candidate, true)};
  const auto revoked = record(candidate, 3, votes);
  EXPECT_EQ(revoked["status"], kRevoked);
  ASSERT_TRUE(checkedRecord(revoked));

  auto claimsRegistered = revoked;  // the candidate rewrites its own outcome
  claimsRegistered["status"] = kRegistered;
  EXPECT_FALSE(checkedRecord(claimsRegistered));

  auto forgedVote = votes;  // an approval the voter never signed
  forgedVote[0]["approve"] = true;
  EXPECT_FALSE(checkedRecord(record(candidate, 3, forgedVote)));

  EXPECT_FALSE(checkedRecord(record(candidate, 3, {votes[2], votes[2]})));  // one voter twice
  const Node other;
  EXPECT_FALSE(checkedRecord(record(candidate, 1, {verdict(p1, other, true)})));  // not about it
  EXPECT_FALSE(checkedRecord(record(candidate, 1, {verdict(candidate, candidate, true)})));
  EXPECT_FALSE(checkedRecord(record(candidate, 2, votes)));  // more verdicts than peers asked
  auto resigned = record(candidate, 3, votes);
  resigned["node_id"] = other.id;  // someone else's record
  EXPECT_FALSE(checkedRecord(resigned));

  // Kept once; an older one changes nothing, and an unvetted one never overrides the peers.
  EXPECT_EQ(storeRecord(db, revoked), StoreOutcome::Stored);
  EXPECT_EQ(storeRecord(db, record(candidate, 1, {verdict(p1, candidate, true)}, kNow - 1)),
            StoreOutcome::Unchanged);
  EXPECT_EQ(storeRecord(db, record(candidate, 0, {}, kNow + 1)), StoreOutcome::Refused);
  EXPECT_EQ(findEntry(db, candidate.id)->status, kRevoked);
  const auto later = record(candidate, 1, {verdict(p1, candidate, true)}, kNow + 2);
  EXPECT_EQ(storeRecord(db, later), StoreOutcome::Stored);
  EXPECT_EQ(findEntry(db, candidate.id)->status, kRegistered);
  EXPECT_EQ(operatorsRegistered(db), 1);

  // A record made alone is its node's own standing: a peer's is refused, with the reason.
  const Node fresh;
  std::string why;
  EXPECT_EQ(storeRecord(db, record(fresh, 0, {}), RecordSource::Peer, &why),
            StoreOutcome::Refused);
  EXPECT_EQ(why, "registered alone, without the verdict of any peer");
  EXPECT_FALSE(findEntry(db, fresh.id));
  EXPECT_EQ(storeRecord(db, record(fresh, 0, {}), RecordSource::Own), StoreOutcome::Stored);
}

}  // namespace
}  // namespace mox::node::operators
