// Enrollment, transfers, the automated-wallet policy, payment requests and issuance of the real
// mox-node binary, driven over TLS by the mox-probe tool with citizens made from phrases.

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "common/json/json.h"
#include "common/protocol/envelope.h"
#include "common/util/time.h"
#include "support/http_client.h"
#include "support/node_process.h"
#include "support/probe_citizen.h"
#include "support/probe_run.h"

namespace mox::node {
namespace {

using json::Json;
using test::ofType;
using test::ProbeRun;
using namespace std::chrono_literals;

constexpr std::int64_t kCoin = 1'000'000;
constexpr std::int64_t kReward = 1000 * kCoin;

struct Citizen : test::ProbeCitizen {
  std::int64_t nonce = 0;  // the last transfer nonce used

  static Citizen make() { return Citizen{test::ProbeCitizen::make()}; }
};

// The transfer result for one tx_id.
Json resultFor(const std::vector<Json>& lines, const std::string& txId) {
  for (const auto& l : ofType(lines, "MOX_TRANSFER_RESULT")) {
    if (json::getString(l, "tx_id") == txId) return l;
  }
  return Json();
}

class LedgerProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<test::TempDir>();
    node = test::startNode(MOX_NODE_EXECUTABLE, dir->path() / "data", dir->path(), ports);
    ASSERT_TRUE(node->waitForLine("Node running", 0s)) << node->output();
  }
  static void TearDownTestSuite() {
    node.reset();
    dir.reset();
  }

  static std::string probeCommand(const Citizen& c, const std::vector<std::string>& args) {
    return test::probeCommand(MOX_NODE_EXECUTABLE, ports.moxPort, c.phrase, args);
  }
  static std::vector<Json> probe(const Citizen& c, const std::vector<std::string>& args) {
    return ProbeRun(probeCommand(c, args)).join();
  }

  // Both enrollment requests before any handshake, as a new device sends them.
  static std::vector<Json> enrol(const Citizen& c, const Json& palm) {
    const Json reg{{"type", "ENROLLMENT_REGISTER"}, {"quendal_id", c.id}, {"public_key", c.keyHex}};
    const Json emb{{"type", "PALM_EMBEDDING_REGISTER"},
                   {"quendal_id", c.id},
                   {"embedding", json::compact(palm)},
                   {"helper_data", "aGVscGVy"},
                   {"threshold", 0.5},
                   {"key_hash", "00ff00ff"},
                   {"hand_type", "LEFT"},
                   {"palm_name", "Palm"}};
    return probe(c, {"--hello", "none", "--wait", "5000", "--until", "PALM_EMBEDDING_RESULT",
                     "--send", json::compact(reg), "--send", json::compact(emb)});
  }
  static Citizen enrolled() {
    auto c = Citizen::make();
    const auto lines = enrol(c, test::randomPalmTemplate());
    const auto result = ofType(lines, "PALM_EMBEDDING_RESULT");
    EXPECT_EQ(result.size(), 1u);
    if (!result.empty()) {
      EXPECT_EQ(result[0]["success"], true) << result[0];
    }
    return c;
  }

  static std::string newTxId() { return crypto::randomHex(16); }
  static Json transfer(Citizen& from, const Citizen& to, std::int64_t seeds,
                       std::optional<std::int64_t> nonce = std::nullopt,
                       const std::string& txId = newTxId()) {
    const auto n = nonce ? *nonce : ++from.nonce;
    return Json{{"type", "MOX_TRANSFER"}, {"from_quendal_id", from.id},
                {"to_quendal_id", to.id}, {"amount_seeds", seeds},
                {"tx_id", txId},          {"nonce", n},
                {"tx_nonce", n}};
  }

  // A transfer signed here instead of by the probe, for an old clock or a change after
  // signing. `envelopeNonce` is the probe's counter for this frame (its position among --send).
  static Json presigned(const Citizen& from, const Citizen& to, std::int64_t seeds,
                        std::int64_t txNonce, std::int64_t timestamp, std::int64_t envelopeNonce,
                        std::int64_t seedsAfterSigning) {
    Json frame{{"op", "T0"},
               {"from_quendal_id", from.id},
               {"to_quendal_id", to.id},
               {"amount_seeds", seeds},
               {"tx_id", newTxId()},
               {"tx_nonce", txNonce},
               {"node_id", from.id},
               {"timestamp", timestamp}};
    const auto text =
        protocol::signedText(from.id, envelopeNonce, timestamp, "", protocol::frameDigest(frame));
    frame["signature"] = crypto::toHex(*crypto::ed25519Sign(from.seed, crypto::asBytes(text)));
    frame["amount_seeds"] = seedsAfterSigning;
    return frame;
  }

  static Json snapshot() {
    auto answer = test::httpRequest(ports.httpPort, "GET", "/economy/snapshot");
    auto parsed = json::parse(answer.body);
    EXPECT_TRUE(parsed && parsed->is_object()) << answer.status << " " << answer.body;
    return parsed && parsed->is_object() ? *parsed : Json::object();
  }
  static std::int64_t balanceOf(const Citizen& c) {
    const auto lines =
        probe(c, {"--send", R"({"type":"BALANCE_QUERY"})", "--until", "MOX_BALANCE_RESULT"});
    const auto r = ofType(lines, "MOX_BALANCE_RESULT");
    return r.empty() ? -1 : json::getInt(r[0], "balance_seeds", -1);
  }

  static inline test::NodePorts ports;
  static inline std::unique_ptr<test::TempDir> dir;
  static inline std::unique_ptr<test::NodeProcess> node;
};

TEST_F(LedgerProcessTest, EnrolmentPaysTheRewardOnceAndRefusesADuplicatePalm) {
  const auto before = snapshot();
  auto alice = Citizen::make();
  const auto palm = test::randomPalmTemplate();
  auto lines = enrol(alice, palm);
  auto ack = ofType(lines, "ENROLLMENT_ACK");
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0]["success"], true);
  EXPECT_EQ(ack[0]["quendal_id"], alice.id);
  auto result = ofType(lines, "PALM_EMBEDDING_RESULT");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["success"], true) << result[0];
  EXPECT_EQ(result[0]["enrollment_mox"], 1000);
  EXPECT_GT(json::getInt(result[0], "slot_id"), 0);
  EXPECT_EQ(balanceOf(alice), kReward);

  // The app retries both requests: same answers, no second reward.
  lines = enrol(alice, palm);
  EXPECT_EQ(ofType(lines, "ENROLLMENT_ACK").at(0)["success"], true);
  EXPECT_EQ(ofType(lines, "PALM_EMBEDDING_RESULT").at(0)["success"], true);
  EXPECT_EQ(balanceOf(alice), kReward);

  // The same palm under another identity: the check says so, the registration refuses it.
  auto mallory = Citizen::make();
  const Json check{{"type", "PALM_DUPLICATE_CHECK"}, {"embedding", json::compact(palm)}};
  lines = probe(mallory, {"--hello", "none", "--send", json::compact(check), "--until",
                          "PALM_DUPLICATE_RESULT"});
  EXPECT_EQ(ofType(lines, "PALM_DUPLICATE_RESULT").at(0)["duplicate"], true);
  lines = enrol(mallory, palm);
  result = ofType(lines, "PALM_EMBEDDING_RESULT");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["success"], false);
  EXPECT_EQ(result[0]["error"], "PALM_ALREADY_ENROLLED");
  EXPECT_EQ(balanceOf(mallory), -1);  // no wallet

  // A registration whose envelope is not signed by the key being registered.
  auto eve = Citizen::make();
  const Json stolen{
      {"type", "ENROLLMENT_REGISTER"}, {"quendal_id", eve.id}, {"public_key", alice.keyHex}};
  lines =
      probe(eve, {"--hello", "none", "--send", json::compact(stolen), "--until", "ENROLLMENT_ACK"});
  EXPECT_EQ(ofType(lines, "ENROLLMENT_ACK").at(0)["error"], "INVALID_SIGNATURE");

  const auto after = snapshot();
  EXPECT_EQ(after["invariant"]["ok"], true);
  EXPECT_EQ(after["invariant"]["grand_total_seeds"], after["invariant"]["expected_seeds"]);
  EXPECT_EQ(json::getInt(after["wallets"], "total_seeds"),
            json::getInt(before["wallets"], "total_seeds") + kReward);
}

TEST_F(LedgerProcessTest, PaymentArrivesLiveAndOfflineAfterTheNextHello) {
  auto alice = enrolled();
  auto bob = enrolled();

  ProbeRun live(probeCommand(bob, {"--wait", "15000", "--until", "MOX_TRANSFER_RECEIVED"}));
  ASSERT_TRUE(live.waitFor("HELLO_ACK", 15s));
  auto first = transfer(alice, bob, 5 * kCoin);
  first["memo"] = "lunch";
  auto lines = probe(alice, {"--send", json::compact(first), "--until", "MOX_TRANSFER_RESULT"});
  const auto result = resultFor(lines, first["tx_id"]);
  ASSERT_EQ(result["success"], true) << result;
  EXPECT_EQ(result["fee_seeds"], 5000);  // 0.1 % of 5 coins
  EXPECT_EQ(result["new_balance_sender"], kReward - 5 * kCoin - 5000);
  EXPECT_FALSE(json::getString(result, "answered_by").empty());  // the confirming node
  EXPECT_EQ(json::getString(result, "tx_hash").size(), 64u);

  const auto received = ofType(live.join(), "MOX_TRANSFER_RECEIVED");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["tx_id"], first["tx_id"]);
  EXPECT_EQ(received[0]["tx_hash"], result["tx_hash"]);
  EXPECT_EQ(received[0]["from_id"], alice.id);
  EXPECT_EQ(received[0]["amount_seeds"], 5 * kCoin);
  EXPECT_EQ(received[0]["amount"], 5.0);
  EXPECT_EQ(received[0]["memo"], "lunch");
  EXPECT_EQ(received[0]["source"], "transfer");
  EXPECT_TRUE(received[0].contains("timestamp"));
  EXPECT_TRUE(received[0].contains("confirmed_at"));

  // Bob is offline now: the notice waits for his next handshake.
  const auto second = transfer(alice, bob, 2 * kCoin);
  lines = probe(alice, {"--send", json::compact(second), "--until", "MOX_TRANSFER_RESULT"});
  ASSERT_EQ(resultFor(lines, second["tx_id"])["success"], true);
  lines = probe(bob, {"--until", "MOX_TRANSFER_RECEIVED", "--wait", "5000"});
  const auto queued = ofType(lines, "MOX_TRANSFER_RECEIVED");
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.back()["tx_id"], second["tx_id"]);
  EXPECT_EQ(balanceOf(bob), kReward + 7 * kCoin);
  EXPECT_EQ(snapshot()["invariant"]["ok"], true);
}

TEST_F(LedgerProcessTest, RefusalsNameTheirCauseAndMoveNothing) {
  auto alice = enrolled();
  auto bob = enrolled();
  const auto paid = transfer(alice, bob, kCoin);  // nonce 1
  probe(alice, {"--send", json::compact(paid), "--until", "MOX_TRANSFER_RESULT"});
  const auto now = util::nowMs();

  struct Case {
    const char* name;
    Json frame;
    const char* error;
    Json extra = Json::object();
  };
  std::vector<Case> cases{
      {"reused nonce", transfer(alice, bob, kCoin, 1), "NONCE_ALREADY_USED",
       Json{{"expected_nonce", 2}}},
      {"skipped nonce", transfer(alice, bob, kCoin, 5), "NONCE_FUTURE",
       Json{{"expected_nonce", 2}}},
      {"insufficient balance", transfer(alice, bob, 2 * kReward, 2), "INSUFFICIENT_BALANCE",
       Json{{"balance_seeds", kReward - kCoin - 1000}, {"required_seeds", 2 * kReward + kCoin}}},
      {"another sender", transfer(bob, alice, kCoin, 1), "SENDER_MISMATCH"},
      {"no amount", transfer(alice, bob, 0, 2), "MISSING_FIELDS"},
      {"negative amount", transfer(alice, bob, -5, 2), "INVALID_AMOUNT"},
      {"unknown recipient", transfer(alice, Citizen::make(), kCoin, 2), "RECIPIENT_NOT_FOUND"},
      // The recipient is looked up as the money moves, after the sender's nonce.
      {"unknown recipient, reused nonce", transfer(alice, Citizen::make(), kCoin, 1),
       "NONCE_ALREADY_USED", Json{{"expected_nonce", 2}}},
      {"to oneself", transfer(alice, alice, kCoin, 2), "INVALID_RECIPIENT"},
      // A client's retry under the next nonce, or another client's id: not a failure of the node.
      {"a transaction id used before",
       transfer(alice, bob, kCoin, 2, json::getString(paid, "tx_id")), "TX_ID_EXISTS"},
  };
  // Signed here: the envelope nonce is the frame's position among the probe's sends.
  const auto position = static_cast<std::int64_t>(cases.size());
  cases.push_back({"stale timestamp",
                   presigned(alice, bob, kCoin, 2, now - 5 * 60'000, position + 1, kCoin),
                   "STALE_TIMESTAMP"});
  cases.push_back({"changed after signing",
                   presigned(alice, bob, kCoin, 2, now, position + 2, 900 * kCoin),
                   "INVALID_SIGNATURE"});

  std::vector<std::string> args{"--wait", "3000"};
  for (const auto& c : cases) {
    args.push_back("--send");
    args.push_back(json::compact(c.frame));
  }
  const auto lines = probe(alice, args);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = resultFor(lines, c.frame["tx_id"]);
    EXPECT_EQ(result["success"], false) << result;
    EXPECT_EQ(result["error"], c.error) << result;
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) {
      EXPECT_EQ(result[it.key()], it.value()) << it.key();
    }
  }
  EXPECT_EQ(balanceOf(alice), kReward - kCoin - 1000);
  EXPECT_EQ(balanceOf(bob), kReward + kCoin);
  EXPECT_EQ(node->countLines("UNIQUE constraint"), 0u) << node->output();

  // Issuance is off on a fresh network; a claim without epochs is malformed.
  const auto claims =
      probe(alice, {"--send", R"({"type":"ISSUANCE_CLAIM"})", "--send",
                    R"({"type":"ISSUANCE_CLAIM","epoch_ids":["1"]})", "--wait", "2000"});
  const auto answers = ofType(claims, "ISSUANCE_CLAIM_RESULT");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["error"], "MISSING_EPOCH_IDS");
  EXPECT_EQ(answers[1]["error"], "ISSUANCE_NOT_ACTIVE");
  EXPECT_TRUE(ofType(claims, "ISSUANCE_AVAILABLE").empty());
}

// Transfers that arrive together settle together: one refused after its debit (an unknown
// recipient) or at its record (a transaction id used before) leaves nothing behind, and the
// others around it stand. Each in a burst of its own, so that neither hides the other.
TEST_F(LedgerProcessTest, ARefusalInsideABurstUndoesOnlyItself) {
  auto alice = enrolled();
  auto bob = enrolled();
  auto carol = enrolled();
  const auto first = transfer(alice, bob, kCoin, 1);
  using Burst = std::vector<std::pair<Json, const char*>>;
  const std::vector<Burst> bursts{
      {{first, nullptr},
       {transfer(alice, Citizen::make(), kCoin, 2), "RECIPIENT_NOT_FOUND"},
       {transfer(alice, carol, 2 * kCoin, 2), nullptr}},
      {{transfer(alice, carol, kCoin, 3), nullptr},
       {transfer(alice, bob, kCoin, 4, json::getString(first, "tx_id")), "TX_ID_EXISTS"},
       {transfer(alice, carol, 2 * kCoin, 4), nullptr}},
  };
  for (const auto& burst : bursts) {
    std::vector<std::string> args{"--wait", "3000"};
    for (const auto& [frame, error] : burst) {
      args.push_back("--send");
      args.push_back(json::compact(frame));
    }
    // The results in the order sent: a reused id has two.
    const auto lines = probe(alice, args);
    auto results = ofType(lines, "MOX_TRANSFER_RESULT");
    ASSERT_EQ(results.size(), burst.size());
    for (const auto& [frame, error] : burst) {
      const auto at = std::find_if(results.begin(), results.end(), [&](const Json& r) {
        return r["tx_id"] == frame["tx_id"];
      });
      ASSERT_NE(at, results.end());
      const auto result = *at;
      results.erase(at);
      SCOPED_TRACE(json::compact(frame));
      if (error) {
        EXPECT_EQ(result["success"], false) << result;
        EXPECT_EQ(result["error"], error) << result;
      } else {
        EXPECT_EQ(result["success"], true) << result;
      }
    }
  }
  EXPECT_EQ(balanceOf(alice), kReward - 6 * kCoin - 6 * 1000);
  EXPECT_EQ(balanceOf(bob), kReward + kCoin);
  EXPECT_EQ(balanceOf(carol), kReward + 5 * kCoin);
  EXPECT_EQ(snapshot()["invariant"]["ok"], true);
}

TEST_F(LedgerProcessTest, AutomationPolicyCapsAndAllowListGuardTransfers) {
  auto owner = enrolled();
  auto friendly = enrolled();
  auto stranger = enrolled();
  const Json policy{{"type", "AUTOMATION_POLICY_SET"},
                    {"enabled", true},
                    {"per_tx_cap", 2 * kCoin},
                    {"daily_cap", 3 * kCoin},
                    {"allowlist", Json::array({friendly.id})}};
  auto lines =
      probe(owner, {"--send", json::compact(policy), "--until", "AUTOMATION_POLICY_STATE"});
  auto state = ofType(lines, "AUTOMATION_POLICY_STATE").at(0);
  EXPECT_EQ(state["success"], true);
  EXPECT_EQ(state["applied"], true);  // tightening: at once
  EXPECT_EQ(state["policy"]["per_tx_cap"], 2 * kCoin);

  const auto toStranger = transfer(owner, stranger, kCoin);
  const auto overCap = transfer(owner, friendly, 2 * kCoin + 1, owner.nonce);
  const auto withinCap = transfer(owner, friendly, 2 * kCoin, owner.nonce);
  const auto overDaily = transfer(owner, friendly, 2 * kCoin);
  lines = probe(owner, {"--wait", "3000", "--send", json::compact(toStranger), "--send",
                        json::compact(overCap), "--send", json::compact(withinCap), "--send",
                        json::compact(overDaily)});
  EXPECT_EQ(resultFor(lines, toStranger["tx_id"])["error"], "DEST_NOT_ALLOWLISTED");
  auto r = resultFor(lines, overCap["tx_id"]);
  EXPECT_EQ(r["error"], "OVER_PER_TX_CAP");
  EXPECT_EQ(r["per_tx_cap_seeds"], 2 * kCoin);
  EXPECT_EQ(resultFor(lines, withinCap["tx_id"])["success"], true)
      << resultFor(lines, withinCap["tx_id"]);
  r = resultFor(lines, overDaily["tx_id"]);
  EXPECT_EQ(r["error"], "OVER_DAILY_CAP");
  EXPECT_EQ(r["daily_cap_seeds"], 3 * kCoin);
  EXPECT_EQ(r["spent_24h_seeds"], 2 * kCoin);

  // Loosening waits for the cool-down and can be cancelled.
  const Json off{{"type", "AUTOMATION_POLICY_SET"},
                 {"enabled", false},
                 {"per_tx_cap", 0},
                 {"daily_cap", 0},
                 {"allowlist", Json::array()}};
  lines = probe(owner, {"--wait", "3000", "--send", json::compact(off), "--send",
                        R"({"type":"AUTOMATION_POLICY_GET"})", "--send",
                        R"({"type":"AUTOMATION_POLICY_CANCEL"})", "--send",
                        R"({"type":"AUTOMATION_POLICY_CANCEL"})"});
  const auto states = ofType(lines, "AUTOMATION_POLICY_STATE");
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0]["success"], true);
  EXPECT_EQ(states[0]["applied"], false);
  EXPECT_EQ(states[0]["cooldown_hours"], 48);
  EXPECT_GT(json::getInt(states[0], "pending_at"), util::nowMs() + 47 * 3600'000LL);
  EXPECT_EQ(states[1]["policy"]["enabled"], true);
  EXPECT_EQ(states[1]["policy"]["pending"]["enabled"], false);
  EXPECT_EQ(states[2]["cancelled"], true);
  EXPECT_FALSE(states[2]["policy"].contains("pending"));
  EXPECT_EQ(states[3]["cancelled"], false);
}

TEST_F(LedgerProcessTest, PaymentRequestIsPaidOnceAndTheRequesterHearsOfIt) {
  auto payer = enrolled();
  auto requester = enrolled();
  const auto requestId = "REQ-" + std::to_string(util::nowMs()) + "-ab12";
  const Json create{
      {"type", "MOX_REQUEST_CREATE"}, {"requester_id", requester.id},
      {"request_id", requestId},      {"amount_seeds", 3 * kCoin},
      {"memo", "rent & bills"},       {"expires_at", util::nowMs() + 30LL * 86'400'000}};
  auto lines = probe(requester,
                     {"--send", json::compact(create), "--send",
                      R"({"type":"MOX_REQUEST_CREATE","request_id":"bad id!"})", "--wait", "2000"});
  const auto created = ofType(lines, "MOX_REQUEST_CREATED");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0]["success"], true);
  EXPECT_EQ(created[0]["requester_id"], requester.id);
  EXPECT_EQ(created[0]["link"],
            "moxreq://" + requester.id + "?amount=3000000&memo=rent%20%26%20bills&req=" +
                requestId + "&expires=" + std::to_string(json::getInt(created[0], "expires_at")));
  EXPECT_GT(json::getInt(created[0], "expires_at"), util::nowMs() + 29LL * 86'400'000);
  EXPECT_EQ(created[1]["error"], "INVALID_REQUEST_ID");

  auto pay = transfer(payer, requester, 3 * kCoin);
  pay["payment_request_id"] = requestId;
  auto again = transfer(payer, requester, 3 * kCoin);
  again["payment_request_id"] = requestId;
  lines = probe(payer,
                {"--wait", "3000", "--send", json::compact(pay), "--send", json::compact(again)});
  EXPECT_EQ(resultFor(lines, pay["tx_id"])["success"], true);
  EXPECT_EQ(resultFor(lines, again["tx_id"])["error"], "PAYMENT_REQUEST_ALREADY_PAID");

  lines = probe(requester, {"--until", "MOX_REQUEST_PAID_NOTIFY", "--wait", "5000"});
  const auto notice = ofType(lines, "MOX_REQUEST_PAID_NOTIFY");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0]["request_id"], requestId);
  EXPECT_EQ(notice[0]["payer_id"], payer.id);
  EXPECT_EQ(notice[0]["amount_seeds"], 3 * kCoin);
  EXPECT_EQ(balanceOf(requester), kReward + 3 * kCoin);
}

TEST_F(LedgerProcessTest, ConcurrentTransfersKeepTheTotalAndNoBalanceGoesNegative) {
  constexpr int kCitizens = 20;
  constexpr int kPerCitizen = 10;
  std::vector<Citizen> citizens;
  for (int i = 0; i < kCitizens; ++i) citizens.push_back(enrolled());
  const auto before = snapshot();

  // Each citizen sends ten transfers of 1 to 90 coins to others. The gateway admits at most
  // eight connections from one address, so seven senders run at once, in waves.
  constexpr int kAtOnce = 7;
  std::mt19937 rng(7);
  std::int64_t fees = 0;
  int succeeded = 0;
  for (int wave = 0; wave < kCitizens; wave += kAtOnce) {
    std::vector<std::vector<Json>> batches;
    std::vector<std::unique_ptr<ProbeRun>> runs;
    for (int i = wave; i < std::min(wave + kAtOnce, kCitizens); ++i) {
      std::vector<std::string> args{"--wait", "3000"};
      batches.emplace_back();
      for (int k = 0; k < kPerCitizen; ++k) {
        const int to = (i + 1 + static_cast<int>(rng() % (kCitizens - 1))) % kCitizens;
        batches.back().push_back(transfer(citizens[i], citizens[to],
                                          (1 + static_cast<std::int64_t>(rng() % 90)) * kCoin));
        args.push_back("--send");
        args.push_back(json::compact(batches.back().back()));
      }
      runs.push_back(std::make_unique<ProbeRun>(probeCommand(citizens[i], args)));
    }
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const auto lines = runs[r]->join();
      for (const auto& frame : batches[r]) {
        const auto result = resultFor(lines, frame["tx_id"]);
        if (result.is_object() && result["success"] == true) {
          ++succeeded;
          fees += json::getInt(result, "fee_seeds");
        } else {
          ADD_FAILURE() << result;
        }
      }
    }
  }
  EXPECT_EQ(succeeded, kCitizens * kPerCitizen);

  const auto after = snapshot();
  EXPECT_EQ(after["invariant"]["ok"], true);
  EXPECT_EQ(after["invariant"]["grand_total_seeds"], before["invariant"]["grand_total_seeds"]);
  EXPECT_EQ(json::getInt(after["wallets"], "total_seeds"),
            json::getInt(before["wallets"], "total_seeds") - fees);
  std::int64_t sum = 0;
  for (const auto& c : citizens) {
    const auto balance = balanceOf(c);
    EXPECT_GE(balance, 0) << c.id;
    sum += balance;
  }
  EXPECT_EQ(sum, kCitizens * kReward - fees);
}

// Transfers are settled in groups, their results held until the group is on disk; a frame
// right behind them on the same connection must still see them, and is answered after them.
TEST_F(LedgerProcessTest, AFrameRightBehindTransfersSeesThemAndIsAnsweredAfterThem) {
  auto a = enrolled();
  const auto b = enrolled();
  std::vector<std::string> args{"--wait", "3000"};
  std::vector<Json> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(transfer(a, b, 2 * kCoin));
    args.push_back("--send");
    args.push_back(json::compact(sent.back()));
  }
  args.push_back("--send");
  args.push_back(R"({"type":"BALANCE_QUERY"})");
  const auto lines = probe(a, args);

  std::int64_t fees = 0;
  for (const auto& frame : sent) {
    const auto result = resultFor(lines, frame["tx_id"]);
    ASSERT_TRUE(result.is_object() && result["success"] == true) << result;
    fees += json::getInt(result, "fee_seeds");
  }
  const auto balance = ofType(lines, "MOX_BALANCE_RESULT");
  ASSERT_EQ(balance.size(), 1u);
  EXPECT_EQ(json::getInt(balance[0], "balance_seeds"), kReward - 6 * kCoin - fees);
  std::vector<std::string> order;
  for (const auto& line : lines) {
    const auto type = json::getString(line, "type");
    if (type == "MOX_TRANSFER_RESULT" || type == "MOX_BALANCE_RESULT") order.push_back(type);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"MOX_TRANSFER_RESULT", "MOX_TRANSFER_RESULT",
                                             "MOX_TRANSFER_RESULT", "MOX_BALANCE_RESULT"}));
}

}  // namespace
}  // namespace mox::node
