// The main shell's Governance tab offscreen against the real mox-node, with the app's citizen
// and two others who act through mox-probe (three enrolled citizens in all): the asset's values
// while no node answers and the node's once one does, the value vote with its median, a setting
// put to a poll, voted on and counted live, a poll that closes while the tab is open, and a
// petition that the others sign until it turns the forum off.

#ifdef MOX_NODE_EXECUTABLE

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>

#include "common/util/time.h"
#include "governance/governance_pages.h"
#include "governance/governance_screen.h"
#include "governance/governance_view.h"
#include "requests/wallet/requests_fixture.h"
#include "screens/governance/node_poll_clock.h"
#include "shell/main_shell.h"
#include "shell/window_context.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/swipe_pages.h"

namespace mox::requeststest {
namespace {

using platform::Preferences;
using screens::GovernanceScreen;
using screens::GovTab;
using screens::MainShell;

constexpr int kGovernanceTab = 3;

class GovernanceNodeTest : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
    for (auto* c : {&alice, &bob, &cyd}) *c = enrolled();
  }
  void SetUp() override {
    RequestsNodeFixture::SetUp();
    Preferences::setBool(QStringLiteral("node_auto_run"), false);  // no local node here
    Preferences::setInt(QStringLiteral("last_tab_index"), kGovernanceTab);
  }
  void TearDown() override {
    shell.reset();
    window.reset();
    RelayConnector::setSuppressReconnect(true);
    pump(200ms);
    RequestsNodeFixture::TearDown();
  }

  // The shell on the Governance tab once its first loads are done.
  GovernanceScreen* openShell() {
    window = std::make_unique<screens::WindowContext>(services());
    MainShell::Options options = MainShell::Options::real(*window);
    options.followLifecycle = false;
    shell = std::make_unique<MainShell>(*window, options);
    shell->resize(1280, 720);
    shell->show();
    EXPECT_TRUE(pumpUntil([&] { return shell->logic()->ready(); }, 30s)) << output();
    auto* screen = qobject_cast<GovernanceScreen*>(shell->tabStack(kGovernanceTab)->top());
    EXPECT_TRUE(screen);
    if (screen) settle(screen);
    return screen;
  }
  static void settle(GovernanceScreen* screen) {
    auto* logic = screen->logic();
    EXPECT_TRUE(pumpUntil(
        [&] { return !logic->loadingPolls() && !logic->loadingValue() && !logic->loadingPetitions(); },
        40s));
  }
  static void tap(GovernanceScreen* screen, GovTab tab) {
    auto* bar = screen->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(static_cast<int>(tab)).center());
  }
  template <class W>
  static W* find(QWidget* in, const QString& name) {
    auto* found = in->findChild<W*>(name);
    EXPECT_TRUE(found) << name.toStdString();
    return found;
  }
  static QString noticeOn(GovernanceScreen* screen) {
    auto* notice = ui::Notice::current(screen);
    return notice ? notice->text() : QString();
  }
  Json probeOne(const Citizen& who, const Json& frame, const std::string& reply) {
    const auto found =
        ofType(probe(who, {"--wait", "10000", "--until", reply, "--send", json::compact(frame)}),
               reply);
    return found.empty() ? Json() : found.back();
  }
  // Restarts the node on the same ports and folder, `edit` run on its stopped database.
  void restartNode(const std::function<void(const std::filesystem::path&)>& edit) {
    node->signal(SIGTERM);
    ASSERT_EQ(node->waitExit(10s), 0) << node->output();
    edit(dir->path() / "data");
    node = std::make_unique<NodeProcess>(
        MOX_NODE_EXECUTABLE, NodeProcess::defaultEnv(dir->path() / "data", *ports), dir->path());
    ASSERT_TRUE(node->waitForLine("Node running", 60s)) << node->output();
  }

  static inline Citizen alice, bob, cyd;  // the app's citizen and the probe's two
  std::unique_ptr<screens::WindowContext> window;
  std::unique_ptr<MainShell> shell;
};

TEST_F(GovernanceNodeTest, TheAssetWhileNoNodeAnswersThenTheNodesValues) {
  // The app's node address points nowhere at first.
  run(sdk::KeyManager::storeRestoredKeys(alice.seedHex, alice.id));
  Preferences::setString(QStringLiteral("quendal_id"), alice.id);
  Preferences::setString(QStringLiteral("custom_node"),
                         QStringLiteral("127.0.0.1:%1").arg(freePort()));
  auto* screen = openShell();
  ASSERT_TRUE(screen);
  tap(screen, GovTab::constitution);
  auto* page = screen->page(GovTab::constitution);
  EXPECT_EQ(find<QLabel>(page, "settingValue_tx_fee_rate")->text(), "0.001");
  EXPECT_EQ(find<QLabel>(page, "settingValue_poll_retention_days")->text(), "30 days");
  EXPECT_EQ(find<QLabel>(page, "protocolState_mox_enclave")->text(), "DORMANT");
  EXPECT_TRUE(find<QLabel>(page, "valueConnect")->isVisible());
  EXPECT_FALSE(find<QLineEdit>(page, "valueInput")->isVisible());

  Preferences::setString(QStringLiteral("custom_node"), nodeAddress());
  // Other tabs may still be trying the old address: connect once none is under way.
  ASSERT_TRUE(pumpUntil(
      [&] {
        if (!RelayConnector::isConnected()) run(RelayConnector::connect());
        return RelayConnector::helloDone();
      },
      30s))
      << output();
  // The page asked before any node answered: it fills itself once the node takes the greeting.
  ASSERT_TRUE(pumpUntil([&] { return find<QLineEdit>(page, "valueInput")->isVisible(); }, 30s))
      << output();
  settle(screen);
  EXPECT_EQ(find<QLabel>(page, "protocolState_mox_enclave")->text(), "ACTIVE");
  auto* deactivate = find<QPushButton>(page, "petitionDeactivate_mox_enclave");
  EXPECT_TRUE(deactivate->isVisible());
  EXPECT_EQ(deactivate->text(), "PETITION TO DEACTIVATE");
  EXPECT_FALSE(find<QPushButton>(page, "proposeVote_mox_enclave")->isVisible());
  EXPECT_EQ(screen->logic()->liveParams().at("min_poll_duration"), "1440");
  EXPECT_TRUE(find<QLineEdit>(page, "valueInput")->isVisible());
}

TEST_F(GovernanceNodeTest, TheValueVoteRefusesNonsenseAndShowsTheMedian) {
  // The three proposals go into one epoch (a minute).
  ASSERT_TRUE(pumpUntil([] { return util::nowMs() % 60'000 < 30'000; }, 40s));
  signIn(alice);
  auto* screen = openShell();
  ASSERT_TRUE(screen);
  tap(screen, GovTab::constitution);
  auto* page = screen->page(GovTab::constitution);
  auto* field = find<QLineEdit>(page, "valueInput");
  auto* error = find<QLabel>(page, "valueError");
  // The value form shows once the app is connected, which a slow build may still be doing.
  ASSERT_TRUE(pumpUntil([&] { return field->isVisible(); }, 30s)) << output();
  for (const char* typed : {"abc", "0", "-1"}) {
    field->clear();
    QTest::keyClicks(field, QString::fromUtf8(typed));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(error->text(), "Enter a valid USD value") << typed;
    EXPECT_TRUE(error->isVisible());
  }
  field->clear();
  QTest::keyClicks(field, QStringLiteral("0.50"));
  EXPECT_FALSE(error->isVisible());
  find<QPushButton>(page, "valueSubmit")->click();
  ASSERT_TRUE(pumpUntil([&] { return noticeOn(screen) == "Proposal submitted ✓"; }, 20s));
  ASSERT_TRUE(pumpUntil([&] { return find<QFrame>(page, "valueMine")->isVisible(); }, 20s));
  EXPECT_EQ(find<QLabel>(page, "valueMineText")->text(), "Your proposal: $0.5000 USD");

  for (const auto& [who, usd] : {std::pair{&bob, 0.62}, {&cyd, 0.75}}) {
    EXPECT_EQ(probeOne(*who, Json{{"type", "MOX_VALUE_SUBMIT"}, {"proposed_usd", usd}},
                       "MOX_VALUE_SUBMITTED")["success"],
              true);
  }
  pump(1100ms);  // the shell's start and the submission above: within the node's frame limit
  screen->refreshShown();
  settle(screen);
  EXPECT_EQ(find<QLabel>(page, "valueRate")->text(), "Current rate: $0.6200 USD");
  EXPECT_EQ(find<QLabel>(page, "valueProgress")->text(), "Progress: 3 / 5000 proposals");
}

TEST_F(GovernanceNodeTest, ASettingIsPutToAPollVotedOnCountedLiveAndClosed) {
  signIn(alice);
  auto* screen = openShell();
  ASSERT_TRUE(screen);
  auto* logic = screen->logic();
  tap(screen, GovTab::constitution);
  auto* page = screen->page(GovTab::constitution);
  // While the proposal is under way every propose button waits for it.
  int proposingDraws = 0;
  QStringList enabledMeanwhile;
  QObject::connect(logic, &screens::GovernanceLogic::changed, page, [&] {
    if (!logic->proposing()) return;
    ++proposingDraws;
    for (auto* button : page->findChildren<QPushButton*>()) {
      if (button->objectName().startsWith("propose") && button->isEnabled()) {
        enabledMeanwhile << button->objectName();
      }
    }
  });
  // The shell's start (the Justice page's two lists among its loads) has just sent about as many
  // frames a second as the node takes from one citizen: a citizen is never this quick.
  pump(1100ms);
  find<QPushButton>(page, "proposeChange_tx_fee_rate")->click();
  ui::Dialog* dialog = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (dialog = shell->findChild<ui::Dialog*>()) != nullptr; }));
  QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return proposingDraws > 0 && !logic->proposing(); }, 30s))
      << output();
  EXPECT_TRUE(enabledMeanwhile.isEmpty()) << enabledMeanwhile.join(' ').toStdString();
  EXPECT_EQ(noticeOn(screen), "Poll created — citizens can now vote ✓");
  auto* voting = find<QWidget>(page, "settingVoting_tx_fee_rate");
  EXPECT_TRUE(voting->isVisible());
  const auto labels = voting->findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
    return l->text() == "Governance vote in progress";
  }));
  EXPECT_FALSE(find<QPushButton>(page, "proposeChange_tx_fee_rate")->isVisible());
  EXPECT_TRUE(find<QPushButton>(page, "proposeChange_quorum_threshold")->isEnabled());

  // Dragging the page over to the Votes page turns it and loads nothing; tapping the Votes tab
  // reloads the polls.
  auto* pages = find<ui::SwipePages>(screen, "governancePages");
  const QPoint from(pages->width() * 3 / 4, pages->height() / 2);
  QTest::mousePress(pages, Qt::LeftButton, {}, from);
  for (int i = 1; i <= 6; ++i) QTest::mouseMove(pages, from - QPoint(pages->width() / 2 * i / 6, 0));
  QTest::mouseRelease(pages, Qt::LeftButton, {}, from - QPoint(pages->width() / 2, 0));
  ASSERT_EQ(screen->shownPage(), static_cast<int>(GovTab::votes));
  EXPECT_EQ(logic->currentTab(), static_cast<int>(GovTab::votes));
  EXPECT_FALSE(logic->loadingPolls());
  tap(screen, GovTab::constitution);
  tap(screen, GovTab::votes);
  EXPECT_TRUE(logic->loadingPolls());
  settle(screen);
  ASSERT_EQ(logic->openPolls().size(), 1u);
  const Json poll = logic->openPolls()[0];
  const std::string pollId = poll["poll_id"];
  auto* votes = screen->page(GovTab::votes);
  // The node held the thirty days asked within its maximum: the card says what the node says.
  const auto left =
      screens::gov::formatTimeLeft(json::getInt(poll, "close_epoch") - util::nowMs() / 60'000);
  EXPECT_TRUE(left == "7d left" || left == "6d left") << left.toStdString();
  EXPECT_EQ(find<QLabel>(votes, "pollTimeLeft")->text(), left);

  // The node takes twenty frames a second from one citizen, and the shell's start, the proposal
  // and the two reloads above have just sent about that many: a citizen is never this quick.
  pump(1100ms);
  find<QPushButton>(votes, "voteOption_4")->click();  // "0.005"
  ASSERT_TRUE(pumpUntil([&] { return noticeOn(screen) == "Vote recorded ✓"; }, 20s))
      << noticeOn(screen).toStdString();
  ASSERT_TRUE(pumpUntil([&] { return !logic->loadingPolls() && logic->openPolls()[0].contains("my_vote"); }, 20s));
  EXPECT_FALSE(votes->findChild<QPushButton*>("voteOption_0"));  // voted: no buttons
  EXPECT_EQ(find<QLabel>(votes, "pollVotes")->text(), "1 vote cast");

  // Another citizen's vote moves the tally while the tab looks on.
  EXPECT_EQ(probeOne(bob, Json{{"type", "POLL_VOTE"}, {"poll_id", pollId}, {"option", "0.001"}},
                     "POLL_VOTE_RECORDED")["success"],
            true);
  ASSERT_TRUE(pumpUntil([&] { return find<QLabel>(votes, "pollVotes")->text() == "2 votes cast"; },
                        20s));
  EXPECT_EQ(find<QLabel>(votes, "pollShare_2")->text(), "50%");
  EXPECT_EQ(find<QLabel>(votes, "pollShare_4")->text(), "50%");

  // A poll stored to close a minute from now closes while the tab is open.
  const auto created =
      probeOne(cyd,
               Json{{"type", "POLL_CREATE"},
                    {"poll_id", "poll_" + std::to_string(util::nowMs()) + "_guardian_max_count"},
                    {"tag", "guardian_max_count"},
                    {"title", "Change Max Guardians Per Citizen?"},
                    {"description", ""},
                    {"options", {"3", "5", "7", "10"}},
                    {"duration_minutes", 43200},
                    {"direction", "activate"}},
               "POLL_CREATED");
  ASSERT_EQ(created["success"], true) << created;
  const std::string closing = created["poll_id"];
  QSignalSpy reconnected(&RelayConnector::streams(), &sdk::RelayStreams::relayConnected);
  restartNode([&](const std::filesystem::path& data) {
    screens::testing::setPollClosesAt(data, closing, util::nowMs() + 60'000);
  });
  ASSERT_TRUE(pumpUntil([&] { return reconnected.count() > 0 && RelayConnector::helloDone(); }, 30s))
      << output();
  screen->refreshShown();
  settle(screen);
  const auto listed = [&](const std::vector<Json>& polls) {
    return std::any_of(polls.begin(), polls.end(),
                       [&](const Json& p) { return p["poll_id"] == closing; });
  };
  ASSERT_TRUE(listed(logic->openPolls()));
  ASSERT_TRUE(pumpUntil([&] { return listed(logic->closedPolls()); }, 100s)) << output();
  EXPECT_FALSE(listed(logic->openPolls()));
  find<QPushButton>(votes, "filterCompleted")->click();
  ASSERT_TRUE(pumpUntil([&] { return votes->findChild<QLabel*>("pollStatus") != nullptr; }));
  EXPECT_EQ(find<QLabel>(votes, "pollStatus")->text(), "CLOSED");
}

TEST_F(GovernanceNodeTest, APetitionSignedByAllTurnsTheForumOff) {
  signIn(alice);
  auto* screen = openShell();
  ASSERT_TRUE(screen);
  auto* logic = screen->logic();
  tap(screen, GovTab::constitution);
  auto* constitution = screen->page(GovTab::constitution);
  find<QPushButton>(constitution, "petitionDeactivate_mox_enclave")->click();
  ui::Sheet* sheet = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (sheet = shell->findChild<ui::Sheet*>()) != nullptr; }));
  EXPECT_EQ(find<QLabel>(sheet, "petitionSheetTitle")->text(), "Deactivate MOX Enclave");
  auto* title = find<QLineEdit>(sheet, "petitionTitleInput");
  QTest::keyClicks(title, QStringLiteral("Too short"));  // nine characters
  find<QPushButton>(sheet, "petitionCreate")->click();
  EXPECT_EQ(find<QLabel>(sheet, "petitionTitleError")->text(),
            "Title must be at least 10 characters");
  EXPECT_TRUE(shell->findChild<ui::Sheet*>());
  title->clear();
  QTest::keyClicks(title, QStringLiteral("Close the forum for a while"));
  find<QPushButton>(sheet, "petitionCreate")->click();
  ASSERT_TRUE(pumpUntil(
      [&] { return noticeOn(screen) == "Petition created — you are the first signer ✓"; }, 20s))
      << output();
  // The list is loaded again, then the Petitions tab shows.
  ASSERT_TRUE(
      pumpUntil([&] { return screen->shownPage() == static_cast<int>(GovTab::petitions); }, 20s));
  ASSERT_EQ(logic->petitions().size(), 1u);
  EXPECT_EQ(logic->enrolled(), 3);
  const std::string petitionId = logic->petitions()[0]["petition_id"];
  auto* petitions = screen->page(GovTab::petitions);
  EXPECT_EQ(find<QLabel>(petitions, "petitionSignatures")->text(), "1 / 3 enrolled");
  EXPECT_TRUE(pumpUntil([&] { return find<QPushButton>(petitions, "signProtocol_mox_enclave")->isVisible(); }));

  for (const auto* who : {&bob, &cyd}) {
    EXPECT_EQ(probeOne(*who, Json{{"type", "PETITION_SIGN"}, {"petition_id", petitionId}},
                       "PETITION_SIGN_RESULT")["success"],
              true);
  }
  // The switch flips: the forum leaves the active list and its row is dormant again.
  ASSERT_TRUE(pumpUntil([&] { return logic->liveParams().at("mox_enclave") == "0"; }, 20s));
  ASSERT_TRUE(pumpUntil([&] {
    return !logic->loadingPolls() && !petitions->findChild<QWidget*>("activeProtocol_mox_enclave");
  }, 20s));
  EXPECT_TRUE(petitions->findChild<QWidget*>("activeProtocol_mox_login"));
  EXPECT_EQ(find<QLabel>(constitution, "protocolState_mox_enclave")->text(), "DORMANT");
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
