// Governance on the real mox-node binary, driven over TLS by mox-probe with citizens enrolled
// from phrases: the value vote, a setting poll with its refusals and live counts, a petition
// that turns the forum off, a poll that closed while the node was stopped, and a poll that two
// nodes of one mesh vote on and close alike.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/util/time.h"
#include "support/probe_node.h"
#include "support/node_database.h"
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

using Citizen = test::ProbeCitizen;

using Node = test::ProbeNode;

// The id joins the current millisecond and the tag, so two polls on one tag differ as long as they
// are made in different milliseconds. The order of the options matters to callers, because tallies
// and "my_vote" come back by position in this list. The duration is fixed at 43,200 minutes, which
// is more than the node grants.
Json pollCreate(const std::string& tag, Json options) {
  return Json{{"type", "POLL_CREATE"},
              {"poll_id", "poll_" + std::to_string(util::nowMs()) + "_" + tag},
              {"tag", tag},
              {"title", "Change " + tag + "?"},
              {"description", ""},
              {"options", std::move(options)},
              {"duration_minutes", 43200},
              {"direction", "activate"}};
}

// A vote names its option by text, while the node reports it by index: "7" among 3, 5, 7, 10 comes
// back as 2. The frame carries no sender id; the SENDER_MISMATCH case below builds its own frame
// to add one.
Json pollVote(const std::string& pollId, const std::string& option) {
  return Json{{"type", "POLL_VOTE"}, {"poll_id", pollId}, {"option", option}};
}

// One node and three citizens serve the whole suite, so what a test changes stays changed for
// those that run after it, such as the forum being switched off. Enrolling a fourth citizen here
// would break the expected citizen_count of 3. Tests that stop a node or edit its database make
// their own.
class GovernanceProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<test::TempDir>();
    node = std::make_unique<Node>(dir->path());
    for (auto* c : {&ada, &ben, &cyd}) *c = node->enrolled();
  }
  static void TearDownTestSuite() {
    // The node goes before the directory it was given to work in.
    node.reset();
    dir.reset();
  }
  static inline std::unique_ptr<test::TempDir> dir;
  static inline std::unique_ptr<Node> node;
  static inline Citizen ada, ben, cyd;
};

TEST_F(GovernanceProcessTest, ValueProposalsGiveTheirMedian) {
  // Three proposals in one epoch (a minute); a round that straddles two is made again.
  std::vector<Json> replies;
  for (int round = 0; round < 3; ++round) {
    replies.clear();
    for (const auto& [who, usd] : {std::pair{&ada, 0.4}, {&ben, 0.6}, {&cyd, 2.0}}) {
      replies.push_back(node->one(*who, Json{{"type", "MOX_VALUE_SUBMIT"}, {"proposed_usd", usd}},
                                  "MOX_VALUE_SUBMITTED"));
    }
    // Replies are collected in order, so if the first and the last share an epoch, the one between
    // them does too.
    if (replies[0]["epoch"] == replies[2]["epoch"]) break;
  }
  for (const auto& r : replies) ASSERT_EQ(r["success"], true) << r;
  const auto status = node->one(ben, Json{{"type", "MOX_VALUE_STATUS"}}, "MOX_VALUE_STATUS_RESULT");
  // The median of 0.4, 0.6 and 2.0 is 0.6, while their mean would be 1.0, so the high outlier
  // shows which of the two the node uses.
  EXPECT_EQ(status["current_usd_rate"], 0.6);
  EXPECT_EQ(status["citizen_count"], 3);
  // The minute may turn between the last proposal and this query. The vote count and the citizen's
  // own proposal are compared only while the epoch is still the one voted in.
  if (status["current_epoch"] == replies[0]["epoch"]) {
    EXPECT_EQ(status["vote_count"], 3);
    EXPECT_EQ(status["my_proposal"], 0.6);
  }
}

TEST_F(GovernanceProcessTest, ASettingPollWithItsRefusalsAndLiveCounts) {
  const auto created =
      node->one(ada, pollCreate("guardian_max_count", Json{"3", "5", "7", "10"}), "POLL_CREATED");
  ASSERT_EQ(created["success"], true) << created;
  const std::string pollId = created["poll_id"];
  const auto& poll = created["poll"];
  // Thirty days asked, the 10,080-minute maximum given, and the closing minute says so.
  EXPECT_EQ(json::getInt(poll, "closes_at") - json::getInt(poll, "created_at"), 10'080 * 60'000);
  EXPECT_EQ(created["close_epoch"], poll["close_epoch"]);

  // Cyd's app listens while the others vote.
  ProbeRun listener(node->command(cyd, {"--wait", "20000", "--until", "POLL_COUNT_UPDATE"}));
  // The vote must wait until this connection is acknowledged, or the update could go out before
  // Cyd is there to receive it.
  ASSERT_TRUE(listener.waitFor("HELLO_ACK", 20s));
  EXPECT_EQ(node->one(ada, pollVote(pollId, "7"), "POLL_VOTE_RECORDED")["success"], true);
  const auto counts = ofType(listener.join(), "POLL_COUNT_UPDATE");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0]["poll_id"], pollId);
  // Counts follow the option order 3, 5, 7, 10, so one vote for "7" is the 1 at index 2. Ben votes
  // only after the listener has finished, which keeps his vote out of this tally.
  EXPECT_EQ(counts[0]["tally"], Json({0, 0, 1, 0}));
  EXPECT_EQ(node->one(ben, pollVote(pollId, "7"), "POLL_VOTE_RECORDED")["total_votes"], 2);

  // Ada sends every one of these after her valid vote for "7". The rows therefore also fix the
  // order of checks: a bad option or a foreign sender id must be reported as such, and not as
  // ALREADY_VOTED.
  const struct {
    const char* name;
    Json frame;
    const char* reply;
    const char* error;
  } refusals[] = {
      {"second vote", pollVote(pollId, "3"), "POLL_VOTE_RECORDED", "ALREADY_VOTED"},
      {"option outside the poll", pollVote(pollId, "11"), "POLL_VOTE_RECORDED", "INVALID_OPTION"},
      {"tag outside the table", pollCreate("tx_signature_enforce", Json{"reject", "accept"}),
       "POLL_CREATED", "UNKNOWN_TAG"},
      {"another citizen's ID",
       Json{{"type", "POLL_VOTE"}, {"quendal_id", ben.id}, {"poll_id", pollId}, {"option", "3"}},
       "POLL_VOTE_RECORDED", "SENDER_MISMATCH"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto reply = node->one(ada, r.frame, r.reply);
    EXPECT_EQ(reply["success"], false) << reply;
    EXPECT_EQ(reply["error"], r.error);
  }

  const auto listed =
      node->one(cyd, Json{{"type", "POLL_LIST"}, {"status", "open"}, {"quendal_id", cyd.id}},
                "POLL_LIST_RESULT");
  ASSERT_EQ(listed["success"], true);
  // Without this flag a list that lacks the poll would skip every check in the loop and still
  // pass.
  bool found = false;
  for (const auto& p : listed["polls"]) {
    if (p["poll_id"] != pollId) continue;
    found = true;
    // Still two: the refused votes above added nothing.
    EXPECT_EQ(p["total_votes"], 2);
    EXPECT_EQ(p["quorum_needed"], 1);
    // Cyd only listened and never voted, so the field must be absent for this citizen.
    EXPECT_FALSE(p.contains("my_vote"));
  }
  EXPECT_TRUE(found) << listed;
}

TEST_F(GovernanceProcessTest, APetitionSignedByAllThreeTurnsTheForumOff) {
  const Json post{{"type", "ENCLAVE_POST"},
                  {"channel", "general"},
                  {"title", "Hi"},
                  {"content", "Still open?"}};
  // The same post is sent again at the end. Its success here shows that the later refusal comes
  // from the petition and not from a forum that was off already.
  EXPECT_EQ(node->one(ben, post, "ENCLAVE_POST_RESULT")["success"], true);

  const auto created = node->one(ada,
                                 Json{{"type", "PETITION_CREATE"},
                                      {"param_key", "mox_enclave"},
                                      {"direction", "deactivate"},
                                      {"title", "Close the forum for now"},
                                      {"description", ""}},
                                 "PETITION_RESULT");
  ASSERT_EQ(created["success"], true) << created;
  const std::string petitionId = created["petition_id"];
  // Ada sends no PETITION_SIGN; her part is creating the petition, and the setting is expected to
  // be off once these two have signed.
  for (const auto* who : {&ben, &cyd}) {
    const auto signed_ = node->one(
        *who, Json{{"type", "PETITION_SIGN"}, {"petition_id", petitionId}}, "PETITION_SIGN_RESULT");
    EXPECT_EQ(signed_["success"], true) << signed_;
  }
  const auto params = node->one(ada, Json{{"type", "GOV_PARAMS_ALL"}}, "GOV_PARAMS_ALL")["params"];
  EXPECT_EQ(params["mox_enclave"], "0");
  // The petition names only mox_enclave, yet citizen_forum must read "0" as well: the two keys are
  // expected to change together.
  EXPECT_EQ(params["citizen_forum"], "0");
  EXPECT_EQ(node->one(ben, post, "ENCLAVE_POST_RESULT")["error"], "ENCLAVE_NOT_ACTIVE");
}

TEST(GovernanceRestart, APollThatClosedWhileTheNodeWasDownAppliesAtStart) {
  test::TempDir dir;
  Node node(dir.path());
  const auto ada = node.enrolled();
  const auto ben = node.enrolled();
  const auto created =
      node.one(ada, pollCreate("tx_fee_rate", Json{"0", "0.0005", "0.001", "0.0025", "0.005"}),
               "POLL_CREATED");
  ASSERT_EQ(created["success"], true) << created;
  const std::string pollId = created["poll_id"];
  for (const auto* who : {&ada, &ben}) {
    EXPECT_EQ(node.one(*who, pollVote(pollId, "0.005"), "POLL_VOTE_RECORDED")["success"], true);
  }
  // The node has to be down before the closing time is moved, so that the poll can only be closed
  // by the next start.
  node.stop();
  {
    // The week passes while the node is down.
    test::NodeDatabase database(node.dataDir());
    // Arguments bind by number, not by place in the text: the poll id is ?1 and the time is ?2.
    // One second in the past is enough to make the poll overdue. The enclosing block ends the
    // database object's life before the node starts again.
    database.db().execute("UPDATE gov_polls SET closes_at = ?2 WHERE poll_id = ?1", pollId,
                          util::nowMs() - 1000);
  }
  node.start();
  EXPECT_TRUE(node.process().waitForLine("[GOVERNANCE] poll " + pollId + " closed", 1s))
      << node.process().output();
  EXPECT_EQ(
      node.one(ada, Json{{"type", "GOV_PARAMS_ALL"}}, "GOV_PARAMS_ALL")["params"]["tx_fee_rate"],
      "0.005");

  const Json transfer{{"type", "MOX_TRANSFER"},
                      {"from_quendal_id", ada.id},
                      {"to_quendal_id", ben.id},
                      {"amount_seeds", 10 * kCoin},
                      {"tx_id", crypto::randomHex(16)},
                      {"nonce", 1},
                      {"tx_nonce", 1}};
  const auto paid = node.one(ada, transfer, "MOX_TRANSFER_RESULT");
  ASSERT_EQ(paid["success"], true) << paid;
  // Ten coins are 10,000,000 seeds, so the fee is 50,000; at 0.1 % it would be 10,000. This shows
  // that the voted rate is charged and not merely listed.
  EXPECT_EQ(paid["fee_seeds"], 10 * kCoin / 200);  // 0.5 %, no longer 0.1 %
}

TEST(GovernanceTwoNodes, APollMadeOnOneIsVotedOnBothAndClosesWithOneResultOnBoth) {
  test::TempDir dirA, dirB;
  // Polls on this network run half a minute, so that one closes while the test watches: every
  // node holds the same bounds, or one refuses the other's polls as too short.
  const auto shortPolls = [](Node& node) {
    // The node is left stopped, and the caller must start it again. With minimum and maximum both
    // at 0.5, the 43,200 minutes that pollCreate asks for come down to thirty seconds.
    node.stop();
    test::NodeDatabase database(node.dataDir());
    database.db().execute(
        "UPDATE governance_params SET param_value = '0.5' "
        "WHERE param_key IN ('min_poll_duration', 'max_poll_duration')");
  };
  Node a(dirA.path());
  shortPolls(a);
  a.start();
  Node b(dirB.path(), {&a});
  shortPolls(b);
  b.start();
  ASSERT_TRUE(b.meets(a, 30s)) << b.process().output();
  const auto ada = a.enrolled();
  const auto ben = b.enrolled();

  const auto created =
      a.one(ada, pollCreate("guardian_max_count", Json{"3", "5", "7", "10"}), "POLL_CREATED");
  ASSERT_EQ(created["success"], true) << created;
  const std::string pollId = created["poll_id"];
  // Returns the poll as the given node lists it to that citizen, or a null Json when it is not
  // listed under that status. Both returns must be of type Json for the lambda's return type to be
  // deduced.
  const auto listedOn = [&](const Node& node, const Citizen& who, const std::string& status) {
    const auto polls =
        node.one(who, Json{{"type", "POLL_LIST"}, {"status", status}}, "POLL_LIST_RESULT")["polls"];
    for (const auto& p : polls) {
      if (p["poll_id"] == pollId) return p;
    }
    return Json();
  };
  // The poll crosses to the other node on its own.
  bool arrived = false;
  // There is no sleep between attempts; the pace is that of the requests themselves. The poll is
  // open for only half a minute, and both votes still have to fit into it.
  for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
    arrived = !listedOn(b, ben, "open").is_null();
  }
  ASSERT_TRUE(arrived);
  EXPECT_EQ(a.one(ada, pollVote(pollId, "7"), "POLL_VOTE_RECORDED")["success"], true);
  EXPECT_EQ(b.one(ben, pollVote(pollId, "7"), "POLL_VOTE_RECORDED")["success"], true);

  const auto closed = "[GOVERNANCE] poll " + pollId + " closed";
  // Sixty seconds cover the half minute the poll runs. The second wait can be shorter because by
  // then the poll's time is already up.
  ASSERT_TRUE(a.process().waitForLine(closed, 60s)) << a.process().output();
  ASSERT_TRUE(b.process().waitForLine(closed, 10s)) << b.process().output();
  for (const auto& [node, who] : {std::pair{&a, &ada}, {&b, &ben}}) {
    const auto poll = listedOn(*node, *who, "closed");
    // Each node took one vote directly, so a 2 at index 2 on both means that each also counted the
    // vote cast on the other.
    EXPECT_EQ(poll["tally"], Json({0, 0, 2, 0})) << poll;
    EXPECT_EQ(poll["my_vote"], 2);
    EXPECT_EQ(node->one(*who, Json{{"type", "GOV_PARAMS_ALL"}},
                        "GOV_PARAMS_ALL")["params"]["guardian_max_count"],
              "7");
  }
}

}  // namespace
}  // namespace mox::node
