// The root's screens: splash, lock, a page not available yet, and the ID card sheet over the send
// page a payment link opens.

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "lock/pin_lock_logic.h"
#include "pin/id_card_sheet.h"
#include "platform/preferences.h"
#include "shell/quendal_app.h"
#include "shell/routes.h"
#include "shell/splash_screen.h"
#include "shell/window_context.h"
#include "shots.h"
#include "ui_kit/modal_layer.h"

namespace mox::shots {
namespace {

using platform::Preferences;
using screens::PinLockLogic;
using screens::QuendalApp;
using screens::SplashServices;

const QString kCitizen = QStringLiteral("MOX-7F3A9C21D04E88B5");

// Boot either never ends, which holds the splash in its loading state, or ends at once, which lets
// it go on to the choices. No file or checkpoint is pending, so nothing diverts the start.
SplashServices splashServices(bool bootForever) {
  SplashServices s;
  s.boot = [bootForever]() -> QCoro::Task<void> {
    if (bootForever) co_await never();
  };
  // Returns false and drops the callback, so no status text arrives during the shot.
  s.listenStatus = [](QObject*, std::function<void(const QString&)>) { return false; };
  s.pendingFile = []() -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };
  s.readCheckpoint = []() -> QCoro::Task<std::optional<json::Json>> { co_return std::nullopt; };
  s.clearCheckpoint = []() -> QCoro::Task<void> { co_return; };
  s.pause = std::chrono::milliseconds(0);
  return s;
}

// Gives the root nothing to react to: no connection, no enrolment or external activity in
// progress, and no liveness answer.
screens::RootServices quietRoot() {
  screens::RootServices r;
  r.connect = [] {};
  // A known balance of zero, which is not the same as an empty optional.
  r.queryBalance = [](QString) -> QCoro::Task<std::optional<qint64>> { co_return 0; };
  r.submitLiveness = [](QString, QString) -> QCoro::Task<std::optional<QString>> {
    co_return std::nullopt;
  };
  r.enrollmentInProgress = [] { return false; };
  r.externalActivityOpen = [] { return false; };
  // The clock stands still, so the time between any two readings is zero and no elapsed-time rule
  // can fire during a shot.
  r.nowMs = [] { return qint64{0}; };
  return r;
}

// Makes the whole application window and sizes it itself, so these shots do not pass through
// stage(). The stored hash is given only when locked.
QuendalApp* root(QSize size, bool locked, bool bootForever, PinLockLogic::Verifier verifier = {}) {
  QuendalApp::Options options;
  options.startLocked = locked;
  options.pinHash = locked ? QStringLiteral("hash") : QString();
  options.rootServices = quietRoot();
  options.splashServices = splashServices(bootForever);
  options.followAppState = false;
  // Captures the verifier by value, because the factory is kept in the options and may run after
  // this function has returned. Without a verifier, every PIN is refused.
  options.makeLockLogic = [verifier] {
    return new PinLockLogic(
        verifier ? verifier
                 : [](QString, QString, QString) -> QCoro::Task<bool> { co_return false; });
  };
  auto* app = new QuendalApp(windowContext(), std::move(options));
  app->resize(size);
  return app;
}

// Boot is left hanging so that the splash does not move on behind the lock. The ID is stored
// before the root is made, so it is there for anything read during construction.
QuendalApp* lockedRoot(QSize size) {
  Preferences::setString(QStringLiteral("quendal_id"), kCitizen);
  return root(size, true, true);
}

// The cast is valid only for windows made by root(). The result is null when no lock is shown, and
// typeDigits does not check for that.
PinLockLogic* lockOf(QWidget* window) {
  auto* app = static_cast<QuendalApp*>(window);
  return app->lockOverlay() ? app->lockOverlay()->logic() : nullptr;
}

void typeDigits(PinLockLogic* logic, const QString& digits) {
  for (const QChar d : digits) logic->onDigit(d.digitValue());
}

}  // namespace

// The lock and splash shots drive the real root window, while the ID card and placeholder shots
// stage a single page built by the routes.
void addShellShots(std::vector<Shot>& shots) {
  shots.push_back({QStringLiteral("splash"),
                   QStringLiteral("loading"),
                   [](QSize size) { return root(size, false, true); },
                   {}});
  shots.push_back({QStringLiteral("splash"), QStringLiteral("choices"),
                   [](QSize size) { return root(size, false, false); },
                   [](QWidget* window) {
                     // Jumps to the end of the entrance so the picture does not catch it halfway.
                     // The splash may be absent, hence the check.
                     if (auto* splash = static_cast<QuendalApp*>(window)->splash()) {
                       splash->finishEntrance();
                     }
                   }});

  shots.push_back({QStringLiteral("lock"), QStringLiteral("empty"), lockedRoot, {}});
  shots.push_back({QStringLiteral("lock"), QStringLiteral("filled"), lockedRoot,
                   [](QWidget* window) { typeDigits(lockOf(window), QStringLiteral("482")); }});
  // The same first three digits as the filled shot, carried on to six. The default verifier
  // refuses them, which brings up the error.
  shots.push_back({QStringLiteral("lock"), QStringLiteral("error"), lockedRoot,
                   [](QWidget* window) { typeDigits(lockOf(window), QStringLiteral("482913")); }});
  shots.push_back(
      {QStringLiteral("lock"), QStringLiteral("lockout"), lockedRoot, [](QWidget* window) {
         auto* logic = lockOf(window);
         for (int i = 0; i < 3; ++i) {
           // Any full PIN fails here, so three rounds of 111111 make three failed attempts in a
           // row.
           typeDigits(logic, QStringLiteral("111111"));
           // Lets queued work from one attempt run before the next begins, so that the digits of
           // the following round are not typed into an unfinished check.
           QCoreApplication::processEvents();
         }
         // Advances the lock by hand, so the picture does not depend on how much real time has
         // passed.
         for (int i = 0; i < 4; ++i) logic->tick();
       }});

  shots.push_back({QStringLiteral("id_card"), QStringLiteral("sheet"),
                   [](QSize size) {
                     // The card draws the device's own palm name, which comes from its ID.
                     Preferences::setString(QStringLiteral("quendal_id"), kCitizen);
                     screens::SendRequest request;
                     request.ownId = kCitizen;
                     request.balanceSeeds = 1'234'500'000;
                     request.recipientId = QStringLiteral("MOX-B41C07D2E99A3F10");
                     return stage(size, windowContext().routes.send(request));
                   },
                   [](QWidget* shown) {
                     // Opened on the host of the staged page, so the card lies over the send page
                     // rather than in a window of its own.
                     ui::Sheet::open(stageHost(shown), windowContext().routes.idCard(kCitizen));
                   }});
  // A device without a palm name yet: the avatar stands on the ID's letters.
  shots.push_back({QStringLiteral("id_card"), QStringLiteral("no_name"),
                   [](QSize size) {
                     screens::SendRequest request;
                     request.ownId = kCitizen;
                     request.balanceSeeds = 1'234'500'000;
                     return stage(size, windowContext().routes.send(request));
                   },
                   [](QWidget* shown) {
                     // Only the name lookup is replaced, and it finds nothing. The card also shows
                     // another ID than kCitizen, whose name the previous shot needs.
                     screens::IdCardServices none;
                     none.cachedOwnName = [] { return QString(); };
                     ui::Sheet::open(stageHost(shown),
                                     new screens::IdCardSheet(QStringLiteral("MOX-B41C07D2E99A3F10"),
                                                              none));
                   }});
  shots.push_back({QStringLiteral("placeholder"),
                   QStringLiteral("empty"),
                   [](QSize size) {
                     return stage(size, windowContext().routes.exchange(kCitizen, 0));
                   },
                   {}});
}

}  // namespace mox::shots
