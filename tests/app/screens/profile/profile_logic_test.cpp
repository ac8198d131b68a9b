// The profile's settings as the citizen changes them: each written to the settings at once, the
// auto-lock rows and labels, switching the PIN off only with the current PIN, a required PIN that
// was never chosen, the certification summary, the manual sync's two outcomes and the pickers'
// rows.

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "platform/preferences.h"
#include "profile/profile_logic.h"
#include "profile/profile_screen.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "wallet/mox_currency.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using platform::Preferences;

// Exercises ProfileLogic, and in two tests the whole ProfileScreen, against services made of
// lambdas that read and write the fixture's own fields. Changing status, connected, connectAnswer
// or connectThrows between two calls therefore changes what the next call gets. The lambdas hold
// the fixture, so a logic must not outlive it. Calling started() gives a logic that is already
// running, while the screen tests build the screen first and call start() afterwards. What a
// setter wrote is read back through Preferences or by starting a second logic over the same
// settings.
class ProfileLogicTest : public mox::testing::WidgetFixture {
 protected:
  ProfileServices services() {
    ProfileServices s;
    s.palmName = [] { return QStringLiteral("Amber Falcon"); };
    s.appVersion = [] { return QStringLiteral("1.4.0"); };
    s.pioneerStatus = [this](QString) -> QCoro::Task<Json> { co_return status; };
    s.voiceEnabled = [this] { return voice; };
    s.setVoiceEnabled = [this](bool on) -> QCoro::Task<void> {
      voice = on;
      co_return;
    };
    s.isConnected = [this] { return connected; };
    s.connect = [this]() -> QCoro::Task<bool> {
      ++connects;
      // The attempt is counted before the throw. The exception leaves through the task and reaches
      // the logic where it awaits the connection.
      if (connectThrows) throw std::runtime_error("no node");
      co_return connectAnswer;
    };
    s.autoDetectCurrency = [] { return QStringLiteral("EUR"); };
    return s;
  }
  // Each call makes a new logic over the same stored settings, which is how a test imitates
  // opening the profile again.
  std::unique_ptr<ProfileLogic> started() {
    auto logic = std::make_unique<ProfileLogic>(QStringLiteral("MOX-0123456789ABCDEF"), services());
    logic->start();
    return logic;
  }

  Json status = Json::object();
  bool voice = false;
  bool connected = false;
  bool connectAnswer = false;
  bool connectThrows = false;
  int connects = 0;
};

TEST_F(ProfileLogicTest, TogglesAreWrittenAtOnce) {
  auto logic = started();
  EXPECT_EQ(logic->currencyCode(), "EUR") << "no stored currency: the locale's";
  EXPECT_EQ(logic->versionText(), "1.4.0");
  logic->setAutoLock(false);
  logic->setAutoLiveness(false);
  logic->setReadReceipts(false);
  logic->setCurrency("JPY");
  runTask(logic->setVoiceEnabled(true));
  // The fallback is the opposite of the expected value, here and in the next two checks, so a
  // setting that was not written fails instead of passing by default.
  EXPECT_FALSE(Preferences::getBool("auto_lock_enabled", true));
  EXPECT_FALSE(Preferences::getBool("auto_liveness", true));
  EXPECT_FALSE(Preferences::getBool("read_receipts_enabled", true));
  EXPECT_EQ(Preferences::getString("display_currency_code"), "JPY");
  EXPECT_TRUE(voice);

  // A new screen reads back what was written.
  auto again = started();
  EXPECT_FALSE(again->autoLockEnabled());
  EXPECT_FALSE(again->autoLiveness());
  EXPECT_FALSE(again->readReceipts());
  EXPECT_TRUE(again->voiceEnabled());
  EXPECT_EQ(again->currencySubtitle(), "JPY — " + sdk::MoxCurrency::nameFor("JPY"));
}

TEST_F(ProfileLogicTest, AutoLockChoicesAndTheAfterRow) {
  Preferences::setInt("pin_lockout_ms", 45'000);
  auto logic = started();
  EXPECT_EQ(logic->autoLockLabel(), "45 seconds");
  // 300'000 ms are 300 seconds, which the label gives as 5 minutes.
  EXPECT_EQ(ProfileLogic::autoLockLabelFor(300'000), "5 minutes");
  EXPECT_TRUE(logic->showAutoLockAfter());

  // kNever is not stored as a delay: it switches auto-lock off. That is why switching it on again
  // brings the 45 seconds back.
  logic->setAutoLockMs(ProfileLogic::kNever);
  EXPECT_FALSE(logic->autoLockEnabled());
  EXPECT_FALSE(logic->showAutoLockAfter());
  EXPECT_EQ(Preferences::getInt("pin_lockout_ms", 0), 45'000) << "Never keeps the stored delay";
  logic->setAutoLock(true);
  EXPECT_EQ(logic->autoLockLabel(), "45 seconds");

  logic->setAutoLockMs(60'000);
  EXPECT_EQ(Preferences::getInt("pin_lockout_ms", 0), 60'000);
  EXPECT_EQ(logic->autoLockLabel(), "1 minute");
}

TEST_F(ProfileLogicTest, ThePinGoesOffOnlyWithTheCurrentPin) {
  Preferences::setString("pin_hash", "$argon2id$stored");
  auto logic = started();
  QSignalSpy asked(logic.get(), &ProfileLogic::pinConfirmationNeeded);
  // Switching off just sends pinConfirmationNeeded. Neither the logic nor the stored setting
  // changes until confirmPinDisabled is called.
  logic->setPinEnabled(false);
  EXPECT_EQ(asked.count(), 1);
  EXPECT_TRUE(logic->pinEnabled());
  EXPECT_TRUE(Preferences::getBool("pin_enabled", true));

  // Takes no PIN and checks none, so whoever calls it must have had the current PIN confirmed
  // first.
  logic->confirmPinDisabled();
  EXPECT_FALSE(logic->pinEnabled());
  EXPECT_FALSE(Preferences::getBool("pin_enabled", true));
  EXPECT_FALSE(logic->showAutoLockAfter()) << "no PIN, no auto-lock delay";

  logic->setPinEnabled(true);  // on again needs nothing, and the delay row comes back
  EXPECT_EQ(asked.count(), 1);
  EXPECT_TRUE(Preferences::getBool("pin_enabled", false));
  EXPECT_TRUE(logic->showAutoLockAfter());
  // No delay was stored in this test, so the label shows the default.
  EXPECT_EQ(logic->autoLockLabel(), "10 seconds");
}

// A wallet restored from the command line has no PIN while the PIN is required: the profile
// does not tell the citizen that a PIN protects the app until one is chosen.
TEST_F(ProfileLogicTest, ARequiredPinThatWasNeverChosenProtectsNothing) {
  auto* logic = new ProfileLogic(QStringLiteral("MOX-0123456789ABCDEF"), services());
  ProfileScreen screen(logic);
  logic->start();
  // Looks the label up at each call, so the text is the one shown after the latest change.
  auto subtitle = [&] {
    return screen.findChild<QLabel*>("profileRequirePin_row_subtitle")->text();
  };
  // Required and chosen are two separate states: the PIN counts as enabled while no hash is
  // stored.
  EXPECT_TRUE(logic->pinEnabled());
  EXPECT_FALSE(logic->pinSet());
  EXPECT_EQ(subtitle(), "No PIN set yet — choose one with Change PIN");

  Preferences::setString("pin_hash", "$argon2id$chosen");
  // The hash was written past the logic, and coming back from the change PIN page is what makes it
  // look again.
  logic->returnedFrom(ProfileRoute::changePin);
  EXPECT_TRUE(logic->pinSet());
  EXPECT_EQ(subtitle(), "App is protected by a PIN");

  logic->confirmPinDisabled();
  EXPECT_EQ(subtitle(), "PIN disabled — app opens without a PIN");
}

// The pickers' rows keep the height a pointer can aim at, and the currency list, taller than
// any window, shows only whole rows at whatever height the window leaves it.
TEST_F(ProfileLogicTest, PickerRowsKeepTheirHeightAndTheListShowsWholeRows) {
  QWidget host;
  ui::setModalHost(&host);
  auto* logic = new ProfileLogic(QStringLiteral("MOX-0123456789ABCDEF"), services());
  auto* screen = new ProfileScreen(logic, &host);
  logic->start();
  // Three heights leave the list different amounts of room, so a viewport that happens to fit at
  // one of them is not enough.
  for (const int height : {640, 720, 1000}) {
    host.resize(800, height);
    screen->resize(host.size());
    host.show();
    ui::Sheet* sheet = screen->showCurrencyPicker();
    QApplication::processEvents();
    auto* usd = sheet->content()->findChild<QPushButton*>("profileCurrency_USD");
    ASSERT_NE(usd, nullptr);
    const int row = usd->height();
    EXPECT_GE(row, 40) << height;
    auto* list = sheet->content()->findChild<QScrollArea*>();
    ASSERT_NE(list, nullptr);
    // With rows of 44 a viewport of 440 shows ten whole rows and passes, while 450 would leave a
    // strip of 10 and fail.
    EXPECT_EQ(list->viewport()->height() % row, 0)
        << height << ": viewport " << list->viewport()->height() << " row " << row;
    // Finishing may already delete the sheet. The QPointer then turns null and the delete does
    // nothing; otherwise the sheet goes now and is not found again at the next height.
    QPointer<ui::Sheet> open = sheet;
    sheet->finish(ui::ModalLayer::kDismissed);
    delete open.data();
  }
  ui::Sheet* sheet = screen->showAutoLockPicker();
  QApplication::processEvents();
  EXPECT_GE(sheet->content()->findChild<QPushButton*>("profileAutoLockChoice_0")->height(), 44);
}

TEST_F(ProfileLogicTest, CertificationsFromEitherFieldName) {
  // Set before started(), because start() loads the certifications by itself. The result is waited
  // for, unlike the later loads, which runTask finishes.
  status = {{"success", true}, {"certs", {{"relay_engineer", true}, {"protocol_specialist", true}}}};
  auto logic = started();
  ASSERT_TRUE(mox::testing::waitUntil([&] { return logic->certifications().count() == 2; }));
  EXPECT_EQ(logic->certsSubtitle(), "2 of 3 certifications earned");
  EXPECT_EQ(logic->certifications().labels(), QStringList({"[RE]", "[PS]"}));

  status = {{"success", true}, {"certifications", {{"enrollment_agent", true}}}};
  runTask(logic->loadCerts());
  // A new answer replaces the earlier badges and does not add to them: two become one.
  EXPECT_EQ(logic->certifications().labels(), QStringList({"[EA]"}));
  status = {{"success", false}};
  runTask(logic->loadCerts());
  EXPECT_EQ(logic->certifications().count(), 1) << "a refused status keeps the badges";
}

TEST_F(ProfileLogicTest, SyncNowReportsItsOutcome) {
  auto logic = started();
  QSignalSpy outcomes(logic.get(), &ProfileLogic::syncFinished);
  // The four calls run in the order of the checks below: already connected, reconnected, refused,
  // and ended by an exception. The last two must look the same to the citizen.
  connected = true;
  runTask(logic->syncNow());
  EXPECT_EQ(connects, 0) << "already connected: no reconnect";
  connected = false;
  connectAnswer = true;
  runTask(logic->syncNow());
  connectAnswer = false;
  runTask(logic->syncNow());
  connectThrows = true;
  runTask(logic->syncNow());
  ASSERT_EQ(outcomes.count(), 4);
  EXPECT_EQ(outcomes[0], (QVariantList{true, QStringLiteral("Sync complete")}));
  EXPECT_EQ(outcomes[1], (QVariantList{true, QStringLiteral("Sync complete")}));
  EXPECT_EQ(outcomes[2], (QVariantList{false, QStringLiteral("Sync failed — check network")}));
  EXPECT_EQ(outcomes[3], (QVariantList{false, QStringLiteral("Sync failed — check network")}));
  // One for each call that found no connection, including the one that threw.
  EXPECT_EQ(connects, 3);
}

}  // namespace
}  // namespace mox::screens
