// The Governance tab inside the main shell with made-up data (the Justice page has shots of its
// own): the Constitution with the value vote (connected, and with no node), the Votes
// page active, completed and unanswered, the Petitions page, the two proposal dialogs, the
// petition sheet (with its title refused) and a refused value.

#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTimer>

#include "governance/governance_pages.h"
#include "governance/governance_screen.h"
#include "platform/clock.h"
#include "shell/main_shell.h"
#include "shell/routes.h"
#include "shell/window_context.h"
#include "shots.h"
#include "ui_kit/modal_layer.h"

namespace mox::shots {
namespace {

using json::Json;
using screens::GovernanceScreen;
using screens::GovernanceServices;
using screens::GovTab;

// The position of the Governance tab in the shell, given to filledShell. It has to follow any
// change in the order of the shell's tabs.
constexpr int kGovernanceTab = 3;
constexpr qint64 kMinute = 60'000;

// False makes the four reads (polls, parameters, value and petitions) fail. Votes, signatures and
// submitted values are still accepted.
struct Data {
  bool answers = true;  // false: no node answers
};

// Builds an open poll whose totals follow from its tally: {1, 0, 6, 2, 0} gives 9 votes, which
// reaches the quorum of 3, while {1, 1} gives 2 and does not. close_epoch counts minutes, not
// milliseconds, so a negative closesInMinutes means the poll has already ended.
Json poll(const char* id, const char* question, Json options, Json tally, qint64 closesInMinutes,
          const char* tag) {
  qint64 total = 0;
  // Summed before the tally is moved into the result below; afterwards it would be empty and the
  // total 0.
  for (const auto& n : tally) total += n.get<qint64>();
  return Json{{"poll_id", id},
              {"question", question},
              {"options", std::move(options)},
              {"tally", std::move(tally)},
              {"total_votes", total},
              {"close_epoch", platform::Clock::nowMs() / kMinute + closesInMinutes},
              {"status", "open"},
              {"quorum_needed", 3},
              {"quorum_reached", total >= 3},
              {"constitution_tag", tag}};
}

// Builds the scripted service table. The lambdas with captures run to their end without
// suspending; the two that wait, createPoll and createPetition, capture nothing. Keep it so, since
// a coroutine lambda that resumes after its closure is gone would read lost captures.
GovernanceServices services(Data data) {
  const qint64 now = platform::Clock::nowMs();
  GovernanceServices s;
  Json open = Json::array();
  open.push_back(poll("poll_1765900000000_tx_fee_rate", "Change Transfer Fee?",
                      {"0", "0.0005", "0.001", "0.0025", "0.005"}, {1, 0, 6, 2, 0}, 6 * 1440 + 300,
                      "tx_fee_rate"));
  auto voted = poll("poll_1765800000000_mox_request", "Activate MOX Payment Links?",
                    {"Activate", "Keep dormant"}, {9, 3}, 1440 + 90, "mox_request");
  // Zero is a real vote here. A poll without a vote leaves the key out, so the presence of the key
  // has to be tested and not its value.
  voted["my_vote"] = 0;
  open.push_back(voted);
  // It carries the id of the first petition below and the same parameter, so the two pages tell
  // one story. With no votes and 45 minutes left it also shows an empty tally near its close.
  open.push_back(poll("poll_PET-0A1B2C3D", "Deactivate MOX Login?", {"Deactivate", "Keep active"},
                      {0, 0}, 45, "mox_login"));
  Json closed = Json::array();
  auto quorum = poll("poll_1764000000000_quorum_threshold", "Change Vote Quorum?",
                     {"0.05", "0.10", "0.15", "0.20", "0.33"}, {2, 11, 1, 0, 0}, -3000,
                     "quorum_threshold");
  // poll() marks everything open, so completed polls have their status replaced. The -3000 minutes
  // above put the close two days and two hours back.
  quorum["status"] = "closed";
  quorum["my_vote"] = 1;
  closed.push_back(quorum);
  auto nfc = poll("poll_1763000000000_nfc_id", "Activate NFC Identity Tap?",
                  {"Activate", "Keep dormant"}, {1, 1}, -9000, "nfc_id");
  nfc["status"] = "closed";
  closed.push_back(nfc);

  // The values are strings, numbers and switches alike. nfc_id is left out on purpose:
  // activate_dialog needs its button for proposing a vote. The fee rate of 0.001 is also one of
  // the options in the first open poll.
  Json params = {{"tx_fee_rate", "0.001"},      {"tx_fee_max_mox", "1"},
                 {"mox_enclave", "1"},          {"citizen_forum", "1"},
                 {"mox_login", "1"},            {"merit_pool", "1"},
                 {"quorum_threshold", "0.10"},  {"min_poll_duration", "1440"},
                 {"max_poll_duration", "10080"}, {"poll_retention_days", "30"},
                 {"re_proposal_cooldown_days", "1"}, {"justice_min_jury_size", "3"},
                 {"justice_response_window_hours", "48"}, {"guardian_max_count", "5"},
                 {"guardian_approval_threshold", "2"}, {"guardian_recovery_window_hours", "72"}};
  Json petitions = Json::array();
  petitions.push_back({{"petition_id", "PET-0A1B2C3D"},
                       {"param_key", "mox_login"},
                       {"direction", "deactivate"},
                       {"title", "Pause MOX Login until the session bug is fixed"},
                       {"description",
                        "Two sites kept sessions open after sign-out. Switching the protocol off "
                        "for a few weeks costs little while the fix is reviewed and rolled out "
                        "across the network's nodes."},
                       {"signature_count", 14},
                       {"expires_at", now + 23 * 86'400'000LL + 3'600'000},
                       {"created_by", "MOX-B41C07D2E99A3F10"},
                       {"status", "open"}});
  petitions.push_back({{"petition_id", "PET-77AA12CC"},
                       {"param_key", "merit_pool"},
                       {"direction", "deactivate"},
                       {"title", "Stop the merit pool for now"},
                       {"signature_count", 28},
                       {"expires_at", now + 4 * 86'400'000LL},
                       {"created_by", "MOX-0D5E6F7A8B9C1D2E"},
                       {"status", "open"}});
  // The LL matters most here: 29 days are 2,505,600,000 ms, more than a 32-bit int can hold.
  petitions.push_back({{"petition_id", "PET-5C3B2A19"},
                       {"param_key", "nfc_id"},
                       {"direction", "reactivate"},
                       {"title", "Bring NFC taps back"},
                       {"signature_count", 5},
                       {"expires_at", now + 29 * 86'400'000LL},
                       {"created_by", "MOX-5C3B2A1908F7E6D5"},
                       {"status", "open"}});

  const bool answers = data.answers;
  s.listPolls = [answers, open, closed](QString status, QString) -> QCoro::Task<std::optional<Json>> {
    if (!answers) co_return std::nullopt;
    // Any status other than "open" gets the completed polls.
    co_return Json{{"success", true},
                   {"polls", status == QLatin1String("open") ? open : closed}};
  };
  s.governanceParams = [answers, params]() -> QCoro::Task<std::optional<Json>> {
    if (!answers) co_return std::nullopt;
    co_return Json{{"success", true}, {"params", params}};
  };
  s.valueStatus = [answers](QString) -> QCoro::Task<Json> {
    // This service returns a plain Json and not an optional, so having no node is told through
    // success and error instead of an absent value.
    if (!answers) co_return Json{{"success", false}, {"error", "No response from relay"}};
    co_return Json{{"success", true},
                   {"current_usd_rate", 0.62},
                   {"current_epoch", 29'431'702},
                   {"vote_count", 1873},
                   {"my_proposal", nullptr}};
  };
  s.submitValue = [](QString, double) -> QCoro::Task<Json> { co_return Json{{"success", true}}; };
  // Stays unanswered, which keeps the proposing shot in its waiting state after the dialog is
  // confirmed.
  s.createPoll = [](sdk::PollProposal) -> QCoro::Task<std::optional<Json>> {
    auto waiting = never<std::optional<Json>>();
    co_return co_await std::move(waiting);
  };
  s.vote = [](QString, QString, QString) -> QCoro::Task<std::optional<Json>> {
    co_return Json{{"success", true}};
  };
  s.listPetitions = [answers, petitions]() -> QCoro::Task<std::optional<Json>> {
    if (!answers) co_return std::nullopt;
    co_return Json{{"petitions", petitions}, {"enrolled", 41}};
  };
  s.signPetition = [](QString) -> QCoro::Task<std::optional<Json>> {
    // One more than the 14 signatures of the first petition, whichever petition is signed.
    co_return Json{{"success", true}, {"signature_count", 15}, {"enrolled", 41}};
  };
  s.createPetition = [](QString, QString, QString) -> QCoro::Task<std::optional<Json>> {
    auto waiting = never<std::optional<Json>>();
    co_return co_await std::move(waiting);
  };
  // The defaults are read through the app's real service, so the window context must be set up
  // before this is called.
  s.readDefaults = GovernanceServices::real(windowContext().services).readDefaults;
  s.nowMs = [] { return platform::Clock::nowMs(); };
  return s;
}

GovernanceScreen* screenIn(QWidget* window) {
  return window->findChild<GovernanceScreen*>();
}

// Runs a nested event loop for the given time, so timers, animations and answers go on while the
// calling step waits.
void pumpFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The app's own governance tab, put back once a shot's shell has built its tabs.
screens::Routes::TabFactory& appsGovernanceTab() {
  // Saved once, at the first call. That call has to come before the route is replaced, or the
  // scripted tab would be kept as the app's own and put back after every shot.
  static screens::Routes::TabFactory original = windowContext().routes.governanceTab;
  return original;
}

std::function<QWidget*(QSize)> governance(Data data) {
  return [data](QSize size) {
    // Called for its effect alone: it saves the app's tab before the next line replaces it. The
    // replacement is still in place when this factory returns, because the shell builds its tabs
    // later; the settle step puts the original back.
    appsGovernanceTab();
    windowContext().routes.governanceTab = [data](screens::MainShellLogic* shell) {
      return new GovernanceScreen(shell->ownId(), services(data));
    };
    return filledShell(size, kGovernanceTab);
  };
}

void tap(QWidget* window, GovTab tab) {
  auto* screen = screenIn(window);
  if (!screen) return;
  // The enum value is used as the tab's index, so GovTab has to keep the order of the tab bar.
  screen->tabBar()->setCurrentIndex(static_cast<int>(tab));
  pumpFor(400);  // past the page's slide in, with room for a busy machine
}

// A missing button is passed over, and the picture then shows the page unchanged, so look at the
// picture after renaming one.
void click(QWidget* window, const char* name) {
  if (auto* button = window->findChild<QPushButton*>(QString::fromUtf8(name))) button->click();
  pumpFor(200);
}

// Goes to the tab first and then runs the extra step, which can count on the page being settled.
// The check is needed because calling an empty std::function throws.
std::function<void(QWidget*)> on(GovTab tab, std::function<void(QWidget*)> then = {}) {
  return [tab, then](QWidget* window) {
    tap(window, tab);
    if (then) then(window);
  };
}

void scrollTo(QWidget* window, GovTab tab, const char* child) {
  auto* screen = screenIn(window);
  if (!screen) return;
  auto* page = screen->page(tab);
  auto* target = page->findChild<QWidget*>(QString::fromUtf8(child));
  // The section's heading and note stand above the target.
  page->list()->verticalScrollBar()->setValue(
      target ? target->mapTo(page->list()->widget(), QPoint(0, 0)).y() - 80 : 0);
  pumpFor(100);
}

}  // namespace

void addGovernanceShots(std::vector<Shot>& shots) {
  const QString name = QStringLiteral("governance");
  const auto add = [&](const char* state, Data data, std::function<void(QWidget*)> settle) {
    // settle is captured by value since the shot outlives this function, while the outer lambda
    // may use references because it is called only in here.
    shots.push_back({name, QString::fromUtf8(state), governance(data), [settle](QWidget* window) {
                       pumpFor(150);  // the shell builds its tabs once its first answers are in
                       // Put back only after the wait above. Any earlier, and the shell would
                       // build its tab from the app's own factory, without the made-up data.
                       windowContext().routes.governanceTab = appsGovernanceTab();
                       settle(window);
                     }});
  };
  add("constitution", {}, on(GovTab::constitution));
  add("constitution_settings", {}, on(GovTab::constitution, [](QWidget* w) {
        scrollTo(w, GovTab::constitution, "constitutionSettings");
      }));
  add("constitution_offline", {false}, on(GovTab::constitution));
  add("value_refused", {}, on(GovTab::constitution, [](QWidget* w) {
        if (auto* field = w->findChild<QLineEdit*>(QStringLiteral("valueInput"))) {
          // submitValue would accept anything, so the refusal in the picture is the page's own
          // answer to text that is not a number.
          field->setText(QStringLiteral("abc"));
        }
        click(w, "valueSubmit");
      }));
  add("change_dialog", {}, on(GovTab::constitution, [](QWidget* w) {
        click(w, "proposeChange_tx_fee_max_mox");
      }));
  add("activate_dialog", {}, on(GovTab::constitution, [](QWidget* w) {
        click(w, "proposeVote_nfc_id");
      }));
  add("proposing", {}, on(GovTab::constitution, [](QWidget* w) {
        click(w, "proposeVote_privacy_toggle");
        // The dialog's confirm button is reached through the dialog itself. createPoll does not
        // answer, so the picture catches the proposal still on its way.
        if (auto* dialog = w->findChild<ui::Dialog*>()) dialog->confirmButton()->click();
        pumpFor(200);
      }));
  add("votes", {}, on(GovTab::votes));
  add("votes_completed", {}, on(GovTab::votes, [](QWidget* w) { click(w, "filterCompleted"); }));
  add("votes_no_response", {false}, on(GovTab::votes));
  add("petitions", {}, on(GovTab::petitions));
  add("petitions_cards", {}, on(GovTab::petitions, [](QWidget* w) {
        // The cards lie below the first view of the page, hence the scroll; the shot before this
        // one shows the top.
        scrollTo(w, GovTab::petitions, "openPetitions");
      }));
  add("petition_sheet", {}, on(GovTab::petitions, [](QWidget* w) {
        click(w, "startPetition_mox_enclave");
      }));
  add("petition_sheet_refused", {}, on(GovTab::petitions, [](QWidget* w) {
        click(w, "startPetition_mox_enclave");
        if (auto* title = w->findChild<QLineEdit*>(QStringLiteral("petitionTitleInput"))) {
          // createPetition would only wait, so a refusal can come from nowhere but the sheet's
          // check of this nine-character title.
          title->setText(QStringLiteral("Too short"));
        }
        click(w, "petitionCreate");
      }));
}

}  // namespace mox::shots
