// Three real mox-node processes on loopback sharing one ledger: citizens enrolled on different
// nodes pay each other, every node holds the same wallets, a double spend through two nodes
// is refused on one, and a node that was stopped or killed mid-transfer catches up when back.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "support/http_client.h"
#include "support/mesh_node.h"
#include "support/probe_citizen.h"
#include "support/probe_run.h"

namespace mox::node::replication {
namespace {

using json::Json;
using ::mox::test::eventually;
using ::mox::test::MeshNode;
using ::mox::test::ofType;
using ::mox::test::ProbeRun;
using ::mox::test::ThreeNodes;
using namespace std::chrono_literals;

constexpr std::int64_t kCoin = 1'000'000;
constexpr std::int64_t kReward = 1000 * kCoin;

struct Citizen : ::mox::test::ProbeCitizen {
  std::int64_t nonce = 0;  // the last transfer nonce used
  static Citizen make() { return Citizen{::mox::test::ProbeCitizen::make()}; }
};

Citizen enrolledAt(const MeshNode& node) {
  auto c = Citizen::make();
  const auto result = ofType(node.probe(c, {"--enrol"}), "PALM_EMBEDDING_RESULT");
  EXPECT_TRUE(!result.empty() && result[0]["success"] == true) << Json(result);
  return c;
}

Json transfer(Citizen& from, const Citizen& to, std::int64_t seeds,
              std::optional<std::int64_t> nonce = std::nullopt) {
  const auto n = nonce ? *nonce : ++from.nonce;
  return Json{{"type", "MOX_TRANSFER"}, {"from_quendal_id", from.id},     {"to_quendal_id", to.id},
              {"amount_seeds", seeds},  {"tx_id", crypto::randomHex(16)}, {"nonce", n},
              {"tx_nonce", n}};
}

// `count` transfers of `seeds` each, sent in runs of kPerConnection at once (the gateway admits
// 20 frames a second on a connection), one run after the other; their results.
constexpr int kPerConnection = 15;
std::future<std::vector<Json>> payMany(const MeshNode& node, Citizen& from, const Citizen& to,
                                       int count, std::int64_t seeds) {
  std::vector<std::string> commands;
  for (int done = 0; done < count; done += kPerConnection) {
    const int n = std::min(kPerConnection, count - done);
    std::vector<std::string> args{
        "--wait", "20000", "--until", "MOX_TRANSFER_RESULT", "--until-count", std::to_string(n)};
    for (int i = 0; i < n; ++i) {
      args.push_back("--send");
      args.push_back(json::compact(transfer(from, to, seeds)));
    }
    commands.push_back(node.probeCommand(from, args));
  }
  return std::async(std::launch::async, [commands = std::move(commands)] {
    std::vector<Json> results;
    for (const auto& command : commands) {
      for (auto& line : ofType(ProbeRun(command).join(), "MOX_TRANSFER_RESULT")) {
        results.push_back(std::move(line));
      }
    }
    return results;
  });
}

struct Paid {
  int succeeded = 0;
  std::int64_t spentSeeds = 0;  // amounts and fees of the transfers that succeeded
};
Paid tally(const std::vector<Json>& results) {
  Paid paid;
  for (const auto& r : results) {
    if (r["success"] != true) continue;
    ++paid.succeeded;
    paid.spentSeeds += json::getInt(r, "fee_seeds");
  }
  return paid;
}

std::int64_t balanceAt(const MeshNode& node, const Citizen& c) {
  const auto result = node.send(c, Json{{"type", "BALANCE_QUERY"}}, "MOX_BALANCE_RESULT");
  return json::getInt(result, "balance_seeds", -1);
}

Json snapshotOf(const MeshNode& node) {
  const auto answer = ::mox::test::httpRequest(node.ports.httpPort, "GET", "/economy/snapshot");
  auto parsed = json::parse(answer.body);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// Every node's ledger holds the same wallets, and on each the supply adds up to the cap.
void expectLedgersAgree(const std::vector<const MeshNode*>& nodes,
                        const std::vector<const Citizen*>& citizens) {
  Json seen;  // node → the citizens' balances there
  const bool agree = eventually(
      [&] {
        seen = Json::array();
        for (const auto* node : nodes) {
          Json row = Json::array();
          for (const auto* c : citizens) row.push_back(balanceAt(*node, *c));
          seen.push_back(std::move(row));
        }
        for (const auto& row : seen) {
          if (row != seen[0]) return false;
          for (const auto& balance : row) {
            if (balance.get<std::int64_t>() < 0) return false;
          }
        }
        return true;
      },
      40s);
  EXPECT_TRUE(agree) << seen;
  const auto total = json::getInt(snapshotOf(*nodes[0])["wallets"], "total_seeds", -1);
  for (const auto* node : nodes) {
    const auto snapshot = snapshotOf(*node);
    EXPECT_EQ(snapshot["invariant"]["ok"], true) << snapshot;
    EXPECT_EQ(json::getInt(snapshot["wallets"], "total_seeds"), total);
  }
}

TEST(ReplicationProcessTest, CitizensOnDifferentNodesPayEachOtherAndEveryNodeAgrees) {
  ThreeNodes mesh;
  auto& [b, a, c] = mesh;
  auto alice = enrolledAt(a);
  auto bob = enrolledAt(b);
  // Enrolled on a, Alice is greeted on c as well: her enrollment travelled with her wallet.
  ASSERT_TRUE(eventually([&] { return balanceAt(c, alice) == kReward; }, 20s));

  // A hundred payments each way at the same time, each citizen at their own node.
  auto fromAlice = payMany(a, alice, bob, 100, 2 * kCoin);
  auto fromBob = payMany(b, bob, alice, 100, 3 * kCoin);
  const auto aliceResults = fromAlice.get();
  const auto bobResults = fromBob.get();
  const auto alicePaid = tally(aliceResults);
  const auto bobPaid = tally(bobResults);
  ASSERT_EQ(alicePaid.succeeded, 100) << Json(aliceResults);
  ASSERT_EQ(bobPaid.succeeded, 100) << Json(bobResults);

  // Nothing applied twice anywhere: each balance is exactly what the payments make it.
  const auto aliceExpected = kReward - 200 * kCoin - alicePaid.spentSeeds + 300 * kCoin;
  const auto bobExpected = kReward - 300 * kCoin - bobPaid.spentSeeds + 200 * kCoin;
  EXPECT_EQ(balanceAt(a, alice), aliceExpected);
  EXPECT_EQ(balanceAt(b, bob), bobExpected);
  expectLedgersAgree({&a, &b, &c}, {&alice, &bob});

  // Alice spends nearly all she has through a and through b at once: one node settles it, the
  // other refuses it.
  const auto everything = balanceAt(a, alice) - 2 * kCoin;
  const auto nonce = alice.nonce + 1;
  auto throughA = std::make_unique<ProbeRun>(
      a.probeCommand(alice, {"--wait", "10000", "--until", "MOX_TRANSFER_RESULT", "--send",
                             json::compact(transfer(alice, bob, everything, nonce))}));
  auto throughB = std::make_unique<ProbeRun>(
      b.probeCommand(alice, {"--wait", "10000", "--until", "MOX_TRANSFER_RESULT", "--send",
                             json::compact(transfer(alice, bob, everything, nonce))}));
  std::vector<Json> results = ofType(throughA->join(), "MOX_TRANSFER_RESULT");
  for (const auto& r : ofType(throughB->join(), "MOX_TRANSFER_RESULT")) results.push_back(r);
  ASSERT_EQ(results.size(), 2u) << Json(results);
  const int succeeded = (results[0]["success"] == true) + (results[1]["success"] == true);
  EXPECT_EQ(succeeded, 1) << Json(results);
  for (const auto& r : results) {
    if (r["success"] == true) continue;
    EXPECT_TRUE(r["error"] == "SPEND_LOCK_DENIED_BY_PEER" || r["error"] == "NONCE_ALREADY_USED" ||
                r["error"] == "SPEND_LOCK_HELD")
        << r;
  }
  expectLedgersAgree({&a, &b, &c}, {&alice, &bob});
}

TEST(ReplicationProcessTest, ANodeStoppedOrKilledDuringTransfersCatchesUp) {
  ThreeNodes mesh;
  auto& [b, a, c] = mesh;
  auto alice = enrolledAt(a);
  auto bob = enrolledAt(b);
  ASSERT_TRUE(eventually([&] { return balanceAt(c, bob) == kReward; }, 20s));

  // c is away while fifty payments are made, and learns them when back.
  c.kill();
  auto whileAway = payMany(a, alice, bob, 50, kCoin);
  ASSERT_EQ(tally(whileAway.get()).succeeded, 50);
  c.start();
  ASSERT_TRUE(c.meets({&a, &b}, 30s)) << c.output();
  expectLedgersAgree({&a, &b, &c}, {&alice, &bob});

  // a is killed while Alice's payments are being settled there; Bob pays on b meanwhile.
  const auto aliceBefore = balanceAt(b, alice);
  auto cutShort = payMany(a, alice, bob, 100, kCoin);
  ASSERT_TRUE(eventually([&] { return balanceAt(b, alice) < aliceBefore; }, 20s));
  a.kill();
  cutShort.get();
  EXPECT_EQ(tally(payMany(b, bob, alice, 30, kCoin).get()).succeeded, 30);
  a.start();
  ASSERT_TRUE(a.meets({&b, &c}, 30s)) << a.output();
  expectLedgersAgree({&a, &b, &c}, {&alice, &bob});
}

}  // namespace
}  // namespace mox::node::replication
