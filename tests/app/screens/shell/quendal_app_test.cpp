// The root offscreen: the lock covers every page until the right PIN is typed on the pad, the
// splash replaces itself with the route it chose, links open their screens under the lock, and
// a later start of the real app hands its link to the running window.

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "common/ids/pin_manager.h"
#include "lock/pin_lock_logic.h"
#include "lock/pin_lock_overlay.h"
#include "platform/preferences.h"
#include "pin/pin_setup_screen.h"
#include "pin/wallet_reset_screen.h"
#include "shell/app_links.h"
#include "shell/routes.h"
#include "shell/main_shell.h"
#include "shell/quendal_app.h"
#include "shell/security_pages.h"
#include "support/widget_test.h"
#include "ui_kit/navigator.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {
namespace {

using mox::testing::waitUntil;
using platform::Preferences;

// Accepted by the scripted check, and also hashed for real in the test that changes the PIN.
constexpr const char* kRightPin = "135790";

// Builds the real root over scripted services and counts what it asks of them. A test decides
// whether it starts locked and whether the splash gets past its boot step.
class RootWidgetTest : public mox::testing::WidgetFixture {
 protected:
  void SetUp() override {
    WidgetFixture::SetUp();
    // The main shell some of these reach would start this computer's node.
    Preferences::setBool("node_auto_run", false);
  }

  // With bootStalls the splash stays at the bottom of the navigator, so a test knows what lies
  // beneath the pages it opens. Without it the splash goes on to choose a route.
  std::unique_ptr<QuendalApp> makeRoot(bool locked, bool bootStalls) {
    QuendalApp::Options options;
    options.startLocked = locked;
    options.pinHash = locked ? QStringLiteral("stored") : QString();
    // The tests report hidden and resumed themselves, so a change in the test program's own state
    // must not lock or unlock the root.
    options.followAppState = false;
    RootServices& r = options.rootServices;
    r.connect = [this] { ++connects; };
    r.queryBalance = [](QString) -> QCoro::Task<std::optional<qint64>> { co_return 1; };
    r.submitLiveness = [](QString, QString) -> QCoro::Task<std::optional<QString>> {
      co_return QString();
    };
    r.enrollmentInProgress = [] { return false; };
    r.externalActivityOpen = [] { return false; };
    // Read through the fixture on each call, so a test can move time forward without waiting.
    r.nowMs = [this] { return now; };
    r.disconnect = [this]() -> QCoro::Task<void> {
      ++disconnects;
      co_return;
    };
    SplashServices& s = options.splashServices.emplace();
    s.boot = [this, bootStalls]() -> QCoro::Task<void> {
      // Counted before the stall, so a boot that never finishes is counted as well.
      ++boots;
      if (!bootStalls) co_return;
      QTimer never;
      never.start(std::chrono::hours(1));
      co_await never;
    };
    s.listenStatus = [](QObject*, std::function<void(const QString&)>) { return false; };
    s.pendingFile = []() -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };
    s.readCheckpoint = []() -> QCoro::Task<std::optional<json::Json>> { co_return std::nullopt; };
    s.clearCheckpoint = []() -> QCoro::Task<void> { co_return; };
    s.pause = std::chrono::milliseconds(0);
    // A factory and not an object, because each lock needs a logic of its own that starts counting
    // from zero.
    options.makeLockLogic = [] {
      return new PinLockLogic([](QString pin, QString hash, QString) -> QCoro::Task<bool> {
        // The hash is compared too, so the right PIN opens the lock only when the root passed on
        // the hash it was given.
        co_return pin == kRightPin&& hash == "stored";
      });
    };
    auto root = std::make_unique<QuendalApp>(window(), std::move(options));
    root->resize(1280, 720);
    root->show();
    return root;
  }

  // Clicks the pad's keys one by one, finding each by the digit in its object name. The lock and
  // the PIN pages name their keys alike, so it serves both.
  static void typePin(QWidget* overlay, const char* pin) {
    for (const char* d = pin; *d; ++d) {
      auto* key = overlay->findChild<QPushButton*>(QStringLiteral("pin_%1").arg(*d));
      // Stops before a click on a null key if the pad is not there.
      ASSERT_NE(key, nullptr);
      QTest::mouseClick(key, Qt::LeftButton);
    }
  }

  int connects = 0;
  int disconnects = 0;
  int boots = 0;
  qint64 now = 1'800'000'000'000;
};

TEST_F(RootWidgetTest, TheLockCoversTheAppUntilTheRightPin) {
  Preferences::setString("quendal_id", "MOX-0123456789ABCDEF");
  Preferences::setString("pin_hash", "stored");
  auto root = makeRoot(true, true);
  // A QPointer turns null when the overlay is deleted, which is what the test waits for after the
  // unlock.
  QPointer<PinLockOverlay> overlay = root->lockOverlay();
  ASSERT_TRUE(overlay);
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_EQ(overlay->geometry(), root->layerHost()->rect());
  EXPECT_EQ(overlay->findChild<QLabel*>("lock_id")->text(), "MOX-012345…");

  typePin(overlay, "111111");
  ASSERT_TRUE(waitUntil([&] { return overlay->logic()->error().has_value(); }));
  // One wrong entry leaves two, so the lockout comes with the third. The next entry is the right
  // one and stays clear of it.
  EXPECT_EQ(*overlay->logic()->error(), "Wrong PIN. 2 attempts before lockout.");
  EXPECT_TRUE(root->controller()->locked());

  typePin(overlay, kRightPin);
  ASSERT_TRUE(waitUntil([&] { return !root->controller()->locked(); }));
  EXPECT_TRUE(waitUntil([&] { return !overlay; })) << "the overlay goes with the lock";
  // One connection in all: the unlock asked for it, and nothing did so while the lock was up.
  EXPECT_EQ(connects, 1);

  // Locked again after the time away: a fresh overlay, counters from zero.
  root->controller()->onLifecycle(Lifecycle::hidden);
  // A minute passes on the scripted clock between hiding and returning, long enough for the root
  // to lock again.
  now += 60'000;
  root->controller()->onLifecycle(Lifecycle::resumed);
  ASSERT_NE(root->lockOverlay(), nullptr);
  // One wrong PIN was typed on the first overlay; none of that count may reach the new one.
  EXPECT_EQ(root->lockOverlay()->logic()->failedTotal(), 0);
}

TEST_F(RootWidgetTest, TheSplashReplacesItselfWithItsRoute) {
  Preferences::setBool("enrollment_complete", true);
  Preferences::setString("quendal_id", "MOX-0123456789ABCDEF");
  Preferences::setString("pin_hash", "hash");
  auto root = makeRoot(false, false);
  ASSERT_TRUE(waitUntil([&] { return root->navigator()->top()->objectName() == "main_shell"; }));
  // The shell took the splash's place instead of being pushed over it, so there is no splash to go
  // back to.
  EXPECT_EQ(root->navigator()->depth(), 1);
  // The old page may be deleted a little after the new one is on top, hence a wait and not a plain
  // check.
  EXPECT_TRUE(waitUntil([&] { return root->splash() == nullptr; }));
}

TEST_F(RootWidgetTest, ALinkWhileLockedOpensBeneathTheLock) {
  Preferences::setString("quendal_id", "MOX-0123456789ABCDEF");
  auto root = makeRoot(true, true);
  window().links.deliver(QUrl("moxreq://MOX-BBBBBBBBBBBBBBBB?amount=2500000"));
  // The stalled splash is the first page and the send page the second. Nobody has typed a PIN, so
  // the link did not wait for the unlock.
  ASSERT_TRUE(waitUntil([&] { return root->navigator()->depth() == 2; }));
  EXPECT_EQ(root->navigator()->top()->objectName(), "send_page");
  // The overlay is still the topmost layer.
  const auto layers = root->layerHost()->children();
  QWidget* topmost = nullptr;
  // Qt keeps child widgets in stacking order, the last one on top, so the last visible child found
  // is what the user sees in front.
  for (QObject* child : layers) {
    if (auto* w = qobject_cast<QWidget*>(child); w && w->isVisible()) topmost = w;
  }
  EXPECT_EQ(topmost, root->lockOverlay());
}

TEST_F(RootWidgetTest, ChangingThePinAsksTheCurrentOneAndRefreshesTheLock) {
  const QString id = QStringLiteral("MOX-0123456789ABCDEF");
  Preferences::setString("quendal_id", id);
  const QString oldHash =
      QString::fromStdString(ids::PinManager::hashPin(kRightPin, id.toStdString()));
  Preferences::setString("pin_hash", oldHash);
  auto root = makeRoot(false, true);
  QWidget* page = changePinPage(window());
  // A fade of zero length, so the page is in place without an animation to wait for.
  root->navigator()->push(page, ui::Navigator::Fade{0});
  typePin(page, "246801");  // wrong current PIN: counted, nothing changes
  // Wrong entries on this page go into the same stored total that the lock uses.
  ASSERT_TRUE(waitUntil([&] { return Preferences::getInt("pin_failed_total", 0) == 1; }));
  typePin(page, kRightPin);
  // The pad serves every step of the page, so typing must wait until the current PIN has been
  // accepted, or the new digits would count towards the old step.
  ASSERT_TRUE(waitUntil([&] {
    return static_cast<PinSetupScreen*>(page)->logic()->step() == PinSetupLogic::Step::enter;
  }));
  // Typed once to enter it and once more to confirm it.
  typePin(page, "482915");
  typePin(page, "482915");
  ASSERT_TRUE(waitUntil([&] { return root->navigator()->depth() == 1; }))
      << "the page closes itself once the new PIN is stored";
  const QString stored = Preferences::getString("pin_hash");
  EXPECT_NE(stored, oldHash);
  EXPECT_TRUE(ids::PinManager::verifyPin("482915", stored.toStdString(), id.toStdString()));
  // The controller keeps a hash of its own; left as it was, the lock would go on asking for the
  // old PIN.
  EXPECT_EQ(root->controller()->pinHash(), stored) << "the lock checks the new PIN at once";
}

TEST_F(RootWidgetTest, ARemovedWalletStartsOverAtTheSplashWithNoWayBack) {
  Preferences::setString("quendal_id", "MOX-0123456789ABCDEF");
  auto root = makeRoot(false, true);
  // Remembers the first splash, so that the wait below can tell the new one from it.
  QPointer<SplashScreen> first = root->splash();
  root->navigator()->push(placeholderPage("profile_stand_in", "Profile"), ui::Navigator::Fade{0});
  auto* removal = walletResetPage(window(), QStringLiteral("MOX-0123456789ABCDEF"));
  root->navigator()->push(removal, ui::Navigator::Fade{0});
  ASSERT_EQ(root->navigator()->depth(), 3);
  // The signal is sent by hand: the test is about what the root does after a removal, not the
  // removal itself.
  Q_EMIT static_cast<WalletResetScreen*>(removal)->removed();
  ASSERT_TRUE(waitUntil([&] {
    return root->navigator()->depth() == 1 && root->splash() && root->splash() != first.data();
  }));
  EXPECT_EQ(root->navigator()->top(), root->splash());
  EXPECT_EQ(disconnects, 1) << "the removed identity's connection is closed";
  // The first splash stalled in its boot and counted one; the second adds the other.
  EXPECT_EQ(boots, 2) << "the new splash runs the start-up again";
  EXPECT_TRUE(root->controller()->pinHash().isEmpty());
  EXPECT_FALSE(root->controller()->locked());
}

TEST_F(RootWidgetTest, ARestoredWalletPassesThePermissionsScreenOnItsWayToTheShell) {
  Preferences::setBool("enrollment_complete", true);
  Preferences::setString("quendal_id", "MOX-0123456789ABCDEF");
  auto root = makeRoot(false, true);
  root->navigator()->push(placeholderPage("recovery_page", "Recover"), ui::Navigator::Fade{0});
  QStringList seen;
  // The permissions screen may come and go within a single wait, so each new top page is noted as
  // it appears. Connected after the push above, the list starts with the first page opened by the
  // restore.
  QObject::connect(root->navigator(), &ui::Navigator::topChanged, root.get(),
                   [&](QWidget* top) { seen << top->objectName(); });
  openMainShellAfterRestore(window(), root->navigator());
  ASSERT_TRUE(waitUntil([&] { return root->navigator()->top()->objectName() == "main_shell"; }));
  EXPECT_EQ(root->navigator()->depth(), 1);
  EXPECT_EQ(seen.first(), "permissions_screen");
}

TEST_F(RootWidgetTest, TheTenthWrongPinOpensRecoveryAndARestartOffersItWithoutLooping) {
  Preferences::setString("quendal_id", "MOX-0123456789ABCDEF");
  Preferences::setString("pin_hash", "stored");
  Preferences::setBool("enrollment_complete", true);
  // The count is kept in the settings and survives a restart, so with nine stored the next wrong
  // PIN is the tenth.
  Preferences::setInt("pin_failed_total", 9);
  auto root = makeRoot(true, true);
  typePin(root->lockOverlay(), "111111");
  const auto recoveryOnTop = [](QuendalApp* app) {
    return app->navigator()->top()->objectName() == "recovery_screen";
  };
  ASSERT_TRUE(waitUntil([&] { return recoveryOnTop(root.get()); }));
  EXPECT_FALSE(root->controller()->locked());
  // Recovery took the place of the splash, which is why its back button must be hidden.
  EXPECT_EQ(root->navigator()->depth(), 1);
  EXPECT_FALSE(root->findChild<QPushButton*>("recovery_back")->isVisible())
      << "nothing lies below it to go back to";
  // The first root goes before the second is built, as in a real restart; only the settings carry
  // over.
  root.reset();

  // Started again: the lock gives way to recovery by itself, and recovery stays.
  auto again = makeRoot(true, false);
  ASSERT_TRUE(waitUntil([&] { return recoveryOnTop(again.get()); }));
  // The splash is not stalled this time and picks a route of its own. The pause gives such a late
  // route the time to push recovery aside, which must not happen.
  QTest::qWait(1500);
  EXPECT_TRUE(recoveryOnTop(again.get()));
  EXPECT_EQ(again->navigator()->depth(), 1);
  EXPECT_EQ(again->lockOverlay(), nullptr);
}

// Share of pixels that are not the page colour: text, keys and emblem.
double inkOf(QWidget* widget) {
  // In this format each pixel is one 32-bit value with full alpha, so a row can be read as QRgb
  // and compared directly with the page colour.
  const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QRgb page = mox::ui::colors::page.rgb();
  qint64 ink = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (row[x] != page) ++ink;
    }
  }
  // A share between 0 and 1. For an image of 1280 by 720, or 921'600 pixels, the limit of 0.01
  // means more than 9'216 inked ones.
  return static_cast<double>(ink) / (image.width() * image.height());
}

TEST_F(RootWidgetTest, TheSplashAndTheLockRenderSomething) {
  // No citizen is stored, so the splash ends at its choices and does not move on to another page.
  auto fresh = makeRoot(false, false);
  ASSERT_TRUE(
      waitUntil([&] { return fresh->splash() && fresh->splash()->controller()->showChoices(); }));
  // Brings the entrance to its end, so that the button and the picture are checked in their final
  // state.
  fresh->splash()->finishEntrance();
  const QPushButton* recover = fresh->findChild<QPushButton*>("recoverWalletButton");
  ASSERT_NE(recover, nullptr);
  EXPECT_TRUE(recover->isVisible());
  EXPECT_GT(inkOf(fresh->layerHost()), 0.01);

  Preferences::setString("quendal_id", "MOX-0123456789ABCDEF");
  auto locked = makeRoot(true, true);
  EXPECT_GT(inkOf(locked->layerHost()), 0.02);
}

// The real app, twice: the second start hands its link to the first and ends.
TEST(RunningInstance, ALaterStartHandsItsLinkToTheRunningWindow) {
  mox::testing::ensureWidgetApp();
  const QString app = QCoreApplication::applicationDirPath() + "/MoxNode";
  ASSERT_TRUE(QFile::exists(app)) << app.toStdString();
  // Declared before both processes, so the folder is removed only after they are gone.
  QTemporaryDir home;
  // Both starts get the same environment, which lets the second find the first while keeping them
  // away from the user's own files.
  QProcessEnvironment env = mox::testing::realAppEnvironment(home.path());

  QProcess first;
  first.setProcessEnvironment(env);
  first.setProcessChannelMode(QProcess::SeparateChannels);
  first.start(app, {});
  ASSERT_TRUE(first.waitForStarted(10'000));
  QByteArray log;
  // The log keeps growing over all calls, so a line that came early is still found. 300 rounds of
  // at most 100 ms limit the wait to about 30 seconds.
  const auto waitFor = [&](const QByteArray& line) {
    for (int i = 0; i < 300 && !log.contains(line); ++i) {
      first.waitForReadyRead(100);
      log += first.readAllStandardError();
    }
    return log.contains(line);
  };
  // The second start must not come before the first is up, or it could become the running instance
  // itself.
  EXPECT_TRUE(waitFor("[SPLASH] _bootAndNavigate called")) << log.toStdString();

  QProcess second;
  second.setProcessEnvironment(env);
  second.start(app, {"moxid://MOX-0123456789ABCDEF"});
  // It has to end by itself: an app that opened its own window would run on until this times out.
  ASSERT_TRUE(second.waitForFinished(20'000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  // Read from the first process's log, which shows that the link crossed over and was not handled
  // by the second.
  EXPECT_TRUE(waitFor("[LINK] moxid link received")) << log.toStdString();
  // The first start registered the app as the handler of its links.
  QFile entry(home.path() + "/share/applications/mox-node.desktop");
  EXPECT_TRUE(entry.open(QIODevice::ReadOnly));
  EXPECT_TRUE(entry.readAll().contains("x-scheme-handler/moxid"));

  // A polite request to end comes first; after five seconds the process is killed, so that none is
  // left behind.
  first.terminate();
  if (!first.waitForFinished(5'000)) {
    first.kill();
    first.waitForFinished(5'000);
  }
}

}  // namespace
}  // namespace mox::screens
