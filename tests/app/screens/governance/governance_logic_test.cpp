// The governance tab's state against a scripted node: the defaults asset under the node's
// values, loads that get no answer keeping what the tab knew, live events, tapping a tab against
// settling on a page, and each action with its answer, its refusal and its silence.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "governance/governance_logic.h"
#include "platform/background.h"
#include "screens/governance/scripted_governance.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using mox::testing::waitUntil;
using testing::kCitizen;
using testing::kNow;
using testing::polls;
using testing::ScriptedGovernance;

// Runs GovernanceLogic against a ScriptedGovernance whose fields are the node's answers, nullopt
// standing for silence. A test sets those fields, calls started(), which builds the tab and waits
// for its first loads, and then changes the fields to script what comes next. Actions and loads
// are coroutines run to their end with runTask, while live events are pushed through node.streams.
// Results are read from the tab's state, from the notices caught by the spy and from the requests
// the node recorded. Work that goes on in the background needs settle() before its outcome is
// checked.
const Json kFeePoll = {{"poll_id", "poll_1_tx_fee_rate"},
                       {"question", "Change Transfer Fee?"},
                       {"options", {"0", "0.001"}},
                       {"tally", {0, 0}},
                       {"total_votes", 0},
                       {"constitution_tag", "tx_fee_rate"}};

// Lets a test start a proposal, look at the tab while it is held, and learn when it ended. The key
// is taken by value so that it lives in the coroutine's frame; `done` must outlive the task.
QCoro::Task<void> proposeAndMark(GovernanceLogic* logic, QString key, bool* done) {
  co_await logic->proposeParamChange(key);
  *done = true;
}

// Tests hold the tab in a local, so it is destroyed before the node and the spy declared here.
class GovernanceLogicTest : public mox::testing::AppDataFixture {
 protected:
  // A started tab whose first loads have finished.
  std::unique_ptr<GovernanceLogic> started() {
    auto logic = std::make_unique<GovernanceLogic>(kCitizen, node.services());
    // Attached before start(), so notices raised during the first loads are counted as well.
    notices = std::make_unique<QSignalSpy>(logic.get(), &GovernanceLogic::notice);
    logic->start();
    settle(*logic);
    return logic;
  }
  // The three flags cover only their own loads, so the count of background tasks must reach zero
  // too. A timeout is reported as a failure but does not stop the test.
  static void settle(GovernanceLogic& logic) {
    EXPECT_TRUE(waitUntil([&] {
      return !logic.loadingPolls() && !logic.loadingValue() && !logic.loadingPetitions() &&
             platform::Background::running() == 0;
    }));
  }
  // Argument 0 of the signal is the text. An empty string means that no notice has come since the
  // spy was made or cleared.
  QString lastNotice() const {
    return notices->isEmpty() ? QString() : notices->last().at(0).toString();
  }

  ScriptedGovernance node;
  std::unique_ptr<QSignalSpy> notices;
};

TEST_F(GovernanceLogicTest, WithoutANodeTheAssetsValuesShowAndNothingReadsAsEmpty) {
  // Set before started(), because the first loads run inside it.
  node.open = node.closed = node.params = node.petitions = std::nullopt;
  auto logic = started();
  EXPECT_EQ(logic->liveParams().at("tx_fee_rate"), "0.001");
  EXPECT_EQ(logic->liveParams().at("poll_retention_days"), "30");
  EXPECT_EQ(logic->liveParams().count("mox_enclave"), 0u);
  // Pins the size of the defaults asset: adding or removing a parameter there means changing this
  // number.
  EXPECT_EQ(logic->defaultParams().size(), 33u);
  EXPECT_FALSE(logic->valueStatus());
  // Never answered: the pages say so instead of "No active proposals yet."
  EXPECT_FALSE(logic->openPollsKnown());
  EXPECT_FALSE(logic->closedPollsKnown());
  EXPECT_FALSE(logic->petitionsKnown());
  // With no reply to take it from, the count of enrolled citizens reads 1.
  EXPECT_EQ(logic->enrolled(), 1);
  // The order of the requests is checked too. Petition loads are not in this list; they have their
  // own counter, petitionLoads.
  EXPECT_EQ(node.listed, (std::vector<QString>{"open", "closed", "params"}));
}

TEST_F(GovernanceLogicTest, TheNodesValuesReplaceTheAssetAndSilenceLaterKeepsThem) {
  node.open = polls({kFeePoll});
  // The number 2 under "n" is there to show that values which are not strings are turned into
  // text.
  node.params = Json{{"params", {{"tx_fee_rate", "0.005"}, {"mox_enclave", "1"}, {"n", 2}}}};
  node.petitions = Json{{"petitions", {{{"petition_id", "PET-1"}}}}, {"enrolled", 3}};
  auto logic = started();
  EXPECT_EQ(logic->liveParams().at("tx_fee_rate"), "0.005");
  EXPECT_EQ(logic->liveParams().at("mox_enclave"), "1");
  EXPECT_EQ(logic->liveParams().at("n"), "2");
  EXPECT_EQ(logic->liveParams().at("poll_retention_days"), "30");  // the asset's, not the node's
  EXPECT_EQ(logic->openPolls().size(), 1u);
  EXPECT_EQ(logic->openPollTags(), std::set<QString>({"tx_fee_rate"}));

  // An activation then a reload without answers: nothing falls back to the asset.
  logic->onParamActivated(Json{{"param_key", "guardian_max_count"}, {"new_value", "7"}});
  node.open = node.closed = node.params = node.petitions = std::nullopt;
  runTask(logic->refresh(GovTab::petitions));
  EXPECT_EQ(logic->liveParams().at("tx_fee_rate"), "0.005");
  EXPECT_EQ(logic->liveParams().at("guardian_max_count"), "7");
  EXPECT_EQ(logic->openPolls().size(), 1u);
  EXPECT_EQ(logic->petitions().size(), 1u);
  EXPECT_EQ(logic->enrolled(), 3);

  // A refusal is an answer: it empties its list. A list of another shape changes nothing.
  node.open = Json{{"success", false}, {"error", "NOT_ENROLLED"}, {"polls", Json::array()}};
  node.closed = Json{{"success", true}};  // no list: empty
  runTask(logic->loadPolls());
  EXPECT_TRUE(logic->openPolls().empty());
  EXPECT_TRUE(logic->openPollTags().empty());
  // The two lists are taken together or not at all: the open reply is malformed, so the good
  // closed list that comes with it is dropped as well.
  node.open = Json{{"success", true}, {"polls", "many"}};
  node.closed = polls({kFeePoll});
  runTask(logic->loadPolls());
  EXPECT_TRUE(logic->closedPolls().empty());
  // The enrolled count of a malformed reply is ignored along with its list, so 3 stays and 9 is
  // not taken.
  node.petitions = Json{{"petitions", "many"}, {"enrolled", 9}};
  runTask(logic->loadPetitions());
  EXPECT_EQ(logic->petitions().size(), 1u);
  EXPECT_EQ(logic->enrolled(), 3);
  // A well-formed reply without the count puts it back to 1 and does not keep the earlier 3.
  node.petitions = Json{{"petitions", Json::array()}};
  runTask(logic->loadPetitions());
  EXPECT_EQ(logic->enrolled(), 1);  // a reply without it
}

TEST_F(GovernanceLogicTest, LiveEventsChangeOnlyWhatTheyName) {
  // The same poll under another id, so that only the id can tell the open one from the closed one.
  auto closedPoll = kFeePoll;
  closedPoll["poll_id"] = "poll_closed";
  node.open = polls({kFeePoll});
  node.closed = polls({closedPoll});
  auto logic = started();

  node.streams.pollCountUpdates(
      Json{{"poll_id", "poll_1_tx_fee_rate"}, {"tally", {2, 1}}, {"total_votes", 3}});
  EXPECT_EQ(logic->openPolls()[0]["tally"], Json({2, 1}));
  EXPECT_EQ(logic->openPolls()[0]["total_votes"], 3);
  // Count updates reach open polls only: an id from the closed list is passed over just like an
  // unknown one.
  for (const char* other : {"poll_closed", "poll_unknown"}) {
    node.streams.pollCountUpdates(Json{{"poll_id", other}, {"tally", {9, 9}}, {"total_votes", 18}});
  }
  EXPECT_EQ(logic->closedPolls()[0]["total_votes"], 0);
  // An update replaces both fields, so one without a total removes the 3 set before; keeping it
  // would show a total that does not belong to the new tally.
  node.streams.pollCountUpdates(Json{{"poll_id", "poll_1_tx_fee_rate"}, {"tally", {3, 1}}});
  EXPECT_FALSE(logic->openPolls()[0].contains("total_votes"));

  node.streams.govParamActivated(Json{{"param_key", "mox_enclave"}, {"param_value", "0"}});
  EXPECT_EQ(logic->liveParams().at("mox_enclave"), "0");
  // An activation that carries no value still adds the key, with an empty text.
  node.streams.govParamActivated(Json{{"param_key", "brand_new"}});
  EXPECT_EQ(logic->liveParams().at("brand_new"), "");

  // A closed poll reloads the lists.
  node.open = polls({});
  node.streams.pollClosed(Json{{"poll_id", "poll_1_tx_fee_rate"}});
  settle(*logic);
  EXPECT_TRUE(logic->openPolls().empty());

  QSignalSpy invites(logic.get(), &GovernanceLogic::juryInviteAdded);
  QSignalSpy stale(logic.get(), &GovernanceLogic::justiceCasesStale);
  node.streams.jurorInviteStream(Json{{"case_id", "CASE-1"}});
  // The second invite to the same case is dropped without a signal, so three events leave two
  // invites and two signals.
  node.streams.jurorInviteStream(Json{{"case_id", "CASE-1"}});
  node.streams.jurorInviteStream(Json{{"case_id", "CASE-2"}});
  EXPECT_EQ(logic->juryInvites().size(), 2u);
  EXPECT_EQ(invites.count(), 2);
  // Neither of these two counts: the first names no case, and FILED is not an event that makes the
  // cases stale.
  node.streams.justiceCaseUpdateStream(Json{{"event", "VERDICT"}});
  node.streams.justiceCaseUpdateStream(Json{{"event", "FILED"}, {"case_id", "CASE-1"}});
  EXPECT_EQ(stale.count(), 0);
  // Both events make the cases stale, but only the verdict takes its invite away: CASE-1 goes and
  // CASE-2 stays after JUROR_ACCEPTED.
  node.streams.justiceCaseUpdateStream(Json{{"event", "VERDICT"}, {"case_id", "CASE-1"}});
  node.streams.justiceCaseUpdateStream(Json{{"event", "JUROR_ACCEPTED"}, {"case_id", "CASE-2"}});
  EXPECT_EQ(stale.count(), 2);
  ASSERT_EQ(logic->juryInvites().size(), 1u);
  EXPECT_EQ(logic->juryInvites()[0]["case_id"], "CASE-2");

  // Once the tab is gone its subscriptions go with it.
  logic.reset();
  // Nothing is asserted after this: the push must simply not reach the destroyed tab, which a
  // leftover listener would do.
  node.streams.pollCountUpdates(Json{{"poll_id", "poll_1_tx_fee_rate"}});
}

TEST_F(GovernanceLogicTest, TappingTheVotesTabReloadsAndSettlingOnItDoesNot) {
  auto logic = started();
  QSignalSpy justice(logic.get(), &GovernanceLogic::justiceTabTapped);
  // Forgets the first loads, so the sizes below count only what the taps cause.
  node.listed.clear();
  logic->settleOnPage(static_cast<int>(GovTab::votes));
  settle(*logic);
  EXPECT_TRUE(node.listed.empty());
  // Settling has already made votes the current tab, and a tap on the current tab loads nothing.
  // Going by way of constitution makes the next tap a real change.
  logic->tapTab(static_cast<int>(GovTab::constitution));
  logic->tapTab(static_cast<int>(GovTab::votes));
  settle(*logic);
  // One reload is three requests: open, closed and params. A second reload would make it 6, which
  // the later check for 3 rules out.
  EXPECT_EQ(node.listed.size(), 3u);
  logic->tapTab(static_cast<int>(GovTab::votes));  // already there
  logic->tapTab(static_cast<int>(GovTab::justice));
  settle(*logic);
  EXPECT_EQ(node.listed.size(), 3u);
  EXPECT_EQ(justice.count(), 1);
}

TEST_F(GovernanceLogicTest, AValueProposal) {
  node.value = Json{{"success", true}, {"current_epoch", 5}, {"vote_count", 1}};
  auto logic = started();
  for (const char* typed : {"abc", "0", "-1", ""}) {
    logic->setValueInput(QString::fromUtf8(typed));
    // Counted before the attempt, so a notice on top of the field's own error would show as a
    // difference.
    const auto said = notices->size();
    runTask(logic->submitValueProposal());
    EXPECT_EQ(logic->valueError(), "Enter a valid USD value") << typed;
    EXPECT_EQ(notices->size(), said) << typed;  // under the field, not again in a notice
  }
  EXPECT_TRUE(node.values.empty());
  // Typing clears the error at once, before anything is submitted again.
  logic->setValueInput(QStringLiteral("0.50"));
  EXPECT_EQ(logic->valueError(), "");
  const int loads = node.valueLoads;
  runTask(logic->submitValueProposal());
  EXPECT_EQ(node.values, std::vector<double>({0.5}));
  EXPECT_EQ(lastNotice(), "Proposal submitted ✓");
  // The field is emptied only after success; the refusal further down leaves "2" in it for another
  // try.
  EXPECT_EQ(logic->valueInput(), "");
  EXPECT_EQ(node.valueLoads, loads + 1);

  logic->setValueInput(QStringLiteral("2"));
  // A known error is put in the citizen's words, an unknown one is shown as it came, and a reply
  // without one gets the general text.
  node.submitted = Json{{"success", false}, {"error", "Not enrolled"}};
  runTask(logic->submitValueProposal());
  EXPECT_EQ(lastNotice(), "Only enrolled citizens can take part in governance.");
  EXPECT_EQ(logic->valueInput(), "2");
  node.submitted = Json{{"success", false}, {"error", "No response from relay"}};
  runTask(logic->submitValueProposal());
  EXPECT_EQ(lastNotice(), "No response from relay");
  node.submitted = Json{{"success", false}};
  runTask(logic->submitValueProposal());
  EXPECT_EQ(lastNotice(), "Submission failed");

  // A status load that fails leaves the card asking to connect.
  node.value = Json{{"success", false}, {"error", "No response from relay"}};
  // The status loaded at the start is dropped here because the node's reply says it failed. A
  // request that could not be sent at all keeps it, as the unreachable test shows.
  runTask(logic->loadValueStatus());
  EXPECT_FALSE(logic->valueStatus());
}

TEST_F(GovernanceLogicTest, ProposalsConfirmSendThirtyDaysAndHoldEveryButton) {
  auto logic = started();
  // Declining the question must stop the proposal before anything is sent and leave the buttons
  // free.
  node.confirmAnswer = false;
  runTask(logic->proposeParamChange(QStringLiteral("quorum_threshold")));
  EXPECT_TRUE(node.proposals.empty());
  EXPECT_FALSE(logic->proposing());
  ASSERT_EQ(node.asked.size(), 1u);
  EXPECT_EQ(node.asked[0].title, "Change: Vote Quorum");
  EXPECT_EQ(node.asked[0].lines.first(), "Current value: 0.01");
  EXPECT_EQ(node.asked[0].lines.last(),
            "Citizens vote on one of 5 options. The poll runs for 30 days. Winning option "
            "becomes the new value.");

  node.confirmAnswer = true;
  // While the shared flag is false the node holds its answer, which keeps the proposal under way
  // for the checks below.
  node.gate = std::make_shared<bool>(false);
  // Set after the first loads, so the tab can read this list only by loading again.
  node.open = polls({kFeePoll});
  bool done = false;
  auto proposing = proposeAndMark(logic.get(), QStringLiteral("tx_fee_rate"), &done);
  ASSERT_TRUE(waitUntil([&] { return logic->proposing(); }));
  EXPECT_EQ(logic->proposingTag(), "tx_fee_rate");
  // A second proposal meanwhile does nothing, not even ask.
  runTask(logic->proposeVote(QStringLiteral("nfc_id")));
  // Two questions so far, the declined quorum change and this fee change; the blocked proposal
  // added none.
  EXPECT_EQ(node.asked.size(), 2u);
  *node.gate = true;
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(logic->proposing());
  EXPECT_EQ(lastNotice(), "Poll created — citizens can now vote ✓");
  EXPECT_TRUE(logic->openPollTags().count("tx_fee_rate"));

  ASSERT_EQ(node.proposals.size(), 1u);
  const auto& p = node.proposals[0];
  // The id is made of a prefix, a number and the tag. It can be compared whole only because that
  // number is the same on every run.
  EXPECT_EQ(p.pollId, "poll_1700000000000_tx_fee_rate");
  EXPECT_EQ(p.tag, "tx_fee_rate");
  EXPECT_EQ(p.title, "Change Transfer Fee?");
  EXPECT_EQ(p.options, QStringList({"0", "0.0005", "0.001", "0.0025", "0.005"}));
  // 30 days × 24 hours × 60 minutes = 43200, which has to agree with the 30 days promised in the
  // question.
  EXPECT_EQ(p.durationMinutes, 43200);
  EXPECT_EQ(p.direction, "activate");

  node.gate.reset();
  runTask(logic->proposeVote(QStringLiteral("nfc_id")));
  EXPECT_EQ(node.asked.back().title, "Propose: NFC Identity Tap");
  // proposeVote always offers a yes or no pair here, where proposeParamChange offers the
  // parameter's list of values.
  EXPECT_EQ(node.proposals.back().title, "Activate NFC Identity Tap?");
  EXPECT_EQ(node.proposals.back().options, QStringList({"Activate", "Keep dormant"}));

  const std::pair<std::optional<Json>, const char*> failures[] = {
      {Json{{"success", false}, {"error", "POLL_ALREADY_OPEN"}},
       "A vote on this topic is already open."},
      {Json{{"success", false}}, "Could not create poll"},
      {std::nullopt, "Could not create poll"},
  };
  for (const auto& [reply, text] : failures) {
    node.created = reply;
    runTask(logic->proposeVote(QStringLiteral("merit_pool")));
    EXPECT_EQ(lastNotice(), QString::fromUtf8(text));
    // Must be free again after each failure, or the next round's proposal would be ignored and its
    // notice never come.
    EXPECT_FALSE(logic->proposing());
  }
}

TEST_F(GovernanceLogicTest, VotesAndSignatures) {
  auto logic = started();
  runTask(logic->vote(QStringLiteral("poll_1"), QStringLiteral("Activate")));
  EXPECT_EQ(node.votes.back(), std::make_pair(QString("poll_1"), QString("Activate")));
  EXPECT_EQ(lastNotice(), "Vote recorded ✓");
  node.voted = Json{{"success", false}, {"error", "ALREADY_VOTED"}};
  runTask(logic->vote(QStringLiteral("poll_1"), QStringLiteral("Activate")));
  EXPECT_EQ(lastNotice(), "You have already voted in this poll.");
  node.voted = std::nullopt;
  runTask(logic->vote(QStringLiteral("poll_1"), QStringLiteral("Activate")));
  EXPECT_EQ(lastNotice(), "Vote failed");

  const int loads = node.petitionLoads;
  runTask(logic->signPetition(QStringLiteral("PET-1")));
  EXPECT_EQ(lastNotice(), "Petition signed ✓  (2 / 3 signatures)");
  // Waits for the petitions to be loaded again after the signature before the loads are counted.
  settle(*logic);
  EXPECT_EQ(node.petitionLoads, loads + 1);
  // A reply without numbers still counts as signed, and the notice falls back to 0 of 3.
  node.signedReply = Json{{"success", true}};
  runTask(logic->signPetition(QStringLiteral("PET-1")));
  EXPECT_EQ(lastNotice(), "Petition signed ✓  (0 / 3 signatures)");
  node.signedReply = std::nullopt;
  runTask(logic->signPetition(QStringLiteral("PET-1")));
  EXPECT_EQ(lastNotice(), "Could not sign petition");
}

TEST_F(GovernanceLogicTest, ARequestThatCannotBeSentSaysSoAndFreesItsButtons) {
  node.value = Json{{"success", true}, {"current_usd_rate", 0.5}, {"vote_count", 3}};
  auto logic = started();
  // Switched on only after the first loads, so the card has a status to lose.
  node.unreachable = true;
  runTask(logic->loadValueStatus());
  ASSERT_TRUE(logic->valueStatus());  // what the card showed stays
  EXPECT_FALSE(logic->loadingValue());

  logic->setValueInput(QStringLiteral("0.50"));
  // Every entry has input that passes the tab's own checks, such as a value above zero and a title
  // of ten characters or more, so each one gets as far as sending.
  const std::pair<const char*, std::function<QCoro::Task<void>()>> actions[] = {
      {"value", [&] { return logic->submitValueProposal(); }},
      {"proposal", [&] { return logic->proposeVote(QStringLiteral("merit_pool")); }},
      {"vote", [&] { return logic->vote(QStringLiteral("poll_1"), QStringLiteral("Activate")); }},
      {"signature", [&] { return logic->signPetition(QStringLiteral("PET-1")); }},
      {"petition",
       [&] {
         return logic->createPetition(QStringLiteral("mox_enclave"),
                                      QStringLiteral("Close the forum for now"), {});
       }},
  };
  for (const auto& [what, act] : actions) {
    // All actions give the same text, so without clearing, one that stayed silent would pass on
    // the notice of the one before.
    notices->clear();
    runTask(act());
    EXPECT_EQ(lastNotice(), GovernanceLogic::kUnreachable) << what;
  }
  EXPECT_EQ(logic->valueInput(), "0.50");  // kept to send again
  EXPECT_FALSE(logic->proposing());
  EXPECT_FALSE(logic->creatingPetition());
  // A petition that failed does not switch to the petitions tab; the tab is still the one it
  // started on.
  EXPECT_EQ(logic->currentTab(), static_cast<int>(GovTab::justice));
}

TEST_F(GovernanceLogicTest, APetitionNeedsTenCharactersAndThenShowsThePetitionsTab) {
  // 13 characters as typed but 3 once trimmed, so the length is taken after trimming. The next two
  // lines hold the limit from both sides: nine fail and ten pass.
  EXPECT_TRUE(GovernanceLogic::petitionTitleError(QStringLiteral("  abc        ")));
  EXPECT_TRUE(GovernanceLogic::petitionTitleError(QStringLiteral("123456789")));
  EXPECT_FALSE(GovernanceLogic::petitionTitleError(QStringLiteral("   0123456789   ")));

  auto logic = started();
  QSignalSpy moved(logic.get(), &GovernanceLogic::tabChanged);
  runTask(logic->createPetition(QStringLiteral("mox_enclave"), QStringLiteral("too short"), {}));
  EXPECT_EQ(lastNotice(), "Title must be at least 10 characters");
  // Argument 2 of the notice is how long it shows.
  EXPECT_EQ(notices->last().at(2).value<std::chrono::milliseconds>(), std::chrono::seconds(4));
  EXPECT_TRUE(node.newPetitions.empty());

  runTask(logic->createPetition(QStringLiteral("mox_enclave"),
                                QStringLiteral("  Close the forum for now "),
                                QStringLiteral(" bots got in ")));
  ASSERT_EQ(node.newPetitions.size(), 1u);
  // Title and description are both trimmed before they are sent.
  EXPECT_EQ(node.newPetitions[0],
            (Json{{"param_key", "mox_enclave"},
                  {"title", "Close the forum for now"},
                  {"description", "bots got in"}}));
  EXPECT_EQ(lastNotice(), "Petition created — you are the first signer ✓");
  EXPECT_EQ(logic->currentTab(), static_cast<int>(GovTab::petitions));
  // One move for two attempts: the title that was too short left the tab where it was.
  ASSERT_EQ(moved.count(), 1);
  EXPECT_FALSE(logic->creatingPetition());

  node.petitionCreated = std::nullopt;
  // The title has 15 characters and passes the length check, so the failure comes from the node's
  // silence.
  runTask(logic->createPetition(QStringLiteral("mox_login"), QStringLiteral("Sign-in misused"), {}));
  EXPECT_EQ(lastNotice(), "Could not create petition");
  EXPECT_FALSE(logic->creatingPetition());
}

}  // namespace
}  // namespace mox::screens
