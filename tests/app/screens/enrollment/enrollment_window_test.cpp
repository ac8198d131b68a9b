// The enrollment wizard as the window opens it, offscreen against the real mox-node and driven by
// object names: a camera that shows a generated palm, a detector that always sees it, and the
// real burst, embedding, binding and registration. The citizen skips the wizard's PIN, saves the
// wallet file, sets a PIN when the welcome asks for one and reaches the main shell; the node, the
// wallet, the history, the settings and the secure store then hold exactly what they should, and
// neither the node nor any frame the wizard sent holds the palm's secrets. An enrollment stopped
// on its recovery words (its PIN typed in the wizard, guarding the app at once) is finished on
// the next start, after which the same palm unlocks the app and, on another installation, is
// sent to wallet recovery.

#ifdef MOX_NODE_EXECUTABLE

#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "backup/backup_file.h"
#include "biometrics/palm_unlock_logic.h"
#include "common/ids/pin_manager.h"
#include "enrollment/enrollment_logic.h"
#include "enrollment_fixture.h"
#include "enrollment/enrollment_screen.h"
#include "home/home_logic.h"
#include "home/home_tab.h"
#include "palm_fixtures.h"
#include "pin/pin_setup_screen.h"
#include "platform/devices/fake_camera_service.h"
#include "platform/file_dialogs.h"
#include "platform/image/image_codec.h"
#include "platform/secure_store.h"
#include "requests/wallet/requests_fixture.h"
#include "screens/recovery/recovery_window_fixture.h"
#include "shell/main_shell.h"
#include "shell/root_controller.h"
#include "shell/routes.h"
#include "shell/window_context.h"
#include "ui_kit/navigator.h"
#include "../../../node/support/http_client.h"

namespace mox::requeststest {
namespace {

using platform::Preferences;
using screens::EnrollmentLogic;
using screens::EnrollmentScreen;
using screens::EnrollmentServices;
using screens::EnrollStep;

constexpr const char* kPin = "482915";

// Every file under `folder` holds none of `secrets`.
bool folderHolds(const std::string& folder, const QStringList& secrets) {
  QDirIterator files(QString::fromStdString(folder), QDir::Files, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QByteArray bytes = file.readAll();
    for (const QString& secret : secrets) {
      if (bytes.contains(secret.toUtf8())) return true;
    }
  }
  return false;
}

class EnrollmentWindowTest : public RecoveryWindowFixture {
 protected:
  void SetUp() override {
    RequestsNodeFixture::SetUp();
    Preferences::setBool(QStringLiteral("node_auto_run"), false);
    freshDevice();
  }
  void TearDown() override {
    window.reset();
    context.reset();
    RelayConnector::setSuppressReconnect(true);
    pump(300ms);
    RequestsNodeFixture::TearDown();
  }

  EnrollmentServices services() {
    auto s = EnrollmentServices::real();
    screens::testing::standInDevices(s, camera);
    // The detector always finds a left palm filling the frame.
    const auto seen = []() -> QCoro::Task<std::optional<sdk::DetectionResult>> {
      sdk::DetectionResult d;
      d.confidence = 0.9;
      d.leftScore = 0.9;
      d.rect = {0.1, 0.1, 0.9, 0.9};
      co_return d;
    };
    s.detectFrame = [seen](platform::CameraFrame, int) { return seen(); };
    s.detectPicture = [seen](QByteArray) { return seen(); };
    auto send = s.registration.send;
    s.registration.send = [this, send](Json frame, QString type,
                                       std::function<void(const QString&)> status,
                                       std::chrono::milliseconds wait) {
      sent.push_back(json::compact(frame));
      return send(std::move(frame), std::move(type), std::move(status), wait);
    };
    auto duplicate = s.duplicateCheck;
    s.duplicateCheck = [this, duplicate](QString embedding) {
      sent.push_back("PALM_DUPLICATE_CHECK " + embedding.toStdString());
      return duplicate(std::move(embedding));
    };
    return s;
  }

  // The wizard alone on the window's page stack; its liveness page answers at once.
  EnrollmentScreen* openWizard() {
    windowContext().routes.liveness = [](const QString&) {
      auto* page = new QWidget;
      page->setObjectName(QStringLiteral("liveness_stand_in"));
      QTimer::singleShot(50, page, [page] {
        if (auto* n = ui::Navigator::of(page))
          n->pop(QVariantMap{{QStringLiteral("proof"), QStringLiteral("p")}});
      });
      return page;
    };
    window = std::make_unique<ui::Navigator>();
    window->resize(1280, 720);
    screens::EnrollmentTimings t;
    t.cameraReopenPause = 10ms;
    t.streamWatchdog = 200ms;  // the fake stream is silent: still pictures
    auto* wizard =
        static_cast<EnrollmentScreen*>(screens::enrollmentPage(windowContext(), services(), t));
    window->push(wizard, ui::Navigator::Fade{0});
    window->show();
    return wizard;
  }

  // Through the slides and the scan to the PIN step.
  EnrollmentLogic* toPinStep() {
    EnrollmentLogic* logic = openWizard()->logic();
    click("enroll_skip");
    EXPECT_TRUE(pumpUntil([&] { return logic->step() != EnrollStep::onboarding &&
                                       logic->step() != EnrollStep::liveness &&
                                       logic->step() != EnrollStep::scanLeft; }, 120s));
    return logic;
  }

  // The camera shows the generated palm of `seed`.
  void showPalm(std::uint32_t seed) { camera->play({QImage::fromData(tools::palmPhoto(seed))}); }

  std::shared_ptr<platform::FakeCameraService> camera = [] {
    auto c = std::make_shared<platform::FakeCameraService>();
    c->switches.silentStream = true;
    return c;
  }();
  std::vector<std::string> sent;
  std::shared_ptr<platform::FakeFileDialogs> dialogs = std::make_shared<platform::FakeFileDialogs>();
  platform::ScopedFileDialogs seatedDialogs{dialogs};
};

TEST_F(EnrollmentWindowTest, AnEnrollmentThroughTheWizardReachesThePaidMainShell) {
  const QStringList settingsBefore = Preferences::keys();
  auto* store = dynamic_cast<platform::MemorySecureStore*>(platform::secureStore().get());
  ASSERT_NE(store, nullptr);
  const QStringList storeBefore = store->entries().keys();
  showPalm(41);
  EnrollmentLogic* logic = toPinStep();
  ASSERT_EQ(logic->step(), EnrollStep::pinSetup) << logic->errorMessage().toStdString() << output();
  const QString id = logic->citizenId();
  const QString keyHash = logic->binding()->masterKeyHash;
  const QString helperData = logic->binding()->helperDataBase64();
  EXPECT_GE(camera->picturesTaken(), 3);

  click("enroll_pin_skip");
  ASSERT_TRUE(pumpUntil([&] { return logic->step() == EnrollStep::seedPhrase; }, 30s));
  EXPECT_FALSE(find("enroll_seed_continue")->isEnabled());
  EXPECT_EQ(find<QLabel>("enroll_seed_word_0")->text(), logic->mnemonic().at(0));
  click("enroll_seed_confirm");
  click("enroll_seed_continue");
  ASSERT_TRUE(pumpUntil([&] { return logic->step() == EnrollStep::success; }, 90s))
      << logic->errorMessage().toStdString() << output();
  EXPECT_EQ(find<QLabel>("enroll_success_reward_mox")->text(), QStringLiteral("1000 MOX"));
  EXPECT_EQ(find<QLabel>("enroll_success_id_value")->text(), id);

  // The node holds the citizen with the reward, and the coins still add up.
  const auto balance = run(sdk::WalletRequests::queryBalanceFull(id, 10s * kWaitScale));
  ASSERT_TRUE(balance) << output();
  EXPECT_EQ(json::getInt(*balance, "balance_seeds"), kReward) << *balance;
  const auto economy =
      json::parse(mox::test::httpRequest(ports->httpPort, "GET", "/economy/snapshot").body);
  ASSERT_TRUE(economy);
  EXPECT_EQ((*economy)["invariant"]["ok"], true) << *economy;

  // The wallet file, with a password of the shortest length allowed.
  click("enroll_backup_open");
  find<QLineEdit>("enroll_backup_password")->setText(QStringLiteral("sesame"));
  auto* confirm = find<QLineEdit>("enroll_backup_confirm");
  confirm->setText(QStringLiteral("sesame"));
  QTest::keyClick(confirm, Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return !dialogs->shared.empty(); }, 30s)) << logic->backupError().toStdString();
  QFile file(dialogs->shared[0].path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const auto content =
      run(sdk::BackupFile::openWalletFile(*json::parse(file.readAll().toStdString()),
                                          QStringLiteral("sesame")));
  EXPECT_EQ(content.quendalId, id.toStdString());
  EXPECT_EQ(QString::fromStdString(content.seedPhrase), logic->mnemonic().join(u' '));

  // No PIN was chosen: the welcome asks for one before the main shell.
  click("enroll_success_finish");
  ASSERT_TRUE(pumpUntil([&] { return window->top()->objectName() == "enroll_secure_pin"; }));
  // Backing out of it leaves the citizen on the welcome, free to try again.
  QTest::keyClick(window->top(), Qt::Key_Escape);
  ASSERT_TRUE(pumpUntil([&] { return window->top()->objectName() == "enrollment_page"; }));
  EXPECT_EQ(logic->step(), EnrollStep::success);
  EXPECT_TRUE(Preferences::getString("pin_hash").isEmpty());
  click("enroll_success_finish");
  choosePin(kPin, 10s, "enroll_secure_pin");
  ASSERT_TRUE(pumpUntil([&] { return window->top()->objectName() == "main_shell"; }, 30s));
  EXPECT_EQ(window->depth(), 1);
  auto* shell = static_cast<screens::MainShell*>(window->top());
  ASSERT_TRUE(pumpUntil([&] { return shell->logic()->ready(); }, 30s));
  auto* home = shell->home()->logic();
  ASSERT_TRUE(pumpUntil([&] { return home->balanceSeeds() == kReward; }, 20s)) << home->balanceSeeds();
  ASSERT_TRUE(pumpUntil([&] { return !home->recent().empty(); }, 20s));
  EXPECT_EQ(json::getString(home->recent()[0], "type"), "enrollment_reward");
  EXPECT_TRUE(ids::PinManager::verifyPin(kPin, Preferences::getString("pin_hash").toStdString(),
                                         id.toStdString()));

  // Exactly the settings enrollment leaves (beside those of the connection, the wallet and the
  // main shell), and exactly the palm's secrets and the template in the secure store.
  QStringList added;
  for (const QString& key : Preferences::keys()) {
    if (!settingsBefore.contains(key)) added << key;
  }
  added.sort();
  QStringList expected{"quendal_id",     "enrollment_complete", "enrolled_at",   "citizen_country",
                       "slot_id",        "enrolled_hand",       "palm_embedding", "palm_name",
                       "pin_hash",       "wallet_backup_path",  "relay_cert_pins_v1",
                       "recent_transactions", "spend_lock_enabled", "hardware_lock_enabled",
                       "hardware_lock_hello"};
  expected.sort();
  EXPECT_EQ(added, expected);
  const auto& entries = store->entries();
  QStringList storeAdded;
  for (const QString& key : entries.keys()) {
    if (!storeBefore.contains(key)) storeAdded << key;
  }
  storeAdded.sort();
  EXPECT_EQ(storeAdded, QStringList({"left_helper_data", "left_key_hash",
                                     "mox_checkpoint_secret_v1", "palm_unlock_template"}));
  EXPECT_EQ(entries.value(QStringLiteral("left_key_hash")), keyHash);
  EXPECT_EQ(entries.value(QStringLiteral("left_helper_data")), helperData);

  // Neither a frame the wizard sent nor anything the node keeps holds the palm's secrets.
  ASSERT_GE(sent.size(), 3u);
  for (const auto& frame : sent) {
    EXPECT_EQ(frame.find("key_hash"), std::string::npos) << frame;
    EXPECT_EQ(frame.find("helper_data"), std::string::npos) << frame;
    EXPECT_EQ(frame.find(keyHash.toStdString()), std::string::npos) << frame;
    EXPECT_EQ(frame.find(helperData.toStdString()), std::string::npos) << frame;
  }
  EXPECT_FALSE(folderHolds((dir->path() / "data").string(), {keyHash, helperData}));
}

TEST_F(EnrollmentWindowTest, AStoppedEnrollmentFinishesOnTheNextStartItsPalmUnlocksAndElsewhereGetsOnlyRecovery) {
  showPalm(57);
  screens::RootController root(false, {}, screens::RootServices::real());
  windowContext().root = &root;
  EnrollmentLogic* logic = toPinStep();
  ASSERT_EQ(logic->step(), EnrollStep::pinSetup) << output();
  // The PIN typed on the keyboard, twice: it guards the app at once.
  auto* pad = find<QWidget>("enroll_later_steps");
  QTest::keyClicks(pad, kPin);
  ASSERT_TRUE(pumpUntil([&] { return logic->confirmingPin(); }));
  QTest::keyClicks(pad, kPin);
  ASSERT_TRUE(pumpUntil([&] { return logic->step() == EnrollStep::seedPhrase; }, 30s));
  EXPECT_TRUE(Preferences::getBool("enroll_pending"));
  EXPECT_FALSE(root.pinHash().isEmpty());
  EXPECT_EQ(root.pinHash(), Preferences::getString("pin_hash"));
  const QString id = Preferences::getString("quendal_id");
  window.reset();  // the app stops on the recovery words
  context.reset();

  // The next start: the interrupted enrollment's page.
  window = std::make_unique<ui::Navigator>();
  window->resize(1280, 720);
  window->push(windowContext().routes.enrollmentRecovery(), ui::Navigator::Fade{0});
  window->show();
  EXPECT_EQ(find<QLabel>("enrollment_recovery_pending_id")->text(), id);
  click("enrollment_recovery_complete");
  click("enrollment_recovery_enter");
  ASSERT_TRUE(pumpUntil([&] { return window->top()->objectName() == "main_shell"; }, 60s))
      << output();
  const auto balance = run(sdk::WalletRequests::queryBalanceFull(id, 10s * kWaitScale));
  ASSERT_TRUE(balance) << output();
  EXPECT_EQ(json::getInt(*balance, "balance_seeds"), kReward) << *balance;
  window.reset();

  // The same palm before the camera unlocks the app.
  auto unlock = screens::PalmUnlockServices::real();
  unlock.camera = [this] { return camera; };
  unlock.detectPalm = [](QByteArray) -> QCoro::Task<std::optional<sdk::DetectionResult>> {
    sdk::DetectionResult d;
    d.confidence = 0.9;
    d.rect = {0.1, 0.1, 0.9, 0.9};
    co_return d;
  };
  unlock.motionSensor = [] { return std::make_unique<platform::FakeMotionSensor>(); };
  unlock.keepAwake = [] { return std::unique_ptr<platform::KeepAwake>(); };
  screens::PalmUnlockTimings t;
  t.cameraDelay = 1ms;
  t.loopPause = 10ms;
  screens::PalmUnlockLogic palm(unlock, t);
  palm.open();
  ASSERT_TRUE(pumpUntil([&] { return palm.status() != screens::PalmUnlockLogic::Status::scanning; },
                        60s));
  EXPECT_EQ(palm.status(), screens::PalmUnlockLogic::Status::matched) << palm.message().toStdString();

  // The same palm on another installation: only wallet recovery is offered.
  Installation other;
  InstallationStart start(*this, other);
  Preferences::setBool(QStringLiteral("node_auto_run"), false);
  freshDevice();
  context = std::make_unique<screens::WindowContext>(start.runtime().services());
  EnrollmentLogic* again = toPinStep();
  ASSERT_EQ(again->step(), EnrollStep::failed);
  EXPECT_EQ(find<QLabel>("enroll_failed_text")->text(),
            "This palm is already registered. Use wallet recovery instead.");
  EXPECT_EQ(find("enroll_failed_action")->text(), "Recover My Wallet");
  click("enroll_failed_action");
  ASSERT_TRUE(pumpUntil([&] { return window->top()->objectName() == "recovery_screen"; }))
      << window->top()->objectName().toStdString();
  EXPECT_EQ(window->depth(), 1);
  window.reset();
  context.reset();
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
