// The enrollment wizard after the scan against the real mox-node: a captured palm becomes a
// citizen with the node's reward and no secret in any frame; the same palm from another data
// folder is refused; a node restarted between the two requests still registers the citizen.

#ifdef MOX_NODE_EXECUTABLE

#include <QVariantMap>

#include <random>

#include "biometrics/palm_reference.h"
#include "enrollment/enrollment_logic.h"
#include "enrollment_fixture.h"
#include "enrollment/enrollment_recovery_logic.h"
#include "enrollment/enrollment_recovery_screen.h"
#include "ui_kit/modal_layer.h"
#include <QPushButton>
#include <QTest>
#include "../../../node/support/http_client.h"
#include "platform/devices/fake_camera_service.h"
#include "platform/secure_store.h"
#include "requests/wallet/requests_fixture.h"
#include "support/widget_test.h"
#include "requests/wallet_requests.h"
#include "wallet/transaction_store.h"
#include "wallet/wallet_engine.h"

namespace mox::requeststest {
namespace {

using platform::Preferences;
using screens::EnrollmentLogic;
using screens::EnrollmentServices;
using screens::EnrollStep;

std::vector<double> randomPalm() {
  // Seeded once per process from the system, so each call draws a new palm; the node refuses one
  // that is already registered.
  static std::mt19937 random(std::random_device{}());
  std::normal_distribution<double> normal;
  std::vector<double> v(128);
  double norm = 0;
  for (double& x : v) {
    x = normal(random);
    norm += x * x;
  }
  // Scales the vector to length 1: two values 3 and 4 have norm 5 and would become 0.6 and 0.8.
  for (double& x : v) x /= std::sqrt(norm);
  return v;
}

// Adds the wizard to the node fixture. It owns the logic under test and records each registration
// frame before that frame leaves.
class EnrollmentNodeTest : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();  // before the fixture's plain app, for later widget suites
    RequestsNodeFixture::SetUpTestSuite();
  }
  void SetUp() override {
    RequestsNodeFixture::SetUp();
    // Written after the base set-up, so that the wizard talks to this fixture's node and does not
    // start one of its own.
    Preferences::setBool(QStringLiteral("node_auto_run"), false);
    Preferences::setString(QStringLiteral("custom_node"), nodeAddress());
  }
  void TearDown() override {
    // The wizard goes first, then reconnecting is held back, then the loop runs briefly so that
    // what is still queued can finish before the base fixture takes its part down.
    logic.reset();
    RelayConnector::setSuppressReconnect(true);
    pump(200ms);
    RequestsNodeFixture::TearDown();
  }

  EnrollmentServices services() {
    auto s = EnrollmentServices::real();
    screens::testing::standInDevices(s, camera);
    s.detectFrame = [](platform::CameraFrame, int) -> QCoro::Task<std::optional<sdk::DetectionResult>> {
      // The scan never sees a palm, so it cannot capture one by itself and compete with the values
      // that captured() hands over.
      co_return std::nullopt;
    };
    s.detectPicture = [](QByteArray) -> QCoro::Task<std::optional<sdk::DetectionResult>> {
      co_return std::nullopt;
    };
    s.processBurst = nullptr;
    // Copied before the replacement below, which calls it; otherwise the new closure would call
    // itself.
    auto send = s.registration.send;
    s.registration.send = [this, send](Json frame, QString type,
                                       std::function<void(const QString&)> status,
                                       std::chrono::milliseconds wait) {
      // Stored as a copy before the frame is moved into the real sender. The hook runs in between,
      // so a test can act at the exact moment before a request leaves.
      sent.push_back(frame);
      if (beforeSend) beforeSend(frame);
      return send(std::move(frame), std::move(type), std::move(status), wait);
    };
    return s;
  }

  // The wizard on its scan step, handed `palm` as the capture's values.
  EnrollmentLogic& captured(const std::vector<double>& palm) {
    logic = std::make_unique<EnrollmentLogic>(services());
    logic->startEnrollment();
    logic->livenessFinished(QVariantMap{{QStringLiteral("proof"), QStringLiteral("p")}});
    EXPECT_TRUE(pumpUntil([&] { return logic->step() == EnrollStep::scanLeft; }));
    // Stops the scan first, so that it does not run alongside the handed-over palm.
    logic->stopLoop();
    run(logic->handlePalmCaptured(palm));
    return *logic;
  }

  void typePin(const QString& pin) {
    // Enters the digits one by one as the keypad does; the text must hold digits alone, since
    // digitValue() gives -1 for anything else.
    for (QChar c : pin) logic->pinDigit(c.digitValue());
  }

  // Through the PIN and the words to the registration's end.
  void finishEnrollment() {
    typePin(QStringLiteral("482915"));
    // The second entry has to wait for this, or its digits would still belong to the first.
    ASSERT_TRUE(pumpUntil([&] { return logic->confirmingPin(); }));
    typePin(QStringLiteral("482915"));
    // A failed ASSERT leaves this helper but not the calling test, which is why the callers check
    // the step again.
    ASSERT_TRUE(pumpUntil([&] { return logic->step() == EnrollStep::seedPhrase; }, 30s));
    logic->continueFromSeed();  // not before the words are confirmed
    EXPECT_EQ(logic->step(), EnrollStep::seedPhrase);
    logic->confirmSeed();
    logic->continueFromSeed();
    // Failure ends the wait too, so a refused registration is reported at once and not after the
    // full 90 seconds.
    ASSERT_TRUE(pumpUntil(
        [&] { return logic->step() == EnrollStep::success || logic->step() == EnrollStep::failed; },
        90s))
        << output();
  }

  // Dialogs that are no longer visible may still be children of the screen, so visibility decides;
  // null means none is showing.
  static ui::Dialog* shownDialog(QWidget* screen) {
    for (auto* d : screen->findChildren<ui::Dialog*>()) {
      if (d->isVisible()) return d;
    }
    return nullptr;
  }

  std::shared_ptr<platform::FakeCameraService> camera =
      std::make_shared<platform::FakeCameraService>();
  std::unique_ptr<EnrollmentLogic> logic;
  std::vector<Json> sent;
  // Empty unless a test sets it.
  std::function<void(const Json&)> beforeSend;
};

TEST_F(EnrollmentNodeTest, ACapturedPalmBecomesAPaidCitizenWithoutSendingASecret) {
  auto& l = captured(randomPalm());
  ASSERT_EQ(l.step(), EnrollStep::pinSetup) << l.errorMessage().toStdString();
  EXPECT_EQ(l.mnemonic().size(), 12);
  const QString id = l.citizenId();
  // Noted now, to be looked for later in the frames sent and in the secure store.
  const QString keyHash = l.binding()->masterKeyHash;
  finishEnrollment();
  ASSERT_EQ(l.step(), EnrollStep::success) << l.errorMessage().toStdString() << output();
  EXPECT_EQ(l.rewardMox(), 1000);
  EXPECT_FALSE(l.palmName().isEmpty());

  // The node holds the citizen with the reward, and the coins still add up.
  const auto balance = run(sdk::WalletRequests::queryBalanceFull(id, 10s));
  ASSERT_TRUE(balance) << output();
  // The node counts in seeds and must agree with the reward the device is expected to hold further
  // down.
  EXPECT_EQ(json::getInt(*balance, "balance_seeds"), kReward) << *balance;
  const auto economy = json::parse(mox::test::httpRequest(ports->httpPort, "GET", "/economy/snapshot").body);
  ASSERT_TRUE(economy);
  EXPECT_EQ((*economy)["invariant"]["ok"], true) << *economy;

  // Nothing sent carries the seed or the helper data.
  ASSERT_GE(sent.size(), 2u);
  for (const auto& frame : sent) {
    const auto text = json::compact(frame);
    EXPECT_EQ(text.find("key_hash"), std::string::npos) << text;
    EXPECT_EQ(text.find("helper_data"), std::string::npos) << text;
    // Searches for the value itself, which would also find the hash under some other field name.
    EXPECT_EQ(text.find(keyHash.toStdString()), std::string::npos) << text;
  }

  // The device: enrolled settings, secrets only in the secure store, the wallet and its history.
  EXPECT_TRUE(Preferences::getBool(QStringLiteral("enrollment_complete")));
  EXPECT_EQ(Preferences::getString(QStringLiteral("quendal_id")), id);
  EXPECT_FALSE(Preferences::getString(QStringLiteral("pin_hash")).isEmpty());
  EXPECT_FALSE(Preferences::getString(QStringLiteral("palm_embedding")).isEmpty());
  // The pending entries must be gone after success, and the two left_ entries must not appear here
  // at all: they belong in the secure store, which is checked next.
  for (const char* key : {"enroll_pending", "pending_palm_embedding", "pending_key_hash",
                          "pending_helper_data", "left_key_hash", "left_helper_data"}) {
    EXPECT_FALSE(Preferences::contains(QString::fromLatin1(key))) << key;
  }
  auto store = platform::secureStore();
  EXPECT_EQ(run(store->read(QStringLiteral("left_key_hash"))).value_or(QString()), keyHash);
  EXPECT_TRUE(run(store->read(QStringLiteral("left_helper_data"))));
  EXPECT_FALSE(run(store->read(QStringLiteral("pending_key_hash"))));
  EXPECT_EQ(run(sdk::WalletEngine::getBalance()), static_cast<double>(kReward));
  const auto history = run(sdk::TransactionStore::load());
  // Exactly one entry, so the reward was not booked twice.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(json::getString(history[0], "type"), "enrollment_reward");
  EXPECT_EQ(json::getInt(history[0], "amount_seeds"), kReward);
}

TEST_F(EnrollmentNodeTest, TheSamePalmFromAnotherFolderIsSentToRecovery) {
  const auto palm = randomPalm();
  captured(palm);
  finishEnrollment();
  ASSERT_EQ(logic->step(), EnrollStep::success) << logic->errorMessage().toStdString();
  // The wizard has to be gone before the data folder changes under it.
  logic.reset();

  Installation other;
  // Switches to the second installation. It is declared after other, so it ends before the
  // installation it refers to.
  InstallationStart start(*this, other);
  // The settings made in SetUp belong to the first installation, so they are written again for
  // this one.
  Preferences::setBool(QStringLiteral("node_auto_run"), false);
  Preferences::setString(QStringLiteral("custom_node"), nodeAddress());
  auto& l = captured(palm);
  // The refusal comes straight after the capture, before any PIN is asked for.
  EXPECT_EQ(l.step(), EnrollStep::failed);
  EXPECT_EQ(l.errorMessage(),
            QStringLiteral("This palm is already registered. Use wallet recovery instead."));
  EXPECT_TRUE(l.offersRecovery());
  // Released here because start and other end with the test body, before TearDown would drop the
  // wizard.
  logic.reset();
}

TEST_F(EnrollmentNodeTest, ANodeRestartedBetweenTheTwoRequestsStillRegisters) {
  bool restarted = false;
  beforeSend = [&](const Json& frame) {
    // Acts on the first palm request alone; one sent again after the restart passes through
    // untouched.
    if (restarted || json::getString(frame, "type") != "PALM_EMBEDDING_REGISTER") return;
    restarted = true;
    // The old process must end before the new one starts, as both use the same ports and the same
    // data folder. Keeping the folder is what lets the new process know the first request.
    node.reset();
    node = std::make_unique<NodeProcess>(
        MOX_NODE_EXECUTABLE, NodeProcess::defaultEnv(dir->path() / "data", *ports), dir->path());
    ASSERT_TRUE(node->waitForLine("Node running", 60s)) << node->output();
  };
  auto& l = captured(randomPalm());
  finishEnrollment();
  // Guards against a pass in which the hook never fired and the node simply kept running.
  EXPECT_TRUE(restarted);
  ASSERT_EQ(l.step(), EnrollStep::success) << l.errorMessage().toStdString() << output();
  const auto balance = run(sdk::WalletRequests::queryBalanceFull(l.citizenId(), 10s));
  ASSERT_TRUE(balance) << output();
  EXPECT_EQ(json::getInt(*balance, "balance_seeds"), kReward) << *balance;
}

TEST_F(EnrollmentNodeTest, AnEnrollmentStoppedAfterThePinIsCompletedOnTheNextStart) {
  const auto values = randomPalm();
  auto& l = captured(values);
  // Copied while the wizard exists; the reference l is invalid after the reset below.
  const QString id = l.citizenId();
  run(l.skipPin());
  ASSERT_EQ(l.step(), EnrollStep::seedPhrase);
  logic.reset();  // the app stops here

  EXPECT_TRUE(Preferences::getBool(QStringLiteral("enroll_pending")));
  // Made after the wizard is gone, so what it knows of the enrollment comes from what was stored.
  screens::EnrollmentRecoveryLogic recovery;
  EXPECT_EQ(recovery.pendingId(), id);
  run(recovery.retry());
  ASSERT_TRUE(recovery.success()) << recovery.error().toStdString() << output();
  EXPECT_FALSE(recovery.registering());

  const auto balance = run(sdk::WalletRequests::queryBalanceFull(id, 10s));
  ASSERT_TRUE(balance) << output();
  EXPECT_EQ(json::getInt(*balance, "balance_seeds"), kReward) << *balance;
  EXPECT_TRUE(Preferences::getBool(QStringLiteral("enrollment_complete")));
  EXPECT_FALSE(Preferences::contains(QStringLiteral("enroll_pending")));
  EXPECT_FALSE(Preferences::getString(QStringLiteral("palm_name")).isEmpty());
  EXPECT_EQ(run(sdk::WalletEngine::getBalance()), static_cast<double>(kReward));
  // A single history entry shows that the retry booked the reward once.
  EXPECT_EQ(run(sdk::TransactionStore::load()).size(), 1u);
  // Palm unlock compares with the template the retry kept, to the four decimals it was sent with.
  const auto reference = run(sdk::PalmReference::load());
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->size(), values.size());
  // Rounding to four decimals is off by at most 0.00005, so this tolerance leaves room: 0.12346
  // would come back as 0.1235.
  EXPECT_NEAR((*reference)[0], values[0], 1e-4);
}

TEST_F(EnrollmentNodeTest, StartFreshAsksFirstAndThenErasesTheInterruptedEnrollment) {
  auto& l = captured(randomPalm());
  run(l.skipPin());
  logic.reset();
  // What an earlier, finished attempt may have left beside the pending state.
  Preferences::setBool(QStringLiteral("enrollment_complete"), false);
  Preferences::setString(QStringLiteral("enrolled_hand"), QStringLiteral("LEFT"));
  Preferences::setInt(QStringLiteral("slot_id"), 3);
  Preferences::setInt(QStringLiteral("enrolled_at"), 1);
  Preferences::setString(QStringLiteral("citizen_country"), QStringLiteral("Testland"));
  // Not an entry of the interrupted enrollment; it must survive the erasing and is checked last.
  Preferences::setString(QStringLiteral("palm_name"), QStringLiteral("Kept Name"));
  run(platform::secureStore()->write(QStringLiteral("left_key_hash"), QStringLiteral("k")));
  run(platform::secureStore()->write(QStringLiteral("left_helper_data"), QStringLiteral("h")));
  // Taken after the extra entries are in place, to show that cancelling removes none of them.
  const auto before = Preferences::keys();
  auto* screen = new screens::EnrollmentRecoveryScreen(new screens::EnrollmentRecoveryLogic());
  std::unique_ptr<QWidget> window(screen);
  window->resize(1280, 720);
  window->show();
  bool wizard = false;
  QObject::connect(screen->logic(), &screens::EnrollmentRecoveryLogic::wizardRequested,
                   [&] { wizard = true; });
  auto* fresh = screen->findChild<QPushButton*>(QStringLiteral("enrollment_recovery_start_fresh"));
  ASSERT_TRUE(fresh);

  // Cancel comes first, because confirming erases what the cancel round has to find unchanged.
  for (bool confirm : {false, true}) {
    fresh->click();
    ASSERT_TRUE(pumpUntil([&] { return shownDialog(screen) != nullptr; }));
    auto* dialog = shownDialog(screen);
    (confirm ? dialog->confirmButton() : dialog->cancelButton())->click();
    // Waits until the dialog is hidden, so that the next round picks up its own and not this one.
    ASSERT_TRUE(pumpUntil([&] { return shownDialog(screen) == nullptr; }));
    if (!confirm) {
      // Compares the names of the entries, not their values.
      EXPECT_EQ(Preferences::keys(), before);
      EXPECT_FALSE(wizard);
      EXPECT_TRUE(run(platform::secureStore()->read(QStringLiteral("pending_key_hash"))));
    }
  }
  // The request for the wizard may come after the dialog has closed, and the checks below rely on
  // the erasing that goes before it.
  ASSERT_TRUE(pumpUntil([&] { return wizard; }));
  // The fifteen entries of the enrollment, wherever they live; nothing else.
  for (const char* key : {"enroll_pending", "quendal_id", "enrollment_complete",
                          "pending_public_key", "pending_palm_embedding", "pending_helper_data",
                          "pending_key_hash", "pending_hand_type", "pending_threshold",
                          "left_helper_data", "left_key_hash", "enrolled_hand", "slot_id",
                          "enrolled_at", "citizen_country"}) {
    EXPECT_FALSE(Preferences::contains(QString::fromLatin1(key))) << key;
    // Each name is looked up in both stores, so an entry left behind in either of them fails the
    // test.
    EXPECT_FALSE(run(platform::secureStore()->read(QString::fromLatin1(key)))) << key;
  }
  EXPECT_EQ(Preferences::getString(QStringLiteral("palm_name")), QStringLiteral("Kept Name"));
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
