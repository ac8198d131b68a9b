// A listing whose first answer is lost on the way back, against a scripted node: the node
// records the first try but its answer never arrives, and it refuses the retry because the
// retry carries the same order id. The sheet finds the order among the citizen's own listings
// and ends as listed, with the drafts gone.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "exchange/exchange_screen.h"
#include "fakenode/fake_node_fixture.h"
#include "messaging/draft_manager.h"
#include "requests/wallet_requests.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"

namespace mox::fakenode {
namespace {

using screens::ExchangeLogic;
using screens::ExchangeScreen;
using screens::ExchangeServices;

class ExchangeLostReplyTest : public FakeNodeFixture {
 protected:
  // The widgets need the GUI application before the fixture makes a core one.
  static void SetUpTestSuite() { mox::testing::ensureWidgetApp(); }

  void SetUp() override {
    FakeNodeFixture::SetUp();
    installIdentity();
    ASSERT_TRUE(connectTo(node));
    // The screen asks for the balance too; the scripted node never answers it.
    sdk::WalletRequests::setBalanceWait(250ms);
  }
  void TearDown() override {
    host.reset();
    sdk::WalletRequests::setBalanceWait(sdk::WalletRequests::kBalanceWait);
    FakeNodeFixture::TearDown();
  }

  ScriptedNode node;
  // The order id the node recorded from the first try (its scripts outlive the test's body).
  std::string recorded;
  std::unique_ptr<QWidget> host;
};

TEST_F(ExchangeLostReplyTest, ARetryRefusedForItsOwnIdEndsAsListed) {
  expectSilence();
  // The first try is recorded and never answered; the retry is refused for its id; the
  // citizen's listings hold the order.
  node.on("EXCHANGE_LIST_ORDER", "EXCHANGE_ORDER_LISTED", [this](const Json& request) {
    if (recorded.empty()) {
      recorded = request.at("order_id").get<std::string>();
      return std::optional<Json>();
    }
    return std::optional<Json>(echo(request, {"order_id"},
                                    {{"success", false}, {"error", "ORDER_ID_EXISTS"}}));
  });
  node.reply("EXCHANGE_VIEW_MY_LISTINGS", "EXCHANGE_MY_LISTINGS_LIST", [this](const Json&) {
    Json orders = Json::array();
    if (!recorded.empty()) {
      orders.push_back(Json{{"order_id", recorded}, {"seller_id", kCitizenId.toStdString()},
                            {"mox_amount", 2'000'000}, {"status", "open"}, {"memo", "cash"}});
    }
    return Json{{"success", true}, {"orders", orders}};
  });

  host = std::make_unique<QWidget>();
  ui::setModalHost(host.get());
  auto* column = new QVBoxLayout(host.get());
  auto* screen = new ExchangeScreen(kCitizenId, 5'000'000, ExchangeServices::real(services()));
  column->addWidget(screen);
  host->resize(400, 720);
  host->show();
  QString notice;
  QObject::connect(screen->logic(), &ExchangeLogic::notice,
                   [&notice](const QString& text, ExchangeLogic::NoticeTone) { notice = text; });

  screen->logic()->showListOrderSheet(false);
  QLineEdit* amount = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    return (amount = host->findChild<QLineEdit*>(QStringLiteral("listingAmountField")));
  }));
  QTest::keyClicks(amount, "2");
  QTest::keyClicks(host->findChild<QPlainTextEdit*>(QStringLiteral("listingDescField")), "cash");
  host->findChild<QPushButton*>(QStringLiteral("listOrderSubmit"))->click();
  ASSERT_TRUE(pumpUntil([&] { return !notice.isEmpty(); })) << notice.toStdString();
  EXPECT_EQ(notice, "Order listed — awaiting a buyer");
  const auto tries = node.framesOf("EXCHANGE_LIST_ORDER");
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[1].at("order_id"), recorded);
  EXPECT_EQ(screen->logic()->tab(), ExchangeLogic::myOrdersTab);
  EXPECT_TRUE(screen->logic()->amountText().isEmpty());
  EXPECT_TRUE(sdk::DraftManager::load(ExchangeLogic::kAmountDraft).isEmpty());
  // The sheet has closed: hidden, or already deleted once its closing ended.
  const auto* field = host->findChild<QLineEdit*>(QStringLiteral("listingAmountField"));
  EXPECT_TRUE(field == nullptr || !field->isVisible());
}

}  // namespace
}  // namespace mox::fakenode
