// The home tab's figures and rules: how the balance reads (and hides), what a node answer does to
// it, the liveness reminder by age, the escrow sum by listing state, the recent-transaction rows
// and the exchange badge.

#include <gtest/gtest.h>

#include "home/home_logic.h"
#include "platform/preferences.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using platform::Preferences;

// A fixed clock: services() hands it to the logic and the tests subtract from it, so ages come out
// the same on every run.
constexpr qint64 kNow = 1'800'000'000'000;
constexpr qint64 kDay = 24LL * 3600 * 1000;

// Gives each test a HomeLogic whose outside world is scripted. The answer field is the node's
// reply to a balance query, with nothing in it meaning that no reply came. The two vectors record
// where a balance goes afterwards: stored is what was written away, handedBack is what the owner's
// callback received.
class HomeLogicTest : public mox::testing::WidgetFixture {
 protected:
  HomeServices services() {
    HomeServices s;
    // Reads the field when the query runs, not when the services are built, so a test can change
    // the answer between two refreshes of the same logic.
    s.queryBalance = [this](QString) -> QCoro::Task<std::optional<qint64>> { co_return answer; };
    s.storeBalance = [this](qint64 seeds) -> QCoro::Task<void> {
      stored.push_back(seeds);
      co_return;
    };
    // One MOX is 1,000,000 seeds, so these 2'000'000 locked seeds are the "2.00 MOX" the vault
    // pill is expected to read.
    s.allocationList = [](QString) -> QCoro::Task<Json> {
      co_return Json{{"allocations", Json::array()}, {"total_locked_seeds", 2'000'000}};
    };
    s.myListings = [](QString) -> QCoro::Task<std::vector<Json>> { co_return {}; };
    s.pioneerStatus = [](QString) -> QCoro::Task<Json> { co_return Json{{"success", false}}; };
    s.palmName = [] { return QStringLiteral("Amber Falcon"); };
    s.nickname = [](QString) { return QStringLiteral("Quiet River"); };
    s.transactions = []() -> QCoro::Task<std::vector<Json>> { co_return {}; };
    s.enrollmentInProgress = [] { return false; };
    s.nowMs = [] { return kNow; };
    return s;
  }
  // Builds a new logic on each call. Its callbacks point into the fixture, so it must not outlive
  // the test.
  std::unique_ptr<HomeLogic> logic(qint64 balance) {
    return std::make_unique<HomeLogic>(
        QStringLiteral("MOX-0123456789ABCDEF"), balance,
        [this](qint64 seeds) { handedBack.push_back(seeds); }, services());
  }

  std::optional<qint64> answer;
  std::vector<qint64> stored;
  std::vector<qint64> handedBack;
};

TEST_F(HomeLogicTest, BalanceTextsAndHiding) {
  struct Case {
    qint64 seeds;
    QString balance;
    bool seedsLine;
  };
  // Below 1,000,000 seeds the balance keeps six decimals and has a seeds line as well; from there
  // on it has two decimals and no such line. Zero counts as a small balance. 12'345'678 seeds are
  // 12.345678 MOX, rounded to 12.35.
  for (const auto& c : std::vector<Case>{{999'999, "⟡ 0.999999", true},
                                         {1'000'000, "⟡ 1.00", false},
                                         {0, "⟡ 0.000000", true},
                                         {12'345'678, "⟡ 12.35", false}}) {
    auto home = logic(c.seeds);
    EXPECT_EQ(home->balanceText(), c.balance) << c.seeds;
    EXPECT_EQ(!home->seedsLine().isEmpty(), c.seedsLine) << c.seeds;
  }
  EXPECT_TRUE(logic(0)->seedsLine().startsWith("0")) << logic(0)->seedsLine().toStdString();

  Preferences::setDouble("mox_usd_rate", 2.0);
  auto home = logic(500'000);
  home->start();
  // The allocations arrive through a coroutine after start(). Without this wait the pill could
  // still be empty, and the check that hiding empties it would prove nothing.
  ASSERT_TRUE(mox::testing::waitUntil([&] { return !home->vaultPill().isEmpty(); }));
  EXPECT_EQ(home->vaultPill(), "2.00 MOX in MOX Vault");
  home->toggleBalanceVisible();
  EXPECT_EQ(home->balanceText(), "⟡ •••••••");
  EXPECT_TRUE(home->seedsLine().isEmpty());
  EXPECT_TRUE(home->localValueLine().isEmpty());
  EXPECT_TRUE(home->vaultPill().isEmpty());
  // The first logic is still alive here, so the hidden state must have been saved at the toggle
  // and not on destruction. It must also be in force as soon as start() returns, since nothing
  // waits for it.
  auto later = logic(500'000);
  later->start();
  EXPECT_FALSE(later->balanceVisible()) << "hidden survives a restart";
}

TEST_F(HomeLogicTest, NoAnswerKeepsTheBalanceAConfirmedZeroIsShown) {
  auto home = logic(5'000'000);
  runTask(home->refreshBalance());
  EXPECT_TRUE(handedBack.empty());
  EXPECT_TRUE(stored.empty());
  // Zero is a real answer, unlike the empty optional before it, so it must reach both the callback
  // and the store.
  answer = 0;
  runTask(home->refreshBalance());
  EXPECT_EQ(handedBack, std::vector<qint64>({0}));
  EXPECT_EQ(stored, std::vector<qint64>({0}));
}

TEST_F(HomeLogicTest, LivenessPillByAge) {
  struct Case {
    std::optional<qint64> checked;
    QString text;
    bool opens;
  };
  // A check dated in the future counts as none. The warning begins at 25 full days and the overdue
  // state at 29, the one case that opens the check. Ages round down: 28 days and one millisecond
  // still read as 28d.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "Liveness not set up", false},
           {kNow + kDay, "Liveness not set up", false},
           {kNow - 24 * kDay, "Liveness verified 24d ago", false},
           {kNow - 25 * kDay, "Liveness due soon — 25d ago", false},
           {kNow - 28 * kDay - 1, "Liveness due soon — 28d ago", false},
           {kNow - 29 * kDay, "Liveness overdue — verify now", true},
       }) {
    const auto pill =
        HomeLogic::livenessPillFor(HomeLogic::livenessAgeDays(c.checked, kNow));
    EXPECT_EQ(pill.text, c.text);
    EXPECT_EQ(pill.opensCheck, c.opens) << c.text.toStdString();
  }
}

TEST_F(HomeLogicTest, EscrowCountsOnlyHeldListings) {
  // Open, filled and disputed listings count: 1,000,000 + 250,000.6 + 100 = 1,250,100.6, rounded
  // to 1,250,101. A listing without a status is left out, and a null amount adds nothing.
  const std::vector<Json> listings = {
      {{"status", "open"}, {"mox_amount", 1'000'000}},
      {{"status", "filled"}, {"mox_amount", 250'000.6}},
      {{"status", "disputed"}, {"mox_amount", 100}},
      {{"status", "cancelled"}, {"mox_amount", 7'000'000}},
      {{"status", "confirmed"}, {"mox_amount", 7'000'000}},
      {{"mox_amount", 7'000'000}},
      {{"status", "open"}, {"mox_amount", nullptr}},
  };
  EXPECT_EQ(HomeLogic::escrowSum(listings), 1'250'101);
}

TEST_F(HomeLogicTest, RecentRows) {
  const std::string id22 = "MOX-0123456789ABCDEFGH";  // 22 characters
  auto row = HomeLogic::recentRow(
      {{"type", "received"}, {"counterparty_id", id22}, {"amount_seeds", 12'500'000},
       {"timestamp", kNow - 90 * 60 * 1000}},
      kNow);
  EXPECT_EQ(row.who, QString::fromStdString(id22));
  EXPECT_EQ(row.amount, "12.50 MOX");
  EXPECT_EQ(row.age, "1h ago");
  EXPECT_EQ(row.tone, HomeLogic::RecentRow::Tone::green);

  // One character more than the 22 shown whole above, so the ID is cut to its first 11 and last 8
  // characters. With no timestamp the age stays empty.
  row = HomeLogic::recentRow({{"type", "sent"}, {"counterparty_id", id22 + "X"},
                              {"amount_seeds", 500'000}},
                             kNow);
  EXPECT_EQ(row.who, "MOX-0123456…BCDEFGHX");
  EXPECT_EQ(row.amount, "0.500000 MOX");
  EXPECT_TRUE(row.age.isEmpty());

  row = HomeLogic::recentRow({{"type", "enrollment_reward"}, {"timestamp", kNow - 5000}}, kNow);
  EXPECT_EQ(row.who, "Enrollment Reward");
  EXPECT_EQ(row.age, "just now");
  EXPECT_EQ(HomeLogic::recentRow(Json::object(), kNow).who, "unknown");
}

TEST_F(HomeLogicTest, OnlyTradeMessagesRaiseTheExchangeBadge) {
  auto home = logic(0);
  // The payload is JSON text inside the notice, so it has to be parsed. What sets the two messages
  // apart is exchange_order_id; the notice type is the same.
  home->onNotice({{"type", "MESSAGE_INCOMING"}, {"encrypted_payload", R"({"text":"hi"})"}});
  EXPECT_EQ(home->unseenExchangeEvents(), 0);
  home->onNotice({{"type", "MESSAGE_INCOMING"},
                  {"encrypted_payload", R"({"text":"paid","exchange_order_id":"o1"})"}});
  EXPECT_EQ(home->unseenExchangeEvents(), 1);
  home->open(HomeRoute::exchange);
  EXPECT_EQ(home->unseenExchangeEvents(), 0) << "opening the exchange clears it";
}

}  // namespace
}  // namespace mox::screens
