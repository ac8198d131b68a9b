// Justice on the real mox-node binary, driven over TLS by mox-probe with citizens enrolled from
// phrases: a dispute whose only juror was away when it opened, answers with the app's field
// names and dismisses it (the bond to the treasury), and a disputed trade the jury upholds (the
// escrow to the buyer), with the economy snapshot whole after every step; and a case that two
// nodes of one mesh judge alike.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "common/json/json.h"
#include "support/http_client.h"
#include "support/probe_node.h"
#include "support/node_process.h"
#include "support/probe_run.h"

namespace mox::node {
namespace {

using json::Json;
using test::ofType;
using test::ProbeRun;
using namespace std::chrono_literals;

constexpr std::int64_t kCoin = 1'000'000;
constexpr std::int64_t kReward = 1000 * kCoin;
constexpr std::int64_t kBond = 10 * kCoin;

struct Citizen {
  std::string phrase;
  std::string id;
};

class JusticeProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<test::TempDir>();
    process = test::startNode(MOX_NODE_EXECUTABLE, dir->path() / "data", dir->path(), ports);
    ASSERT_TRUE(process->waitForLine("Node running", 0s)) << process->output();
  }
  static void TearDownTestSuite() {
    process.reset();
    dir.reset();
  }

  static std::string command(const Citizen& c, const std::vector<std::string>& args) {
    return test::probeCommand(MOX_NODE_EXECUTABLE, ports.moxPort, c.phrase, args);
  }
  // Connects as the citizen, sends the frame and reads until its reply; every frame seen.
  static std::vector<Json> exchange(const Citizen& c, const Json& frame, const std::string& reply) {
    return ProbeRun(
               command(c, {"--wait", "10000", "--until", reply, "--send", json::compact(frame)}))
        .join();
  }
  static Json one(const Citizen& c, const Json& frame, const std::string& reply) {
    const auto found = ofType(exchange(c, frame, reply), reply);
    return found.empty() ? Json() : found.back();
  }
  static Citizen enrolled() {
    Citizen c;
    c.phrase = ids::Bip39::entropyToMnemonic(crypto::randomBytes(16));
    std::vector<std::string> words;
    std::istringstream in(c.phrase);
    for (std::string w; in >> w;) words.push_back(w);
    c.id = ids::Bip39::mnemonicToQuendalId(words);
    const auto result = ofType(ProbeRun(command(c, {"--enrol"})).join(), "PALM_EMBEDDING_RESULT");
    EXPECT_EQ(result.size(), 1u);
    return c;
  }
  static std::int64_t spendable(const Citizen& c) {
    return json::getInt(one(c, Json{{"type", "BALANCE_QUERY"}}, "MOX_BALANCE_RESULT"),
                        "spendable_seeds", -1);
  }
  // The snapshot's pool, after checking that wallets and pools add up to the cap.
  static std::int64_t wholeSupplyAndPool(std::string_view poolId) {
    const auto answer = test::httpRequest(ports.httpPort, "GET", "/economy/snapshot");
    const auto snapshot = json::parse(answer.body);
    EXPECT_TRUE(snapshot) << answer.status << " " << answer.body;
    if (!snapshot) return -1;
    EXPECT_EQ((*snapshot)["invariant"]["ok"], true) << answer.body;
    for (const auto& pool : (*snapshot)["pools"]) {
      if (pool["pool_id"] == poolId) return json::getInt(pool, "remaining_seeds");
    }
    return -1;
  }

  static inline test::NodePorts ports;
  static inline std::unique_ptr<test::TempDir> dir;
  static inline std::unique_ptr<test::NodeProcess> process;
};

TEST_F(JusticeProcessTest, TheOnlyJurorDismissesADisputeAndUpholdsATradeDispute) {
  const auto ada = enrolled();
  const auto ben = enrolled();
  const auto cyd = enrolled();  // the only other citizen: the whole jury
  const auto bonds = wholeSupplyAndPool("bonds_held");
  const auto treasury = wholeSupplyAndPool("foundation_treasury");

  // Ada files as the app does: no case id, the claim as claim_amount. Cyd is away.
  const auto opened = one(ada,
                          Json{{"type", "JUSTICE_DISPUTE_OPEN"},
                               {"quendal_id", ada.id},
                               {"defendant_id", ben.id},
                               {"evidence_hash", "paid twice, nothing came"},
                               {"claim_amount", 0}},
                          "JUSTICE_DISPUTE_OPENED");
  ASSERT_EQ(opened["success"], true) << opened;
  const std::string caseId = opened["case_id"];
  EXPECT_EQ(opened["juror_count"], 1);
  EXPECT_EQ(spendable(ada), kReward - kBond);
  EXPECT_EQ(wholeSupplyAndPool("bonds_held"), bonds + kBond);

  // Cyd comes online: the invitation was kept for them; they accept with the app's field.
  const auto accepting = exchange(cyd,
                                  Json{{"type", "JUSTICE_JUROR_RESPOND"},
                                       {"juror_quendal_id", cyd.id},
                                       {"case_id", caseId},
                                       {"response", "accept"}},
                                  "JUSTICE_JUROR_RESPONSE_RESULT");
  const auto invites = ofType(accepting, "JUSTICE_JUROR_INVITE");
  ASSERT_FALSE(invites.empty());
  EXPECT_EQ(invites[0]["case_id"], caseId);
  EXPECT_EQ(invites[0]["plaintiff_id"], ada.id);
  EXPECT_EQ(ofType(accepting, "JUSTICE_JUROR_RESPONSE_RESULT").at(0)["decision"], "accepted");
  wholeSupplyAndPool("bonds_held");

  const auto voted = one(cyd,
                         Json{{"type", "JUSTICE_VOTE"},
                              {"juror_quendal_id", cyd.id},
                              {"case_id", caseId},
                              {"verdict", "dismiss"}},
                         "JUSTICE_VOTE_RECORDED");
  EXPECT_EQ(voted["verdict_reached"], true) << voted;
  EXPECT_EQ(wholeSupplyAndPool("bonds_held"), bonds);
  EXPECT_EQ(wholeSupplyAndPool("foundation_treasury"), treasury + kBond);
  // The verdict waited for Ada, whose bond stays gone.
  const auto back = exchange(ada, Json{{"type", "BALANCE_QUERY"}}, "MOX_BALANCE_RESULT");
  ASSERT_FALSE(ofType(back, "JUSTICE_CASE_UPDATE").empty());
  EXPECT_EQ(ofType(back, "JUSTICE_CASE_UPDATE").back()["verdict"], "dismiss");
  EXPECT_EQ(ofType(back, "MOX_BALANCE_RESULT").at(0)["spendable_seeds"], kReward - kBond);
  const auto closed = one(ada, Json{{"type", "JUSTICE_DISPUTE_LIST"}, {"status", "closed"}},
                          "JUSTICE_MY_CASES_RESULT");
  EXPECT_EQ(closed["cases"][0]["verdict"], "dismiss") << closed;

  // A trade: Ada sells 20 coins to Ben, who never sees the money arrive... and disputes.
  const std::string orderId = "ORD-" + crypto::randomHex(6);
  ASSERT_EQ(one(ada,
                Json{{"type", "EXCHANGE_LIST_ORDER"},
                     {"order_id", orderId},
                     {"mox_amount", 20 * kCoin},
                     {"currency_code", "OTC"}},
                "EXCHANGE_ORDER_LISTED")["success"],
            true);
  ASSERT_EQ(one(ben, Json{{"type", "EXCHANGE_FILL_ORDER"}, {"order_id", orderId}},
                "EXCHANGE_ORDER_FILLED")["success"],
            true);
  const auto raised = one(ben,
                          Json{{"type", "EXCHANGE_CONFIRM_DELIVERY"},
                               {"order_id", orderId},
                               {"confirmation_type", "DISPUTE"}},
                          "EXCHANGE_DISPUTE_RAISED");
  ASSERT_EQ(raised["success"], true) << raised;
  const std::string tradeCase = raised["case_id"];
  EXPECT_EQ(spendable(ben), kReward - kBond);
  wholeSupplyAndPool("bonds_held");

  EXPECT_EQ(
      one(cyd,
          Json{{"type", "JUSTICE_JUROR_RESPOND"}, {"case_id", tradeCase}, {"response", "accept"}},
          "JUSTICE_JUROR_RESPONSE_RESULT")["decision"],
      "accepted");
  EXPECT_EQ(
      one(cyd,
          Json{{"type", "JUSTICE_VOTE"}, {"case_id", tradeCase}, {"verdict", "uphold_plaintiff"}},
          "JUSTICE_VOTE_RECORDED")["verdict_reached"],
      true);
  // Upheld: Ben has his bond back and the escrow less the exchange's fee.
  EXPECT_EQ(spendable(ben), kReward + 20 * kCoin - 20 * kCoin / 100);
  EXPECT_EQ(wholeSupplyAndPool("bonds_held"), bonds);
}

TEST(JusticeTwoNodes, ACaseOpenedOnOneIsJudgedOnTheOtherAndClosesAlikeOnBoth) {
  test::TempDir dirA, dirB;
  test::ProbeNode a(dirA.path());
  const auto ada = a.enrolled();
  const auto ben = a.enrolled();
  const auto cyd = a.enrolled();  // the only one who can sit on the jury
  const auto opened = a.one(ada,
                            Json{{"type", "JUSTICE_DISPUTE_OPEN"},
                                 {"defendant_id", ben.id},
                                 {"memo", "paid twice, nothing came"}},
                            "JUSTICE_DISPUTE_OPENED");
  ASSERT_EQ(opened["success"], true) << opened;
  const std::string caseId = opened["case_id"];

  // The second node joins afterwards, run by a citizen the first knows: the first hands it the
  // case when they meet.
  test::ProbeNode b(dirB.path(), {&a}, ada.id);
  ASSERT_TRUE(b.meets(a, 30s)) << b.process().output();
  ASSERT_TRUE(b.process().waitForLine("[JUSTICE] case " + caseId + " taken from a peer", 30s))
      << b.process().output();
  b.enrolled(ada);
  b.enrolled(cyd);

  // Cyd answers the invitation and votes there.
  const auto accepting = b.exchange(
      cyd, Json{{"type", "JUSTICE_JUROR_RESPOND"}, {"case_id", caseId}, {"response", "accept"}},
      "JUSTICE_JUROR_RESPONSE_RESULT");
  const auto invites = ofType(accepting, "JUSTICE_JUROR_INVITE");
  ASSERT_FALSE(invites.empty());
  EXPECT_EQ(invites.back()["case_id"], caseId);
  EXPECT_EQ(ofType(accepting, "JUSTICE_JUROR_RESPONSE_RESULT").at(0)["decision"], "accepted");
  EXPECT_EQ(b.one(cyd, Json{{"type", "JUSTICE_VOTE"}, {"case_id", caseId}, {"verdict", "dismiss"}},
                  "JUSTICE_VOTE_RECORDED")["success"],
            true);

  // The first node, where the case was opened, decides and tells the second.
  const auto closed = "[JUSTICE] case " + caseId + " closed: dismiss";
  ASSERT_TRUE(a.process().waitForLine(closed, 30s)) << a.process().output();
  ASSERT_TRUE(b.process().waitForLine(closed, 30s)) << b.process().output();
  for (const auto* node : {&a, &b}) {
    const auto list = node->one(ada, Json{{"type", "JUSTICE_DISPUTE_LIST"}, {"status", "closed"}},
                                "JUSTICE_MY_CASES_RESULT");
    ASSERT_EQ(list["cases"].size(), 1u) << list;
    const auto& row = list["cases"][0];
    EXPECT_EQ(row["case_id"], caseId);
    EXPECT_EQ(row["verdict"], "dismiss");
    EXPECT_EQ(row["votes_dismiss"], 1);
    EXPECT_EQ(row["total_jurors"], 1);
  }
  // The bond was held, and forfeited, where the case was opened.
  EXPECT_EQ(json::getInt(a.one(ada, Json{{"type", "BALANCE_QUERY"}}, "MOX_BALANCE_RESULT"),
                         "spendable_seeds"),
            kReward - kBond);
  const auto snapshot =
      json::parse(test::httpRequest(a.ports().httpPort, "GET", "/economy/snapshot").body);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["invariant"]["ok"], true) << *snapshot;
}

}  // namespace
}  // namespace mox::node
