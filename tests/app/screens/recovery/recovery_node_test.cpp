// The recovery and guardian screens offscreen against the real mox-node, driven by object names:
// twelve words pasted on a fresh device bring a paid citizen's wallet back to the main shell; a
// wrong, unknown or unconfirmed phrase leaves the earlier identity in place; guardians are named
// up to the node's limit; a fresh device recovers through two guardians who approve with the
// probe; and a guardian approves a live recovery from the notice the node pushes.

#ifdef MOX_NODE_EXECUTABLE

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "common/ids/pin_manager.h"
#include "common/protocol/guardian_recovery.h"
#include "home/home_logic.h"
#include "home/home_tab.h"
#include "keys/key_manager.h"
#include "messaging/contacts_db.h"
#include "messaging/message_key_manager.h"
#include "pin/pin_setup_screen.h"
#include "recovery/guardian_approval_sheet.h"
#include "recovery/guardian_setup_screen.h"
#include "recovery/recovery_screen.h"
#include "requests/guardian_requests.h"
#include "requests/wallet/requests_fixture.h"
#include "screens/recovery/recovery_window_fixture.h"
#include "shell/app_links.h"
#include "shell/main_shell.h"
#include "shell/routes.h"
#include "shell/window_context.h"
#include "support/widget_test.h"
#include "ui_kit/banner.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"

namespace mox::requeststest {
namespace {

using platform::Preferences;
using screens::GuardianSetupLogic;
using screens::GuardianSetupScreen;
using screens::MainShell;
using screens::RecoveryLogic;
using screens::RecoveryPhase;
using screens::RecoveryScreen;
using screens::RecoveryStart;

constexpr const char* kPin = "482915";

class RecoveryNodeTest : public RecoveryWindowFixture {
 protected:
  void SetUp() override {
    RequestsNodeFixture::SetUp();
    run(sdk::ContactsDb::closeDb());
    Preferences::setBool(QStringLiteral("node_auto_run"), false);  // no local node here
  }
  void TearDown() override {
    window.reset();
    context.reset();
    RelayConnector::setSuppressReconnect(true);
    pump(300ms);
    run(sdk::ContactsDb::closeDb());
    RequestsNodeFixture::TearDown();
  }

  // The recovery screen alone on a window's page stack, with short waits.
  RecoveryScreen* openRecovery() {
    window = std::make_unique<ui::Navigator>();
    window->resize(1280, 720);
    screens::RecoveryTimings t;
    t.connectStep = 100ms;
    t.settle = 200ms;
    t.balanceWait = 8s;
    t.statusPoll = 500ms;
    t.ledgerWait = 8s;
    t.timeoutPause = 50ms;
    t.syncedPause = 50ms;
    auto* screen = static_cast<RecoveryScreen*>(screens::recoveryPage(
        windowContext(), {RecoveryStart::Step::first, std::nullopt}, screens::RecoveryServices::real(), t));
    window->push(screen, ui::Navigator::Fade{0});
    window->show();
    return screen;
  }

  QString textOf(const QString& name) const {
    auto* label = find<QLabel>(name);
    return label ? label->text() : QString();
  }

  // Twelve words on the clipboard with commas and line breaks, pasted into the first input.
  void pastePhrase(const std::string& phrase) {
    click("recovery_method_phrase");
    click("recovery_type_words");
    QString text = QString::fromStdString(phrase);
    text.replace(QStringLiteral(" "), QStringLiteral(",\n"));
    QGuiApplication::clipboard()->setText(text);
    auto* first = find<QLineEdit>("seed_word_0");
    ASSERT_NE(first, nullptr);
    first->setFocus();
    QTest::keyClick(first, Qt::Key_V, Qt::ControlModifier);
  }

  // The main shell once the hand-over has run, ready.
  MainShell* shellAfterHandOver() {
    if (!pumpUntil([&] { return window->top()->objectName() == "main_shell"; }, 60s)) {
      return nullptr;
    }
    auto* shell = static_cast<MainShell*>(window->top());
    return pumpUntil([&] { return shell->logic()->ready(); }, 30s) ? shell : nullptr;
  }

  static void pay(const Citizen& from, const Citizen& to, qint64 seeds) {
    const Json transfer{{"type", "MOX_TRANSFER"},         {"from_quendal_id", from.sid()},
                        {"to_quendal_id", to.sid()},      {"amount_seeds", seeds},
                        {"tx_id", crypto::randomHex(16)}, {"tx_nonce", 1}};
    const auto result =
        ofType(probe(from, {"--send", json::compact(transfer), "--until", "MOX_TRANSFER_RESULT"}),
               "MOX_TRANSFER_RESULT");
    ASSERT_EQ(result.size(), 1u);
    ASSERT_EQ(result[0]["success"], true) << result[0];
  }
};

TEST_F(RecoveryNodeTest, TwelvePastedWordsBringAPaidWalletToTheMainShell) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  pay(bob, alice, 5 * kCoin);
  freshDevice();
  openRecovery();
  pastePhrase(alice.phrase);
  EXPECT_EQ(find<QLineEdit>("seed_word_11")->text(),
            QString::fromStdString(alice.phrase).split(' ').last());

  // Enter in any word restores once all twelve are there.
  QTest::keyClick(find<QLineEdit>("seed_word_0"), Qt::Key_Return);
  // Escape while the node is asked: the method choice at once, and the check still ends well.
  ASSERT_TRUE(pumpUntil([&] { return find<QWidget>("recovery_verifying")->isVisible(); }));
  QTest::keyClick(window->top(), Qt::Key_Escape);
  EXPECT_TRUE(find<QWidget>("recovery_methods")->isVisible());
  ASSERT_TRUE(pumpUntil([&] { return find<QLabel>("recovery_balance")->isVisible(); }, 60s))
      << output();
  EXPECT_EQ(textOf("recovery_balance"), "1,005.00 MOX");
  EXPECT_EQ(textOf("recovery_balance_seeds"), "1005000000 Seeds");
  EXPECT_EQ(textOf("recovery_citizen_id"), alice.id);
  EXPECT_EQ(run(sdk::KeyManager::getQuendalId()), alice.id);
  EXPECT_TRUE(Preferences::getBool("enrollment_complete"));

  click("recovery_go_wallet");
  choosePin(kPin);
  MainShell* shell = shellAfterHandOver();
  ASSERT_NE(shell, nullptr) << output();
  auto* home = shell->home()->logic();
  ASSERT_TRUE(pumpUntil([&] { return home->balanceSeeds() == kReward + 5 * kCoin; }, 20s))
      << home->balanceSeeds();
  ASSERT_TRUE(pumpUntil([&] { return !home->recent().empty(); }, 20s));
  EXPECT_EQ(home->recent()[0]["counterparty_id"], bob.sid());
  EXPECT_TRUE(ids::PinManager::verifyPin(kPin, Preferences::getString("pin_hash").toStdString(),
                                         alice.sid()));
}

TEST_F(RecoveryNodeTest, AWrongUnknownOrUnconfirmedPhraseLeavesTheEarlierIdentity) {
  const auto carol = enrolled();
  signIn(carol);
  Preferences::setBool("enrollment_complete", true);
  const auto keyBefore = run(sdk::KeyManager::getPublicKey());
  auto* screen = openRecovery();

  // Not a phrase at all.
  pastePhrase("legal winner thank year wave sausage worth useful legal winner thank winner");
  click("recovery_restore");
  ASSERT_TRUE(pumpUntil([&] { return !textOf("recovery_word_error").isEmpty(); }));
  EXPECT_EQ(textOf("recovery_word_error"), RecoveryLogic::kInvalidPhrase);

  const auto checks = [&](const char* what) {
    EXPECT_EQ(run(sdk::KeyManager::getQuendalId()), carol.id) << what;
    EXPECT_EQ(run(sdk::KeyManager::getPublicKey()), keyBefore) << what;
    EXPECT_EQ(Preferences::getString("quendal_id"), carol.id) << what;
  };
  // A valid phrase nobody enrolled with.
  const auto stranger = Citizen::make();
  screen->logic()->backToMethods();
  screen->logic()->leaveWordGrid();
  pastePhrase(stranger.phrase);
  click("recovery_restore");
  ASSERT_TRUE(pumpUntil([&] { return screen->logic()->phase() == RecoveryPhase::failed; }, 60s))
      << output();
  EXPECT_EQ(textOf("recovery_failure_message"), RecoveryLogic::kNotFound);
  checks("unknown phrase");
  // ... and the connection greets as carol again.
  ASSERT_TRUE(pumpUntil([&] { return countLines("HELLO as " + carol.id) == 2; }, 20s));
  EXPECT_EQ(run(sdk::WalletRequests::queryBalance(carol.id)), kReward);

  // The node stopped: three attempts, then the earlier identity again.
  Preferences::setString("custom_node", QStringLiteral("127.0.0.1:%1").arg(freePort()));
  run(RelayConnector::disconnect());
  click("recovery_try_seed");
  screen->logic()->pasteAllWords(QString::fromStdString(enrolled().phrase));
  click("recovery_restore");
  ASSERT_TRUE(pumpUntil([&] { return screen->logic()->phase() == RecoveryPhase::failed; }, 90s));
  EXPECT_EQ(textOf("recovery_failure_message"), RecoveryLogic::kCannotReach);
  checks("node stopped");

  // A backup file handed to the app while it was in the background: the file view, on return.
  QTemporaryDir files;
  const QString backup = files.filePath("wallet.moxbak");
  QFile out(backup);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(R"({"format":"DUVADI2","salt":"c2FsdA==","nonce":"bm9uY2U=","data":"ZGF0YQ=="})");
  out.close();
  windowContext().file.setPendingFile(backup);
  Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
  ASSERT_TRUE(pumpUntil([&] { return screen->logic()->fileLoaded(); }));
  EXPECT_EQ(screen->logic()->phase(), RecoveryPhase::seedEntry);
  // The word grid stays up; leaving it shows the file's password panel.
  EXPECT_TRUE(find<QWidget>("recovery_word_grid")->isVisible());
  click("recovery_grid_back");
  EXPECT_TRUE(find<QWidget>("recovery_file_panel")->isVisible());
  windowContext().file.setPendingFile(std::nullopt);
}

TEST_F(RecoveryNodeTest, GuardiansAreNamedAndUpdatedAtTheNodesLimit) {
  const auto me = enrolled();
  std::vector<Citizen> others;
  for (int i = 0; i < 6; ++i) {
    others.push_back(enrolled());
    greetWithMessagingKey(others.back());
  }
  signIn(me);
  auto* page = new GuardianSetupScreen(new GuardianSetupLogic(me.id));
  window = std::make_unique<ui::Navigator>();
  window->resize(1280, 720);
  window->push(page, ui::Navigator::Fade{0});
  window->show();
  const auto type = [&](int field, const QString& text) {
    auto* input = find<QLineEdit>(QStringLiteral("guardian_id_%1").arg(field));
    input->selectAll();
    QTest::keyClicks(input, text);
  };
  const auto message = [&](int field) {
    return textOf(QStringLiteral("guardian_message_%1").arg(field));
  };

  type(1, me.id.toLower());
  type(2, QStringLiteral("MOX-0000000000000000"));
  ASSERT_TRUE(pumpUntil([&] { return message(1) == "Cannot nominate yourself"; }));
  ASSERT_TRUE(pumpUntil([&] { return message(2) == "Not an enrolled citizen"; }, 20s));
  EXPECT_FALSE(find("guardian_submit")->isEnabled());

  for (int i = 0; i < 3; ++i) type(i + 1, others[static_cast<std::size_t>(i)].id);
  ASSERT_TRUE(pumpUntil([&] { return find("guardian_submit")->isEnabled(); }, 20s));
  click("guardian_submit");
  ASSERT_TRUE(pumpUntil([&] { return find<QWidget>("guardian_done")->isVisible(); }, 20s));
  EXPECT_EQ(Preferences::getString("guardian_2_id"), others[1].id);
  const auto listed = run(sdk::GuardianRequests::listGuardians(me.id));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)["guardians"].size(), 3u);

  // Two more named elsewhere: the citizen is at the node's limit of five. Naming the same three
  // again still works; a new one is refused, in plain words.
  nameGuardians(me, {others[3], others[4]});
  // Enter in any field nominates once all three hold an ID.
  QTest::keyClick(find<QLineEdit>("guardian_id_1"), Qt::Key_Return);
  EXPECT_TRUE(page->logic()->submitting());
  ASSERT_TRUE(pumpUntil([&] { return !page->logic()->submitting(); }, 20s));
  EXPECT_TRUE(page->logic()->error().isEmpty()) << page->logic()->error().toStdString();
  type(3, others[5].id);
  ASSERT_TRUE(pumpUntil([&] { return find("guardian_submit")->isEnabled(); }, 20s));
  click("guardian_submit");
  ASSERT_TRUE(pumpUntil([&] { return find<QWidget>("guardian_error")->isVisible(); }, 20s));
  EXPECT_EQ(textOf("guardian_error_text"), "You have reached the network's limit of guardians.");
}

TEST_F(RecoveryNodeTest, AFreshDeviceRecoversThroughTwoGuardians) {
  const auto citizen = enrolled();
  const auto g1 = enrolled();
  const auto g2 = enrolled();
  nameGuardians(citizen, {g1, g2});
  freshDevice();
  auto* screen = openRecovery();
  click("recovery_method_guardian");
  ASSERT_TRUE(pumpUntil([&] { return screen->logic()->guardianRequestTaken(); }, 30s)) << output();
  const QString code = textOf("recovery_code");
  EXPECT_EQ(code, screen->logic()->recoveryCode());
  EXPECT_EQ(textOf("recovery_approvals"), "0 of 2 approvals received");

  EXPECT_EQ(approveByProbe(g1, code, citizen)["approvals_received"], 1);
  ASSERT_TRUE(
      pumpUntil([&] { return textOf("recovery_approvals") == "1 of 2 approvals received"; }));
  EXPECT_EQ(find<QWidget>("recovery_guardian_0")->accessibleName(), "approved");
  EXPECT_EQ(find<QWidget>("recovery_guardian_1")->accessibleName(), "waiting");

  EXPECT_EQ(approveByProbe(g2, code, citizen)["status"], "complete");
  ASSERT_TRUE(pumpUntil([&] { return find<QWidget>("recovery_dialog") != nullptr; }, 20s));
  auto* dialog = find<ui::Dialog>("recovery_dialog");
  ASSERT_NE(dialog, nullptr);
  dialog->confirmButton()->click();
  choosePin(kPin);
  MainShell* shell = shellAfterHandOver();
  ASSERT_NE(shell, nullptr) << output();
  // The node serves the citizen on the device's new key.
  auto* home = shell->home()->logic();
  ASSERT_TRUE(pumpUntil([&] { return home->balanceSeeds() == kReward; }, 20s))
      << home->balanceSeeds();
  EXPECT_EQ(Preferences::getString("quendal_id"), citizen.id);
  EXPECT_EQ(run(sdk::KeyManager::getQuendalId()), citizen.id);
  const auto phraseKey = crypto::toHex(
      crypto::ed25519FromSeed(*crypto::fromHex(citizen.seedHex.toStdString()))->publicKey);
  EXPECT_NE(run(sdk::KeyManager::getPublicKey()).value_or(QString()).toStdString(), phraseKey);
  EXPECT_TRUE(RelayConnector::helloDone());
}

TEST_F(RecoveryNodeTest, AGuardianApprovesALiveRecoveryFromTheNotice) {
  const auto citizen = enrolled();
  const auto g1 = enrolled();
  const auto g2 = enrolled();
  nameGuardians(citizen, {g1, g2});
  signIn(g2);

  window = std::make_unique<ui::Navigator>();
  window->resize(1280, 720);
  auto options = MainShell::Options::real(windowContext());
  options.followLifecycle = false;
  auto* shell = new MainShell(windowContext(), options);
  window->push(shell, ui::Navigator::Fade{0});
  window->show();
  ASSERT_TRUE(pumpUntil([&] { return shell->logic()->ready(); }, 30s)) << output();

  // The citizen's new device opens the recovery; the first guardian approves with the probe.
  const QString code =
      QStringLiteral("RECOVERY-") + QString::fromStdString(crypto::randomHex(8)).toUpper();
  const auto opened = probe(
      Citizen::make(), {"--hello", "none", "--until", "GUARDIAN_RECOVERY_INIT_RESULT", "--send",
                        json::compact(*protocol::guardianRecoveryRequest(
                            code.toStdString(), crypto::randomBytes(32)))});
  ASSERT_EQ(ofType(opened, "GUARDIAN_RECOVERY_INIT_RESULT").size(), 1u);
  EXPECT_EQ(approveByProbe(g1, code, citizen)["approvals_received"], 1);

  // The node tells the other guardian; the notice opens the approval with the citizen chosen.
  ui::Banner* notice = nullptr;
  ASSERT_TRUE(pumpUntil(
      [&] {
        for (auto* banner : ui::Banner::showing(shell->contentArea())) {
          if (banner->headline().contains("needs your approval")) notice = banner;
        }
        return notice != nullptr;
      },
      20s))
      << output();
  QTest::mouseClick(notice, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil(
      [&] {
        auto* sheet = find<screens::GuardianApprovalSheet>("guardian_approval");
        auto* choice = find<QWidget>("approval_citizen_0");
        return sheet && choice && choice->isVisible() &&
               sheet->logic()->selectedCitizen() == citizen.id;
      },
      20s));
  EXPECT_EQ(find<QWidget>("approval_citizen_0")->accessibleName(), citizen.id);
  QTest::keyClicks(find<QLineEdit>("approval_code"), code.toLower());
  click("approval_submit");
  ASSERT_TRUE(pumpUntil([&] { return !textOf("approval_result").isEmpty(); }, 20s));
  EXPECT_EQ(textOf("approval_result"),
            "Recovery approved (2 of 2). The account moves to the citizen's new device.");
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
