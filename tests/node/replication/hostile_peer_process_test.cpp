// A hostile peer against two real mox-node processes: a process of our own with a real Ed25519
// key proves itself on the mesh and sends records no node could check — ledger entries, then
// governance, justice, sign-in and registry records — one forgery per row. Each is refused and
// counted against it, none reaches the other node, the supply stays the cap on both, and
// honest traffic between them goes on as before. A peer the registry never admitted has
// nothing it replicates handled at all, and what a peer says of citizens holds only with their
// own signatures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/envelope.h"
#include "common/util/time.h"
#include "ledger/ledger_store.h"
#include "operators/operator_registry.h"
#include "site_login/site_login_peer_checks.h"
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

// Two real nodes that know each other and three citizens: alice at a, bob at b, and eve at a,
// the hostile operator's own citizen; each holds the enrolment reward on both nodes.
class HostilePeerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.start();
    b.start();
    ASSERT_TRUE(a.meets({&b}, 30s)) << a.output();
    alice = enrolledAt(a);
    bob = enrolledAt(b);
    eve = enrolledAt(a);
    reward = balanceAt(a, alice);
    ASSERT_GT(reward, 0);
    ASSERT_TRUE(eventually(
        [&] { return balanceAt(b, alice) == reward && balanceAt(a, bob) == reward; }, 30s));
  }

  // Honest traffic goes on: alice pays bob through a, b holds it, and the supply adds up on
  // both; nothing refused on a was passed on to b.
  void expectHonestTrafficUnaffected() {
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
    EXPECT_EQ(b.linesWith("Refused "), 0u) << b.output();
  }

  MeshNode a;
  MeshNode b{std::vector<const MeshNode*>{&a}};
  ProbeCitizen alice, bob, eve;
  std::int64_t reward = 0;
};

TEST_F(HostilePeerProcessTest, ForgedLedgerRecordsAreRefusedCountedAndNeverPassedOn) {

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
      {"fake verdict: a verdict that releases another engine's escrow",
       event("VERDICT-CASE-EV", "justice_verdict",
             Json::array({Json{{"op", "release"}, {"engine", "exchange"}, {"ref", "o-alice"}}}))},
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

  expectHonestTrafficUnaffected();
  EXPECT_EQ(b.linesWith("EV-"), 0u);  // b never saw any of it
  EXPECT_EQ(a.linesWith(json::getString(unvetted, "tx_id")), 0u);
  EXPECT_EQ(b.linesWith(json::getString(unvetted, "tx_id")), 0u);
}

// Governance, justice, sign-in and registry records, each made up by the peer: a poll closed
// with a tally nobody voted, a case closed for a plaintiff who never opened it, a site's
// registration taken over, a sign-in no citizen approved, a node that registered itself alone.
TEST_F(HostilePeerProcessTest, ForgedRecordsOfTheEnginesAreRefusedCountedAndNeverPassedOn) {

  // Alice registers her site on a, signing it as the app does.
  const std::string domain = "alice-" + crypto::randomHex(4) + ".example";
  const std::string returnUrl = "https://" + domain + "/back";
  const auto pubHex = crypto::randomHex(32);
  const auto signedAt = util::nowMs();
  const auto registration = crypto::ed25519Sign(
      alice.seed, crypto::asBytes(site_login::registrationText(domain, returnUrl, alice.id, pubHex,
                                                               signedAt)));
  const auto registered = a.send(alice,
                                 Json{{"type", "PLATFORM_REGISTER"},
                                      {"registering_quendal_id", alice.id},
                                      {"domain", domain},
                                      {"return_url", returnUrl},
                                      {"x25519_pubkey_hex", pubHex},
                                      {"signature", crypto::toHex(*registration)},
                                      {"timestamp", signedAt}},
                                 "PLATFORM_REGISTER_RESULT");
  ASSERT_EQ(registered["success"], true) << registered;
  const std::string platformId = registered["platform_id"];
  // And brings a case against bob there; eve, the only other citizen, is its jury.
  const auto opened = a.send(alice,
                             Json{{"type", "JUSTICE_DISPUTE_OPEN"},
                                  {"case_id", "CASE-" + crypto::randomHex(8)},
                                  {"defendant_id", bob.id},
                                  {"memo", "paid twice"}},
                             "JUSTICE_DISPUTE_OPENED");
  ASSERT_EQ(opened["success"], true) << opened;
  const std::string caseId = opened["case_id"];

  ScriptedPeer mallory;
  const auto target = mallory.join(a.ports.syncPort, kNetwork);
  ASSERT_EQ(target, a.nodeId) << a.output();
  ASSERT_EQ(mallory.registerAt(target, eve.id), "registered") << a.output();

  const auto now = util::nowMs();
  constexpr std::int64_t kDay = 24LL * 3600 * 1000;
  // Eve genuinely asked for the poll; its close claims votes nobody cast.
  Json create{{"type", "POLL_CREATE"},
              {"tag", "guardian_recovery_window_hours"},
              {"timestamp", now - 8 * kDay}};
  const auto created = protocol::signFrame(create, eve.id, 1, eve.seed, now - 8 * kDay);
  create["nonce"] = 1;
  create["signature"] = created->signature;
  const Json poll{{"poll_id", "poll_mallory_0001"},
                  {"constitution_tag", "guardian_recovery_window_hours"},
                  {"param_key", "guardian_recovery_window_hours"},
                  {"question", "Longer?"},
                  {"description", ""},
                  {"options", Json{"24", "48", "72", "168"}},
                  {"direction", "activate"},
                  {"created_by", eve.id},
                  {"created_at", now - 8 * kDay},
                  {"closes_at", now - kDay},
                  {"status", "closed"},
                  {"origin_node", mallory.nodeId},
                  {"petition_id", ""},
                  {"closed_at", now - kDay},
                  {"quorum_needed", 1},
                  {"final_tally", Json{0, 0, 0, 9}},
                  {"result", "168"},
                  {"applied", true},
                  {"votes", Json::array()},
                  {"request", Json{{"quendal_id", eve.id}, {"frame", create}}}};
  // Alice's case as the peer tells it: closed for her, eve seated and voting, though eve never
  // answered nor voted.
  const auto caseAs = [&](const std::string& id, const std::string& status) {
    return Json{{"case_id", id},
                {"plaintiff_id", alice.id},
                {"defendant_id", bob.id},
                {"track", "transaction"},
                {"claim_seeds", 0},
                {"bond_seeds", 0},
                {"status", status},
                {"verdict", status == "closed" ? "uphold_plaintiff" : ""},
                {"origin_node", id == caseId ? a.nodeId : mallory.nodeId},
                {"created_at", now - kDay},
                {"expires_at", now + 2 * kDay},
                {"closed_at", status == "closed" ? now : 0},
                {"jurors", Json::array({Json{{"case_id", id},
                                             {"juror_id", eve.id},
                                             {"status", "accepted"},
                                             {"invited_at", now - kDay},
                                             {"respond_by", now + kDay},
                                             {"vote", "conviction"},
                                             {"voted_at", now - 1}}})}};
  };
  Json takeover{{"platform_id", platformId},
                {"domain", domain},
                {"return_url", "https://mallory.example/steal"},
                {"owner_id", alice.id},
                {"x25519_pubkey_hex", crypto::randomHex(32)},
                {"callback_secret", crypto::randomHex(32)},
                {"registered_at", now},
                {"expires_at", now + 300 * kDay},
                {"signature", crypto::toHex(*registration)},
                {"signed_at", signedAt}};
  auto ownedByEve = takeover;  // eve's genuine signature, on alice's domain
  ownedByEve["owner_id"] = eve.id;
  ownedByEve["signed_at"] = now;
  ownedByEve["signature"] = crypto::toHex(*crypto::ed25519Sign(
      eve.seed, crypto::asBytes(site_login::registrationText(
                    domain, "https://mallory.example/steal", eve.id,
                    json::getString(ownedByEve, "x25519_pubkey_hex"), now))));
  const Json signIn{{"session_id", "mallory-session-0001"},
                    {"platform_id", platformId},
                    {"kind", "signin"},
                    {"challenge", crypto::randomHex(32)},
                    {"status", "verified"},
                    {"quendal_id", alice.id},
                    {"palm_name", ""},
                    {"issued_at", now},
                    {"expires_at", now + 600'000},
                    {"verified_at", now},
                    {"approval", crypto::randomHex(64)}};
  // Later than the record of its vetting (made within the same millisecond as `now`, maybe),
  // so that it is weighed rather than passed over as old.
  const auto alone = operators::signRecord(
      mallory.nodeId, mallory.publicKeyHex(), eve.id, 0, {}, now + 1,
      [&](crypto::ByteView text) { return mallory.sign(text); });

  const struct {
    std::string name;
    std::string type;
    Json body;
    std::string logged;  // what the node's refusal names
  } forgeries[] = {
      {"fake poll result: a closed poll whose tally nobody voted", "GOV_SYNC",
       Json{{"polls", Json::array({poll})}, {"petitions", Json::array()}}, "poll_mallory_0001"},
      {"fake verdict: a verdict on alice's case from a node that is not its origin",
       "JUSTICE_VERDICT",
       Json{{"case_id", caseId}, {"verdict", "uphold_plaintiff"}, {"closed_at", now}}, caseId},
      {"fake verdict: alice's case handed over closed, on a vote nobody cast", "JUSTICE_SYNC",
       Json{{"cases", Json::array({caseAs(caseId, "closed")})}}, caseId},
      {"a case its plaintiff never opened", "JUSTICE_CASE", caseAs("CASE-MALLORY-0001", "open"),
       "CASE-MALLORY-0001"},
      {"site record takeover: alice's domain with another return address", "SITE_LOGIN_PLATFORM",
       Json{{"platform", takeover}}, "the site " + domain},
      {"site record takeover: alice's domain for eve", "SITE_LOGIN_PLATFORM",
       Json{{"platform", ownedByEve}}, "the site " + domain},
      {"a sign-in alice never approved", "SITE_LOGIN_SESSION", Json{{"session", signIn}},
       "the session mallory-session-0001"},
      {"a link alice never paired, with a password of the peer's choosing", "SITE_LOGIN_LINK",
       Json{{"link", Json{{"quendal_id", alice.id},
                          {"platform_id", platformId},
                          {"password_verifier", "$argon2id$v=19$m=65536,t=2,p=1$bWFsbG9yeQ$x"},
                          {"issued_at", now},
                          {"session_id", "mallory-session-0002"},
                          {"approval", crypto::randomHex(64)},
                          {"approved_at", now}}}},
       "the link of " + alice.id + " to " + platformId},
      {"fake operator registration: registered alone", "OPERATOR_RECORD",
       Json{{"record", alone}}, "the registry record of " + mallory.nodeId},
  };
  for (const auto& forgery : forgeries) {
    mallory.send(mallory.seal(mallory.message(target, forgery.type, forgery.body)));
    const auto logged = "Refused " + forgery.logged + " from peer " + mallory.nodeId;
    EXPECT_TRUE(eventually([&] { return a.linesWith(logged) >= 1; }, 10s))
        << forgery.name << "\n" << a.output();
  }
  // One line per record, however often it is tried.
  for (const auto& forgery : forgeries) {
    EXPECT_EQ(a.linesWith("Refused " + forgery.logged + " from peer " + mallory.nodeId), 1u)
        << forgery.name;
  }

  // Nothing the peer claimed took hold: the parameter, the site and the case stand.
  const auto params = a.send(alice, Json{{"type", "GOV_PARAMS_ALL"}}, "GOV_PARAMS_ALL");
  EXPECT_NE(params["params"]["guardian_recovery_window_hours"], "168") << params;
  const auto again = a.send(eve,
                            Json{{"type", "PLATFORM_REGISTER"},
                                 {"registering_quendal_id", eve.id},
                                 {"domain", domain},
                                 {"return_url", "https://mallory.example/steal"},
                                 {"x25519_pubkey_hex", json::getString(ownedByEve, "x25519_pubkey_hex")},
                                 {"signature", ownedByEve["signature"]},
                                 {"timestamp", now}},
                            "PLATFORM_REGISTER_RESULT");
  EXPECT_EQ(again["error"], "DOMAIN_ALREADY_CLAIMED") << again;
  const auto cases = a.send(alice, Json{{"type", "JUSTICE_DISPUTE_LIST"}}, "JUSTICE_MY_CASES_RESULT");
  ASSERT_EQ(cases["cases"].size(), 1u) << cases;
  EXPECT_EQ(cases["cases"][0]["status"], "open") << cases;
  expectHonestTrafficUnaffected();
  EXPECT_EQ(b.linesWith("MALLORY"), 0u) << b.output();
}

// What a hostile peer says of citizens: whom it claims to serve, and what it hands them. A claim
// holds only with the citizen's own HELLO to that peer, a frame only with its author's signed
// request saying the same.
TEST_F(HostilePeerProcessTest, PresenceAndRelayedMessagesHoldOnlyWithTheCitizensSignatures) {
  // eve is the hostile operator's own citizen.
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
