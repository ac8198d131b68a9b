// The main shell with made-up data: home filled and empty, banners over it, the profile with its
// pickers and dialogs, a tab whose screens come later, and the spinner before the first
// connection attempt has ended.

#include <QLineEdit>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "home/home_tab.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "profile/profile_screen.h"
#include "shell/inbound_dispatcher.h"
#include "shell/main_shell.h"
#include "shell/nav_rail.h"
#include "shell/pin_confirm_sheet.h"
#include "shell/window_context.h"
#include "shots.h"

namespace mox::shots {
namespace {

using json::Json;
using platform::Preferences;
using screens::MainShell;

// Builds the main shell over scripted services and appends one entry per picture to the caller's
// list. An entry holds two names, a function that builds the window for a given size, and a step
// to run on the built window, or {} for none. shell() makes the builder: it writes the
// preferences, then constructs MainShell with options(data), so the same Data value decides both
// the stored settings and the service answers. The steps find the shell again through shellIn()
// and drive it by its own logic objects. Builders share one preferences store.
const QString kCitizen = QStringLiteral("MOX-7F3A9C21D04E88B5");
// Amounts are whole numbers of the smallest unit, 1,000,000 to a coin: the filled balance of
// 1'234'500'000 is 1,234.5 coins.
constexpr qint64 kCoin = 1'000'000;

// The defaults describe the usual filled shell, so shell({}, 0) means filled and connecting. In
// braces filled comes first: {true, false} is filled with a connection attempt that does not end,
// {false, true} is the empty state.
struct Data {
  bool filled = true;
  bool connects = true;
};

MainShell::Options options(Data data) {
  // Read once and captured by value, so the record times and h.nowMs below share one instant.
  const qint64 now = platform::Clock::nowMs();
  MainShell::Options o;
  o.followLifecycle = false;
  auto& s = o.shell;
  const qint64 balance = data.filled ? 1'234'500'000 : 0;
  s.storedBalance = [balance]() -> QCoro::Task<double> { co_return static_cast<double>(balance); };
  s.storeBalance = [](qint64) -> QCoro::Task<void> { co_return; };
  s.connect = [data]() -> QCoro::Task<bool> {
    // Parking here keeps the connection attempt open. The body reads data from the lambda object,
    // not from the coroutine's own frame, so a wait that does end would need that object to live
    // until the read on the next line.
    if (!data.connects) co_await never();
    // With empty data the attempt ends in failure, so the empty home is also a disconnected one.
    co_return data.filled;
  };
  s.queryBalance = [balance](QString) -> QCoro::Task<std::optional<qint64>> { co_return balance; };
  s.syncHistory = [](QString) {};
  s.prefetchPalmName = [] {};
  s.autoStartNode = [](const sdk::NodeChoice&, QString) {};
  s.requestNotificationPermission = [] {};
  s.retryOutbox = [] {};
  s.enrollmentInProgress = [] { return false; };
  s.isConnected = [data] { return data.filled; };
  // Both install hooks drop the callback they are given, so no connection or ledger event comes
  // back through them.
  s.installOnConnected = [](std::function<void()>) {};
  s.installOnLedgerSync = [](std::function<void(double, const Json&)>) {};

  auto& h = o.home;
  // Copies of the shell's functions, so both places report the same balance. They must be assigned
  // after the shell's own: copying an empty std::function and calling it later throws.
  h.queryBalance = s.queryBalance;
  h.storeBalance = s.storeBalance;
  h.allocationList = [data](QString) -> QCoro::Task<Json> {
    co_return Json{{"total_locked_seeds", data.filled ? 250 * kCoin : 0}};
  };
  h.myListings = [data](QString) -> QCoro::Task<std::vector<Json>> {
    if (!data.filled) co_return std::vector<Json>{};
    // The outer braces are the vector's, the next ones a single JSON object, and the innermost its
    // key and value pairs.
    co_return std::vector<Json>{{{"status", "open"}, {"mox_amount", 75 * kCoin}}};
  };
  const Json status = {{"success", true},
                       {"certs", {{"relay_engineer", data.filled}, {"protocol_specialist", data.filled}}}};
  h.pioneerStatus = [status](QString) -> QCoro::Task<Json> { co_return status; };
  h.palmName = [data] { return data.filled ? QStringLiteral("Amber Falcon") : QString(); };
  h.nickname = [](QString) { return QStringLiteral("Quiet Harbor"); };
  std::vector<Json> records;
  if (data.filled) {
    // Newest first, with ages from 4 minutes to 12 days; 26 hours falls just beyond one day. The
    // products are computed in int: 12 * 86'400'000 is 1,036,800,000 and fits, but 25 days would
    // pass 2,147,483,647 and need an LL suffix.
    records = {
        {{"type", "received"}, {"amount_seeds", 12 * kCoin}, {"counterparty_id", "MOX-B41C07D2E99A3F10"},
         {"timestamp", now - 4 * 60'000}},
        {{"type", "sent"}, {"amount_seeds", 2'500'000}, {"counterparty_id", "MOX-0D5E6F7A8B9C1D2E"},
         {"timestamp", now - 3 * 3'600'000}},
        {{"type", "received"}, {"amount_seeds", 500'000}, {"counterparty_id", "MOX-SHIELD"},
         {"timestamp", now - 26 * 3'600'000}},
        {{"type", "sent"}, {"amount_seeds", 40 * kCoin}, {"counterparty_id", "MOX-77AA12CC34EE56FF"},
         {"timestamp", now - 3 * 86'400'000}},
        {{"type", "enrollment_reward"}, {"amount_seeds", 1000 * kCoin}, {"counterparty_id", ""},
         {"timestamp", now - 12 * 86'400'000}},
    };
  }
  h.transactions = [records]() -> QCoro::Task<std::vector<Json>> { co_return records; };
  h.enrollmentInProgress = [] { return false; };
  // A stopped clock: the first record stays exactly 4 minutes old however late the window is
  // painted.
  h.nowMs = [now] { return now; };

  auto& p = o.profile;
  p.palmName = h.palmName;
  p.appVersion = [] { return QStringLiteral("0.1.0"); };
  p.pioneerStatus = h.pioneerStatus;
  p.voiceEnabled = [] { return false; };
  p.setVoiceEnabled = [](bool) -> QCoro::Task<void> { co_return; };
  p.isConnected = s.isConnected;
  p.connect = s.connect;
  p.autoDetectCurrency = [] { return QStringLiteral("USD"); };
  return o;
}

// With empty data only the id is written and the other keys are left as they stand, not removed.
void settings(Data data) {
  Preferences::setString(QStringLiteral("quendal_id"), kCitizen);
  if (!data.filled) return;
  Preferences::setInt(QStringLiteral("last_liveness_check"),
                      platform::Clock::nowMs() - 3 * 86'400'000LL);
  Preferences::setString(QStringLiteral("display_currency_code"), QStringLiteral("EUR"));
  Preferences::setDouble(QStringLiteral("mox_usd_rate"), 0.42);
  // A citizen who chose a PIN: the profile then says that it protects the app.
  Preferences::setString(QStringLiteral("pin_hash"), QStringLiteral("$argon2id$shots"));
}

// Searches the window's descendants and gives null if there is no MainShell among them. Callers
// use the result unchecked, so they must pass a window that shell() built.
MainShell* shellIn(QWidget* window) {
  return window->findChild<MainShell*>();
}

// Nothing is written until the returned function runs. This matters because the entries use the
// same keys: writing at registration would leave only the last tab index for all of them. The
// settings go in before MainShell is constructed.
std::function<QWidget*(QSize)> shell(Data data, int tab) {
  return [data, tab](QSize size) {
    settings(data);
    Preferences::setInt(QStringLiteral("last_tab_index"), tab);
    return stage(size, new MainShell(windowContext(), options(data)));
  };
}

// Runs a nested event loop for about ms milliseconds, so timers, queued calls and painting go on
// while the caller waits. The timer is set before exec(), which blocks until quit.
void pumpFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

// Unlike shell(), this builds the window at once, with the default filled data.
QWidget* filledShell(QSize size, int tab) {
  return shell({}, tab)(size);
}

void addMainShellShots(std::vector<Shot>& shots) {
  shots.push_back({QStringLiteral("main_shell"), QStringLiteral("loading"),
                   shell({true, false}, 0), {}});
  shots.push_back({QStringLiteral("home"), QStringLiteral("filled"), shell({}, 0), {}});
  shots.push_back({QStringLiteral("home"), QStringLiteral("empty"), shell({false, true}, 0), {}});
  shots.push_back({QStringLiteral("home"), QStringLiteral("banners"), shell({}, 0),
                   [](QWidget* window) {
                     auto* s = shellIn(window);
                     auto* dispatcher = s->logic()->dispatcher();
                     // Same sender and amount as the newest history record, so the banner agrees
                     // with the list below it.
                     dispatcher->onTransferRecorded(
                         {QStringLiteral("MOX-B41C07D2E99A3F10"), 12 * kCoin,
                          QStringLiteral("a1b2c3"), QStringLiteral("transfer")});
                     dispatcher->onMessageFiled({QStringLiteral("MOX-0D5E6F7A8B9C1D2E"),
                                                 QStringLiteral("m1"),
                                                 QStringLiteral("The parcel left this morning; "
                                                                "it should reach you by Friday. "
                                                                "I'll send the tracking code."),
                                                 QStringLiteral("text"), false});
                     dispatcher->onNotice({{"type", "ISSUANCE_AVAILABLE"},
                                           {"amount_seeds", 1'500'000},
                                           {"epoch_ids", {"E-12"}}});
                     pumpFor(50);
                   }});
  shots.push_back({QStringLiteral("home"), QStringLiteral("hidden_balance"), shell({}, 0),
                   [](QWidget* window) {
                     shellIn(window)->home()->logic()->toggleBalanceVisible();
                   }});
  shots.push_back({QStringLiteral("profile"), QStringLiteral("filled"), shell({}, 5), {}});
  shots.push_back({QStringLiteral("profile"), QStringLiteral("auto_lock_picker"), shell({}, 5),
                   [](QWidget* window) { shellIn(window)->profile()->showAutoLockPicker(); }});
  shots.push_back({QStringLiteral("profile"), QStringLiteral("currency_picker"), shell({}, 5),
                   [](QWidget* window) { shellIn(window)->profile()->showCurrencyPicker(); }});
  shots.push_back({QStringLiteral("profile"), QStringLiteral("seed_dialog"), shell({}, 5),
                   [](QWidget* window) { shellIn(window)->profile()->showSeedReminder(); }});
  shots.push_back({QStringLiteral("profile"), QStringLiteral("pin_confirm"), shell({}, 5),
                   [](QWidget* window) {
                     // The check answers false for whatever is entered and the result handler
                     // ignores its argument, so the sheet leads nowhere further.
                     screens::confirmCurrentPinSheet(
                         shellIn(window)->profile(), [](bool) {},
                         [](QString, QString, QString) -> QCoro::Task<bool> { co_return false; });
                   }});
  shots.push_back(
      {QStringLiteral("tabs"), QStringLiteral("governance"), shell({}, 3), {}});
  shots.push_back({QStringLiteral("tabs"), QStringLiteral("pushed_page"), shell({}, 0),
                   [](QWidget* window) {
                     shellIn(window)->home()->logic()->open(screens::HomeRoute::receive);
                     // Keeps events running so that the opened page can be built and come to rest.
                     pumpFor(300);
                   }});
  shots.push_back({QStringLiteral("tabs"), QStringLiteral("send_page"), shell({}, 0),
                   [](QWidget* window) {
                     shellIn(window)->home()->logic()->open(screens::HomeRoute::send);
                     pumpFor(300);
                     // The field exists only once the page is open, hence the pump first. If it is
                     // not found, the picture is still taken, without a recipient.
                     if (auto* to = window->findChild<QLineEdit*>(QStringLiteral("sendRecipientField"))) {
                       to->setText(QStringLiteral("MOX-B41C07D2E99A3F10"));
                     }
                   }});
}

}  // namespace mox::shots
