// Real mox-node processes on loopback vetting each other for their operators and paying them:
// nodes of an enrolled operator are registered everywhere, a node whose operator the network
// does not know is revoked everywhere, turns citizens away and is sent no citizen's records; after a (shortened) service
// period the operator is paid once on every node for each node that served it through, by its
// order of registration, and not for the node that stopped answering.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "support/http_client.h"
#include "support/mesh_node.h"
#include "support/probe_citizen.h"
#include "support/probe_run.h"

namespace mox::test {
namespace {

using json::Json;

bool logs(const MeshNode& node, const std::string& text, std::chrono::milliseconds timeout = 30s) {
  return eventually([&] { return node.linesWith(text) > 0; }, timeout);
}

constexpr std::int64_t kCoin = 1'000'000;
// The shortened service period, and what the node derives from it: the qualifying window is
// its last 21/30, and challenges every 250 ms allow a silence of 2 s.
constexpr std::int64_t kPeriodMs = 15'000;
constexpr std::int64_t kWindowMs = kPeriodMs * 21 / 30;
constexpr std::int64_t kMaxGapMs = 2'000;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json statsAt(const MeshNode& node, const ProbeCitizen& c) {
  return node.send(c, Json{{"type", "NODE_STATS"}}, "NODE_STATS_RESULT");
}

std::int64_t balanceAt(const MeshNode& node, const ProbeCitizen& c) {
  const auto result = node.send(c, Json{{"type", "BALANCE_QUERY"}}, "MOX_BALANCE_RESULT");
  return json::getInt(result, "balance_seeds", -1);
}

Json snapshotOf(const MeshNode& node) {
  const auto answer = httpRequest(node.ports.httpPort, "GET", "/economy/snapshot");
  auto parsed = json::parse(answer.body);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// The payouts of `period` that `op`'s history holds at `node`, by amount.
std::multiset<std::int64_t> payoutsAt(const MeshNode& node, const ProbeCitizen& op,
                                      std::int64_t period) {
  const auto history = node.send(op, Json{{"type", "TX_HISTORY_REQUEST"}}, "TX_HISTORY_RESULT");
  std::multiset<std::int64_t> paid;
  if (!history.is_object()) return paid;
  for (const auto& tx : history["transactions"]) {
    if (tx["from_id"] == "MOX-POOL-WITNESS-OPERATOR" &&
        tx["memo"] == "Operator payout — period " + std::to_string(period)) {
      paid.insert(json::getInt(tx, "amount_seeds"));
    }
  }
  return paid;
}

TEST(OperatorProcessTest, PeersVetOperatorsAndPayForNodesThatServedAWholePeriod) {
  const auto op = ProbeCitizen::make();
  MeshNode a;
  MeshNode b({&a});
  MeshNode c({&a});
  MeshNode d({&a});  // runs for the fixture's operator, whom no ledger here knows
  for (auto* node : {&a, &b, &c}) node->settings["OPERATOR_QUENDAL_ID"] = op.id;
  for (auto* node : {&a, &b, &c, &d}) {
    node->settings["MOX_OPERATOR_PERIOD_MS"] = std::to_string(kPeriodMs);
  }

  // The first node of a network registers itself; its operator enrols there.
  a.start();
  ASSERT_TRUE(logs(a, "[OPERATOR] Registered for operator " + op.id + " (alone")) << a.output();
  ASSERT_EQ(ofType(a.probe(op, {"--enrol"}), "PALM_EMBEDDING_RESULT").at(0)["success"], true);

  for (auto* node : {&b, &c}) node->start();
  for (auto* node : {&b, &c}) {
    ASSERT_TRUE(logs(*node, "[OPERATOR] Vetted for operator " + op.id + ": registered"))
        << node->output();
    // The operator's enrollment reached it, so its verdicts now know who is enrolled.
    ASSERT_TRUE(eventually([&] { return statsAt(*node, op)["enrolled_citizens"] == 1; }, 20s));
  }
  d.start();
  ASSERT_TRUE(logs(d, ": revoked (")) << d.output();

  // Every node holds every record, and checked it.
  for (const auto* node : {&a, &b, &c}) {
    EXPECT_TRUE(logs(*node, "[OPERATOR] Registry: node " + d.nodeId.substr(0, 12) + " of operator " +
                                std::string(kOperator) + " revoked"))
        << node->output();
    const auto stats = statsAt(*node, op);
    EXPECT_EQ(stats["is_registered"], true) << stats;
    EXPECT_EQ(stats["operators_registered"], 1) << stats;
    EXPECT_EQ(stats["operator_id"], op.id);
  }

  // The refused node closes every new citizen connection at once.
  const auto lines = d.probe(ProbeCitizen::make(), {"--wait", "3000"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["_probe"], "closed");
  EXPECT_EQ(lines.back()["code"], 4090);
  EXPECT_EQ(lines.back()["reason"], "OPERATOR_NOT_AUTHORIZED");

  // The first period whose qualifying window begins with every node serving.
  auto period = nowMs() / kPeriodMs;
  if ((period + 1) * kPeriodMs - kWindowMs < nowMs() + 1'000) ++period;
  const auto periodEnd = (period + 1) * kPeriodMs;
  // c stops answering before the period ends; the others go on.
  std::this_thread::sleep_for(std::chrono::milliseconds(periodEnd - 3 * kMaxGapMs / 2 - nowMs()));
  c.kill();

  // a (registered first) earns the base reward, b (second) a quarter, c nothing; several
  // probers issue each payout, and each is applied once.
  const std::multiset<std::int64_t> expected{25 * kCoin, 100 * kCoin};
  for (const auto* node : {&a, &b}) {
    EXPECT_TRUE(eventually([&] { return payoutsAt(*node, op, period) == expected; },
                           std::chrono::milliseconds(kPeriodMs) + 20s))
        << payoutsAt(*node, op, period).size() << " payouts\n" << node->output();
  }
  // The refused node serves no citizen, but holds the same ledger; each prober saw c stop.
  for (const auto* node : {&a, &b, &d}) {
    EXPECT_TRUE(logs(*node, "[OPERATOR] Node " + c.nodeId.substr(0, 12) + " did not serve period " +
                                std::to_string(period)))
        << node->output();
  }
  // Every registered node agrees with a on what was paid and on the wallets, and the supply
  // adds up.
  const auto agrees = [&](const MeshNode& node) {
    const auto there = snapshotOf(node);
    const auto atA = snapshotOf(a);
    return there["operator_payouts"] == atA["operator_payouts"] &&
           there["wallets"]["total_seeds"] == atA["wallets"]["total_seeds"] &&
           there["invariant"]["ok"] == true && atA["invariant"]["ok"] == true &&
           balanceAt(node, op) == balanceAt(a, op);
  };
  EXPECT_TRUE(eventually([&] { return agrees(b); }, 10s)) << snapshotOf(b);
  // The refused node is sent no citizen's entry: they carry the citizens' face and palm
  // templates, which go to the nodes the registry admitted only.
  const auto atD = snapshotOf(d);
  EXPECT_EQ(atD["wallets"]["citizen_count"], 0) << atD;
  EXPECT_EQ(atD["invariant"]["ok"], true) << atD;
  EXPECT_GT(json::getDouble(statsAt(a, op), "proof_score"), 0.9);

  // c, back, takes the payouts made while it was away, once.
  c.start();
  EXPECT_TRUE(eventually([&] { return payoutsAt(c, op, period) == expected; }, 30s));
  EXPECT_TRUE(eventually([&] { return agrees(c); }, 20s)) << snapshotOf(c);
}

}  // namespace
}  // namespace mox::test
