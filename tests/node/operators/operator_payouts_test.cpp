// Operator payouts over a real SQLite file: the share each registered node of an operator earns,
// one payout per node and period, and every payout a node must refuse.

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "common/sqlite/sqlite.h"
#include "ledger/ledger_store.h"
#include "operators/operator_payouts.h"
#include "storage/core_schema.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"
#include "support/node_process.h"
#include "support/supply_check.h"
#include "test_nodes.h"

namespace mox::node::operators {
namespace {

using json::Json;
using replication::ApplyResult;

// Signs payout records with test keys and applies them to a database holding the genesis pools, a
// registry of five nodes and one operator wallet. A record passes only if registry, governance
// reward, service measure, signature and clock all agree with it; then the pool, the wallet, the
// payout table and the ledger change together. Time is passed in as plain numbers, so no test
// waits for a period to end. Helpers build a valid record by default, and the refusal tests bend
// one part of it.
constexpr std::int64_t kCoin = 1'000'000;
constexpr std::int64_t kPeriod = 100;
// A moment after the period, by the clock of the node that applies its payouts.
const std::int64_t kAfter = ServiceTimings::forPeriod(60'000).periodEnd(kPeriod) + 1'000;
constexpr const char* kOperator = "MOX-AAAA000000000001";
constexpr const char* kOther = "MOX-BBBB000000000002";
// kAfter above calls forPeriod itself, because constants in a file are initialised in order of
// declaration and this one is not ready by then.
const ServiceTimings kTimings = ServiceTimings::forPeriod(60'000);

class OperatorPayoutsTest : public ::testing::Test {
 protected:
  OperatorPayoutsTest() {
    db = sqlite::Database::open(dir.path() / "node.db");
    sqlite::migrate(db, storage::coreSchema());
    storage::SupplyPools(db).seedGenesis();
    ledger::ensureLedgerSchema(db);
    ensureRegistrySchema(db);
    ensurePayoutSchema(db);
    ledger::createWallet(db, kOperator, 0);
    // The operator's nodes register one after the other; the issuer runs for someone else.
    for (std::size_t i = 0; i < nodes.size(); ++i) registerNode(nodes[i], kOperator, 1000 + i);
    // The issuer belongs to another operator, so it takes no position among the four nodes whose
    // rewards are tested.
    registerNode(issuer, kOther, 999);
  }
  // A void method of its own because gtest's ASSERT macros return from the function they stand in,
  // which a constructor does not allow.
  void registerNode(const TestNode& node, const char* operatorId, std::int64_t at) {
    ASSERT_EQ(storeRecord(db, signRecord(node.id, node.keyHex, operatorId, 0, {}, at, node.sign)),
              StoreOutcome::Stored);
  }
  // The issuer's measure of `node`: answering from the window's start to the period's end.
  ServiceMeasure served(const TestNode& node) {
    // The values are positional. Service begins 100 ms into the window, ends 100 ms before the
    // period does, and its longest gap is two challenge intervals, all within the rule.
    return {issuer.id,
            node.id,
            kPeriod,
            200,
            199,
            kTimings.windowStart(kPeriod) + 100,
            kTimings.periodEnd(kPeriod) - 100,
            kTimings.challengeMs * 2};
  }
  Json payout(const TestNode& node, std::int64_t seeds, const TestNode* by = nullptr,
              std::optional<ServiceMeasure> measure = std::nullopt,
              std::int64_t issuedAt = kTimings.periodEnd(kPeriod) + 500) {
    // Without by the issuer signs. The payee can be passed instead to make a node vouch for
    // itself.
    const auto& signer = by ? *by : issuer;
    auto m = measure.value_or(served(node));
    // The measure must name whoever signs, or a record by another signer would differ in two
    // respects and not show which one was refused.
    m.prober = signer.id;
    return signPayout(m, {kOperator, 0, seeds}, signer.id, signer.keyHex, issuedAt, signer.sign);
  }
  // Reads through the result unchecked, which works because the constructor creates this wallet.
  std::int64_t balance() { return ledger::readWallet(db, kOperator)->balanceSeeds; }

  test::TempDir dir;
  sqlite::Database db;
  // A default-made TestNode has an identity of its own, so these four are distinct and a further
  // one is unknown to the registry.
  std::array<TestNode, 4> nodes;
  TestNode issuer;
};

TEST_F(OperatorPayoutsTest, TheFirstNodeEarnsTheBaseRewardTheNextTwoAQuarterAndLaterOnesNothing) {
  // Registration times 1000 to 1003 fix the positions 1 to 4. The second and third node get a
  // quarter of 100 coins, the fourth nothing.
  const std::vector<std::int64_t> expected{100 * kCoin, 25 * kCoin, 25 * kCoin, 0};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto rule = payoutRule(db, nodes[i].id);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->position, i + 1);
    EXPECT_EQ(rule->seeds, expected[i]) << "node " << i + 1;
  }
  EXPECT_FALSE(payoutRule(db, TestNode().id));  // not in the registry

  // The parameter is in coins and is read at each call: a base of 40 gives the second node 10
  // coins at once.
  storage::GovernanceParams(db).set("operator_base_reward", "40");
  EXPECT_EQ(payoutRule(db, nodes[1].id)->seeds, 10 * kCoin);
}

TEST_F(OperatorPayoutsTest, APayoutMovesCoinsFromTheOperatorPoolOnce) {
  const auto pool = test::poolSeeds(db, "witness_operator");
  const auto record = payout(nodes[0], 100 * kCoin);
  ASSERT_EQ(applyPayout(db, record, kTimings, kAfter), ApplyResult::Applied);
  // Applying the same record again reports it as known, and the balance and pool checks that
  // follow would show a second transfer.
  EXPECT_EQ(applyPayout(db, record, kTimings, kAfter), ApplyResult::Known);
  EXPECT_EQ(balance(), 100 * kCoin);
  EXPECT_EQ(test::poolSeeds(db, "witness_operator"), pool - 100 * kCoin);
  test::expectWholeSupply(db);

  const auto row = db.queryOne("SELECT * FROM operator_payouts");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["node_id"], nodes[0].id);
  EXPECT_EQ((*row)["period_id"], kPeriod);
  EXPECT_EQ((*row)["seeds"], 100 * kCoin);
  const auto tx = db.queryOne("SELECT kind, from_id, to_id, amount_seeds FROM transactions");
  ASSERT_TRUE(tx);
  // In the ledger the pool appears as a sender with an id of its own, so the payout reads like any
  // other transfer.
  EXPECT_EQ((*tx)["from_id"], "MOX-POOL-WITNESS-OPERATOR");
  EXPECT_EQ((*tx)["to_id"], kOperator);
  EXPECT_EQ(payoutReceivedFields(record)["source"], "operator_payout");
}

TEST_F(OperatorPayoutsTest, EveryPayoutOutsideTheRuleIsRefusedAndMovesNothing) {
  const TestNode stranger;
  auto gap = served(nodes[1]);
  // One millisecond beyond the longest gap allowed.
  gap.maxGap = kTimings.maxGapMs + 1;
  auto lateStart = served(nodes[1]);
  // The wait before the first sign of service is held to the same limit as a gap within it.
  lateStart.windowFirst = kTimings.windowStart(kPeriod) + kTimings.maxGapMs + 1;
  auto forged = payout(nodes[1], 25 * kCoin);
  // The signature covers the amount, so it no longer fits the record.
  forged["seeds"] = 100 * kCoin;
  const auto early =
      payout(nodes[1], 25 * kCoin, nullptr, std::nullopt, kTimings.periodEnd(kPeriod) - 1);
  const auto ahead = payout(nodes[1], 25 * kCoin);  // claims a time this node has not reached
  struct Case {
    const char* what;
    Json record;
  };
  // Most rows pay the second node its correct 25 coins, so the named detail is what fails. The
  // fourth node earns 0, and even a single seed to it is too much.
  const std::vector<Case> cases{
      {"above the rule", payout(nodes[1], 100 * kCoin)},
      {"to a node that earns nothing", payout(nodes[3], 1)},
      {"amount changed after signing", forged},
      {"issued before the period ended", early},
      {"issued by its payee", payout(nodes[1], 25 * kCoin, &nodes[1])},
      {"to an unregistered node", payout(stranger, 25 * kCoin)},
      {"a gap in the service", payout(nodes[1], 25 * kCoin, nullptr, gap)},
      {"service began late in the window", payout(nodes[1], 25 * kCoin, nullptr, lateStart)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applyPayout(db, c.record, kTimings, kAfter), ApplyResult::Refused) << c.what;
  }
  // The record itself is well formed, but this clock stands one millisecond more than a challenge
  // interval before the period's end. The applying node goes by its own time, not by the time the
  // record claims.
  EXPECT_EQ(applyPayout(db, ahead, kTimings, kTimings.periodEnd(kPeriod) - kTimings.challengeMs - 1),
            ApplyResult::Refused)
      << "a period not over by this node's clock";

  // A pool that cannot cover the payout makes none.
  db.execute("UPDATE supply_pools SET remaining_seeds = ?1 WHERE pool_id = 'witness_operator'",
             25 * kCoin - 1);
  // The payout is valid in itself, but the pool is one seed short of 25 coins. It is refused
  // whole, not paid in part.
  EXPECT_EQ(applyPayout(db, payout(nodes[1], 25 * kCoin), kTimings, kAfter), ApplyResult::Refused);

  EXPECT_EQ(balance(), 0);
  EXPECT_FALSE(db.queryOne("SELECT 1 AS k FROM operator_payouts"));
  EXPECT_FALSE(db.queryOne("SELECT 1 AS k FROM transactions"));
}

}  // namespace
}  // namespace mox::node::operators
