// The node status page (waiting, failed, with statistics and the full-node card, the card's
// Tailscale install and sign-in steps) and the node pool (the list, a failed load, nothing
// known, the own-node sheet), with scripted services.

#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "node/node_status_screen.h"
#include "shell/window_context.h"
#include "node/relay_pool_screen.h"
#include "node/tailscale_panel.h"
#include "node/update_card.h"
#include "node_control/node_controller.h"
#include "platform/clock.h"
#include "platform/tailscale_paths.h"
#include "shots.h"

namespace mox::shots {
namespace {

using json::Json;
using screens::NodeStatusScreen;
using screens::NodeStatusServices;
using screens::RelayPoolScreen;
using screens::RelayPoolServices;

// Builds the node status and relay pool screens over scripted services and appends their pictures,
// with a small int choosing the state. statusServices() is the base: updateServices() is attached
// to a copy of it, and tailscaleServices() replaces functions in its Tailscale part. The node
// controller is not scripted but taken from windowContext(), so what one picture leaves in it is
// there for the next, and builders that depend on the sign-in link clear it first. The steps then
// press buttons or call the screen's logic to reach the state, and several scroll down to show it.
const Json& sampleStats() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The uptime of 100'000 seconds is 1 day, 3 hours, 46 minutes and 40 seconds.
  static const Json stats = {{"enrolled_citizens", 18'432},   {"connected_citizens", 1'207},
                             {"peer_count", 41},              {"uptime_sec", 100'000},
                             {"total_mox_seeds", 25'000'000'000'000LL},
                             {"transfers_24h", 3'318},        {"volume_seeds_24h", 912'500'000'000LL},
                             {"open_polls", 4},               {"open_disputes", 2},
                             {"is_registered", true},
                             {"operator_id", "OP-7F3A9C21D04E88B5C0FFEE"},
                             {"proof_score", 0.97},           {"live_nodes", 38},
                             {"operators_registered", 12}};
  return stats;
}

// Eleven nodes whose last address part runs from 10 to 20, in a block reserved for documentation.
// The second has 2 failures, the third 3 and the others none.
std::vector<sdk::MoxNodeEntry> sampleNodes() {
  std::vector<sdk::MoxNodeEntry> nodes;
  for (int i = 0; i < 11; ++i) {
    auto node = sdk::MoxNodeEntry::forHost(QStringLiteral("198.51.100.%1").arg(i + 10), 0);
    node.failCount = i == 2 ? 3 : (i == 1 ? 2 : 0);
    nodes.push_back(node);
  }
  return nodes;
}

// Mode 0 leaves the statistics request open, 1 answers it with nothing, and 2 gives the sample
// figures with a connected session and a list of known nodes.
NodeStatusServices statusServices(int mode) {
  NodeStatusServices s;
  s.nodeStats = [mode]() -> QCoro::Task<std::optional<Json>> {
    if (mode == 0) co_await never();
    if (mode == 1) co_return std::nullopt;
    co_return sampleStats();
  };
  // Live figures come from the node the session is on: the connection card says so too.
  s.isConnected = [mode] { return mode == 2; };
  s.session = [mode] {
    screens::NodeSession session;
    // Outside mode 2 the session goes back with its defaults, in line with isConnected.
    if (mode != 2) return session;
    session.connected = true;
    session.scheme = QStringLiteral("wss");
    session.nickname = QStringLiteral("Sky-Haze");
    session.relayId = QStringLiteral("node_7f3a9c21d04e88b5c6a1");
    // Taken from the first entry of sampleNodes(), so the session's address is also one that
    // knownNodes lists.
    session.url = sampleNodes().front().wsUrl();
    return session;
  };
  s.credentialHalt = [] { return std::optional<QString>(); };
  s.knownNodes = [mode] { return mode == 2 ? sampleNodes() : std::vector<sdk::MoxNodeEntry>{}; };
  // Kept tiny so that repeated attempts use up no noticeable time before the error state appears.
  s.retryPause = std::chrono::milliseconds(1);
  s.tailscale = screens::TailscalePanelServices::real(windowContext().services);
  // A plain pointer to the context's controller, which the services do not own; the context has to
  // outlive the screen.
  s.node = &windowContext().services.node;
  s.openUrl = [](const QUrl&) {};
  return s;
}

// The update card's states: 0 idle, 1 checking, 2 offer, 3 downloading, 4 installer kept,
// 5 refused download.
screens::UpdateServices updateServices(int mode) {
  screens::UpdateServices u;
  u.fetchVerifiedManifest = [mode]() -> QCoro::Task<std::optional<Json>> {
    // Mode 1 stops at this first request. The other modes get an empty manifest, which is enough
    // because checkForUpdate below ignores its arguments and offers 1.4.0 to an app that reports
    // 1.3.2.
    if (mode == 1) co_await never();
    co_return Json::object();
  };
  u.checkForUpdate = [](const Json&, const QString&) {
    sdk::UpdateCheckResult r;
    r.updateAvailable = true;
    r.reason = sdk::UpdateCheckResult::kVerifiedNewer;
    r.version = QStringLiteral("1.4.0");
    r.artifact = sdk::UpdateArtifact{QStringLiteral("1.4.0"), QString(64, QLatin1Char('a')),
                                     48'700'000, {QStringLiteral("https://m/MoxNode-1.4.0.msi")}};
    r.validSignatures = 1;
    return r;
  };
  u.appVersion = [] { return QStringLiteral("1.3.2"); };
  u.download = [mode](sdk::UpdateArtifact,
                      std::function<void(double)> progress) -> QCoro::Task<std::optional<QString>> {
    // Progress is reported once, as 0.42, and then the coroutine parks, so the card stays part of
    // the way through. Mode 5 returns no path and mode 4 returns one.
    if (mode == 3) {
      progress(0.42);
      co_await never();
    }
    if (mode == 5) co_return std::nullopt;
    co_return QStringLiteral("/tmp/mox_update_Xa81Qe/mox-1.4.0.msi");
  };
  // The launch reports failure, so after a finished download the card is left with an installer
  // that was not started.
  u.launchInstaller = [](QString) -> QCoro::Task<bool> { co_return false; };
  u.quit = [] {};
  return u;
}

// The Tailscale steps of the full-node card: 0 not installed, 1 installing, 2 installed and
// signed out, 3 signing in with the link printed (where the app installs the client, as on
// Windows); 4 not installed where the system's packages bring it (this system's text).
NodeStatusServices tailscaleServices(int step) {
  NodeStatusServices s = statusServices(2);
  // isInstalled and install each hold their own captures, so the flag sits behind a shared
  // pointer; with a bool captured by value, the install would not change what isInstalled reports.
  // It starts true for steps 2 and 3 only.
  auto installed = std::make_shared<bool>(step >= 2 && step <= 3);
  s.tailscale.isInstalled = [installed] { return *installed; };
  const QString instructions =
      step == 4 ? platform::tailscaleInstallInstructions().value_or(QString()) : QString();
  s.tailscale.installInstructions = [instructions] { return instructions; };
  s.tailscale.install = [step, installed]() -> QCoro::Task<void> {
    // Step 1 parks before the flag is set, so the client still counts as not installed while the
    // install runs.
    if (step == 1) co_await never();
    *installed = true;
  };
  s.tailscale.isLoggedIn = []() -> QCoro::Task<bool> { co_return false; };
  // Publishes the link on the shared node controller and then stays open, which holds the panel in
  // its signing-in state. The link remains in the controller afterwards.
  s.tailscale.signIn = []() -> QCoro::Task<void> {
    windowContext().services.node.setTailscaleSignInUrl(
        QStringLiteral("https://login.tailscale.com/a/5e5f0a7c9b3d"));
    co_await never();
  };
  s.tailscale.openUrl = [](const QUrl&) {};
  return s;
}

// The card offers the node only where a node program is present: a stand-in one.
void provideNodeProgram() {
  // Static, so the folder lives until the program ends and later calls find the file already
  // there. A local one would be deleted on return, leaving the variable below pointing at nothing.
  static QTemporaryDir folder;
  QFile node(folder.filePath(QStringLiteral("mox-node")));
  if (!node.exists() && node.open(QIODevice::WriteOnly)) {
    node.write("#!/bin/sh\nexit 0\n");
    // Closed first, so the whole script is on disk before it is made executable for its owner.
    node.close();
    node.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  // The screen's builders call this before they construct the screen, so the folder is already set
  // when the card is made.
  qputenv("MOX_DEV_NODE_DIR", QFile::encodeName(folder.path()));
}

void scrollToEnd(QWidget* window) {
  // A scroll bar's maximum is right only after layout, and setValue() clamps to the current one.
  // These rounds, of up to about 10 ms each, let pending layout happen before the bars are moved.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  for (auto* bar : window->findChildren<QScrollBar*>()) {
    if (bar->orientation() == Qt::Vertical) bar->setValue(bar->maximum());
  }
}

// Mode 0 lists three relays, 1 fails and 2 finds none; everything else answers the same in each
// mode.
RelayPoolServices poolServices(int mode) {
  RelayPoolServices s;
  s.relayPool = [mode]() -> QCoro::Task<std::vector<sdk::RelayEntry>> {
    // Thrown inside the coroutine, the exception is kept in the task and reaches the code that
    // awaits it, not the code that merely calls the function.
    if (mode == 1) throw std::runtime_error("The node did not answer the relay list request.");
    std::vector<sdk::RelayEntry> relays;
    if (mode == 2) co_return relays;
    for (int i = 0; i < 3; ++i) {
      sdk::RelayEntry e;
      // For i = 0 this gives relay-0f0c9a7b3e21d4. The f ends the place marker; a digit right
      // after %1 would be read as part of its number.
      e.relayId = QStringLiteral("relay-%1f0c9a7b3e21d4").arg(i);
      e.ip = QStringLiteral("203.0.113.%1").arg(i + 5);
      // Only the first relay has a fingerprint, so the list shows rows with and without one.
      e.fingerprint = i == 0 ? QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd1"
                                              "5d6c15b0f00a08")
                             : QString();
      e.addedAt = 1'765'000'000'000LL;
      relays.push_back(e);
    }
    co_return relays;
  };
  s.disconnect = []() -> QCoro::Task<void> { co_return; };
  s.connect = []() -> QCoro::Task<bool> { co_return true; };
  s.connectToNode = [](QString) -> QCoro::Task<bool> { co_return true; };
  s.isConnected = [] { return true; };
  // The host is that of the first relay in the list, while currentRelayId names none.
  s.currentUrl = [] { return QStringLiteral("wss://203.0.113.5:443"); };
  s.currentRelayId = [] { return QString(); };
  s.pingTimes = [] {
    // The keys must equal the ids built in relayPool, or the times belong to no row. The three
    // values are spread out from quick to slow.
    return std::map<QString, qint64>{{QStringLiteral("relay-0f0c9a7b3e21d4"), 48},
                                     {QStringLiteral("relay-1f0c9a7b3e21d4"), 180},
                                     {QStringLiteral("relay-2f0c9a7b3e21d4"), 420}};
  };
  s.certificatePin = [](const QString&, int) { return QString(); };
  s.forgetCertificatePin = [](const QString&, int) {};
  return s;
}

}  // namespace

void addNodeShots(std::vector<Shot>& shots) {
  const std::vector<std::pair<const char*, int>> states{
      {"loading", 0}, {"error", 1}, {"stats", 2}};
  // The builders run after this loop has ended, so they capture mode by value; a reference would
  // point into a list that is gone.
  for (const auto& [state, mode] : states) {
    shots.push_back({QStringLiteral("node_status"),
                     QString::fromUtf8(state),
                     [mode](QSize size) {
                       return besideNavigation(size, new NodeStatusScreen(statusServices(mode)));
                     },
                     {}});
  }
  shots.push_back(
      {QStringLiteral("node_status"), QStringLiteral("stats_end"),
       [](QSize size) { return besideNavigation(size, new NodeStatusScreen(statusServices(2))); },
       [](QWidget* window) {
         for (auto* bar : window->findChildren<QScrollBar*>()) {
           if (bar->orientation() != Qt::Vertical) continue;
           bar->setValue(bar->maximum());
         }
       }});
  const std::vector<std::pair<const char*, int>> updateStates{
      {"update_idle", 0},        {"update_checking", 1}, {"update_offer", 2},
      {"update_downloading", 3}, {"update_kept", 4},     {"update_refused", 5}};
  for (const auto& [state, mode] : updateStates) {
    shots.push_back({QStringLiteral("node_status"), QString::fromUtf8(state),
                     [mode](QSize size) {
                       auto services = statusServices(2);
                       // Replaces the update part of this picture's own copy, leaving the status
                       // services as they were.
                       services.updates = updateServices(mode);
                       return besideNavigation(size, new NodeStatusScreen(services));
                     },
                     [mode](QWidget* window) {
                       auto* card = window->findChild<screens::UpdateCard*>();
                       // The clicks build on each other: Update can be pressed only after the
                       // check has made its offer. Mode 0 presses nothing, 1 and 2 press Check,
                       // and 3 to 5 press both.
                       if (mode >= 1) card->checkButton()->click();
                       if (mode >= 3) card->updateButton()->click();
                       scrollToEnd(window);
                     }});
  }
  const std::vector<std::pair<const char*, int>> tailscaleSteps{
      {"tailscale_install", 0}, {"tailscale_installing", 1}, {"tailscale_sign_in", 2},
      {"tailscale_signing_in", 3}, {"tailscale_install_by_hand", 4}};
  for (const auto& [state, step] : tailscaleSteps) {
    shots.push_back(
        {QStringLiteral("node_status"), QString::fromUtf8(state),
         [step](QSize size) {
           // The program and the cleared link must be in place before the screen is made. Without
           // the reset, a link published by an earlier signing-in picture would still be in the
           // controller.
           provideNodeProgram();
           windowContext().services.node.setTailscaleSignInUrl({});
           return besideNavigation(size, new NodeStatusScreen(tailscaleServices(step)));
         },
         [step](QWidget* window) {
           auto* logic = window->findChild<NodeStatusScreen*>()->logic();
           // Chosen first, because the install and sign-in steps belong to this way of being
           // reached.
           logic->setReachMode(sdk::ReachMode::Tailscale);
           // The sign-in panel follows an install from the card that left Tailscale signed out.
           if (step >= 1 && step <= 3) logic->tailscale()->installTailscale();
           // Sign-in follows the install call above, so step 3 goes through both.
           if (step == 3) logic->tailscale()->tailscaleSignIn();
           // Once the rebuilt card has been laid out.
           QTimer::singleShot(30, window, [window] { scrollToEnd(window); });
         }});
  }
  // The full-node card while the node is off: how citizens reach it, automatically.
  shots.push_back({QStringLiteral("node_status"), QStringLiteral("reach_modes"),
                   [](QSize size) {
                     provideNodeProgram();
                     return stage(size, new NodeStatusScreen(tailscaleServices(2)));
                   },
                   [](QWidget* window) {
                     auto* logic = window->findChild<NodeStatusScreen*>()->logic();
                     logic->setReachMode(sdk::ReachMode::Auto);
                     // The step returns before this fires, so the picture has to be taken more
                     // than 30 ms later. With window as context, the call is dropped if the window
                     // is destroyed first.
                     QTimer::singleShot(30, window, [window] { scrollToEnd(window); });
                   }});
  const std::vector<std::pair<const char*, int>> poolStates{
      {"list", 0}, {"error", 1}, {"empty", 2}};
  for (const auto& [state, mode] : poolStates) {
    shots.push_back(
        {QStringLiteral("relay_pool"),
         QString::fromUtf8(state),
         [mode](QSize size) { return onProfileTab(size, new RelayPoolScreen(poolServices(mode))); },
         {}});
  }
  shots.push_back({QStringLiteral("relay_pool"), QStringLiteral("own_node"),
                   [](QSize size) {
                     return onProfileTab(size, new RelayPoolScreen(poolServices(0)));
                   },
                   [](QWidget* window) {
                     // The address is typed in but nothing is pressed, so the sheet stays open
                     // over the filled list.
                     window->findChild<RelayPoolScreen*>()->showCustomNodeDialog()->setText(
                         QStringLiteral("node.example.org:8443"));
                   }});
}

}  // namespace mox::shots
