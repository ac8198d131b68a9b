// A hostile peer against two real mox-node processes: a process of our own with a real Ed25519
// key proves itself on the mesh and sends ledger records no node could check, one forgery per
// row. Each is refused and counted against it, none reaches the other node, the supply stays
// the cap on both, and honest payments between them go on as before.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/envelope.h"
#include "common/util/time.h"
#include "ledger/ledger_store.h"
#include "support/http_client.h"
#include "support/mesh_node.h"
#include "support/probe_citizen.h"
#include "support/scripted_peer.h"

namespace mox::node::replication {
namespace {

using json::Json;
using ::mox::test::eventually;
using ::mox::test::MeshNode;
using ::mox::test::ofType;
using ::mox::test::ProbeCitizen;
using ::mox::test::ScriptedPeer;
using namespace std::chrono_literals;

constexpr std::int64_t kCoin = 1'000'000;
constexpr const char* kNetwork = "mox-network-mainnet-v1";

ProbeCitizen enrolledAt(const MeshNode& node) {
  auto c = ProbeCitizen::make();
  const auto result = ofType(node.probe(c, {"--enrol"}), "PALM_EMBEDDING_RESULT");
  EXPECT_TRUE(!result.empty() && result[0]["success"] == true) << Json(result);
  return c;
}

std::int64_t balanceAt(const MeshNode& node, const ProbeCitizen& c) {
  const auto result = node.send(c, Json{{"type", "BALANCE_QUERY"}}, "MOX_BALANCE_RESULT");
  return json::getInt(result, "balance_seeds", -1);
}

Json snapshotOf(const MeshNode& node) {
  const auto answer = ::mox::test::httpRequest(node.ports.httpPort, "GET", "/economy/snapshot");
  auto parsed = json::parse(answer.body);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// A ledger event as a node would send it.
Json event(const std::string& id, const std::string& kind, Json moves, Json records = {}) {
  return Json{{"tx_id", id},
              {"kind", kind},
              {"confirmed_at", util::nowMs()},
              {"source_node", std::string(64, 'e')},
              {"moves", std::move(moves)},
              {"records", records.is_array() ? std::move(records) : Json::array()}};
}

// A transfer the citizen really signed, carried as an entry with the fee the sender chose.
Json signedTransfer(const ProbeCitizen& from, const ProbeCitizen& to, std::int64_t seeds,
                    std::int64_t nonce, std::int64_t fee) {
  const auto at = util::nowMs();
  const auto txId = "TX-" + crypto::randomHex(8);
  Json frame{{"type", "MOX_TRANSFER"}, {"tx_id", txId},           {"from_quendal_id", from.id},
             {"to_id", to.id},         {"amount_seeds", seeds},   {"tx_nonce", nonce},
             {"timestamp", at}};
  const auto signature = protocol::signFrame(frame, from.id, nonce, from.seed, at);
  frame["nonce"] = nonce;
  frame["signature"] = signature->signature;
  return Json{{"tx_id", txId},
              {"tx_hash", ledger::transactionHash(txId, from.id, to.id, seeds, fee, nonce, at)},
              {"kind", "transfer"},
              {"from_id", from.id},
              {"to_id", to.id},
              {"amount_seeds", seeds},
              {"fee_seeds", fee},
              {"nonce", nonce},
              {"confirmed_at", at},
              {"source_node", std::string(64, 'e')},
              {"signed_frame", json::compact(frame)}};
}

// An enrollment reward paid by the network, without the citizen's signed enrolment.
Json rewardEntry(const std::string& txId, const ProbeCitizen& to, std::int64_t seeds) {
  const auto at = util::nowMs();
  return Json{
      {"tx_id", txId},
      {"tx_hash", ledger::transactionHash(txId, "MOX-NETWORK", to.id, seeds, 0, std::nullopt, at)},
      {"kind", "enrollment_reward"},
      {"from_id", "MOX-NETWORK"},
      {"to_id", to.id},
      {"amount_seeds", seeds},
      {"fee_seeds", 0},
      {"confirmed_at", at},
      {"source_node", std::string(64, 'e')},
      {"citizen", Json{{"quendal_id", to.id}, {"public_key", to.keyHex}}}};
}

Json move(const std::string& op, const std::string& who, std::int64_t seeds) {
  return Json{{"op", op}, {op == "take" || op == "give" ? "pool" : "citizen", who},
              {"seeds", seeds}};
}

TEST(HostilePeerProcessTest, ForgedLedgerRecordsAreRefusedCountedAndNeverPassedOn) {
  MeshNode a;
  a.start();
  MeshNode b({&a});
  b.start();
  ASSERT_TRUE(a.meets({&b}, 30s)) << a.output();
  const auto alice = enrolledAt(a);
  const auto bob = enrolledAt(b);
  const auto eve = enrolledAt(a);  // the hostile operator's own citizen
  const auto reward = balanceAt(a, alice);
  ASSERT_GT(reward, 0);
  ASSERT_TRUE(eventually([&] { return balanceAt(b, alice) == reward && balanceAt(a, bob) == reward; },
                         30s));

  ScriptedPeer mallory;
  const auto target = mallory.join(a.ports.syncPort, kNetwork);
  ASSERT_EQ(target, a.nodeId) << a.output();

  const auto pool = std::string(ledger::kIssuancePool);
  const auto stranger = ProbeCitizen::make();  // enrolled nowhere
  const struct {
    std::string name;
    Json entry;
  } forgeries[] = {
      {"mint: a credit with no take",
       event("EV-MINT", "issuance", Json::array({move("credit", eve.id, 1'000'000 * kCoin)}))},
      {"move: a debit of one citizen credited to another",
       event("EV-MOVE", "platform_fee",
             Json::array({move("debit", alice.id, 100 * kCoin), move("credit", eve.id, 100 * kCoin)}))},
      {"move: an escrow of coins their owner never asked for",
       event("EV-HOLD", "exchange_list",
             Json::array({Json{{"op", "hold"}, {"engine", "exchange"}, {"ref", "o-mallory"},
                               {"citizen", alice.id}, {"seeds", 100 * kCoin}, {"kind", "lock"}}}))},
      {"fee change: a genuine 1-coin transfer carried with a 998-coin fee",
       signedTransfer(alice, bob, kCoin, 1, 998 * kCoin)},
      {"fake reward: a second enrollment reward", rewardEntry("ENROLL-" + eve.id + "-again", eve, reward)},
      {"fake reward: a reward without the citizen's signed enrolment",
       rewardEntry("ENROLL-" + stranger.id, stranger, reward)},
      {"fake issuance: claims above the rate",
       event("EV-ISSUE", "issuance",
             Json::array({move("take", pool, 5000 * kCoin), move("credit", eve.id, 5000 * kCoin)}),
             Json::array({Json{{"engine", "issuance"},
                               {"record", Json{{"quendal_id", eve.id},
                                               {"claims", Json::array({Json{
                                                              {"epoch_id", 1},
                                                              {"credited_seeds", 5000 * kCoin}}})},
                                               {"claimed_at", util::nowMs()}}}}}))},
      {"fake payout: an operator payout that moves coins itself",
       event("EV-PAYOUT", "operator_payout",
             Json::array({move("take", "witness_operator", 500 * kCoin),
                          move("credit", eve.id, 500 * kCoin)}))},
      {"an event of a kind no engine makes",
       event("EV-ODD", "gift", Json::array({move("wallet", eve.id, 0)}))},
  };
  for (const auto& forgery : forgeries) {
    const auto message = mallory.message(target, "TX_REPLICATE", Json{{"entry", forgery.entry}});
    mallory.send(mallory.seal(message));
    const auto ack = mallory.answerTo(message.id);
    EXPECT_EQ(json::getString(ack["body"], "state"), "refused") << forgery.name << ": " << ack;
    const auto txId = json::getString(forgery.entry, "tx_id");
    // The node's log is read as it comes: the line may trail the answer.
    const auto logged = "Refused " + txId + " from peer " + mallory.nodeId;
    EXPECT_TRUE(eventually([&] { return a.linesWith(logged) >= 1; }, 10s)) << forgery.name;
    EXPECT_EQ(a.linesWith(logged), 1u) << forgery.name << "\n" << a.output();
  }

  // Parked flood: entries naming wallets nobody has. The peer keeps a bounded share waiting
  // and the node answers its citizens meanwhile.
  constexpr int kFlood = 2'200;
  for (int i = 0; i < kFlood; ++i) {
    auto entry = event("EV-FLOOD-" + std::to_string(i), "exchange_confirmed",
                       Json::array({Json{{"op", "release"}, {"engine", "exchange"},
                                         {"ref", "flood-" + std::to_string(i)}}}));
    mallory.send(mallory.seal(mallory.message(target, "TX_REPLICATE", Json{{"entry", entry}})));
  }
  EXPECT_EQ(balanceAt(a, alice), reward);
  EXPECT_TRUE(eventually(
      [&] { return a.linesWith("the peer keeps 2000 entries waiting here") >= 1; }, 30s))
      << a.output();

  // Honest traffic goes on: alice pays bob through a, b holds it.
  const auto paid = a.send(alice,
                           Json{{"type", "MOX_TRANSFER"}, {"from_quendal_id", alice.id},
                                {"to_quendal_id", bob.id}, {"amount_seeds", 5 * kCoin},
                                {"tx_id", crypto::randomHex(16)}, {"nonce", 1}, {"tx_nonce", 1}},
                           "MOX_TRANSFER_RESULT");
  ASSERT_EQ(paid["success"], true) << paid;
  EXPECT_TRUE(eventually([&] { return balanceAt(b, bob) == reward + 5 * kCoin; }, 20s));
  for (const auto* node : {&a, &b}) {
    EXPECT_EQ(balanceAt(*node, eve), reward);
    const auto snapshot = snapshotOf(*node);
    EXPECT_EQ(snapshot["invariant"]["ok"], true) << snapshot;
  }
  // Nothing refused on a was passed on: b never saw any of it.
  EXPECT_EQ(b.linesWith("Refused "), 0u) << b.output();
  EXPECT_EQ(b.linesWith("EV-"), 0u);
}

}  // namespace
}  // namespace mox::node::replication
