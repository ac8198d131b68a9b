// Guardians, guardian recovery, inheritance vaults and their councils on the real mox-node
// binary, driven over TLS by the mox-probe tool with citizens made from phrases. After every
// step that moves coins the supply invariant is read from the node's public snapshot.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/guardian_recovery.h"
#include "support/http_client.h"
#include "support/node_database.h"
#include "support/node_process.h"
#include "support/probe_citizen.h"
#include "support/probe_run.h"
#include "vaults/vault_store.h"

namespace mox::node {
namespace {

using json::Json;
using test::ofType;
using test::ProbeCitizen;
using test::ProbeRun;
using namespace std::chrono_literals;

// Drives a node running as a separate process, reached from outside over the network. Each step
// turns JSON frames into probe arguments, lets the probe connect as one citizen, and picks the
// replies by type from the lines it prints. The tests of a suite share one node and its citizens,
// so balances and vaults carry over, and most checks compare figures before and after a step. Time
// is the real clock, so what would take days is set up through dates in frames or by editing the
// database, which happens only while the node is not running.
constexpr std::int64_t kCoin = 1'000'000;
// What a newly enrolled citizen holds: 1000 coins, or 1'000'000'000 seeds. The recovery test
// expects exactly this balance afterwards.
constexpr std::int64_t kReward = 1000 * kCoin;
// In seconds, like the release dates in frames and the expires_at column.
constexpr std::int64_t kDay = 86'400;

// The node is a process with its own clock, so dates have to be relative to the real time and not
// to a made-up one.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One real node on free ports with its own data folder; it can be stopped and started again
// on the same folder.
class Node {
 public:
  Node() = default;
  // The process works in the folder held by _dir, so it has to end before the folder goes.
  ~Node() { _process.reset(); }

  std::filesystem::path dataDir() const { return _dir.path() / "data"; }
  void start() {
    // Uses the same data folder and the same _ports each time, so a second start finds the earlier
    // state and commands built from _ports still reach the node. It returns after the ready line,
    // and a probe may connect straight away.
    _process = test::startNode(MOX_NODE_EXECUTABLE, dataDir(), _dir.path(), _ports);
    ASSERT_TRUE(_process->waitForLine("Node running", 0s)) << _process->output();
  }
  void stop() {
    // Asks for an orderly end and expects exit code 0 within 30 seconds. The old process object
    // stays in place until the next start() replaces it, so process() then shows the output of the
    // new run.
    _process->signal(SIGTERM);
    EXPECT_EQ(_process->waitExit(30s), 0) << _process->output();
  }
  const test::NodeProcess& process() const { return *_process; }

  std::string probeCommand(const ProbeCitizen& c, const std::vector<std::string>& args) const {
    return test::probeCommand(MOX_NODE_EXECUTABLE, _ports.moxPort, c, args);
  }
  // Blocks until the probe has ended and returns every line it printed, including notices the test
  // did not ask for.
  std::vector<Json> probe(const ProbeCitizen& c, const std::vector<std::string>& args) const {
    return ProbeRun(probeCommand(c, args)).join();
  }
  // Sends the frames in order and returns every line up to the last reply of `replyType`
  // (one reply per frame).
  std::vector<Json> askAll(const ProbeCitizen& c, const std::vector<Json>& frames,
                           const std::string& replyType,
                           const std::vector<std::string>& extra = {}) const {
    // The probe ends after as many replies of this type as there are frames. If one frame is
    // answered with another type, the count is not reached and the run lasts until the wait is
    // over.
    std::vector<std::string> args{
        "--until", replyType, "--until-count", std::to_string(frames.size()), "--wait", "10000"};
    for (const auto& f : frames) {
      args.push_back("--send");
      args.push_back(json::compact(f));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return probe(c, args);
  }
  // The replies of askAll, one per frame.
  std::vector<Json> ask(const ProbeCitizen& c, const std::vector<Json>& frames,
                        const std::string& replyType,
                        const std::vector<std::string>& extra = {}) const {
    auto replies = ofType(askAll(c, frames, replyType, extra), replyType);
    EXPECT_EQ(replies.size(), frames.size()) << replyType;
    // Callers index the replies by frame. Filling up with empty values after a shortfall makes
    // their checks fail on a null instead of reading past the end.
    replies.resize(frames.size());
    return replies;
  }
  Json ask1(const ProbeCitizen& c, const Json& frame, const std::string& replyType) const {
    // There is always a first element, because ask() returns one entry per frame even when the
    // reply is missing.
    return ask(c, {frame}, replyType).front();
  }

  ProbeCitizen enrolled() const {
    auto c = ProbeCitizen::make();
    // The probe must not open with a HELLO here, since the node does not know this citizen before
    // the enrolment frames have gone through.
    std::vector<std::string> args{"--hello", "none",    "--wait",
                                  "10000",   "--until", "PALM_EMBEDDING_RESULT"};
    for (const auto& frame : test::enrolmentFrames(c)) {
      args.push_back("--send");
      // These frames are text already, so they are passed on without being serialised again.
      args.push_back(frame);
    }
    const auto result = ofType(probe(c, args), "PALM_EMBEDDING_RESULT");
    EXPECT_TRUE(!result.empty() && result[0]["success"] == true);
    return c;
  }
  Json balance(const ProbeCitizen& c) const {
    return ask1(c, Json{{"type", "BALANCE_QUERY"}}, "MOX_BALANCE_RESULT");
  }
  // Wallets plus pools are exactly the cap.
  void expectSupply() const {
    const auto answer = test::httpRequest(_ports.httpPort, "GET", "/economy/snapshot");
    const auto snapshot = json::parse(answer.body).value_or(Json::object());
    // Read over HTTP from the running node and not from its database, so the check covers what the
    // node itself reports.
    EXPECT_EQ(snapshot["invariant"]["ok"], true) << answer.body;
    EXPECT_EQ(snapshot["invariant"]["grand_total_seeds"], snapshot["invariant"]["expected_seeds"]);
  }

 private:
  test::TempDir _dir;
  test::NodePorts _ports;
  std::unique_ptr<test::NodeProcess> _process;
};

// Returns the first close line, or an empty value if the connection was not closed. An empty value
// equals no close code, so the comparison fails instead of matching by chance.
Json closeOf(const std::vector<Json>& lines) {
  for (const auto& l : lines) {
    if (json::getString(l, "_probe") == "closed") return l;
  }
  return Json();
}

// ---------------------------------------------------------------------------------------------
// Guardians and guardian recovery

constexpr const char* kExpiredCode = "RECOVERY-EEEEEEEEEEEEEEEE";

class GuardianProcessTest : public ::testing::Test {
 protected:
  // One node serves the whole suite, because starting it and enrolling citizens is slow. The
  // expired session is written before the first start, so the table has to be created here. The
  // inner block closes the database before the node opens the same file.
  static void SetUpTestSuite() {
    node = std::make_unique<Node>();
    {
      // A recovery whose window closed long ago.
      test::NodeDatabase database(node->dataDir());
      vaults::ensureVaultSchema(database.db());
      // The window closed two seconds into 1970 while the stored status is still open, so a
      // refusal has to come from comparing times and not from the status.
      database.db().execute(
          "INSERT INTO recovery_sessions (session_id, request_id, new_public_key, status, "
          "created_at, expires_at) VALUES (?1, 'GRR-OLD', ?2, 'open', 1, 2)",
          kExpiredCode, std::string(64, 'a'));
    }
    node->start();
  }
  static void TearDownTestSuite() { node.reset(); }

  // Here citizen_id is the sender, who is naming a guardian for their own account.
  static Json add(const ProbeCitizen& c, const std::string& guardianId) {
    return Json{{"type", "GUARDIAN_ADD"}, {"citizen_id", c.id}, {"guardian_id", guardianId}};
  }
  // Here citizen_id is the account to be recovered, not the guardian who sends the frame.
  static Json approve(const std::string& code, const std::string& citizenId) {
    return Json{
        {"type", "GUARDIAN_APPROVE"}, {"recovery_session_id", code}, {"citizen_id", citizenId}};
  }

  static inline std::unique_ptr<Node> node;
};

TEST_F(GuardianProcessTest, GuardiansAreEnrolledOthersUpToTheLimitAndNamingAgainSucceeds) {
  std::vector<ProbeCitizen> c;
  // The first is the one being guarded, the next five fill the limit, and the last is one too
  // many.
  for (int i = 0; i < 7; ++i) c.push_back(node->enrolled());
  // The frames share one connection and are answered in order, so each result depends on those
  // before it. The fifth guardian is accepted at index 8 and the sixth refused at index 9, but at
  // index 10 the first is named again and succeeds: a repeat adds nobody, so the limit does not
  // apply.
  const auto results = node->ask(
      c[0],
      {Json{{"type", "GUARDIAN_ADD"}}, add(c[0], "MOX-0000000000000000"), add(c[0], c[0].id),
       Json{{"type", "GUARDIAN_ADD"}, {"citizen_id", c[1].id}, {"guardian_id", c[2].id}},
       add(c[0], c[1].id), add(c[0], c[2].id), add(c[0], c[3].id), add(c[0], c[4].id),
       add(c[0], " " + c[5].id + " "), add(c[0], c[6].id), add(c[0], c[1].id)},
      "GUARDIAN_ADD_RESULT");
  // In step with the frames above, where an empty text stands for success.
  const std::vector<std::string> errors{"MISSING_GUARDIAN_ID",
                                        "GUARDIAN_NOT_ENROLLED",
                                        "GUARDIAN_IS_SELF",
                                        "SENDER_MISMATCH",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "GUARDIAN_LIMIT_REACHED",
                                        ""};
  for (std::size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i]["success"], errors[i].empty()) << results[i];
    EXPECT_EQ(json::getString(results[i], "error"), errors[i]);
  }
  EXPECT_EQ(results[8]["guardian_id"], c[5].id);  // named trimmed

  const auto mine = node->ask1(c[0], Json{{"type", "GUARDIAN_LIST"}}, "GUARDIAN_LIST_RESULT");
  ASSERT_EQ(mine["guardians"].size(), 5u) << mine;  // c1 once, however often named
  // The list keeps the order in which the guardians were named.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(mine["guardians"][i]["guardian_id"], c[i + 1].id);
  EXPECT_TRUE(mine["guarding"].empty());

  // The guardian heard of it at the next handshake, and sees whom they guard.
  const auto lines = node->probe(
      c[1], {"--send", R"({"type":"GUARDIAN_LIST"})", "--until", "GUARDIAN_LIST_RESULT"});
  const auto invites = ofType(lines, "GUARDIAN_INVITE");
  // One invitation, although this guardian was named twice.
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]["citizen_id"], c[0].id);
  const auto theirs = ofType(lines, "GUARDIAN_LIST_RESULT").at(0);
  ASSERT_EQ(theirs["guarding"].size(), 1u);
  EXPECT_EQ(theirs["guarding"][0]["citizen_id"], c[0].id);
  // Lists are the caller's own.
  EXPECT_EQ(node->ask1(c[1], Json{{"type", "GUARDIAN_LIST"}, {"citizen_id", c[0].id}},
                       "GUARDIAN_LIST_RESULT")["error"],
            "SENDER_MISMATCH");
}

TEST_F(GuardianProcessTest, TwoOfThreeGuardiansMoveTheAccountToTheNewDevicesKey) {
  const auto citizen = node->enrolled();
  const auto g1 = node->enrolled();
  const auto g2 = node->enrolled();
  const auto g3 = node->enrolled();
  const auto stranger = node->enrolled();
  // With three guardians the threshold is two, which the reply to the opening request confirms
  // below.
  for (const auto* g : {&g1, &g2, &g3}) {
    ASSERT_EQ(node->ask1(citizen, add(citizen, g->id), "GUARDIAN_ADD_RESULT")["success"], true);
  }
  const auto code = "RECOVERY-" + vaults::randomUpperHex(8);
  // The seed is kept because the test later signs in with it. The key derived from it is what the
  // completed recovery must report.
  const auto newSeed = crypto::randomBytes(32);
  const auto newKey = crypto::toHex(crypto::ed25519FromSeed(newSeed)->publicKey);
  const auto device = ProbeCitizen::make();  // the new device: no identity the node knows

  // The old device stays connected throughout.
  ProbeRun oldDevice(
      node->probeCommand(citizen, {"--send", R"({"type":"BALANCE_QUERY"})", "--wait", "30000"}));
  // The old connection has to be signed in before the recovery starts, or its closing at the end
  // would prove nothing about a live session. The probe runs in the background until join().
  ASSERT_TRUE(oldDevice.waitFor("MOX_BALANCE_RESULT", 20s));

  // The new device opens the session, then goes away.
  const auto opened = node->ask(device, {*protocol::guardianRecoveryRequest(code, newSeed)},
                                "GUARDIAN_RECOVERY_INIT_RESULT", {"--hello", "none"})
                          .front();
  EXPECT_EQ(opened["success"], true) << opened;
  // The request carries a code and a key but no citizen, so the session is not tied to any account
  // at this point.
  EXPECT_EQ(opened["threshold"], 2);
  EXPECT_EQ(opened["status"], "open");

  // Refusals, then a first approval that binds the session; a repeat counts once.
  const auto results =
      node->ask(stranger,
                {approve(code, citizen.id), approve("RECOVERY-0000000000000000", citizen.id),
                 approve(kExpiredCode, citizen.id)},
                "GUARDIAN_APPROVE_RESULT");
  // The sender guards nobody, yet the unknown and the expired code get their own errors: the
  // session is looked up and its time checked before the guardian's standing.
  EXPECT_EQ(results[0]["error"], "NOT_A_GUARDIAN");
  EXPECT_EQ(results[1]["error"], "SESSION_NOT_FOUND");
  EXPECT_EQ(results[2]["error"], "SESSION_EXPIRED");
  const auto first = node->ask(g1, {approve(code, citizen.id), approve(code, citizen.id)},
                               "GUARDIAN_APPROVE_RESULT");
  EXPECT_EQ(first[0]["approvals_received"], 1) << first[0];
  // The same guardian again is no error and leaves the count at one, so a repeated frame cannot
  // make up the threshold.
  EXPECT_EQ(first[1]["approvals_received"], 1) << first[1];
  // The first approval fixed the account, so a guardian naming another one is refused. This adds
  // no approval either, as the next update the device hears still says one.
  EXPECT_EQ(node->ask1(g2, approve(code, stranger.id), "GUARDIAN_APPROVE_RESULT")["error"],
            "CITIZEN_MISMATCH");

  // The device comes back and asks: it hears the state, then every change.
  ProbeRun back(node->probeCommand(
      device,
      {"--hello", "none", "--send",
       json::compact(Json{{"type", "GUARDIAN_RECOVERY_STATUS"}, {"recovery_session_id", code}}),
       "--wait", "30000", "--until", "GUARDIAN_RECOVERY_COMPLETE"}));
  // Waiting for the answer makes sure the device is listening before the deciding approval is
  // sent. Otherwise that change could come first, and the device would hear one update instead of
  // the two expected below.
  ASSERT_TRUE(back.waitFor("GUARDIAN_APPROVAL_UPDATE", 20s));

  // The third guardian was alerted without the code, and approves with it.
  const auto lines = node->probe(g3, {"--send", json::compact(approve(code, citizen.id)), "--until",
                                      "GUARDIAN_APPROVE_RESULT"});
  const auto alerts = ofType(lines, "GUARDIAN_APPROVAL_REQUEST");
  // The alert was waiting for this guardian and arrives when the probe signs in, before the
  // approval is answered.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["citizen_id"], citizen.id);
  EXPECT_FALSE(json::getString(alerts[0], "request_id").empty());
  // The whole text of the alert is searched, so the code may not turn up in any field. It has to
  // reach the guardian from the person asking.
  EXPECT_EQ(json::compact(alerts[0]).find(code), std::string::npos);
  const auto done = ofType(lines, "GUARDIAN_APPROVE_RESULT").at(0);
  // The first and third guardian make two approvals and meet the threshold. The second has not
  // approved anything.
  EXPECT_EQ(done["status"], "complete") << done;

  const auto heard = back.join();
  const auto updates = ofType(heard, "GUARDIAN_APPROVAL_UPDATE");
  // The first is the answer to the status request, with one approval, and the second was sent
  // unasked when the third guardian approved.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0]["approvals_received"], 1);
  EXPECT_EQ(updates[0]["citizen_id"], citizen.id);
  EXPECT_EQ(updates[1]["approvals_received"], 2);
  EXPECT_EQ(updates[1]["status"], "complete");
  const auto complete = ofType(heard, "GUARDIAN_RECOVERY_COMPLETE");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["citizen_id"], citizen.id);
  EXPECT_EQ(complete[0]["new_pub_key"], newKey);

  // The old key's connection was closed; the old key is refused, the new one welcomed.
  const auto old = oldDevice.join();
  EXPECT_EQ(closeOf(old)["code"], 4007) << closeOf(old);
  // The last error is the one that counts, because it belongs to the closing.
  EXPECT_EQ(ofType(old, "ERROR").back()["code"], "HELLO_KEY_MISMATCH");
  // A new connection with the old key ends with the same code, so the key itself is refused and
  // not just the connection that was open.
  EXPECT_EQ(closeOf(node->probe(citizen, {"--wait", "5000"}))["code"], 4007);
  // The same citizen id with the new seed in place of its own key. The full reward is still there,
  // which shows that recovery changes the key and leaves the wallet with the account.
  const auto welcomed =
      node->probe(citizen, {"--key-seed", crypto::toHex(newSeed), "--send",
                            R"({"type":"BALANCE_QUERY"})", "--until", "MOX_BALANCE_RESULT"});
  ASSERT_EQ(ofType(welcomed, "HELLO_ACK").size(), 1u);
  EXPECT_EQ(ofType(welcomed, "MOX_BALANCE_RESULT").at(0)["balance_seeds"], kReward);
  node->expectSupply();
}

// ---------------------------------------------------------------------------------------------
// Inheritance vaults and councils: six citizens on one node

class VaultProcessTest : public ::testing::Test {
 protected:
  // The enrolled citizens decide the council: without the donor and the heir, four remain, and
  // four seats need three approvals. Enrolling anyone else in this suite would change the
  // council's size and with it the votes that the tests count.
  static void SetUpTestSuite() {
    node = std::make_unique<Node>();
    node->start();
    donor = node->enrolled();
    heir = node->enrolled();
    for (auto& m : members) m = node->enrolled();
  }
  static void TearDownTestSuite() { node.reset(); }

  // Claim keys and family phrases go into frames as hashes, so the same phrase has to be hashed
  // the same way when a vault is made and when it is claimed.
  static std::string keyHash(const std::string& key) { return crypto::sha256Hex(key); }
  static Json create(std::int64_t seeds, std::int64_t releaseDate, const std::string& claimKey,
                     std::int64_t publishYears, const std::string& familyPhrase = "") {
    // The frame names the donor, so it has to be sent on the donor's connection. The beneficiary
    // is the same for each vault, which means a name search cannot tell them apart by name.
    Json frame{{"type", "ALLOCATION_CREATE"},
               {"quendal_id", donor.id},
               {"beneficiary_name_hash", crypto::sha256Hex(std::string("ada lovelace"))},
               {"beneficiary_name_encrypted", "v2:c2VhbGVk"},
               {"amount_seeds", seeds},
               {"release_date", releaseDate},
               {"claim_key_hash", keyHash(claimKey)},
               {"public_statement", "For my family"},
               {"publish_after_years", publishYears}};
    // Without a phrase both fields are left out, not sent empty.
    if (!familyPhrase.empty()) {
      frame["family_key_1_hash"] = keyHash(familyPhrase);
      frame["family_key_1_hint"] = "the sled";
    }
    return frame;
  }
  static std::string created(const Json& frame) {
    const auto reply = node->ask1(donor, frame, "ALLOCATION_CREATED");
    EXPECT_EQ(reply["success"], true) << reply;
    return json::getString(reply, "allocation_id");
  }
  static Json stage2(const std::string& vaultId, const std::string& phrase) {
    // Names the heir as claimant, so sending it as anyone else needs that field changed or removed
    // first.
    return Json{{"type", "ALLOCATION_CLAIM_STAGE2"},
                {"allocation_id", vaultId},
                {"family_key_hashes", Json::array({keyHash(phrase)})},
                {"claimant_statement", "She raised me"},
                {"claimant_quendal_id", heir.id}};
  }
  static Json vote(std::int64_t councilId, const std::string& choice) {
    return Json{{"type", "ALLOCATION_COUNCIL_VOTE"}, {"council_id", councilId}, {"vote", choice}};
  }
  static Json list() {
    return node->ask1(donor, Json{{"type", "ALLOCATION_LIST"}, {"quendal_id", donor.id}},
                      "ALLOCATION_LIST_RESULT");
  }
  static Json vaultIn(const Json& listed, const std::string& id) {
    // Gives an empty value when the vault is not in the list, so a check on its status fails
    // instead of passing unnoticed.
    for (const auto& row : listed["allocations"]) {
      if (row["id"] == id) return row;
    }
    return Json();
  }

  // Static because the suite's set-up is static and runs once. What one test leaves behind is
  // there for the next.
  static inline std::unique_ptr<Node> node;
  static inline ProbeCitizen donor;
  static inline ProbeCitizen heir;
  static inline ProbeCitizen members[4];
};

TEST_F(VaultProcessTest, AVaultLocksPartOfTheBalanceInTheOwnersRowUntilCancelled) {
  // Taken afresh, since other tests on this node may have left vaults behind.
  const auto before = node->balance(donor);
  const auto spendable = json::getInt(before, "spendable_seeds");
  // One seed more than can be spent, the smallest amount that must be refused.
  const auto tooMuch =
      node->ask1(donor, create(spendable + 1, nowSeconds() + kDay, "K", 0), "ALLOCATION_CREATED");
  EXPECT_EQ(tooMuch["error"],
            "Insufficient available balance. Available: " + std::to_string(spendable) + " seeds");

  const auto id = created(create(100 * kCoin, nowSeconds() + 30 * kDay, "MOXW-AAAA-BBBB-CCCC", 5));
  EXPECT_TRUE(id.starts_with("ALLOC-")) << id;
  auto held = node->balance(donor);
  // Locking moves 100'000'000 seeds from the spendable to the locked figure of the same wallet and
  // leaves their sum, the balance, as it was.
  EXPECT_EQ(held["spendable_seeds"], spendable - 100 * kCoin);
  EXPECT_EQ(held["locked_seeds"], json::getInt(before, "locked_seeds") + 100 * kCoin);
  EXPECT_EQ(held["balance_seeds"], before["balance_seeds"]);  // still the owner's
  node->expectSupply();
  auto listed = list();
  EXPECT_EQ(vaultIn(listed, id)["status"], "locked");
  EXPECT_EQ(vaultIn(listed, id)["amount_seeds"], 100 * kCoin);
  // The wallet's locked figure and the sum over the vaults are reported separately and have to
  // agree.
  EXPECT_EQ(listed["total_locked_seeds"], held["locked_seeds"]);
  // Searches the whole reply for the field name, so the hash may not appear at any depth.
  EXPECT_EQ(json::compact(listed).find("claim_key_hash"), std::string::npos);

  // Only the owner sees the list, and cancels, once.
  EXPECT_EQ(node->ask1(heir, Json{{"type", "ALLOCATION_LIST"}, {"quendal_id", donor.id}},
                       "ALLOCATION_LIST_RESULT")["error"],
            "SENDER_MISMATCH");
  EXPECT_EQ(node->ask1(heir, Json{{"type", "ALLOCATION_CANCEL"}, {"allocation_id", id}},
                       "ALLOCATION_CANCELLED")["error"],
            "Not your allocation");
  // Both cancellations go over one connection, so the second meets a vault that is already
  // cancelled. If it succeeded too, the seeds would be returned twice.
  const auto cancels = node->ask(donor,
                                 {Json{{"type", "ALLOCATION_CANCEL"}, {"allocation_id", id}},
                                  Json{{"type", "ALLOCATION_CANCEL"}, {"allocation_id", id}}},
                                 "ALLOCATION_CANCELLED");
  EXPECT_EQ(cancels[0]["success"], true) << cancels[0];
  EXPECT_EQ(cancels[0]["returned_seeds"], 100 * kCoin);
  EXPECT_EQ(cancels[1]["error"], "Cannot cancel allocation with status: cancelled");
  const auto after = node->balance(donor);
  EXPECT_EQ(after["spendable_seeds"], before["spendable_seeds"]);
  EXPECT_EQ(after["locked_seeds"], before["locked_seeds"]);
  EXPECT_EQ(vaultIn(list(), id)["status"], "cancelled");
  node->expectSupply();
}

TEST_F(VaultProcessTest, TheClaimKeyPaysOnceTheReleaseDateHasCome) {
  const auto early = created(create(5 * kCoin, nowSeconds() + 3 * kDay, "MOXW-EARL-YEAR-LYKY", 5));
  // Its release date was yesterday, but publication is five years off. The key still pays, because
  // stage one depends on the release date and not on publication.
  const auto ready = created(create(7 * kCoin, nowSeconds() - kDay, "MOXW-REDY-REDY-REDY", 5));
  const auto heirBefore = json::getInt(node->balance(heir), "balance_seeds");
  // Read after both vaults were made, so the later difference in locked seeds is the payment
  // alone.
  const auto donorBefore = node->balance(donor);
  // Without an id the vault has to be found by the key's hash, with one the key is checked against
  // that vault. This is why a wrong key gives two different errors below.
  const auto claim = [](const std::string& key, const std::string& id = "") {
    Json frame{{"type", "ALLOCATION_CLAIM_STAGE1"},
               {"claim_key_hash", keyHash(key)},
               {"claimant_quendal_id", heir.id}};
    if (!id.empty()) frame["allocation_id"] = id;
    return frame;
  };
  // The payment comes fifth, after four refusals, and the same claim follows it. That order shows
  // that a refused attempt does not spoil the vault and that a paid one cannot pay again.
  const auto lines =
      node->askAll(heir,
                   {claim("MOXW-EARL-YEAR-LYKY"), claim("MOXW-WRNG-WRNG-WRNG", ready),
                    claim("MOXW-NONE-NONE-NONE"),
                    Json{{"type", "ALLOCATION_CLAIM_STAGE1"},
                         {"claim_key_hash", keyHash("x")},
                         {"claimant_quendal_id", donor.id}},
                    claim("MOXW-REDY-REDY-REDY"), claim("MOXW-REDY-REDY-REDY")},
                   "ALLOCATION_CLAIMED");
  const auto replies = ofType(lines, "ALLOCATION_CLAIMED");
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_TRUE(
      json::getString(replies[0], "error").starts_with("Release date not reached. Unlocks: "))
      << replies[0];
  // The claim gave no id, so this shows that the vault was found by its key even though it was too
  // early to pay.
  EXPECT_EQ(replies[0]["allocation_id"], early);
  EXPECT_EQ(replies[1]["error"], "Invalid claim key");
  EXPECT_EQ(replies[2]["error"], "Allocation not found");
  EXPECT_EQ(replies[3]["error"], "SENDER_MISMATCH");
  EXPECT_EQ(replies[4]["success"], true) << replies[4];
  EXPECT_EQ(replies[4]["amount_seeds"], 7 * kCoin);
  EXPECT_EQ(replies[4]["claimed_by"], heir.id);
  EXPECT_EQ(replies[5]["error"], "Already claimed");

  // Paid from the owner's locked seeds, with a notice and a history row.
  const auto notices = ofType(lines, "MOX_TRANSFER_RECEIVED");
  // Two claims with the right key, but one notice, because the second paid nothing.
  ASSERT_EQ(notices.size(), 1u);
  const auto history = node->ask1(heir, Json{{"type", "TX_HISTORY_REQUEST"}}, "TX_HISTORY_RESULT");
  // The heir may have other history, so the row is looked for by the notice's transaction id and
  // not by its position.
  bool recorded = false;
  for (const auto& row : history["transactions"]) {
    recorded = recorded || row["tx_id"] == notices[0]["tx_id"];
  }
  EXPECT_TRUE(recorded) << history;
  EXPECT_EQ(notices[0]["amount_seeds"], 7 * kCoin);
  EXPECT_EQ(notices[0]["from_id"], donor.id);
  EXPECT_EQ(notices[0]["source"], "vault_claim");
  EXPECT_EQ(json::getInt(node->balance(heir), "balance_seeds") - heirBefore, 7 * kCoin);
  const auto donorAfter = node->balance(donor);
  // The donor could spend just as much before as after: the payment came wholly out of the locked
  // part.
  EXPECT_EQ(donorAfter["spendable_seeds"], donorBefore["spendable_seeds"]);
  EXPECT_EQ(json::getInt(donorBefore, "locked_seeds") - json::getInt(donorAfter, "locked_seeds"),
            7 * kCoin);
  EXPECT_EQ(vaultIn(list(), ready)["status"], "claimed");
  node->expectSupply();
}

TEST_F(VaultProcessTest, ACouncilOfTheOtherCitizensDecidesAStageTwoClaimOnce) {
  // Published at once, with a release date 90 days ahead. A council can still decide on it, so the
  // release date binds the claim key and not stage two.
  const auto vault =
      created(create(20 * kCoin, nowSeconds() + 90 * kDay, "MOXW-LOST", 0, "rosebud"));
  const auto unpublished = created(create(kCoin, nowSeconds(), "MOXW-LATE", 10, "rosebud"));
  const auto cancelled = created(create(kCoin, nowSeconds(), "MOXW-GONE", 0, "rosebud"));
  node->ask1(donor, Json{{"type", "ALLOCATION_CANCEL"}, {"allocation_id", cancelled}},
             "ALLOCATION_CANCELLED");

  // The name search offers the published vault only.
  const auto found = node->ask1(heir,
                                Json{{"type", "UNCLAIMED_BROADCAST_SEARCH"},
                                     {"name_hash", crypto::sha256Hex(std::string("ada lovelace"))}},
                                "UNCLAIMED_BROADCAST_RESULT");
  // Vaults left by other tests share this beneficiary, so the results are searched and not
  // compared as a whole.
  bool offered = false;
  for (const auto& row : found["results"]) {
    offered = offered || row["allocation_id"] == vault;
    EXPECT_NE(row["allocation_id"], unpublished);
    EXPECT_NE(row["allocation_id"], cancelled);
  }
  EXPECT_TRUE(offered) << found;
  // The same rows are sent under two names, and both have to stay alike.
  EXPECT_EQ(found["allocations"], found["results"]);

  auto wrongActor = stage2(vault, "rosebud");
  // Sent on the heir's connection but naming another citizen as the claimant.
  wrongActor["claimant_quendal_id"] = members[0].id;
  // Each refusal has its own cause, and none of them convenes a council: the valid claim further
  // down still succeeds.
  const auto refusals =
      node->ask(heir,
                {stage2("ALLOC-0000000000000000", "rosebud"), stage2(cancelled, "rosebud"),
                 stage2(unpublished, "rosebud"), stage2(vault, "sled"), wrongActor},
                "ALLOCATION_CLAIM_STAGE2_RESULT");
  EXPECT_EQ(refusals[0]["error"], "Allocation not found");
  EXPECT_EQ(refusals[1]["error"], "Allocation cancelled");
  EXPECT_EQ(refusals[2]["error"], "Allocation not published");
  EXPECT_EQ(refusals[3]["error"], "Family key verification failed");
  EXPECT_EQ(refusals[4]["error"], "SENDER_MISMATCH");
  auto own = stage2(vault, "rosebud");
  // With the field gone the sender counts as the claimant. Left in, it would name the heir on the
  // donor's connection, and the frame would be refused for that instead.
  own.erase("claimant_quendal_id");
  EXPECT_EQ(node->ask1(donor, own, "ALLOCATION_CLAIM_STAGE2_RESULT")["error"],
            "Cannot claim your own allocation");

  // Two equal claims in a row: the first convenes the council, and the second finds the vault
  // under review and does not get a council of its own.
  const auto convened = node->ask(heir, {stage2(vault, "rosebud"), stage2(vault, "rosebud")},
                                  "ALLOCATION_CLAIM_STAGE2_RESULT");
  ASSERT_EQ(convened[0]["success"], true) << convened[0];
  EXPECT_EQ(convened[0]["council_size"], 4);  // everyone but the owner and the claimant
  EXPECT_EQ(convened[1]["error"], "Allocation under council review");
  const auto councilId = json::getInt(convened[0], "council_id");
  EXPECT_EQ(vaultIn(list(), vault)["status"], "pending_council");

  const auto theirs =
      node->ask1(heir, Json{{"type", "ALLOCATION_MY_COUNCILS"}}, "ALLOCATION_MY_COUNCILS_RESULT");
  ASSERT_FALSE(theirs["councils"].empty()) << theirs;
  // The claimant can follow the council without sitting on it, so role and membership are separate
  // fields.
  EXPECT_EQ(theirs["councils"][0]["role"], "claimant");
  EXPECT_EQ(theirs["councils"][0]["is_member"], false);
  // Copied out of the reply, which is a temporary, so the value remains usable after this
  // statement.
  const auto seat = node->ask1(members[0], Json{{"type", "ALLOCATION_MY_COUNCILS"}},
                               "ALLOCATION_MY_COUNCILS_RESULT")["councils"][0];
  EXPECT_EQ(seat["id"], councilId);
  EXPECT_EQ(seat["is_member"], true);
  EXPECT_EQ(seat["has_voted"], false);
  EXPECT_EQ(seat["claimant_quendal_id"], heir.id);
  EXPECT_EQ(seat["claimant_statement"], "She raised me");
  EXPECT_EQ(seat["family_key_1_hint"], "the sled");
  EXPECT_EQ(seat["status"], "active");

  // Read before any vote, so the difference after the decision is what the council paid.
  const auto heirBefore = json::getInt(node->balance(heir), "balance_seeds");
  EXPECT_EQ(
      node->ask1(donor, vote(councilId, "approve"), "ALLOCATION_COUNCIL_VOTE_RESULT")["error"],
      "Not a council member");
  // The unknown choice comes first, and the valid vote after it is accepted, so a bad frame does
  // not use up the member's vote.
  const auto m0 =
      node->ask(members[0],
                {vote(councilId, "maybe"), vote(councilId, "approve"), vote(councilId, "approve")},
                "ALLOCATION_COUNCIL_VOTE_RESULT");
  EXPECT_EQ(m0[0]["error"], "Missing/invalid fields");
  EXPECT_EQ(m0[1]["status"], "active");
  EXPECT_EQ(m0[2]["error"], "Already voted");
  // Two approvals of four seats are still one short of two thirds, which is three.
  EXPECT_EQ(node->ask1(members[1], vote(councilId, "approve"),
                       "ALLOCATION_COUNCIL_VOTE_RESULT")["status"],
            "active");
  const auto decided =
      node->ask1(members[2], vote(councilId, "approve"), "ALLOCATION_COUNCIL_VOTE_RESULT");
  EXPECT_EQ(decided["status"], "approved") << decided;
  // This member has not voted yet, so the refusal is about the closed council and not about a
  // second vote.
  EXPECT_EQ(
      node->ask1(members[3], vote(councilId, "approve"), "ALLOCATION_COUNCIL_VOTE_RESULT")["error"],
      "Council not active");
  EXPECT_EQ(json::getInt(node->balance(heir), "balance_seeds") - heirBefore, 20 * kCoin);
  EXPECT_EQ(vaultIn(list(), vault)["status"], "claimed");
  node->expectSupply();

  // Rejection: approval can no longer reach three of four, and the vault is the owner's again.
  const auto second = created(create(3 * kCoin, nowSeconds(), "MOXW-TWO", 0, "rosebud"));
  const auto review = node->ask1(heir, stage2(second, "rosebud"), "ALLOCATION_CLAIM_STAGE2_RESULT");
  const auto secondCouncil = json::getInt(review, "council_id");
  node->ask1(members[0], vote(secondCouncil, "reject"), "ALLOCATION_COUNCIL_VOTE_RESULT");
  // Two rejections leave two possible approvals where three are needed, so the council ends with
  // two seats still silent.
  EXPECT_EQ(node->ask1(members[1], vote(secondCouncil, "reject"),
                       "ALLOCATION_COUNCIL_VOTE_RESULT")["status"],
            "rejected");
  EXPECT_EQ(vaultIn(list(), second)["status"], "locked");
  // A vault under review could not be handed back like this, so the cancellation confirms that the
  // council let go of it.
  EXPECT_EQ(node->ask1(donor, Json{{"type", "ALLOCATION_CANCEL"}, {"allocation_id", second}},
                       "ALLOCATION_CANCELLED")["success"],
            true);
  node->expectSupply();
}

TEST_F(VaultProcessTest, ALockAndItsCouncilSurviveARestartAndExpireWhileTheNodeIsDown) {
  const auto vault = created(create(4 * kCoin, nowSeconds(), "MOXW-REST", 0, "rosebud"));
  // The heir may have just been rejected for another vault in this suite. That wait does not carry
  // over to this new vault.
  const auto review = node->ask1(heir, stage2(vault, "rosebud"), "ALLOCATION_CLAIM_STAGE2_RESULT");
  ASSERT_EQ(review["success"], true) << review;
  const auto councilId = json::getInt(review, "council_id");
  // Read after the council has been convened, so the restarts below are compared with a vault
  // under review.
  const auto before = node->balance(donor);

  // Used after a plain restart and after the expiry. In both cases the seeds have to stay locked:
  // neither paid out, nor returned to the spendable part, nor locked a second time.
  const auto unchanged = [&] {
    const auto now = node->balance(donor);
    EXPECT_EQ(now["spendable_seeds"], before["spendable_seeds"]);
    EXPECT_EQ(now["locked_seeds"], before["locked_seeds"]);
  };

  // A plain restart: the council goes on, the lock stays a lock.
  node->stop();
  node->start();
  unchanged();
  EXPECT_EQ(vaultIn(list(), vault)["status"], "pending_council");
  // An abstention leaves three open seats, just enough for three approvals, so the council has to
  // stay active.
  EXPECT_EQ(node->ask1(members[0], vote(councilId, "abstain"),
                       "ALLOCATION_COUNCIL_VOTE_RESULT")["status"],
            "active");

  // Its week runs out while the node is down: at start the vault is locked again.
  node->stop();
  {
    // Opened only after the node has stopped, and closed at the end of the block before it starts
    // again, so the two do not work on the file at the same time.
    test::NodeDatabase database(node->dataDir());
    // One second in the past stands in for the week, so the node finds the council already over
    // when it starts.
    database.db().execute("UPDATE councils SET expires_at = ?2 WHERE id = ?1", councilId,
                          nowSeconds() - 1);
  }
  node->start();
  // Exactly one such line from the latest process: the expiry was handled once at this start.
  EXPECT_EQ(node->process().countLines("[COUNCIL] council " + std::to_string(councilId) +
                                       " expired undecided"),
            1u);
  unchanged();
  EXPECT_EQ(vaultIn(list(), vault)["status"], "locked");
  // This member had not voted, so it is the expired council that turns the vote away.
  EXPECT_EQ(
      node->ask1(members[1], vote(councilId, "approve"), "ALLOCATION_COUNCIL_VOTE_RESULT")["error"],
      "Council not active");
  node->expectSupply();
}

}  // namespace
}  // namespace mox::node
