// A hostile peer against two real mox-node processes: a process of our own with a real Ed25519
// key proves itself on the mesh and sends ledger records no node could check, one forgery per
// row. Each is refused and counted against it, none reaches the other node, the supply stays
// the cap on both, and honest payments between them go on as before. A peer the registry never
// admitted has nothing it replicates handled at all.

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

  // Unauthorised peer replicating: a key that proved itself but that the registry never
  // admitted has nothing it sends handled, not even a transfer its citizen really signed.
  ScriptedPeer oscar;
  ASSERT_EQ(oscar.join(a.ports.syncPort, kNetwork), a.nodeId);
  const auto unvetted = signedTransfer(alice, bob, kCoin, 7, 0);
  oscar.send(oscar.seal(oscar.message(target, "TX_REPLICATE", Json{{"entry", unvetted}})));
  EXPECT_TRUE(eventually(
      [&] {
        return a.linesWith("Refused TX_REPLICATE from peer " + oscar.nodeId +
                           ": not authorised to replicate here") == 1;
      },
      10s))
      << a.output();

  // Mallory is vetted for its operator's own citizen, as any node joining is: from now on each
  // record it sends is checked on its own.
  ASSERT_EQ(mallory.registerAt(target, eve.id), "registered") << a.output();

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
  EXPECT_EQ(a.linesWith(json::getString(unvetted, "tx_id")), 0u);
  EXPECT_EQ(b.linesWith(json::getString(unvetted, "tx_id")), 0u);
}

// What a hostile peer says of citizens: whom it claims to serve, and what it hands them. A claim
// holds only with the citizen's own HELLO to that peer, a frame only with its author's signed
// request saying the same.
TEST(HostilePeerProcessTest, PresenceAndRelayedMessagesHoldOnlyWithTheCitizensSignatures) {
  MeshNode a;
  a.start();
  MeshNode b({&a});
  b.start();
  ASSERT_TRUE(a.meets({&b}, 30s)) << a.output();
  const auto alice = enrolledAt(a);
  const auto eve = enrolledAt(a);  // the hostile operator's own citizen
  ScriptedPeer mallory;
  const auto target = mallory.join(a.ports.syncPort, kNetwork);
  ASSERT_EQ(target, a.nodeId) << a.output();
  ASSERT_EQ(mallory.registerAt(target, eve.id), "registered") << a.output();

  auto greetingFor = [](const ProbeCitizen& c, const std::string& nodeId) {
    const auto at = std::to_string(util::nowMs());
    const auto signature = crypto::ed25519Sign(
        c.seed, crypto::asBytes(protocol::helloSignedText(c.id, at, nodeId)));
    return Json{{"quendal_id", c.id}, {"timestamp", at}, {"signature", crypto::toHex(*signature)}};
  };
  // Presence spoof: alice never greeted mallory (a greeting she signed for a proves nothing
  // there); eve did.
  const auto presence = mallory.message(
      target, "PRESENCE",
      Json{{"online", Json::array({alice.id, eve.id})},
           {"offline", Json::array()},
           {"full", true},
           {"greetings", Json::array({greetingFor(alice, a.nodeId), greetingFor(eve, mallory.nodeId)})}});
  mallory.send(mallory.seal(presence));
  EXPECT_TRUE(eventually(
      [&] {
        return a.linesWith("Refused 1 presence claim from peer " + mallory.nodeId + " (" +
                           alice.id + " first)") == 1;
      },
      10s))
      << a.output();

  // Relayed messages to alice, online at a, each as mallory hands it over.
  auto aliceOnA = a.session(alice, "MESSAGE_INCOMING", 15'000);
  auto incoming = [&](const ProbeCitizen& from, const std::string& payload) {
    return Json{{"type", "MESSAGE_INCOMING"},
                {"message_id", "MSG-" + crypto::randomHex(8)},
                {"from_quendal_id", from.id},
                {"encrypted_payload", payload},
                {"message_type", "text"}};
  };
  auto requestOf = [&](const ProbeCitizen& from, const Json& frame, const std::string& to) {
    const auto at = util::nowMs();
    Json request{{"type", "MESSAGE_SEND"},
                 {"message_id", frame["message_id"]},
                 {"to_quendal_id", to},
                 {"encrypted_payload", frame["encrypted_payload"]},
                 {"timestamp", at}};
    const auto signature = protocol::signFrame(request, from.id, 5, from.seed, at);
    request["nonce"] = 5;
    request["signature"] = signature->signature;
    return request;
  };
  const auto genuine = incoming(eve, "sealed-by-eve");
  auto altered = genuine;
  altered["encrypted_payload"] = "words eve never sent";
  const auto fromAlice = incoming(alice, "sealed-by-alice");
  const struct {
    std::string name;
    Json frame;
    Json request;
    std::string outcome;
  } deliveries[] = {
      {"without its sender's signed envelope", incoming(eve, "unsigned"), {}, "refused"},
      {"saying other than its sender signed", altered, requestOf(eve, genuine, alice.id),
       "refused"},
      {"for another recipient", genuine, requestOf(eve, genuine, eve.id), "refused"},
      {"from a citizen who never greeted that peer", fromAlice,
       requestOf(alice, fromAlice, alice.id), "refused"},
      {"as its sender signed it", genuine, requestOf(eve, genuine, alice.id), "delivered"},
  };
  for (const auto& d : deliveries) {
    Json body{{"quendal_id", alice.id}, {"frame", d.frame}, {"queue", false}};
    if (d.request.is_object()) body["request"] = d.request;
    const auto message = mallory.message(target, "CITIZEN_DELIVER", body);
    mallory.send(mallory.seal(message));
    const auto answer = mallory.answerTo(message.id);
    EXPECT_EQ(json::getString(answer["body"], "outcome"), d.outcome) << d.name << ": " << answer;
  }
  ASSERT_TRUE(aliceOnA->waitFor("MESSAGE_INCOMING", 10s));
  const auto received = ofType(aliceOnA->join(), "MESSAGE_INCOMING");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["encrypted_payload"], "sealed-by-eve");
  EXPECT_EQ(b.linesWith(mallory.nodeId), 0u);  // none of it went further
}

}  // namespace
}  // namespace mox::node::replication
