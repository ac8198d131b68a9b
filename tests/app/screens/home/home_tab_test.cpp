// The home tab as drawn: hiding the balance hides every amount on the page, not only the card's,
// and a citizen in the recent list reads by palm name with the shortened ID beside it.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>

#include <memory>

#include "home/home_logic.h"
#include "home/home_tab.h"
#include "platform/preferences.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::waitUntil;

constexpr qint64 kNow = 1'800'000'000'000;
const char* const kPayer = "MOX-0123456789ABCDEF0123";

HomeServices scripted() {
  HomeServices s;
  s.queryBalance = [](QString) -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; };
  s.storeBalance = [](qint64) -> QCoro::Task<void> { co_return; };
  s.allocationList = [](QString) -> QCoro::Task<Json> {
    co_return Json{{"allocations", Json::array()}, {"total_locked_seeds", 2'000'000}};
  };
  s.myListings = [](QString) -> QCoro::Task<std::vector<Json>> {
    co_return std::vector<Json>{{{"status", "open"}, {"mox_amount", 3'000'000}}};
  };
  s.pioneerStatus = [](QString) -> QCoro::Task<Json> { co_return Json{{"success", false}}; };
  s.palmName = [] { return QStringLiteral("AmberFalcon"); };
  s.nickname = [](QString) { return QStringLiteral("QuietRiver"); };
  s.palmNameOf = [](QString) { return QStringLiteral("IronHawk"); };
  s.transactions = []() -> QCoro::Task<std::vector<Json>> {
    co_return std::vector<Json>{
        {{"type", "received"}, {"counterparty_id", kPayer}, {"amount_seeds", 12'500'000},
         {"timestamp", kNow - 60'000}},
        {{"type", "enrollment_reward"}, {"counterparty_id", "MOX-POOL-CITIZEN-ENROLLMENT"},
         {"amount_seeds", 500'000}}};
  };
  s.enrollmentInProgress = [] { return false; };
  s.nowMs = [] { return kNow; };
  return s;
}

// Every text the page shows: labels (chips are labels) and buttons, visible ones only.
QStringList shownTexts(QWidget* page) {
  // Rows added to a shown page show once the event loop comes round.
  QCoreApplication::processEvents();
  QStringList texts;
  for (auto* label : page->findChildren<QLabel*>()) {
    if (label->isVisibleTo(page)) texts << label->text();
  }
  for (auto* button : page->findChildren<QAbstractButton*>()) {
    if (button->isVisibleTo(page)) texts << button->text();
  }
  return texts;
}

class HomeTabTest : public mox::testing::WidgetFixture {
 protected:
  // The tab on a default-size window, started and showing its recent rows.
  HomeTab& open() {
    logic = new HomeLogic(QStringLiteral("MOX-FEDCBA9876543210"), 750'000, [](qint64) {},
                          scripted());
    tab = std::make_unique<HomeTab>(logic);
    tab->resize(1280, 720);
    tab->show();
    logic->start();
    EXPECT_TRUE(waitUntil(
        [&] { return tab->findChild<QLabel*>(QStringLiteral("homeRecentAmount_1")) != nullptr; }));
    return *tab;
  }

  HomeLogic* logic = nullptr;  // owned by the tab
  std::unique_ptr<HomeTab> tab;
};

TEST_F(HomeTabTest, HiddenBalanceHidesEveryAmountOnThePage) {
  platform::Preferences::setDouble("mox_usd_rate", 2.0);
  HomeTab& tab = open();
  ASSERT_TRUE(waitUntil([&] { return logic->escrowSeeds() > 0 && logic->vaultSeeds() > 0; }));

  // An amount: a figure followed by a unit, or the balance's sign followed by a figure.
  static const QRegularExpression amount(QStringLiteral("\\d[\\d,.]*\\s*(MOX|Seeds)|⟡\\s*\\d"));
  const auto amounts = [&] { return shownTexts(&tab).filter(amount); };
  const QStringList before = amounts();
  for (const char* expected : {"⟡ 0.750000", "750,000 Seeds", "2.00 MOX in MOX Vault",
                               "3.00 MOX in MOX Shield (exchange)", "12.50 MOX", "0.500000 MOX"}) {
    EXPECT_TRUE(before.contains(QString::fromUtf8(expected))) << expected;
  }

  QTest::mouseClick(tab.findChild<QAbstractButton*>(QStringLiteral("homeBalanceToggle")),
                    Qt::LeftButton);
  ASSERT_FALSE(logic->balanceVisible());
  EXPECT_TRUE(amounts().isEmpty()) << amounts().join(QStringLiteral(" | ")).toStdString();
  auto* masked = tab.findChild<QLabel*>(QStringLiteral("homeRecentAmount_0"));
  EXPECT_EQ(masked->text(), QString::fromUtf8(HomeLogic::kHiddenAmount));
  EXPECT_TRUE(masked->isVisibleTo(&tab)) << "the rows are there, their amounts masked";

  QTest::mouseClick(tab.findChild<QAbstractButton*>(QStringLiteral("homeBalanceToggle")),
                    Qt::LeftButton);
  EXPECT_EQ(amounts().size(), before.size());
}

TEST_F(HomeTabTest, RecentCitizensReadByPalmNameAndPoolsByTheirId) {
  HomeTab& tab = open();
  auto* name = tab.findChild<QLabel*>(QStringLiteral("homeRecentName_0"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "IronHawk");
  // The network's pools have no palm name.
  EXPECT_EQ(tab.findChild<QLabel*>(QStringLiteral("homeRecentName_1")), nullptr);
}

}  // namespace
}  // namespace mox::screens
