// The PIN pages offscreen, driven by their keys' object names: choosing a PIN, the lock's
// palm button, the permissions page and removing the wallet.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "biometrics/palm_avatar.h"
#include "lock/pin_attempts.h"
#include "messaging/palm_name_engine.h"
#include "lock/pin_lock_logic.h"
#include "lock/pin_lock_overlay.h"
#include "pin/id_card_sheet.h"
#include "pin/permissions_screen.h"
#include "pin/pin_setup_screen.h"
#include "pin/wallet_reset_screen.h"
#include "platform/preferences.h"
#include "requests/messaging_requests.h"
#include "support/widget_test.h"
#include "ui_kit/notice.h"
#include "ui_kit/pin_pad.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {
namespace {

using mox::testing::waitUntil;
using platform::Preferences;

// Builds each page from lambdas that stand in for its services, presses its widgets through QTest
// and checks both the page's logic object and what the widgets show. The lambdas capture locals of
// the test, so a flag such as hold or answer can keep a coroutine waiting while the test looks at
// the state in between, and counters tell how often a service was asked. Stored settings reach the
// pages through Preferences and are written before the page that reads them is built. Results that
// arrive from a coroutine are polled for with waitUntil instead of being read straight after the
// click.
constexpr const char* kRightPin = "135790";

// Finds each key by the name pin_ plus its digit, so "00" clicks pin_0 twice. The ASSERT leaves
// this function and not the calling test: after a missing key the remaining digits are skipped and
// the test goes on with a recorded failure.
void tap(QWidget* screen, const QString& digits) {
  for (QChar d : digits) {
    auto* key = screen->findChild<QPushButton*>(QStringLiteral("pin_%1").arg(d));
    ASSERT_NE(key, nullptr) << d.toLatin1();
    QTest::mouseClick(key, Qt::LeftButton);
  }
}

// The search goes through all levels below the screen, so a button may move within the layout as
// long as its object name stays. Without a match the result is null.
QPushButton* button(QWidget* screen, const char* name) {
  return screen->findChild<QPushButton*>(QString::fromLatin1(name));
}

class PinScreensTest : public mox::testing::WidgetFixture {};

TEST_F(PinScreensTest, ChoosingAPinOnThePad) {
  // While this is true the storing coroutine below stays in its loop, which freezes the page in
  // its saving state for as long as the test needs to examine it.
  bool hold = true;
  QString stored;
  auto* logic = new PinSetupLogic(
      [&](QString hash) -> QCoro::Task<bool> {
        // Set before the wait, so the test can see that the hash has arrived although the save has
        // not ended.
        stored = hash;
        while (hold) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return true;
      },
      {}, [](QString pin, QString) -> QCoro::Task<QString> { co_return "h" + pin; },
      PinSetupLogic::realVerifier());
  PinSetupScreen screen(QStringLiteral("Change PIN"),
                        QStringLiteral("Set a new 6-digit PIN for this wallet."), logic);
  // An empty optional means the page has not finished, which a plain bool could not tell apart
  // from finishing without a saved PIN.
  std::optional<bool> result;
  QObject::connect(&screen, &PinSetupScreen::finished, [&](bool saved) { result = saved; });
  screen.resize(400, 640);
  screen.show();
  auto* bar = screen.findChild<ui::AppBar*>();
  auto* status = screen.findChild<QLabel*>("pin_status");

  // Four digits and a press on submit leave the step where it is. The two zeros then complete
  // 246800, and the sixth digit moves on to confirming without another press.
  tap(&screen, "2468");
  QTest::mouseClick(button(&screen, "pin_submit"), Qt::LeftButton);
  EXPECT_EQ(logic->step(), PinSetupLogic::Step::enter) << "submit needs six digits";
  tap(&screen, "00");
  EXPECT_EQ(logic->step(), PinSetupLogic::Step::confirm);
  EXPECT_FALSE(bar->isVisible()) << "no back arrow while confirming";
  EXPECT_TRUE(status->text().isEmpty());

  // Escape while confirming goes back to an empty first step instead of leaving.
  QTest::keyClick(&screen, Qt::Key_Escape);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(logic->step(), PinSetupLogic::Step::enter);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(status->text(), "At least 6 digits · Not all same · Not sequential");

  // Escape emptied the entry, so both rounds are typed again: the first six digits lead to the
  // confirm step, and the matching second six start the save by themselves.
  tap(&screen, "246800");
  tap(&screen, "246800");
  // Ends as soon as the store function has been entered. Because hold is still true, the checks
  // down to the ignored digit all run in the middle of the save.
  ASSERT_TRUE(waitUntil([&] { return !stored.isEmpty(); }));
  EXPECT_EQ(stored, "h246800");
  auto* pad = screen.findChild<ui::PinPad*>();
  EXPECT_FALSE(pad->keysEnabled()) << "the pad is dimmed while saving";
  EXPECT_TRUE(screen.findChild<QWidget*>("pin_saving")->isVisible());
  QTest::keyClicks(&screen, "1");
  EXPECT_EQ(logic->entry(), "246800") << "typed digits are ignored while saving";
  // Lets the coroutine leave its loop at the next 5 ms check and return true, which comes back as
  // finished(true).
  hold = false;
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
}

// At the window's smallest size the whole screen fits: the pad's keys stay round and inside the
// page, and digits typed on the keyboard fill the dots.
TEST_F(PinScreensTest, TheSetupPadFitsTheSmallestWindowAndTakesTheKeyboard) {
  auto* logic = new PinSetupLogic([](QString) -> QCoro::Task<bool> { co_return true; });
  PinSetupScreen screen(QStringLiteral("Secure Your Wallet"),
                        QStringLiteral("Set a PIN to protect your wallet on this device."), logic);
  screen.resize(ui::window::minimumWidth, ui::window::minimumHeight);
  screen.show();
  // Lets the pending layout work run, so that the sizes and positions measured below are the final
  // ones.
  QApplication::processEvents();
  auto* pad = screen.findChild<ui::PinPad*>();
  for (auto* key : pad->findChildren<QPushButton*>()) {
    // A key's own geometry is relative to its parent, so its corner is mapped to the screen first.
    // Otherwise the comparison with the screen's rectangle would use two different origins.
    const QRect g(key->mapTo(&screen, QPoint(0, 0)), key->size());
    EXPECT_EQ(g.width(), g.height()) << key->objectName().toStdString();
    EXPECT_TRUE(screen.rect().contains(g)) << key->objectName().toStdString();
  }
  const QRect status(screen.findChild<QLabel*>("pin_status")->mapTo(&screen, QPoint(0, 0)),
                     screen.findChild<QLabel*>("pin_status")->size());
  // QRect's bottom is top plus height minus one: a label at y 100 with height 20 ends at 119, so a
  // pad that starts directly beneath it at 120 passes.
  EXPECT_LE(status.bottom(), pad->mapTo(&screen, QPoint(0, 0)).y()) << "the hint stays above the pad";

  // The keys go to the screen itself and not to the pad, so the page has to pass typed digits on.
  // Four digits must give four filled dots.
  QTest::keyClicks(&screen, "2468");
  EXPECT_EQ(logic->entry(), "2468");
  EXPECT_EQ(screen.findChild<ui::PinDots*>()->filled(), 4);
}

TEST_F(PinScreensTest, TheBackArrowLeavesTheFirstStepWithoutAResult) {
  PinSetupScreen screen("t", "s",
                        new PinSetupLogic([](QString) -> QCoro::Task<bool> { co_return true; }));
  std::optional<bool> result;
  QObject::connect(&screen, &PinSetupScreen::finished, [&](bool saved) { result = saved; });
  screen.show();
  QTest::mouseClick(screen.findChild<ui::AppBar*>()->backButton(), Qt::LeftButton);
  // An empty optional does not equal false, so this holds only if finished was sent, and sent with
  // false.
  EXPECT_EQ(result, false);
}

TEST_F(PinScreensTest, UsePalmOnlyWithAStoredEmbeddingAndNotDuringALockout) {
  // Answers within the call itself, as a palm check that ended without a match.
  const PinLockOverlay::PalmUnlock palm = [](QWidget*, std::function<void(bool)> done) {
    done(false);
  };
  // Compares the PIN alone and ignores the other two arguments, so this test needs no stored hash.
  auto verifier = [](QString pin, QString, QString) -> QCoro::Task<bool> {
    co_return pin == kRightPin;
  };
  {
    PinLockOverlay overlay(new PinLockLogic(verifier), palm);
    overlay.show();
    EXPECT_FALSE(button(&overlay, "lock_use_palm")->isVisible());
  }
  // Written after the first overlay is gone and before the second is built, so the two differ in
  // nothing but the stored embedding.
  Preferences::setString("palm_embedding", "[0.1,0.2]");
  PinLockOverlay overlay(new PinLockLogic(verifier), palm);
  overlay.show();
  auto* usePalm = button(&overlay, "lock_use_palm");
  ASSERT_TRUE(usePalm->isVisible());
  bool unlocked = false;
  // Connected before the click, because the palm lambda reports its answer without waiting and an
  // unlock could otherwise pass unnoticed.
  QObject::connect(overlay.logic(), &PinLockLogic::unlocked, [&] { unlocked = true; });
  QTest::mouseClick(usePalm, Qt::LeftButton);
  EXPECT_FALSE(unlocked) << "a palm check that did not match leaves the lock";

  // Each wrong PIN is waited for until it has been counted, 1, 2 and then 3, so that the next six
  // digits do not meet a check still under way. The third failure starts the lockout.
  for (int i = 0; i < 3; ++i) {
    tap(&overlay, "111111");
    ASSERT_TRUE(waitUntil([&] { return overlay.logic()->failedTotal() == i + 1; }));
  }
  EXPECT_TRUE(overlay.logic()->lockedOut());
  EXPECT_FALSE(usePalm->isEnabled());
  EXPECT_FALSE(overlay.findChild<ui::PinPad*>()->keysEnabled());
}

TEST_F(PinScreensTest, PermissionsAskAllFourAndFinishOnce) {
  QStringList asked;
  int done = 0;
  bool external = false;
  PermissionServices s;
  s.request = [&](QString p) -> QCoro::Task<PermissionAnswer> {
    asked << p;
    // Checks that the flag is up while a question is open. It has to be an EXPECT: an ASSERT
    // contains a plain return, which a coroutine does not allow.
    EXPECT_TRUE(external);
    // One permanent refusal among granted answers is enough to bring the page to its blocked
    // state, where it waits for the citizen instead of finishing.
    co_return p == "photos" ? PermissionAnswer::permanentlyDenied : PermissionAnswer::granted;
  };
  s.openSettings = []() -> QCoro::Task<void> { co_return; };
  s.setExternalActivity = [&](bool open) { external = open; };
  PermissionsBundleScreen screen([&] { ++done; }, s, false);
  screen.show();
  QTest::mouseClick(button(&screen, "permissions_skip"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return screen.logic()->blocked(); }));
  EXPECT_EQ(asked, PermissionsLogic::permissions()) << "skip asks the same questions";
  EXPECT_FALSE(external);
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(button(&screen, "permissions_continue")->isVisible());
  // Pressed twice in a row to show that the finishing callback runs a single time.
  QTest::mouseClick(button(&screen, "permissions_continue"), Qt::LeftButton);
  QTest::mouseClick(button(&screen, "permissions_continue"), Qt::LeftButton);
  EXPECT_EQ(done, 1);

  // The desktop answers at once and moves on after the first frame, once.
  int desktopDone = 0;
  PermissionsBundleScreen desktop([&] { ++desktopDone; });
  desktop.show();
  desktop.logic()->requestAll();
  EXPECT_TRUE(waitUntil([&] { return desktopDone > 0; }));
  // Gives a second finish that might still be queued the chance to run before the count is taken.
  QCoreApplication::processEvents();
  EXPECT_EQ(desktopDone, 1);
}

// Counts the calls the removal page makes and decides their answers. The lambdas hold this, so the
// probe has to outlive the screen and is declared before it. They read answer and failures at the
// moment of the call, so a change between two clicks applies to the next one.
struct ResetProbe {
  int verified = 0;
  int asked = 0;
  int resets = 0;
  bool answer = true;
  QStringList failures;

  WalletResetServices services() {
    WalletResetServices s;
    s.verifyPin = [this](QString pin, QString hash, QString id) -> QCoro::Task<bool> {
      ++verified;
      // The hash and the ID are compared too, so the right PIN passes only when the page hands
      // over the stored hash and its own citizen ID.
      co_return pin == kRightPin && hash == "stored" && id == "MOX-OWN";
    };
    s.confirm = [this]() -> QCoro::Task<bool> {
      ++asked;
      co_return answer;
    };
    s.resetDevice = [this]() -> QCoro::Task<sdk::DeviceResetReport> {
      ++resets;
      // An empty list stands for a complete reset. An entry makes the page show the failure and
      // stay.
      co_return sdk::DeviceResetReport{failures};
    };
    return s;
  }
};

TEST_F(PinScreensTest, RemovalNeedsTheBoxThePinTheWordAndTheLastYes) {
  Preferences::setString("pin_hash", "stored");
  ResetProbe probe;
  WalletResetScreen screen("MOX-OWN", probe.services());
  bool removed = false;
  QObject::connect(&screen, &WalletResetScreen::removed, [&] { removed = true; });
  screen.show();
  auto* ack = screen.findChild<QCheckBox*>("reset_ack");
  auto* pin = screen.findChild<QLineEdit*>("reset_pin");
  auto* word = screen.findChild<QLineEdit*>("reset_word");
  auto* submit = button(&screen, "reset_submit");
  auto* error = screen.findChild<QLabel*>("reset_error");
  auto* pinError = screen.findChild<QLabel*>("reset_pin_error");
  ASSERT_NE(pinError, nullptr);
  ASSERT_TRUE(pin->isVisible());

  QTest::keyClicks(word, "  remove ");
  // Five of the six digits of kRightPin. The "0" typed further down completes 135790 and is the
  // last thing the button waits for.
  QTest::keyClicks(pin, "13579");
  ack->setChecked(true);
  EXPECT_FALSE(submit->isEnabled()) << "five digits";
  QTest::keyClick(word, Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_EQ(PinAttempts::failedTotal(), 0) << "Enter does nothing while the button is off";
  QTest::keyClicks(pin, "0");
  EXPECT_TRUE(submit->isEnabled()) << "lower case and blanks around the word are fine";
  ack->setChecked(false);
  EXPECT_FALSE(submit->isEnabled());
  ack->setChecked(true);

  // A wrong PIN is said under the PIN field, between it and the word; Enter in the word's
  // field presses the button.
  pin->setText("111111");
  word->setFocus();
  QTest::keyClick(word, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return pinError->isVisible(); }));
  EXPECT_EQ(pinError->text(), "Incorrect PIN.");
  EXPECT_FALSE(error->isVisible());
  // The three fields are mapped to the screen's coordinates so that their heights can be compared
  // even if their parents differ.
  const int pinErrorY = pinError->mapTo(&screen, QPoint()).y();
  EXPECT_GT(pinErrorY, pin->mapTo(&screen, QPoint()).y());
  EXPECT_LT(pinErrorY, word->mapTo(&screen, QPoint()).y());
  EXPECT_EQ(PinAttempts::failedTotal(), 1) << "the lock's counters count here too";
  // The order is the PIN check, then the last question, then the reset, so a wrong PIN must not
  // get as far as the question.
  EXPECT_EQ(probe.asked, 0);

  pin->setText(kRightPin);
  probe.answer = false;
  // Key_Enter is the keypad's key, where the word field was tried with Key_Return. Both have to
  // press the button.
  QTest::keyClick(pin, Qt::Key_Enter);
  ASSERT_TRUE(waitUntil([&] { return probe.asked == 1; }));
  // The probe counts the question before it answers, so the page still needs a turn of the event
  // loop to act on the no.
  QCoreApplication::processEvents();
  EXPECT_EQ(probe.resets, 0) << "a no removes nothing";
  // The right PIN takes the counter from 1 back to 0, even though the removal itself was declined.
  EXPECT_EQ(PinAttempts::failedTotal(), 0);
  EXPECT_FALSE(pinError->isVisible()) << "a new try clears the old PIN error";

  probe.answer = true;
  probe.failures = {"node data: could not delete /x"};
  QTest::mouseClick(submit, Qt::LeftButton);
  // The reset is counted before its report is returned, so the wait also covers the end of the
  // busy state, when the error text is there.
  ASSERT_TRUE(waitUntil([&] { return probe.resets == 1 && !screen.logic()->busy(); }));
  EXPECT_EQ(error->text(), "Reset failed: node data: could not delete /x");
  EXPECT_FALSE(removed);

  probe.failures.clear();
  QTest::mouseClick(submit, Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return removed; }));
}

TEST_F(PinScreensTest, RemovalHonoursTheSharedLockoutAndSkipsThePinWhenNoneIsSet) {
  Preferences::setString("pin_hash", "stored");
  // With two failures already stored, the single wrong PIN below is the third in a row and starts
  // the 30 second lockout.
  Preferences::setInt("pin_failed_in_row", 2);
  ResetProbe probe;
  WalletResetScreen screen("MOX-OWN", probe.services());
  screen.show();
  screen.findChild<QCheckBox*>("reset_ack")->setChecked(true);
  screen.findChild<QLineEdit*>("reset_word")->setText("REMOVE");
  screen.findChild<QLineEdit*>("reset_pin")->setText("111111");
  QTest::mouseClick(button(&screen, "reset_submit"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return screen.logic()->lockoutSeconds() == 30; }));
  EXPECT_FALSE(button(&screen, "reset_submit")->isEnabled());
  EXPECT_EQ(screen.findChild<QLabel*>("reset_pin_error")->text(),
            "Too many attempts. Try again in 30 seconds");

  // The hash stays stored. Switching the PIN off is what removes the field and lets the box and
  // the word suffice, even right after the failures above.
  Preferences::setBool("pin_enabled", false);
  WalletResetScreen noPin("MOX-OWN", probe.services());
  noPin.show();
  EXPECT_FALSE(noPin.findChild<QLineEdit*>("reset_pin")->isVisible());
  noPin.findChild<QCheckBox*>("reset_ack")->setChecked(true);
  noPin.findChild<QLineEdit*>("reset_word")->setText("REMOVE");
  EXPECT_TRUE(button(&noPin, "reset_submit")->isEnabled());
}

// The card draws this device's own palm name beside the link's ID: no name is asked for the
// citizen the link names.
TEST_F(PinScreensTest, TheIdCardDrawsTheOwnPalmNameWithTheLinksIdAndCopiesTheId) {
  const QString linked = QStringLiteral("MOX-BBBBBBBBBBBBBBBB");
  bool answer = false;
  int asked = 0;
  IdCardServices services;
  services.cachedOwnName = [] { return QString(); };
  services.ownName = [&]() -> QCoro::Task<QString> {
    // Counted before the wait, so the test sees that the name has been asked for while the answer
    // is still held back.
    ++asked;
    while (!answer) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    co_return QStringLiteral("BoldHeron");
  };
  QWidget host;
  host.resize(480, 400);
  auto* card = new IdCardSheet(linked, services, &host);
  host.show();
  // Until the own name is known, the avatar is drawn from the default name.
  EXPECT_EQ(card->shownName(), "MOX Citizen");
  EXPECT_EQ(asked, 1);
  answer = true;
  ASSERT_TRUE(waitUntil([&] { return card->shownName() == "BoldHeron"; }));
  const auto drawn = card->avatar()->painter().look().hash;
  EXPECT_EQ(drawn, PalmAvatarPainter("BoldHeron", linked).look().hash);
  // Shows that the two names give different pictures. If they did not, the equality above would
  // hold for the default name as well.
  EXPECT_NE(drawn, PalmAvatarPainter("MOX Citizen", linked).look().hash);

  QTest::mouseClick(button(card, "id_card_copy"), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), linked);
  ASSERT_NE(ui::Notice::current(&host), nullptr);
  EXPECT_EQ(ui::Notice::current(&host)->text(), "Quendal ID copied");

  // A cached own name is drawn at once, and the same link opened again draws the same avatar.
  services.cachedOwnName = [] { return QStringLiteral("BoldHeron"); };
  // Answers with an empty name, which must not replace the cached one.
  services.ownName = []() -> QCoro::Task<QString> { co_return QString(); };
  IdCardSheet again(linked, services);
  QCoreApplication::processEvents();
  EXPECT_EQ(again.shownName(), "BoldHeron");
  EXPECT_EQ(again.avatar()->painter().look().hash, drawn);

  // The answer arriving after the card closed touches nothing.
  answer = false;
  services.ownName = [&]() -> QCoro::Task<QString> {
    while (!answer) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    co_return QStringLiteral("LateName");
  };
  // The card is deleted while its question is still waiting, and only then is the answer let
  // through.
  delete new IdCardSheet(linked, services);
  answer = true;
  // Leaves room for several of the 5 ms checks, so the coroutine ends before answer, which it
  // holds by reference, goes out of scope.
  QTest::qWait(30);
}

// With the app's own services, the card for another citizen's link is drawn from this device's
// palm name, and the other citizen's name is never taken.
TEST_F(PinScreensTest, TheIdCardOfAnotherCitizenUsesThisDevicesPalmName) {
  const QString own = QStringLiteral("MOX-AAAAAAAAAAAAAAAA");
  const QString linked = QStringLiteral("MOX-BBBBBBBBBBBBBBBB");
  // The card is given the link's ID alone, so this device's own ID has to be in the settings
  // before the card is built.
  Preferences::setString("quendal_id", own);
  sdk::MessagingRequests::clearOwnPalmName();
  IdCardSheet card(linked);
  // The expected name is derived from the own ID alone, so it can be computed here without asking
  // the card.
  const QString ownName = sdk::PalmNameEngine::fallbackName(own);
  ASSERT_TRUE(waitUntil([&] { return card.shownName() == ownName; })) << card.shownName().toStdString();
  EXPECT_NE(ownName, sdk::PalmNameEngine::fallbackName(linked));
  EXPECT_EQ(card.avatar()->painter().look().hash, PalmAvatarPainter(ownName, linked).look().hash);
}

}  // namespace
}  // namespace mox::screens
