// The main shell's logic with scripted services: which tab it opens on, when the tabs appear,
// what it starts for a citizen (and not without one), how a ledger sync and a balance answer
// change the balance, the unread count, and that nothing it installed outlives it.

#include <QSignalSpy>
#include <QTimer>


#include <gtest/gtest.h>

#include "messaging/message_events.h"
#include "platform/preferences.h"
#include "platform/timer_wait.h"
#include "shell/main_shell_logic.h"
#include "support/widget_test.h"
#include "wallet/transaction_store.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using mox::testing::waitUntil;
using platform::Preferences;

constexpr auto kCitizen = "MOX-0123456789ABCDEF";

// Scripted services that record what the shell asked for.
struct Script {
  // In seeds, so 7 MOX. It is a double because the storedBalance service returns one.
  double stored = 7'000'000;
  // Empty means the node did not answer, which the shell must treat differently from an answer of
  // zero.
  std::optional<qint64> nodeBalance;
  bool connectAnswers = true;  // false: the attempt hangs until `releaseConnect`
  std::function<void()> releaseConnect;
  QTimer gate;
  int balanceQueries = 0;
  std::vector<qint64> storedBalances;
  QStringList historySyncs;
  std::vector<std::pair<sdk::NodeChoice, QString>> autoStarts;
  int permissionRequests = 0;
  int outboxRetries = 0;
  std::function<void()> onConnected;
  std::function<void(double, const Json&)> onLedgerSync;
  int handlerInstalls = 0;

  // The lambdas point back into this object, so it has to outlive every shell built from them. As
  // a fixture member it does, since the tests' shells are locals.
  ShellServices services() {
    ShellServices s;
    s.storedBalance = [this]() -> QCoro::Task<double> { co_return stored; };
    s.storeBalance = [this](qint64 seeds) -> QCoro::Task<void> {
      storedBalances.push_back(seeds);
      co_return;
    };
    s.connect = [this]() -> QCoro::Task<bool> {
      if (!connectAnswers) {
        gate.setSingleShot(true);
        // Set before the wait begins, so a test that finds it filled knows the attempt is under
        // way. Calling it starts a zero timer, and the attempt then ends on a later turn of the
        // event loop, returning false.
        releaseConnect = [this] { gate.start(0); };
        co_await platform::nextTimeout(gate);
      }
      co_return connectAnswers;
    };
    s.queryBalance = [this](QString) -> QCoro::Task<std::optional<qint64>> {
      ++balanceQueries;
      co_return nodeBalance;
    };
    s.syncHistory = [this](QString id) { historySyncs << id; };
    s.prefetchPalmName = [] {};
    s.autoStartNode = [this](const sdk::NodeChoice& c, QString id) {
      autoStarts.emplace_back(c, id);
    };
    s.requestNotificationPermission = [this] { ++permissionRequests; };
    s.retryOutbox = [this] { ++outboxRetries; };
    s.enrollmentInProgress = [] { return false; };
    s.isConnected = [] { return false; };
    // A later install replaces the earlier handler, and an empty function clears it. The last test
    // relies on that to see the removal.
    s.installOnConnected = [this](std::function<void()> h) {
      ++handlerInstalls;
      onConnected = std::move(h);
    };
    s.installOnLedgerSync = [this](std::function<void(double, const Json&)> h) {
      onLedgerSync = std::move(h);
    };
    return s;
  }
};

class MainShellLogicTest : public mox::testing::WidgetFixture {
 protected:
  // Returns a shell whose start-up has got as far as showing its tabs. The shell owns nothing of
  // the script and must go before it.
  std::unique_ptr<MainShellLogic> started() {
    auto logic = std::make_unique<MainShellLogic>(script.services());
    logic->start();
    EXPECT_TRUE(waitUntil([&] { return logic->ready(); }));
    return logic;
  }
  Script script;
};

TEST_F(MainShellLogicTest, OpensOnTheStoredTabClampedIntoRange) {
  Preferences::setString("quendal_id", kCitizen);
  // A stored 9 lies past the last tab and becomes 5, a -3 becomes 0, and 2 is kept. Each round
  // builds a new shell, because the stored tab is read on opening.
  for (const auto& [stored, expected] : std::vector<std::pair<qint64, int>>{{9, 5}, {-3, 0}, {2, 2}}) {
    Preferences::setInt("last_tab_index", stored);
    auto logic = started();
    EXPECT_EQ(logic->currentTab(), expected) << stored;
  }
}

TEST_F(MainShellLogicTest, TabsWaitForTheFirstConnectionAttemptThenShowTheStoredBalance) {
  Preferences::setString("quendal_id", kCitizen);
  script.connectAnswers = false;
  MainShellLogic logic(script.services());
  logic.start();
  // One pass over the event loop lets the start run up to the connection attempt that hangs.
  QCoreApplication::processEvents();
  EXPECT_FALSE(logic.ready());
  // Calling an empty std::function would throw, so the test first makes sure that the attempt was
  // reached.
  ASSERT_TRUE(script.releaseConnect);
  script.releaseConnect();
  ASSERT_TRUE(waitUntil([&] { return logic.ready(); }));
  // The released attempt reported failure, yet the tabs appear. The node was asked once and gave
  // no balance, so the stored figure stands.
  EXPECT_EQ(logic.balanceSeeds(), 7'000'000);
  EXPECT_EQ(logic.ownId(), kCitizen);
  EXPECT_EQ(script.balanceQueries, 1);
  EXPECT_EQ(script.permissionRequests, 1);
}

TEST_F(MainShellLogicTest, WithoutACitizenNoNodeStartsAndNoBalanceIsAsked) {
  auto logic = started();
  EXPECT_TRUE(logic->ownId().isEmpty());
  EXPECT_EQ(script.balanceQueries, 0);
  EXPECT_TRUE(script.autoStarts.empty());
  // The notification permission does not depend on a citizen, unlike the balance query and the
  // node start above.
  EXPECT_EQ(script.permissionRequests, 1);
}

TEST_F(MainShellLogicTest, TheNodeStartsWithTheStoredChoiceClamped) {
  Preferences::setString("quendal_id", kCitizen);
  // 7 is no valid mode. The shell must bring it into range, which gives StaticHost, rather than
  // cast it as it is.
  Preferences::setInt("node_reach_mode", 7);
  Preferences::setString("node_static_host", "node.example.org:8443");
  auto logic = started();
  ASSERT_EQ(script.autoStarts.size(), 1u);
  EXPECT_EQ(script.autoStarts[0].first.reachMode, sdk::ReachMode::StaticHost);
  EXPECT_EQ(script.autoStarts[0].first.staticHost.value_or(""), "node.example.org:8443");
  EXPECT_EQ(script.autoStarts[0].second, kCitizen);
}

TEST_F(MainShellLogicTest, ABalanceAnswerOfZeroIsShownNoAnswerKeepsTheFigure) {
  Preferences::setString("quendal_id", kCitizen);
  auto logic = started();
  EXPECT_EQ(logic->balanceSeeds(), 7'000'000);  // no answer: the stored balance stays

  // An optional that holds zero, not an empty one: the node did answer, so the 7'000'000 must give
  // way and the zero be stored.
  script.nodeBalance = 0;
  runTask(logic->refreshBalance());
  EXPECT_EQ(logic->balanceSeeds(), 0);
  EXPECT_EQ(script.storedBalances.back(), 0);
}

TEST_F(MainShellLogicTest, LedgerSyncSetsTheBalanceAndMergesHistory) {
  Preferences::setString("quendal_id", kCitizen);
  auto logic = started();
  // The spy is made after the start, so it counts only changes caused by the syncs below.
  QSignalSpy changes(sdk::MessageEvents::onTransactionsChanged(), &sdk::MessageEvents::transactionsChanged);
  ASSERT_TRUE(script.onLedgerSync);

  // Amounts in a transaction are in seeds, while the balance passed with a sync is in whole MOX:
  // 1.5 there becomes 1'500'000 here.
  const Json tx = {{"tx_id", "tx-1"},        {"type", "received"}, {"amount_seeds", 3'000'000},
                   {"counterparty_id", "MOX-FFFFFFFFFFFFFFFF"}, {"from_id", "MOX-FFFFFFFFFFFFFFFF"},
                   {"to_id", kCitizen},      {"tx_hash", "h1"},    {"timestamp", 1'700'000'000'000},
                   {"status", "confirmed"}};
  // Called on the shell itself and not through the installed handler, since this gives a task to
  // wait for and the merge is finished before the checks.
  runTask(logic->onLedgerSync(1.5, Json::array({tx})));
  EXPECT_EQ(logic->balanceSeeds(), 1'500'000);
  EXPECT_EQ(script.storedBalances.back(), 1'500'000);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(runTask(sdk::TransactionStore::load()).size(), 1u);

  // The same list again adds nothing: no change event, but the history is still synchronised.
  runTask(logic->onLedgerSync(0, Json::array({tx})));
  EXPECT_EQ(logic->balanceSeeds(), 1'500'000) << "a zero balance in a sync changes nothing";
  EXPECT_EQ(changes.count(), 1);
  // Two syncs, two requests: the start itself asked for none, and the second sync asked although
  // it brought nothing new.
  EXPECT_EQ(script.historySyncs, QStringList({kCitizen, kCitizen}));
}

TEST_F(MainShellLogicTest, UnreadCountsOffTheMessagesTabAndClearsOnIt) {
  Preferences::setString("quendal_id", kCitizen);
  auto logic = started();
  logic->countUnread();
  logic->countUnread();
  EXPECT_EQ(logic->unread(), 2);
  logic->selectTab(static_cast<int>(ShellTab::messages));
  EXPECT_EQ(logic->unread(), 0);
  logic->countUnread();
  EXPECT_EQ(logic->unread(), 0) << "a message while Messages shows raises no badge";
  logic->selectTab(static_cast<int>(ShellTab::home));
  // Leaving Messages must not bring back what was cleared, nor the message that arrived while it
  // was showing.
  EXPECT_EQ(logic->unread(), 0);
  EXPECT_EQ(Preferences::getInt("last_tab_index", -1), 0);

  // A banner's choice shows a tab without storing it; an unlock restores the stored one.
  logic->showTab(static_cast<int>(ShellTab::profile));
  EXPECT_EQ(Preferences::getInt("last_tab_index", -1), 0);
  // The profile tab is showing but 0 is still stored, so the shell goes back to home.
  logic->restoreLastTab();
  EXPECT_EQ(logic->currentTab(), 0);
}

TEST_F(MainShellLogicTest, WhatTheShellInstalledGoesWithIt) {
  Preferences::setString("quendal_id", kCitizen);
  auto logic = started();
  ASSERT_TRUE(script.onConnected);
  script.onConnected();
  EXPECT_EQ(script.outboxRetries, 1);
  // A copy taken before the shell goes, standing for a call the connection had already picked up
  // when the handler was removed.
  auto lateSync = script.onLedgerSync;
  // The handle is copied, so it can still be read after the shell is destroyed. It holds the
  // shell's address while the shell lives and null afterwards, which is how a late callback can
  // tell.
  const auto live = logic->services().live;
  EXPECT_EQ(*live, logic.get());

  logic.reset();
  EXPECT_EQ(*live, nullptr);
  EXPECT_FALSE(script.onConnected) << "the handshake handler was removed";
  EXPECT_FALSE(script.onLedgerSync) << "the ledger-sync handler was removed";
  // A callback already taken by the connection finds no shell and does nothing.
  lateSync(2.0, Json::array());
  // Had the late sync been applied, its 2.0 would have stored 2'000'000. The start stored nothing
  // either, as the node gave no balance.
  EXPECT_TRUE(script.storedBalances.empty());
}

}  // namespace
}  // namespace mox::screens
