// The economy snapshot read into what the page shows, and the page offscreen through a node
// that answers, stops answering and answers again.

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "support/widget_test.h"
#include "ui_kit/state_views.h"
#include "wallet/economy_screen.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::waitUntil;

// Checks how a node's economy snapshot becomes the figures on the page. One hand-built document
// goes straight through EconomyView::from, then through EconomyLogic into the page by way of a
// fetch function whose answer the test changes between polls. A new document is built on each
// call, so a test can erase keys without touching another's data. It mixes in a pool with no
// allocation, an element that is not an object and a total written as a double.
Json snapshot() {
  return Json{
      {"pools", Json::array({Json{{"pool_id", "citizen_enrollment"},
                                  {"allocated_seeds", 30'000'000'000'000},
                                  {"remaining_seeds", 29'000'000'000'000},
                                  {"distributed_seeds", 1}},
                             Json{{"pool_id", "bonds_held"}, {"allocated_seeds", 0}},
                             "not an object"})},
      {"wallets", Json{{"total_seeds", 1'000'000'000'000.0}, {"citizen_count", 12}}},
      {"invariant", Json{{"grand_total_seeds", 30'000'000'000'000}, {"ok", true}}},
      {"inflows", Json{{"by_pool", Json::array({Json{{"total_seeds", 2'500'000}}})}}},
  };
}

TEST(EconomyView, ReadsTheSnapshotWithItsDefaults) {
  EconomyView v = EconomyView::from(snapshot());
  EXPECT_EQ(v.capSeeds, 50'000'000'000'000) << "a missing cap is the fixed supply";
  ASSERT_EQ(v.pools.size(), 2u) << "elements that are not objects are skipped";
  EXPECT_EQ(v.pools[0].label, "Citizen Enrollment Rewards");
  // Distributed over allocated: 1 of 30,000,000,000,000 seeds. The second pool has 0 allocated,
  // and its fraction must come out as 0.0 instead of a division by zero.
  EXPECT_EQ(v.pools[0].paidFraction, 1.0 / 30'000'000'000'000);
  EXPECT_EQ(v.pools[1].label, "Bonds Held");
  EXPECT_EQ(EconomyView::poolLabel("a_new_pool"), "a_new_pool") << "any other pool: its id";
  EXPECT_EQ(v.pools[1].note, "");
  EXPECT_EQ(v.pools[1].paidFraction, 0.0);
  EXPECT_EQ(v.inPools, 29'000'000'000'000);
  EXPECT_EQ(v.inWallets, 1'000'000'000'000);
  // With no wallet_slot_count in the document, citizen_count's 12 is read as slots; once a slot
  // count of 15 is added below, the same 12 is shown as citizens.
  EXPECT_EQ(v.countsLine, "12 wallet slots · citizen count unavailable from this node");
  EXPECT_TRUE(v.invariantOk);
  EXPECT_EQ(v.liveTotal, 30'000'000'000'000);
  ASSERT_TRUE(v.fees.has_value()) << "inflows alone show the section, zeros elsewhere";
  EXPECT_EQ(v.fees->paidOut, 0);
  ASSERT_EQ(v.fees->byPool.size(), 1u);
  EXPECT_EQ(v.fees->byPool[0].label, "?");

  Json broken = snapshot();
  // Without the node's own sum the total is 29,000,000,000,000 in pools plus 1,000,000,000,000 in
  // wallets, the same figure as before. The missing verdict still counts as a broken invariant.
  broken.erase("invariant");
  broken.erase("inflows");
  // An empty payouts object is not enough to bring up the fees section.
  broken["operator_payouts"] = Json::object();
  broken["wallets"]["wallet_slot_count"] = 15;
  v = EconomyView::from(broken);
  EXPECT_FALSE(v.invariantOk);
  EXPECT_EQ(v.liveTotal, 30'000'000'000'000) << "pools plus wallets when the node gave no sum";
  EXPECT_FALSE(v.fees.has_value());
  EXPECT_EQ(v.countsLine, "12 citizens · 15 wallet slots");
}

class EconomyScreenTest : public mox::testing::WidgetFixture {};

TEST_F(EconomyScreenTest, ErrorUntilTheFirstSnapshotThenKeepsIt) {
  std::optional<Json> answer;
  int fetches = 0;
  // The lambda holds answer by reference, so a fetch returns what the variable holds when it runs;
  // an empty optional stands for no node replying.
  auto* logic = new EconomyLogic([&]() -> QCoro::Task<std::optional<Json>> {
    ++fetches;
    co_return answer;
  });
  EconomySnapshotScreen screen(logic);
  screen.resize(800, 600);
  screen.show();
  auto* state = screen.findChild<ui::StateStack*>();
  ASSERT_TRUE(waitUntil([&] { return state->state() == ui::StateStack::State::error; }));
  EXPECT_EQ(state->errorBanner()->message(), "Could not reach any relay node.");

  answer = snapshot();
  QTest::mouseClick(state->errorBanner()->retryButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return state->state() == ui::StateStack::State::content; }));
  EXPECT_EQ(screen.findChild<QLabel*>("economy_cap")->text(), "50,000,000 MOX");
  EXPECT_EQ(screen.findChild<QLabel*>("economy_status")->text(), "Network supply within 50M cap");
  const QString updated = screen.findChild<QLabel*>("economy_updated")->text();
  EXPECT_TRUE(updated.startsWith("Updated ")) << updated.toStdString();

  answer.reset();
  // A failed poll leaves the page as it was, so the fetch count is the sign that the click led to
  // a poll.
  const int before = fetches;
  QTest::mouseClick(screen.findChild<QPushButton*>("economy_refresh"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return fetches == before + 1; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(state->state(), ui::StateStack::State::content) << "a failed poll keeps the snapshot";
  EXPECT_EQ(screen.findChild<QLabel*>("economy_updated")->text(), updated);

  Json broken = snapshot();
  broken.erase("invariant");
  answer = broken;
  logic->fetch();
  ASSERT_TRUE(waitUntil([&] {
    return screen.findChild<QLabel*>("economy_status")->text() == "SUPPLY INVARIANT BROKEN";
  }));

  // A narrow page reads as one column; a wide one sets the reserve pools beside the supply.
  const auto box = [&](const char* name) {
    // Positions are taken relative to the page, so that widgets with different parents can be
    // compared.
    auto* widget = screen.findChild<QWidget*>(name);
    return widget ? QRect(widget->mapTo(&screen, QPoint(0, 0)), widget->size()) : QRect();
  };
  EXPECT_FALSE(screen.twoColumns());
  EXPECT_TRUE(
      waitUntil([&] { return box("economy_pool_0").top() > box("economy_supply").bottom(); }));
  screen.resize(1200, 700);
  ASSERT_TRUE(waitUntil([&] {
    return screen.twoColumns() && box("economy_pool_0").left() > box("economy_supply").right();
  }));
  // Being to the right is not enough: the pools must also start above the supply's bottom edge, or
  // they would stand a row further down.
  EXPECT_LT(box("economy_pool_0").top(), box("economy_supply").bottom());
}

}  // namespace
}  // namespace mox::screens
