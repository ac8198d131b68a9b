// The certification page's logic with scripted node answers (the cases a real node cannot be
// made to give: no answer, a thrown error, odd numbers, a track it does not know): the counts
// and texts derived from the status, the start with each refusal, the submit, the result texts
// and where back leads.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>

#include <optional>
#include <stdexcept>
#include <vector>

#include "academy/pioneer_logic.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using json::Json;
using testing::runTask;

const QString kOwn = QStringLiteral("MOX-7F310AB58C0E69D2");
// The track key as the node sends it. The page shows this track as "Node Operator", in the title
// and in the result label alike, so the key and its label differ.
const QString kEngineer = QStringLiteral("relay_engineer");

// A node that answers from fields the test sets and records what it was sent. Answers are
// copied out: a coroutine's co_return may move from what it is given.
struct Script {
  std::vector<Json> statuses{Json{{"success", true}}};  // one per read; the last repeats
  bool statusThrows = false;
  Json start = Json{{"success", true}, {"assessment_id", 7}, {"questions", Json::array()}};
  bool startThrows = false;
  Json submit = Json{{"success", true}, {"passed", false}, {"score", 40}};
  int statusAsked = 0;
  int connects = 0;
  // The scripted connect() counts its calls but leaves this as it is, so a test that sets it to
  // false stays disconnected for its later reads too.
  bool connected = true;
  std::vector<std::map<qint64, QString>> submitted;
  QString copied;
};

// The lambdas hold a reference to the script, so a test can change an answer between two calls and
// the next call sees it. The script must outlive the logic that owns these services; the tests
// declare it first, so it is destroyed last.
PioneerServices scripted(Script& s) {
  PioneerServices out;
  out.isConnected = [&s] { return s.connected; };
  // The co_return is what makes this body a coroutine; without it the lambda would have to build
  // and return a Task by hand.
  out.connect = [&s]() -> QCoro::Task<void> {
    ++s.connects;
    co_return;
  };
  out.status = [&s](QString) -> QCoro::Task<Json> {
    // The read number is held at the last entry: with three statuses, reads 0, 1 and 2 take their
    // own entries and a fourth read takes entry 2 again. The list must never be empty, because
    // size() - 1 would wrap round to a huge index.
    const auto index = std::min<std::size_t>(static_cast<std::size_t>(s.statusAsked),
                                             s.statuses.size() - 1);
    // Counted before the throw below, so a read that fails is counted as well.
    ++s.statusAsked;
    // Thrown inside the coroutine, the exception is kept in the task and comes out where the logic
    // awaits it, not at the call itself.
    if (s.statusThrows) throw std::runtime_error("socket gone");
    Json answer = s.statuses[index];
    co_return answer;
  };
  out.start = [&s](QString, QString) -> QCoro::Task<Json> {
    if (s.startThrows) throw std::runtime_error("link dropped");
    Json answer = s.start;
    co_return answer;
  };
  out.submit = [&s](QString, qint64, std::map<qint64, QString> answers) -> QCoro::Task<Json> {
    // Recorded before the answer is chosen, so a submit that the script refuses leaves an entry
    // too.
    s.submitted.push_back(answers);
    Json answer = s.submit;
    co_return answer;
  };
  out.copyText = [&s](QString text) { s.copied = text; };
  return out;
}

// Without an id the "id" key is left out altogether, not set to null; this is the case in which an
// answer is keyed by the question's position.
Json question(std::optional<int> id, Json options) {
  Json q{{"question", "Which port?"}, {"options", std::move(options)}};
  if (id) q["id"] = *id;
  return q;
}

// Turns the event loop until the condition holds or five seconds have passed. The condition is
// asked once more at the end, so one that comes true in the last pass still counts as met.
bool pumpUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(5000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

const Json kFour{{"A", "22"}, {"B", "443"}, {"C", "7771"}, {"D", "8080"}};

class PioneerLogicTest : public testing::WidgetFixture {};

// Attempts left are 3 minus the failures: one failure gives "2 attempts left". With no failures
// that text is empty while the start button still names all 3, and the cooldown begins at the
// third failure.
TEST_F(PioneerLogicTest, CountsAndLabelsFollowTheLastStatusRead) {
  const struct {
    int failures;
    const char* left;
    const char* start;
    bool cooldown;
  } cases[] = {
      {0, "", "Start Assessment (3 attempts remaining)", false},
      {1, "2 attempts left", "Start Assessment (2 attempts remaining)", false},
      {2, "1 attempt left", "Start Assessment (1 attempt remaining)", false},
      {3, "0 attempts left", "Start Assessment (0 attempts remaining)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    Script s;
    s.statuses = {Json{{"success", true},
                       {"attempts_by_spec", {{"relay_engineer", {{"failed_count", c.failures}}}}}}};
    PioneerLogic logic(kOwn, scripted(s));
    runTask(logic.loadStatus());
    EXPECT_EQ(logic.view(), PioneerView::choosing);
    EXPECT_EQ(logic.failCount(kEngineer), c.failures);
    EXPECT_EQ(logic.attemptsLeft(kEngineer), QString::fromUtf8(c.left));
    EXPECT_EQ(logic.startLabel(kEngineer), QString::fromUtf8(c.start));
    EXPECT_EQ(logic.isOnCooldown(kEngineer), c.cooldown);
  }
}

// Two readings of the same values: isCertified() and holdsAny() accept only a boolean true, while
// heldCount() also takes the number 1. The string "true" satisfies neither, so of the two entries
// here one is counted and none is held.
TEST_F(PioneerLogicTest, OnlyABooleanTrueIsHeldButTheNumberOneCountsInThePanel) {
  Script s;
  s.statuses = {Json{{"success", true},
                     {"certifications", {{"relay_engineer", 1}, {"enrollment_agent", "true"}}}}};
  PioneerLogic logic(kOwn, scripted(s));
  runTask(logic.loadStatus());
  EXPECT_FALSE(logic.isCertified(kEngineer));
  EXPECT_FALSE(logic.holdsAny());
  EXPECT_EQ(logic.heldCount(), 1);

  // The node's own names are read when the app's are missing.
  s.statuses = {Json{{"success", true},
                     {"certs", {{"protocol_specialist", true}}},
                     {"assessment_attempts", {{"relay_engineer", {{"failed_count", 2}}}}}}};
  s.statusAsked = 0;
  runTask(logic.loadStatus());
  EXPECT_TRUE(logic.isCertified(QStringLiteral("protocol_specialist")));
  EXPECT_TRUE(logic.holdsAny());
  EXPECT_EQ(logic.failCount(kEngineer), 2);
}

TEST_F(PioneerLogicTest, AFailedStatusReadSaysWhyAndKeepsThePreviousStatus) {
  Script s;
  s.connected = false;
  s.statuses = {Json{{"success", true}, {"certifications", {{"relay_engineer", true}}}},
                Json{{"success", false}, {"error", "No response from relay"}},
                Json{{"success", false}}};
  PioneerLogic logic(kOwn, scripted(s));
  runTask(logic.loadStatus());
  EXPECT_EQ(s.connects, 1);  // not connected: one attempt first
  EXPECT_TRUE(logic.error().isEmpty());
  runTask(logic.loadStatus());
  EXPECT_EQ(logic.error(), QStringLiteral("No response from relay"));
  runTask(logic.loadStatus());
  EXPECT_EQ(logic.error(), QStringLiteral("Could not load pioneer status"));
  // From here the read throws before an answer is picked, so the logic has only the exception's
  // own text to show.
  s.statusThrows = true;
  runTask(logic.loadStatus());
  EXPECT_EQ(logic.error(), QStringLiteral("socket gone"));
  EXPECT_EQ(logic.view(), PioneerView::choosing);
  // The certification came with the first read and is still held after two refusals and one
  // exception.
  EXPECT_TRUE(logic.isCertified(kEngineer));
}

TEST_F(PioneerLogicTest, StartRefusalsLandInTheGuide) {
  Script s;
  PioneerLogic logic(kOwn, scripted(s));
  runTask(logic.loadStatus());
  logic.goGuide(kEngineer);
  EXPECT_EQ(logic.title(), QStringLiteral("Node Operator"));

  // Built in local time and expected back in local time, so the check holds in any time zone. The
  // text puts the day first without a leading zero, while the hour keeps its own: 5 March, 09:07
  // becomes "5/3 09:07".
  const auto until = QDateTime(QDate(2027, 3, 5), QTime(9, 7)).toMSecsSinceEpoch();
  s.start = Json{{"success", false}, {"error", "COOLDOWN"}, {"cooldown_until", until}};
  runTask(logic.startAssessment(kEngineer));
  EXPECT_EQ(logic.error(),
            QStringLiteral("Cooldown active — 3 attempts used. Try again after 5/3 09:07"));
  EXPECT_EQ(logic.view(), PioneerView::guide);
  EXPECT_FALSE(logic.busy());

  s.start = Json{{"success", false}, {"error", "INSUFFICIENT_QUESTIONS"}};
  runTask(logic.startAssessment(kEngineer));
  EXPECT_EQ(logic.error(), QStringLiteral("This assessment is not available on this node yet: it "
                                          "holds too few questions."));
  // A code the logic has no sentence for is shown as it came; a refusal with no code at all, the
  // next case, gets a general text.
  s.start = Json{{"success", false}, {"error", "SOMETHING_NEW"}};
  runTask(logic.startAssessment(kEngineer));
  EXPECT_EQ(logic.error(), QStringLiteral("SOMETHING_NEW"));
  s.start = Json{{"success", false}};
  runTask(logic.startAssessment(kEngineer));
  EXPECT_EQ(logic.error(), QStringLiteral("Could not start assessment"));
  s.startThrows = true;
  runTask(logic.startAssessment(kEngineer));
  EXPECT_EQ(logic.error(), QStringLiteral("link dropped"));
  EXPECT_EQ(logic.view(), PioneerView::guide);

  // Already held: the status is read again and the chooser says so.
  s.startThrows = false;
  s.start = Json{{"success", false}, {"error", "ALREADY_CERTIFIED"}};
  s.statuses = {Json{{"success", true}, {"certifications", {{"relay_engineer", true}}}}};
  // Set back to zero so that the check below counts only the read startAssessment() makes by
  // itself.
  s.statusAsked = 0;
  runTask(logic.startAssessment(kEngineer));
  EXPECT_EQ(s.statusAsked, 1);
  EXPECT_EQ(logic.view(), PioneerView::choosing);
  // The message has to outlast the successful status read that comes with it.
  EXPECT_EQ(logic.error(), QStringLiteral("You are already certified in this specialisation"));
  EXPECT_TRUE(logic.isCertified(kEngineer));
}

// Three questions: one with an id, one without, and one with no options. They cover both ways of
// keying an answer and a question that cannot be answered.
TEST_F(PioneerLogicTest, AnAssessmentGoesForwardOnlyAndKeysAnswersByIdOrPosition) {
  Script s;
  s.start = Json{{"success", true},
                 {"assessment_id", 7},
                 {"questions", Json::array({question(41, kFour),
                                            question(std::nullopt, Json{{"A", "yes"}, {"B", ""}}),
                                            question(43, Json::object())})}};
  PioneerLogic logic(kOwn, scripted(s));
  logic.goGuide(kEngineer);
  runTask(logic.startAssessment(kEngineer));
  ASSERT_EQ(logic.view(), PioneerView::assessment);
  EXPECT_EQ(logic.assessmentId(), 7);
  EXPECT_FALSE(logic.canAdvance());
  logic.choose(QStringLiteral("C"));
  logic.choose(QStringLiteral("B"));  // a second choice replaces the first
  EXPECT_TRUE(logic.canAdvance());
  logic.advance();
  EXPECT_EQ(logic.current(), 1);
  logic.choose(QStringLiteral("A"));
  logic.advance();
  // The last question offers nothing to choose: only back leaves it.
  EXPECT_TRUE(logic.onLastQuestion());
  EXPECT_FALSE(logic.canAdvance());
  // The first answer sits under its id 41 with the later choice, B. The second question has no id,
  // so its zero-based position, 1, is the key. The third has no entry.
  EXPECT_EQ(logic.answers(), (std::map<qint64, QString>{{41, "B"}, {1, "A"}}));
  // False means the page stays open: back has only moved from the assessment to the chooser, not
  // to the guide.
  EXPECT_FALSE(logic.back());
  EXPECT_EQ(logic.view(), PioneerView::choosing);
}

TEST_F(PioneerLogicTest, ASubmitRefusalKeepsTheAnswersAndASuccessShowsTheResult) {
  Script s;
  s.start = Json{{"success", true}, {"assessment_id", 9}, {"questions", Json::array({question(5, kFour)})}};
  PioneerLogic logic(kOwn, scripted(s));
  runTask(logic.startAssessment(kEngineer));
  logic.choose(QStringLiteral("B"));
  s.submit = Json{{"success", false}, {"error", "No response from relay"}};
  runTask(logic.submitAnswers());
  EXPECT_EQ(logic.view(), PioneerView::assessment);
  EXPECT_EQ(logic.error(), QStringLiteral("No response from relay"));
  // The choice is still there, so the second submit below goes out without choosing again.
  EXPECT_TRUE(logic.canAdvance());

  s.submit = Json{{"success", true},           {"passed", true},
                  {"score", 86.7},             {"specialisation", "relay_engineer"},
                  {"badge_earned", "relay_engineer"}, {"rank", "apprentice"}};
  // Set before the submit, because a passed result starts the status read that will pick it up.
  s.statuses = {Json{{"success", true}, {"certifications", {{"relay_engineer", true}}}}};
  bool grew = false;
  QObject::connect(&logic, &PioneerLogic::passedAssessment, [&] { grew = true; });
  runTask(logic.submitAnswers());
  // The refused submit and the accepted one.
  EXPECT_EQ(s.submitted.size(), 2u);
  EXPECT_EQ(s.submitted.back(), (std::map<qint64, QString>{{5, "B"}}));
  EXPECT_EQ(logic.view(), PioneerView::results);
  EXPECT_TRUE(grew);
  // The fraction is cut off, not rounded: 86.7 becomes 86, where rounding would give 87.
  EXPECT_EQ(logic.score(), 86);
  EXPECT_EQ(logic.resultLabel(), QStringLiteral("Node Operator"));
  EXPECT_EQ(logic.rankLine(), QStringLiteral("Rank: APPRENTICE"));
  // The status is read again behind the results, which stay on screen.
  ASSERT_TRUE(pumpUntil([&] { return logic.isCertified(kEngineer); }));
  EXPECT_EQ(logic.view(), PioneerView::results);
  logic.back();
  EXPECT_EQ(logic.view(), PioneerView::choosing);
}

TEST_F(PioneerLogicTest, ResultTexts) {
  const struct {
    const char* name;
    Json reply;
    const char* label;
    const char* code;
    const char* note;
  } cases[] = {
      {"unknown track", Json{{"success", true}, {"passed", true}, {"badge_earned", "chief_baker"}},
       "CHIEF BAKER", "[??]", ""},
      {"one left", Json{{"success", true}, {"passed", false}, {"attempts_remaining", 1}}, "", "",
       "1 attempt remaining this 48-hour window"},
      {"two left", Json{{"success", true}, {"passed", false}, {"attempts_remaining", 2}}, "", "",
       "2 attempts remaining this 48-hour window"},
      {"none left", Json{{"success", true}, {"passed", false}, {"attempts_remaining", 0}}, "", "",
       "48-hour cooldown started. Come back and try again after reviewing the guide."},
      {"no count", Json{{"success", true}, {"passed", false}}, "", "",
       "48-hour cooldown started. Come back and try again after reviewing the guide."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.start = Json{{"success", true}, {"assessment_id", 1}, {"questions", Json::array({question(1, kFour)})}};
    s.submit = c.reply;
    PioneerLogic logic(kOwn, scripted(s));
    logic.goGuide(QStringLiteral("chief_baker"));
    EXPECT_EQ(logic.title(), QStringLiteral("Study Guide"));
    runTask(logic.startAssessment(QStringLiteral("chief_baker")));
    logic.choose(QStringLiteral("A"));
    runTask(logic.submitAnswers());
    // An empty label marks a failed attempt: its first character is the terminating zero, so the
    // note is checked instead.
    if (*c.label) {
      EXPECT_EQ(logic.resultLabel(), QString::fromUtf8(c.label));
      EXPECT_EQ(PioneerLogic::badgeCode(logic.resultTrack()), QString::fromUtf8(c.code));
    } else {
      EXPECT_EQ(logic.attemptsNote(), QString::fromUtf8(c.note));
    }
  }
}

// The first back goes from the guide to the chooser and returns false; the second, from the
// chooser, asks to close and returns true.
TEST_F(PioneerLogicTest, BackClosesOnlyFromTheChooserAndCopyingSaysSo) {
  Script s;
  PioneerLogic logic(kOwn, scripted(s));
  bool closed = false;
  QString said;
  QObject::connect(&logic, &PioneerLogic::closeRequested, [&] { closed = true; });
  QObject::connect(&logic, &PioneerLogic::notice, [&](const QString& text) { said = text; });
  runTask(logic.loadStatus());
  logic.goGuide(kEngineer);
  EXPECT_FALSE(logic.back());
  EXPECT_FALSE(closed);
  EXPECT_TRUE(logic.back());
  EXPECT_TRUE(closed);
  logic.copyCitizenId(QStringLiteral("Quendal ID copied — share it with clients"));
  // The ID the logic was built with is copied; the argument is only the notice to show.
  EXPECT_EQ(s.copied, kOwn);
  EXPECT_EQ(said, QStringLiteral("Quendal ID copied — share it with clients"));
  // A submit without an assessment does nothing.
  runTask(logic.submitAnswers());
  EXPECT_TRUE(s.submitted.empty());
}

}  // namespace
}  // namespace mox::screens
