// The main shell offscreen with the real mox-node behind it: it opens on the stored tab, the home
// tab shows the node's balance and follows a transfer another citizen makes (banner, voice cue,
// history row), an incoming message raises the Messages badge, the profile's switches are
// written to the settings, "Sync Now" reaches the node, and a payment request made on the
// receive page is paid by another citizen and leaves the page's list, and the economy page
// shows the node's snapshot.

#ifdef MOX_NODE_EXECUTABLE

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "home/home_tab.h"
#include "intake/inbound_intake.h"
#include "messaging/contacts_db.h"
#include "messaging/outbox_manager.h"
#include "profile/profile_screen.h"
#include "requests/wallet/requests_fixture.h"
#include "shell/inbound_dispatcher.h"
#include "shell/main_shell.h"
#include "shell/nav_rail.h"
#include "shell/window_context.h"
#include "support/widget_test.h"
#include "ui_kit/banner.h"
#include "ui_kit/switch.h"
#include "wallet/economy_screen.h"
#include "wallet/receive_screen.h"
#include "wallet/transaction_history_screen.h"
#include "voice/audio_output.h"
#include "voice/mox_voice_service.h"

namespace mox::requeststest {
namespace {

using platform::Preferences;
using screens::MainShell;
using screens::ShellTab;

// Takes the place of the sound output and notes the base name of each cue file, so a test can ask
// which cue was played without any audio device.
struct CueRecorder : sdk::AudioOutput {
  bool canPlay() const override { return true; }
  void stop() override {}
  void play(const QString& path) override { played->push_back(QFileInfo(path).baseName()); }
  // Shared, because the recorder itself is handed over to the voice service while the test goes on
  // reading the list.
  std::shared_ptr<QStringList> played = std::make_shared<QStringList>();
};

// Alice is the citizen signed in to the app under test. Bob acts from outside through probe runs
// against the same node, so whatever reaches Alice has travelled through the node.
class MainShellNodeTest : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    // Widgets need a QApplication, so it is created before anything else in the suite.
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
  }
  void SetUp() override {
    RequestsNodeFixture::SetUp();
    run(sdk::ContactsDb::closeDb());
    auto cues = std::make_unique<CueRecorder>();
    // The list has to be taken before the move below, after which the local pointer is null.
    played = cues->played;
    sdk::MoxVoiceService::useOutput(std::move(cues));
    run(sdk::MoxVoiceService::setEnabled(true));
    played->clear();  // the sample cue of switching on
    alice = enrolled();
    bob = enrolled();
    Preferences::setBool(QStringLiteral("node_auto_run"), false);  // no local node here
    // 5 is the profile tab. Starting there keeps Messages out of view, so an incoming message can
    // raise its badge, and shows that home follows the node without being in front.
    Preferences::setInt(QStringLiteral("last_tab_index"), 5);
    signIn(alice);
    sdk::InboundIntake::attach();
  }
  void TearDown() override {
    // The shell was built on the window context and refers to it, so it goes first.
    shell.reset();
    window.reset();
    sdk::InboundIntake::detach();
    // Set before the event loop is pumped, so that the wait does not bring the connection up
    // again.
    RelayConnector::setSuppressReconnect(true);
    pump(300ms);  // intake work already started finishes in this test's folder
    // Closed only after the pump, since intake work finishing there may still use the database.
    run(sdk::ContactsDb::closeDb());
    RequestsNodeFixture::TearDown();
  }

  void openShell() {
    // The context comes first because the shell's options and the shell are both made from it.
    window = std::make_unique<screens::WindowContext>(services());
    MainShell::Options options = MainShell::Options::real(*window);
    options.followLifecycle = false;
    shell = std::make_unique<MainShell>(*window, options);
    shell->resize(1280, 720);
    shell->show();
    ASSERT_TRUE(pumpUntil([&] { return shell->logic()->ready(); }, 30s)) << output();
  }

  Citizen alice;  // the app's citizen
  Citizen bob;    // the probe's
  std::shared_ptr<QStringList> played;
  std::unique_ptr<screens::WindowContext> window;
  std::unique_ptr<MainShell> shell;
};

TEST_F(MainShellNodeTest, HomeFollowsTheNodeAndWhatArrives) {
  openShell();
  EXPECT_EQ(shell->logic()->currentTab(), static_cast<int>(ShellTab::profile));
  EXPECT_EQ(shell->rail()->current(), static_cast<int>(ShellTab::profile));
  auto* home = shell->home()->logic();
  // Each banner as it is put up, and whether it stands over the content.
  QStringList banners;
  // Slots run in the order they were connected. The shell made its own connections earlier, so its
  // banner is already up when this one looks. It records the headline on the screen, not the
  // request, and so checks the drawing too.
  QObject::connect(shell->logic()->dispatcher(), &screens::InboundDispatcher::banner, shell.get(),
                   [&](const screens::BannerRequest& request) {
                     const auto up = ui::Banner::showing(shell->contentArea());
                     if (!up.empty()) banners << up.back()->headline();
                     Q_UNUSED(request);
                   });
  // The starting balance must have arrived first, because the sum expected after the payment
  // builds on it.
  ASSERT_TRUE(pumpUntil([&] { return home->balanceSeeds() == kReward; }, 20s))
      << home->balanceSeeds() << output();

  const Json pay{{"type", "MOX_TRANSFER"},         {"from_quendal_id", bob.sid()},
                 {"to_quendal_id", alice.sid()},   {"amount_seeds", 5 * kCoin},
                 {"tx_id", crypto::randomHex(16)}, {"tx_nonce", 1}};
  // The probe runs beside the test, which has to keep pumping events meanwhile or the app would
  // never handle the frames the node pushes. It is joined only after the checks.
  ProbeRun paying(
      probeCommand(bob, {"--send", json::compact(pay), "--until", "MOX_TRANSFER_RESULT"}));
  ASSERT_TRUE(pumpUntil([&] { return home->balanceSeeds() == kReward + 5 * kCoin; }, 20s))
      << home->balanceSeeds() << output();
  // The balance, the history row and the banner are separate results of one transfer and need not
  // appear together, so each has its own wait.
  ASSERT_TRUE(pumpUntil([&] { return !home->recent().empty(); }));
  EXPECT_EQ(home->recent()[0]["type"], "received");
  EXPECT_EQ(home->recent()[0]["amount_seeds"], 5 * kCoin);
  ASSERT_TRUE(pumpUntil([&] { return !banners.isEmpty(); }));
  // The whole list is compared, so a second banner for the same transfer would fail here.
  EXPECT_EQ(banners, QStringList({"+5.00 MOX"}));
  EXPECT_TRUE(played->contains("transfer_received")) << played->join(",").toStdString();
  paying.join();

  const Json message{{"type", "MESSAGE_SEND"},
                     {"to_quendal_id", alice.sid()},
                     {"encrypted_payload", "hello alice"},
                     {"message_type", "text"},
                     {"message_id", "msg-to-alice-shell"}};
  ProbeRun writing(
      probeCommand(bob, {"--send", json::compact(message), "--until", "MESSAGE_SEND_RESULT"}));
  auto* messagesTab = shell->rail()->item(static_cast<int>(ShellTab::messages));
  // The profile tab is still the current one, so the message counts as unread.
  ASSERT_TRUE(pumpUntil([&] { return messagesTab->badge() == 1; }, 20s)) << output();
  EXPECT_TRUE(played->contains("msg_inbox"));
  writing.join();
  QTest::mouseClick(messagesTab, Qt::LeftButton);
  EXPECT_EQ(messagesTab->badge(), 0);
  // Messages is tab 1. A click on the rail stores the choice, unlike showTab.
  EXPECT_EQ(Preferences::getInt(QStringLiteral("last_tab_index"), -1), 1);
}

TEST_F(MainShellNodeTest, ProfileWritesItsSwitchesAndSyncsWithTheNode) {
  openShell();
  auto* profile = shell->profile();
  auto* receipts = profile->findChild<ui::Switch*>(QStringLiteral("profileReadReceipts"));
  auto* reminders = profile->findChild<ui::Switch*>(QStringLiteral("profileLivenessReminders"));
  ASSERT_TRUE(receipts && reminders);
  // Both switches start on, so one click turns each off. The checks read with a default of true,
  // so a false can only come from a value that was really written.
  QTest::mouseClick(receipts, Qt::LeftButton);
  QTest::mouseClick(reminders, Qt::LeftButton);
  EXPECT_FALSE(Preferences::getBool(QStringLiteral("read_receipts_enabled"), true));
  EXPECT_FALSE(Preferences::getBool(QStringLiteral("auto_liveness"), true));

  // Connected before the click, so that a quick answer is not missed.
  QSignalSpy synced(profile->logic(), &screens::ProfileLogic::syncFinished);
  auto* syncRow = profile->findChild<QPushButton*>(QStringLiteral("profileSyncNow"));
  ASSERT_TRUE(syncRow);
  syncRow->click();
  ASSERT_TRUE(pumpUntil([&] { return synced.count() == 1; }, 20s));
  EXPECT_EQ(synced[0][1].toString(), "Sync complete");
}

TEST_F(MainShellNodeTest, ARequestOnTheReceivePageIsPaidByAnotherCitizen) {
  openShell();
  auto* receive = new screens::ReceiveMoxScreen(alice.id);
  shell->openOnTab(static_cast<int>(ShellTab::home), receive);
  auto* logic = receive->logic();
  logic->createRequest(QStringLiteral("1.5"), QStringLiteral("lunch"));
  ASSERT_TRUE(pumpUntil([&] { return logic->active().has_value(); }, 20s)) << output();
  // Copied now, because the active request is gone once it has been paid.
  const QString requestId = logic->active()->requestId;
  ASSERT_TRUE(pumpUntil([&] { return logic->shownHistory().size() == 1; }));

  // The request's ID ties this transfer to it. The amount is the requested "1.5" MOX in seeds, 1.5
  // times 1'000'000.
  const Json pay{{"type", "MOX_TRANSFER"},
                 {"from_quendal_id", bob.sid()},
                 {"to_quendal_id", alice.sid()},
                 {"amount_seeds", 1'500'000},
                 {"tx_id", crypto::randomHex(16)},
                 {"tx_nonce", 1},
                 {"payment_request_id", requestId.toStdString()}};
  ProbeRun paying(
      probeCommand(bob, {"--send", json::compact(pay), "--until", "MOX_TRANSFER_RESULT"}));
  // This waits for the page to learn of the payment; the request is then no longer active, though
  // its row may leave the list a little later.
  ASSERT_TRUE(pumpUntil([&] { return logic->paidBanner(); }, 20s)) << output();
  EXPECT_FALSE(logic->active().has_value()) << "the code shows the plain address again";
  EXPECT_TRUE(pumpUntil([&] { return logic->shownHistory().empty(); }))
      << "a paid request leaves the list";
  paying.join();

  // The payment is in the history page too, once the wallet recorded it.
  ASSERT_TRUE(pumpUntil([&] { return !shell->home()->logic()->recent().empty(); }, 20s))
      << output();
  auto* history = new screens::TransactionHistoryScreen();
  shell->openOnTab(static_cast<int>(ShellTab::home), history);
  // Held by reference, so the wait below sees the rows the page loads later and not the list as it
  // was when the page opened.
  const auto& rows = history->logic()->transactions();
  // A finished load alone would not do: the first row must carry the 1'500'000 seeds before its
  // title and sender are read.
  ASSERT_TRUE(pumpUntil([&] {
    return !history->logic()->loading() && !rows.empty() && rows.front().amountSeeds == 1'500'000;
  }, 20s)) << output();
  EXPECT_EQ(screens::TransactionHistoryLogic::title(rows.front()), "Received");
  EXPECT_EQ(rows.front().counterpartyId, bob.id);
}

TEST_F(MainShellNodeTest, TheEconomyPageShowsTheNodesSnapshot) {
  openShell();
  auto* economy = new screens::EconomySnapshotScreen();
  shell->openOnTab(static_cast<int>(ShellTab::home), economy);
  auto* logic = economy->logic();
  ASSERT_TRUE(pumpUntil([&] { return logic->view().has_value(); }, 20s))
      << logic->error().value_or(QString()).toStdString() << output();
  EXPECT_TRUE(logic->view()->invariantOk);
  // In seeds: divided by a million it is 50'000'000 MOX, the "50M cap" in the status line below.
  EXPECT_EQ(logic->view()->capSeeds, 50'000'000'000'000);
  EXPECT_FALSE(logic->view()->pools.empty());
  // A lower bound and not an exact sum, as a node that has served other tests holds their
  // citizens' rewards as well.
  EXPECT_GE(logic->view()->inWallets, 2 * kReward) << "both citizens' rewards";
  // What the page draws is that snapshot.
  EXPECT_EQ(economy->findChild<QLabel*>(QStringLiteral("economy_status"))->text(),
            "Network supply within 50M cap");
  EXPECT_FALSE(economy->findChild<QLabel*>(QStringLiteral("economy_updated"))->text().isEmpty());
  mox::testing::saveAtWindowSizes(shell.get(), QStringLiteral("shell_node_economy"));
}

// The shell's first loads and a citizen looking round every tab at once leave together; the
// node takes 20 frames a second from one connection, and refuses none of them.
TEST_F(MainShellNodeTest, TheFirstLoadsOfEveryTabAreAllAnswered) {
  int refusals = 0;
  // The context of the connection. Declared after the counter, it is destroyed before it, so no
  // late frame can write to a counter that is gone.
  QObject counting;
  // Connected before the shell opens, so that its very first loads are counted too.
  QObject::connect(&RelayConnector::streams(), &sdk::RelayStreams::inboundFrame, &counting,
                   [&](const Json& frame, sdk::FrameOrigin) {
                     // Most frames need no code field; the empty default lets those pass without
                     // an exception.
                     if (frame.value("code", std::string()) == "RATE_LIMITED") ++refusals;
                   });
  openShell();
  // There is no return to the event loop between the tabs, so their loads start as one burst.
  for (int tab = 0; tab <= static_cast<int>(ShellTab::profile); ++tab) shell->logic()->showTab(tab);
  shell->openOnTab(static_cast<int>(ShellTab::home), new screens::EconomySnapshotScreen());
  // The test looks for something that must not happen, so there is no condition to wait for, only
  // a fixed time in which a refusal could arrive.
  pump(4s);
  EXPECT_EQ(refusals, 0) << output();
  EXPECT_FALSE(hasLine("refused by the node")) << output();
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
