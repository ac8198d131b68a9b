// Guardian setup and the guardian's approval with a scripted node: the check of each typed ID
// and the answers that no longer belong to the field's text, the refusals of the own ID and of
// one ID in two fields, the nomination that stops at the first refusal, and the approval's
// count or refusal in plain words.

#include <QTest>

#include <map>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "platform/preferences.h"
#include "recovery/guardian_approval_logic.h"
#include "recovery/guardian_setup_logic.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using mox::testing::waitUntil;
using platform::Preferences;
using State = GuardianSetupLogic::VerifyState;
using namespace std::chrono_literals;

// Runs guardian setup and guardian approval against scripted services, without a network. For
// setup, typed text waits out a short pause, goes to isEnrolled and comes back as a state and
// message for its field; submit then nominates the fields in order through addGuardian. The
// services share one Node, which records requests and drafts and decides how and when answers
// come. Approval has its own services inside its test, where a list of guarded citizens is loaded
// before a code can be approved.
const QString kOwn = QStringLiteral("MOX-AAAAAAAAAAAAAAAA");
const QString kG[] = {QStringLiteral("MOX-1111111111111111"),
                      QStringLiteral("MOX-2222222222222222"),
                      QStringLiteral("MOX-3333333333333333")};
// The one ID that the scripted isEnrolled reports as not enrolled.
const QString kUnknown = QStringLiteral("MOX-0000000000000000");

struct Node {
  // Filled before the answer is delayed or held, so a test can see that a request has gone out
  // while its answer is still pending.
  QStringList checked;
  // Checks answer after this long, and not while held (so that an edit can come in between).
  std::chrono::milliseconds checkDelay{0};
  bool hold = false;
  QStringList added;
  // The answer to the n-th GUARDIAN_ADD (absent: success).
  std::map<int, std::optional<Json>> addReplies;
  QMap<QString, QString> drafts;
  // The keys of the latest clearDrafts call. The drafts map itself is left as it was.
  QStringList cleared;
};

GuardianServices scripted(std::shared_ptr<Node> node) {
  GuardianServices s;
  s.isConnected = [] { return true; };
  s.connect = []() -> QCoro::Task<bool> { co_return true; };
  s.isEnrolled = [node](QString id) -> QCoro::Task<bool> {
    node->checked << id;
    if (node->checkDelay.count() > 0) co_await QCoro::sleepFor(node->checkDelay);
    while (node->hold) co_await QCoro::sleepFor(5ms);
    co_return id != kUnknown;
  };
  s.addGuardian = [node](QString own, QString id) -> QCoro::Task<std::optional<Json>> {
    // The logic is built with this ID in lower case, so each nomination also checks that it was
    // brought to upper case.
    EXPECT_EQ(own, kOwn);
    // Taken before the append, so it is the zero-based number of this call: addReplies[1] answers
    // the second nomination. Tests that submit again clear added to restart the count.
    const int n = static_cast<int>(node->added.size());
    node->added << id;
    // An entry holding nullopt means the node gave no answer, whereas a missing entry falls
    // through to success.
    if (auto it = node->addReplies.find(n); it != node->addReplies.end())
      co_return std::optional<Json>(it->second);
    co_return Json{{"success", true}};
  };
  s.saveDraft = [node](QString key, QString text) { node->drafts[key] = text; };
  s.loadDraft = [node](QString key) { return node->drafts.value(key); };
  s.clearDrafts = [node](QStringList keys) { node->cleared = keys; };
  return s;
}

class GuardianLogicTest : public mox::testing::WidgetFixture {
 protected:
  // start() takes up stored IDs and drafts, so a test has to fill Preferences and the node before
  // calling this. The 30ms is the pause in typing after which a field is checked, and the waits in
  // the tests are chosen around it.
  std::unique_ptr<GuardianSetupLogic> make() {
    auto logic = std::make_unique<GuardianSetupLogic>(kOwn.toLower(), scripted(node), 30ms);
    logic->start();
    return logic;
  }
  // Returns once each field has left idle and loading, whether it ended as ok or fail. The ASSERT
  // leaves only this helper, so a timeout marks the test as failed but the caller goes on.
  void typeAll(GuardianSetupLogic& logic, const QStringList& ids) {
    for (int i = 0; i < ids.size(); ++i) logic.onChanged(i, ids.at(i));
    ASSERT_TRUE(waitUntil([&] {
      for (int i = 0; i < ids.size(); ++i) {
        if (logic.state(i) == State::idle || logic.state(i) == State::loading) return false;
      }
      return true;
    }));
  }
  std::shared_ptr<Node> node = std::make_shared<Node>();
};

TEST_F(GuardianLogicTest, EachFieldIsCheckedForTheTextItShows) {
  auto logic = make();
  logic->onChanged(0, QStringLiteral("MOX-1"));
  EXPECT_EQ(logic->state(0), State::idle);
  // Twice the 30ms pause, so a check would have been sent by now if one were due.
  QTest::qWait(60);
  EXPECT_TRUE(node->checked.isEmpty()) << "too short to be an ID";

  // Lower case with spaces: checked trimmed and in upper case, once typing pauses.
  logic->onChanged(0, QStringLiteral(" mox-111111111111111"));
  // Shorter than the 30ms pause, so the next keystroke arrives while the first is still waiting.
  QTest::qWait(10);
  logic->onChanged(0, QStringLiteral(" mox-1111111111111111 "));
  ASSERT_TRUE(waitUntil([&] { return logic->state(0) == State::ok; }));
  EXPECT_EQ(node->checked, QStringList{kG[0]}) << "a keystroke within the wait restarts it";
  EXPECT_EQ(logic->message(0), "Enrolled citizen ✓");
  // The draft keeps the text as typed, with spaces and lower case; only the check uses the tidied
  // form. Draft keys count from 1, so field 0 is draft_guardian_id_1.
  EXPECT_EQ(node->drafts.value("draft_guardian_id_1"), " mox-1111111111111111 ");

  logic->onChanged(1, kOwn);
  ASSERT_TRUE(waitUntil([&] { return logic->state(1) == State::fail; }));
  EXPECT_EQ(logic->message(1), "Cannot nominate yourself");
  EXPECT_EQ(node->checked.size(), 1) << "the own ID is refused without asking";

  logic->onChanged(2, kUnknown);
  ASSERT_TRUE(waitUntil([&] { return logic->state(2) == State::fail; }));
  EXPECT_EQ(logic->message(2), "Not an enrolled citizen");
  EXPECT_FALSE(logic->canSubmit());
  EXPECT_TRUE(logic->showHint());

  // An answer for text edited since is dropped.
  node->hold = true;
  // This answer would be ok, but hold keeps it pending while the field is edited.
  logic->onChanged(2, kG[2]);
  ASSERT_TRUE(waitUntil([&] { return logic->state(2) == State::loading; }));
  logic->onChanged(2, kUnknown);
  // The first of the two requests for kUnknown came from the check above. Once the second is
  // recorded, the answers for the old and the new text are both outstanding.
  ASSERT_TRUE(waitUntil([&] { return node->checked.count(kUnknown) == 2; }));
  // Collects the state at each changed signal, so even a brief ok is caught, which a look at the
  // final state would miss.
  QList<State> seen;
  QObject::connect(logic.get(), &GuardianSetupLogic::changed, logic.get(),
                   [&] { seen << logic->state(2); });
  node->hold = false;
  ASSERT_TRUE(waitUntil([&] { return logic->state(2) == State::fail; }));
  // The held answers wake in 5ms steps, so this leaves time for the outdated one to arrive after
  // the field has already failed.
  QTest::qWait(30);
  EXPECT_FALSE(seen.contains(State::ok)) << "the answer about the earlier text never shows";
}

TEST_F(GuardianLogicTest, ADraftReplacesTheStoredIdAndItsCheck) {
  Preferences::setBool("guardian_setup_done", true);
  for (int i = 0; i < 3; ++i) Preferences::setString(GuardianSetupLogic::idKey(i), kG[i]);
  // Key 2 belongs to field 1, whose stored ID is enrolled while the draft is not. The two answers
  // differ, so the final state tells which text was checked.
  node->drafts["draft_guardian_id_2"] = kUnknown;
  node->checkDelay = 40ms;
  auto logic = make();
  EXPECT_TRUE(logic->setupDone());
  EXPECT_EQ(logic->text(1), kUnknown);
  ASSERT_TRUE(waitUntil([&] {
    return logic->state(0) == State::ok && logic->state(2) == State::ok &&
           logic->state(1) == State::fail;
  }));
  // Longer than the 30ms pause and the 40ms answer together, so a late answer about the stored ID
  // would have landed by now.
  QTest::qWait(100);
  EXPECT_EQ(logic->state(1), State::fail) << "the stored ID's answer does not land on the draft";
  EXPECT_TRUE(node->drafts.value("draft_guardian_id_1").isEmpty()) << "loading saves no draft";
}

TEST_F(GuardianLogicTest, NominationSendsThreeDifferentCitizensInOrder) {
  auto logic = make();
  // The third entry repeats the first in lower case, so duplicates must be found regardless of
  // case. The message names guardian 1, which is field 0.
  typeAll(*logic, {kG[0], kG[1], kG[0].toLower()});
  EXPECT_EQ(logic->state(2), State::fail);
  EXPECT_EQ(logic->message(2), "Already named as guardian 1");
  EXPECT_FALSE(logic->canSubmit());
  // Called although canSubmit is false, since submit has to refuse by itself.
  runTask(logic->submit());
  EXPECT_TRUE(node->added.isEmpty()) << "one citizen in two fields is refused";

  // The second nomination refused: the first stays sent, the third is not sent, nothing stored.
  node->addReplies[1] = Json{{"success", false}, {"error", "GUARDIAN_LIMIT_REACHED"}};
  typeAll(*logic, {kG[0], kG[1], kG[2]});
  ASSERT_TRUE(logic->canSubmit());
  runTask(logic->submit());
  EXPECT_EQ(node->added, (QStringList{kG[0], kG[1]}));
  EXPECT_EQ(logic->error(), "You have reached the network's limit of guardians.");
  EXPECT_FALSE(Preferences::contains("guardian_setup_done"));
  EXPECT_FALSE(logic->submitting());

  // Without this the next submit would start at call number 2 and meet the scripted missing answer
  // on its first nomination instead of its third.
  node->added.clear();
  node->addReplies = {{2, std::nullopt}};
  // A new submit starts again from the first guardian, including those accepted in the earlier
  // attempt, and needs no retyping.
  runTask(logic->submit());
  EXPECT_EQ(logic->error(), "Guardian " + kG[2] + " could not be added");

  // A refusal the screen has no words of its own for reads as plain words, never as the code.
  node->added.clear();
  node->addReplies = {{0, Json{{"success", false}, {"error", "RATE_LIMITED"}}}};
  runTask(logic->submit());
  EXPECT_EQ(logic->error(), "Too many requests at once. Wait a moment and try again.");

  node->added.clear();
  node->addReplies.clear();
  runTask(logic->submit());
  // The error of the previous attempt must not survive a successful one.
  EXPECT_TRUE(logic->error().isEmpty());
  EXPECT_TRUE(logic->setupDone());
  EXPECT_TRUE(Preferences::getBool("guardian_setup_done"));
  // Stored keys count from 1 as well, so the ID of field 2 is found under guardian_3_id.
  EXPECT_EQ(Preferences::getString("guardian_3_id"), kG[2]);
  EXPECT_EQ(node->cleared,
            (QStringList{"draft_guardian_id_1", "draft_guardian_id_2", "draft_guardian_id_3"}));
}

TEST_F(GuardianLogicTest, SubmitValidatesEachField) {
  auto logic = make();
  logic->onChanged(1, kOwn);
  logic->onChanged(2, QStringLiteral("ABC-1111111111111111"));
  // Field 0 was never touched and counts as empty. The fields are judged on their text here,
  // without waiting for any answer from the node.
  runTask(logic->submit());
  EXPECT_EQ(logic->message(0), "Enter guardian 1 Quendal ID");
  EXPECT_EQ(logic->message(1), "Cannot be yourself");
  EXPECT_EQ(logic->message(2), "Must start with MOX-");
  // Faults of single fields appear at those fields, so the general error stays empty.
  EXPECT_TRUE(logic->error().isEmpty());
  logic->onChanged(0, kG[0]);
  logic->onChanged(1, kG[1]);
  logic->onChanged(2, kG[2]);
  // Submitted straight after typing, before the checks have answered. The IDs are well formed, but
  // none is confirmed yet, so the refusal is now the general one.
  runTask(logic->submit());
  EXPECT_EQ(logic->error(),
            "All three guardians must be verified enrolled citizens before submitting.");
}

TEST_F(GuardianLogicTest, ApprovalPicksTheCitizenAndShowsTheCountOrTheRefusal) {
  // Captured by reference in approve and replaced for each row. It is declared before the logic,
  // so it outlives the services that use it.
  std::optional<Json> answer;
  QStringList approved;
  ApprovalServices s;
  s.isConnected = [] { return true; };
  s.connect = []() -> QCoro::Task<bool> { co_return true; };
  s.listGuardians = [](QString) -> QCoro::Task<std::optional<Json>> {
    co_return Json{{"success", true},
                   {"guarding", Json::array({Json{{"citizen_id", kG[0].toStdString()}},
                                             Json{{"citizen_id", kG[1].toStdString()}}})}};
  };
  s.approve = [&](QString code, QString citizen) -> QCoro::Task<std::optional<Json>> {
    approved << code + " " + citizen;
    co_return std::optional<Json>(answer);
  };
  // The citizen is given in lower case, yet has to match the upper-case entry that load() brings.
  GuardianApprovalLogic logic(kOwn, kG[1].toLower(), s);
  runTask(logic.load());
  EXPECT_EQ(logic.guarding(), (QStringList{kG[0], kG[1]}));
  EXPECT_EQ(logic.selectedCitizen(), kG[1]) << "the notice's citizen comes chosen";
  // A citizen is chosen, but the code is still missing; both are needed.
  EXPECT_FALSE(logic.canApprove());
  logic.setCode(QStringLiteral(" recovery-00aa11bb22cc33dd "));
  ASSERT_TRUE(logic.canApprove());

  struct Row {
    std::optional<Json> reply;
    bool approved;
    const char* text;
  };
  const Row rows[] = {
      {Json{{"success", true}, {"approvals_received", 1}, {"threshold", 2}, {"status", "open"}},
       true, "Your approval is recorded: 1 of 2 approvals received."},
      {Json{{"success", false}, {"error", "SESSION_NOT_FOUND"}}, false,
       "No recovery with this code is waiting. Check the code with the citizen."},
      // Codes without words of their own read through the shared table, never raw; a refusal
      // with no code still says so.
      {Json{{"success", false}, {"error", "RATE_LIMITED"}}, false,
       "Too many requests at once. Wait a moment and try again."},
      {Json{{"success", false}, {"error", "SOMETHING_NEW"}}, false, "Something new"},
      {Json{{"success", false}}, false, "The node refused this request. Try again."},
      {std::nullopt, false, "No response from the MOX Network. Try again."},
  };
  // One logic object serves all the rows, so approved() has to return to false after the
  // successful first row, and each result has to replace the one before.
  for (const auto& row : rows) {
    answer = row.reply;
    runTask(logic.approve());
    EXPECT_EQ(logic.approved(), row.approved) << row.text;
    EXPECT_EQ(logic.result(), QString::fromUtf8(row.text));
  }
  // The code was typed in lower case with spaces around it, and has to be sent trimmed and in
  // upper case.
  EXPECT_EQ(approved.first(), "RECOVERY-00AA11BB22CC33DD " + kG[1]);
}

}  // namespace
}  // namespace mox::screens
