// The certification page with made-up answers, where the profile opens it: waiting for the
// status, the chooser (fresh, with a track held and one closed by the cooldown, and failed),
// each track's study guide (also with the cooldown's message), the assessment (unanswered,
// answered, without questions) and the results, passed and not.

#include <QDate>
#include <QDateTime>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "academy/pioneer_screen.h"
#include "platform/background.h"
#include "shots.h"

namespace mox::shots {
namespace {

using json::Json;
using screens::PioneerLogic;
using screens::PioneerScreen;
using screens::PioneerServices;


// Scripts a node's answers and walks the certification page through them. A Node holds the
// switches, services() turns it into the page's callbacks, and page() makes a factory that builds
// a fresh screen and logic for every shot. The settle steps are stacked: submitted runs
// answeredAll, which runs started, which runs guide, so a change in one moves all shots built on
// it. They wait fixed times instead of watching for a state, so a slower reply needs a longer
// wait. The shots name just the fields that differ from the defaults, in declaration order, as
// designated initialisers require.
struct Node {
  bool answers = true;
  bool statusFails = false;
  bool held = false;       // Node Operator held
  int failures = 0;        // failed attempts at Enrollment Helper
  bool cooldown = false;   // a start is answered with the cooldown
  bool noQuestions = false;
  bool passes = true;
  int remaining = 2;
};

// answeredAll depends on there being exactly three questions with options up to D: it answers and
// leaves two, then answers the third.
Json madeUpQuestions() {
  const auto q = [](int id, const char* text, const char* a, const char* b, const char* c,
                    const char* d) {
    return Json{{"id", id}, {"question", text}, {"options", {{"A", a}, {"B", b}, {"C", c}, {"D", d}}}};
  };
  return Json::array(
      {q(101, "What does every node of the network keep?", "Only the balances of its own citizens",
         "The whole ledger", "A random tenth of the ledger",
         "Nothing: it forwards requests to a central server"),
       q(102, "Before a node confirms a payment to the citizen who sent it, what does it wait for?",
         "A miner to include it in a block", "A vote of every node in the mesh",
         "One peer to hold the payment too, for up to two seconds",
         "The recipient to accept it"),
       q(103, "Which TCP port must never be opened to the internet?", "443, the citizens' port",
         "80, the public pages", "7771, the peer mesh", "8080, the operator dashboard")});
}

// Each callback that needs the node copies it, so the services do not depend on the caller's
// object.
PioneerServices services(Node node) {
  PioneerServices s;
  s.isConnected = [] { return true; };
  s.connect = []() -> QCoro::Task<void> { co_return; };
  s.status = [node](QString) -> QCoro::Task<Json> {
    // Tested first, so a node that does not answer wins over one whose status fails.
    if (!node.answers) co_return co_await never<Json>();
    if (node.statusFails) co_return Json{{"success", false}, {"error", "No response from relay"}};
    // One switch feeds several tracks. With held = true and failures = 3 the failed counts are 0,
    // 3 and 1, and relay_engineer is the held one.
    co_return Json{
        {"success", true},
        {"certifications",
         {{"relay_engineer", node.held}, {"enrollment_agent", false}, {"protocol_specialist", false}}},
        {"attempts_by_spec",
         {{"relay_engineer", {{"failed_count", 0}}},
          {"enrollment_agent", {{"failed_count", node.failures}}},
          {"protocol_specialist", {{"failed_count", node.held ? 1 : 0}}}}}};
  };
  s.start = [node](QString, QString track) -> QCoro::Task<Json> {
    if (node.cooldown) {
      // Tomorrow at 09:07 local time, counted from the day of the run, so the cooldown lies in the
      // future whenever the shots are made. It is sent as milliseconds since the epoch.
      const auto until = QDateTime(QDate::currentDate().addDays(1), QTime(9, 7));
      co_return Json{{"success", false}, {"error", "COOLDOWN"}, {"cooldown_until", until.toMSecsSinceEpoch()}};
    }
    // Without questions the start still succeeds and carries an empty array, which is a different
    // case from a refused start.
    co_return Json{{"success", true},
                   {"assessment_id", 41},
                   {"specialisation", track.toStdString()},
                   {"questions", node.noQuestions ? Json::array() : madeUpQuestions()}};
  };
  // The chosen answers are not looked at; node.passes alone picks the reply, so the letters in
  // answeredAll do not affect the score.
  s.submit = [node](QString, qint64, std::map<qint64, QString>) -> QCoro::Task<Json> {
    if (node.passes) {
      co_return Json{{"success", true},
                     {"passed", true},
                     {"score", 93},
                     {"specialisation", "relay_engineer"},
                     {"badge_earned", "relay_engineer"},
                     {"rank", "apprentice"},
                     {"message",
                      "Congratulations! You are now a certified relay engineer on the MOX Network."}};
    }
    // The score of 73 lies below the pass mark of 85. The remaining attempts come from the node,
    // and 0 gives the results page with the cooldown.
    co_return Json{{"success", true},
                   {"passed", false},
                   {"score", 73},
                   {"pass_mark", 85},
                   {"specialisation", "enrollment_agent"},
                   {"attempts_remaining", node.remaining},
                   {"message", "Score: 73%. Need 85% to pass. Close! Review the topics you missed."}};
  };
  s.copyText = [](QString) {};
  return s;
}

std::function<QWidget*(QSize)> page(Node node) {
  return [node](QSize size) {
    return onProfileTab(size, new PioneerScreen(new PioneerLogic(kOwn, services(node))));
  };
}

PioneerLogic* logicIn(QWidget* window) {
  return window->findChild<PioneerScreen*>()->logic();
}

// The first wait lets the status reply arrive before the guide is opened; the second lets the
// guide appear.
void guide(QWidget* w, const char* track) {
  settleFor(200);
  logicIn(w)->goGuide(QString::fromUtf8(track));
  settleFor(200);
}

void started(QWidget* w) {
  guide(w, "relay_engineer");
  // The coroutine is detached, not awaited, so it finishes while settleFor runs the event loop.
  platform::Background::detach(logicIn(w)->startAssessment(QStringLiteral("relay_engineer")),
                               "SHOTS");
  settleFor(200);
}

void answeredAll(QWidget* w) {
  started(w);
  auto* logic = logicIn(w);
  // B and C go to the first two questions, each followed by a step forward. D is chosen without
  // one, so the page stays on the last question, answered; submitted makes the final advance that
  // sends the answers.
  for (const char* letter : {"B", "C"}) {
    logic->choose(QString::fromUtf8(letter));
    logic->advance();
  }
  logic->choose(QStringLiteral("D"));
}

void submitted(QWidget* w) {
  answeredAll(w);
  logicIn(w)->advance();
  settleFor(900);
}

}  // namespace

void addCertificationShots(std::vector<Shot>& shots) {
  const auto shot = [&shots](const char* state, std::function<QWidget*(QSize)> make,
                             std::function<void(QWidget*)> settle = {}) {
    // Shots without a settle step of their own get a plain wait of 300 ms.
    shots.push_back({QStringLiteral("certification"), QString::fromUtf8(state), std::move(make),
                     settle ? std::move(settle) : [](QWidget*) { settleFor(300); }});
  };
  shot("loading", page({.answers = false}));
  shot("chooser", page({}));
  shot("chooser-held", page({.held = true, .failures = 3}));
  shot("chooser-attempts", page({.failures = 1}));
  shot("chooser-error", page({.statusFails = true}));
  shot("guide-operator", page({}), [](QWidget* w) { guide(w, "relay_engineer"); });
  shot("guide-helper", page({.failures = 2}), [](QWidget* w) { guide(w, "enrollment_agent"); });
  shot("guide-expert", page({}), [](QWidget* w) { guide(w, "protocol_specialist"); });
  // The start is refused with COOLDOWN, so the page stays on the guide and shows the message
  // there.
  shot("guide-cooldown", page({.cooldown = true}), [](QWidget* w) {
    guide(w, "enrollment_agent");
    platform::Background::detach(logicIn(w)->startAssessment(QStringLiteral("enrollment_agent")),
                                 "SHOTS");
    settleFor(300);
    // The message stands under the start button, at the guide's end.
    auto* bar = w->findChild<QScrollArea*>(QStringLiteral("pioneer_scroll"))->verticalScrollBar();
    // The maximum is read after the wait above, so it already counts the height the message adds.
    bar->setValue(bar->maximum());
    settleFor(200);
  });
  shot("assessment", page({}), started);
  shot("assessment-answered", page({}), answeredAll);
  shot("assessment-empty", page({.noQuestions = true}), started);
  shot("results-passed", page({}), submitted);
  shot("results-not-passed", page({.passes = false}), submitted);
  shot("results-cooldown", page({.passes = false, .remaining = 0}), submitted);
}

}  // namespace mox::shots
