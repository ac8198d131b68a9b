// The exchange screen against the real mox-node: the app's citizen trades with two others who
// act through the command line (their wallets restored from their phrases) — a listing that
// appears live and is filled through its dialog, the seller's release, an own listing cancelled,
// a refund and a dispute, two fills in flight at once, the order book after two trades at agreed
// prices, and what the screen keeps when the node restarts or goes silent.

#ifdef MOX_NODE_EXECUTABLE

#include <signal.h>

#include <algorithm>

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "../../cli/cli_process.h"
#include "exchange/browse_tab.h"
#include "exchange/exchange_screen.h"
#include "exchange/order_book_tab.h"
#include "exchange/spark_line.h"
#include "requests/request_family_kit.h"
#include "requests/wallet/requests_fixture.h"
#include "requests/wallet_requests.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/swipe_pages.h"

namespace mox::requeststest {
namespace {

using screens::ExchangeLogic;
using screens::ExchangeScreen;

// A citizen's command-line wallet: its own app-data folder, restored from the phrase.
struct CliWallet {
  Citizen citizen;
  std::unique_ptr<QTemporaryDir> home = std::make_unique<QTemporaryDir>();
};

class ExchangeNodeTest : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
  }

  static mox::test::ProcessResult cli(const CliWallet& w, std::vector<std::string> args) {
    std::vector<std::string> full{"--cli"};
    full.insert(full.end(), args.begin(), args.end());
    if (args.front() != "restore") {
      full.push_back("--node");
      full.push_back("wss://127.0.0.1:" + std::to_string(ports->moxPort));
    }
    return mox::test::runProcess((mox::test::binDir() / "MoxNode").string(), full,
                                 {{"MOX_APP_DATA_DIR", w.home->path().toStdString()}});
  }
  // An enrolled citizen with a command-line wallet.
  static CliWallet trader() {
    CliWallet w{enrolled()};
    const auto restored = cli(w, {"restore", "--seed", w.citizen.phrase});
    EXPECT_EQ(restored.code, 0) << restored.err;
    return w;
  }
  // Lists coins for sale from the command line; the new order's id.
  static QString list(const CliWallet& w, const std::string& coins) {
    const auto r = cli(w, {"exchange", "create", "--amount", coins, "--memo", "cash or SEPA",
                           "--payment", "SEPA"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto m =
        QRegularExpression(QStringLiteral("order=(\\S+)")).match(QString::fromStdString(r.out));
    return m.captured(1);
  }
  static void ok(const mox::test::ProcessResult& r) { EXPECT_EQ(r.code, 0) << r.out << r.err; }

  // The screen as the home tab opens it, in a window of `size`.
  ExchangeScreen* openScreen(const Citizen& c, QSize size = {1280, 720}) {
    _host = std::make_unique<QWidget>();
    ui::setModalHost(_host.get());
    auto* column = new QVBoxLayout(_host.get());
    column->setContentsMargins(0, 0, 0, 0);
    _screen = new ExchangeScreen(c.id, kReward);
    column->addWidget(_screen);
    _host->resize(size);
    _host->show();
    EXPECT_TRUE(pumpUntil([&] { return !_screen->logic()->loadingOrders(); }, 30s)) << output();
    return _screen;
  }
  ui::Dialog* shownDialog() const {
    for (auto* dialog : _host->findChildren<ui::Dialog*>()) {
      if (dialog->isVisible()) return dialog;
    }
    return nullptr;
  }
  ExchangeLogic* logic() const { return _screen->logic(); }
  bool inBrowse(const QString& orderId) const {
    for (const auto& o : logic()->orders()) {
      if (QString::fromStdString(json::getString(o, "order_id")) == orderId) return true;
    }
    return false;
  }
  // Confirms the dialog that the screen shows next; its title.
  QString confirmDialog() {
    ui::Dialog* dialog = nullptr;
    EXPECT_TRUE(pumpUntil([&] { return (dialog = shownDialog()) != nullptr; }));
    if (!dialog) return {};
    const QString title = dialog->findChild<QLabel*>(QStringLiteral("dialog_title"))->text();
    dialog->confirmButton()->click();
    return title;
  }
  // The next notice's text.
  QString nextNotice() {
    QString text;
    auto connection = QObject::connect(
        logic(), &ExchangeLogic::notice,
        [&text](const QString& said, ExchangeLogic::NoticeTone) { text = said; });
    EXPECT_TRUE(pumpUntil([&] { return !text.isEmpty(); }, 40s)) << output();
    QObject::disconnect(connection);
    return text;
  }
  Json browseOrder(const QString& orderId) const {
    for (const auto& o : logic()->orders()) {
      if (QString::fromStdString(json::getString(o, "order_id")) == orderId) return o;
    }
    return Json{{"order_id", orderId.toStdString()}};
  }
  qint64 balance(const Citizen& c) { return run(sdk::WalletRequests::queryBalance(c.id)).value_or(-1); }

  void TearDown() override {
    _host.reset();
    RequestsNodeFixture::TearDown();
  }

  std::unique_ptr<QWidget> _host;
  ExchangeScreen* _screen = nullptr;
};

TEST_F(ExchangeNodeTest, AListingAppearsLiveIsFilledAndItsReleasePaysTheApp) {
  const auto alice = enrolled();
  const auto bob = trader();
  signInWithWallet(alice);
  openScreen(alice);

  const QString orderId = list(bob, "10");
  ASSERT_FALSE(orderId.isEmpty());
  ASSERT_TRUE(pumpUntil([&] { return inBrowse(orderId); })) << output();
  const Json record = browseOrder(orderId);
  EXPECT_EQ(record["seller_reputation_score"], 100.0);

  // The wide Browse shows the selected order beside the list, its "Fill Order" a button.
  auto* view = _screen->browse()->list();
  view->setCurrentIndex(_screen->browse()->model()->index(_screen->browse()->model()->rowOf(orderId)));
  _screen->findChild<QPushButton*>(QStringLiteral("exchange_detail_fill"))->click();
  EXPECT_EQ(confirmDialog(), "Fill Order");
  EXPECT_EQ(nextNotice(), "Order filled — deliver the item to release escrow");
  EXPECT_TRUE(pumpUntil([&] { return !inBrowse(orderId); })) << output();

  const qint64 before = balance(alice);
  ok(cli(bob, {"exchange", "confirm", "--order", orderId.toStdString()}));
  EXPECT_EQ(balance(alice), before + 10 * kCoin - kCoin / 10);  // less the 1 % fee
}

TEST_F(ExchangeNodeTest, OwnListingRefundDisputeAndTwoFillsAtOnce) {
  const auto alice = enrolled();
  const auto bob = trader();
  enrolled();  // a juror for the dispute
  signInWithWallet(alice);
  openScreen(alice);

  // An own listing, made with the app's phrase: "Your Listing" and "Cancel", which gives the
  // escrow back.
  const qint64 start = balance(alice);
  const std::string own = "ORD-OWN-" + crypto::randomHex(4);
  probe(alice, {"--wait", "10000", "--until", "EXCHANGE_ORDER_LISTED", "--send",
                json::compact(Json{{"type", "EXCHANGE_LIST_ORDER"},
                                   {"order_id", own},
                                   {"mox_amount", 5 * kCoin},
                                   {"memo", "[SERVICE] Logo design"},
                                   {"currency_code", "OTC"}})});
  const QString ownId = QString::fromStdString(own);
  ASSERT_TRUE(pumpUntil([&] { return inBrowse(ownId); })) << output();
  const auto card = screens::exchange::orderCard(browseOrder(ownId), alice.id, 0);
  EXPECT_TRUE(card.own);
  EXPECT_TRUE(card.canCancel);
  EXPECT_FALSE(card.canFill);
  logic()->cancelOrder(browseOrder(ownId));
  EXPECT_EQ(confirmDialog(), "Cancel Order");
  EXPECT_EQ(nextNotice(), "Order cancelled — MOX refunded");
  EXPECT_EQ(balance(alice), start);

  // Two fills out at once: each answer reaches its own request.
  const QString refund = list(bob, "3");
  const QString dispute = list(bob, "4");
  ASSERT_TRUE(pumpUntil([&] { return inBrowse(refund) && inBrowse(dispute); })) << output();
  std::vector<QString> notices;
  QObject::connect(logic(), &ExchangeLogic::notice,
                   [&](const QString& text, ExchangeLogic::NoticeTone) { notices.push_back(text); });
  {
    // The node holds both until it goes on, then answers them in turn.
    node->signal(SIGSTOP);
    const auto resume = qScopeGuard([] { node->signal(SIGCONT); });
    logic()->fillOrder(Json{{"order_id", "ORD-NOBODY"}});
    EXPECT_EQ(confirmDialog(), "Fill Order");
    logic()->fillOrder(browseOrder(refund));
    EXPECT_EQ(confirmDialog(), "Fill Order");
    pump(300ms);
  }
  ASSERT_TRUE(pumpUntil([&] { return notices.size() == 2; }, 40s)) << output();
  std::sort(notices.begin(), notices.end());
  EXPECT_EQ(notices, (std::vector<QString>{"Order filled — deliver the item to release escrow",
                                           "This order is no longer open"}));
  logic()->fillOrder(browseOrder(dispute));
  EXPECT_EQ(confirmDialog(), "Fill Order");
  EXPECT_EQ(nextNotice(), "Order filled — deliver the item to release escrow");

  // The buyer's settlements through the state's slots, with their notices.
  logic()->requestRefund(Json{{"order_id", refund.toStdString()}});
  EXPECT_EQ(confirmDialog(), "Request Refund");
  EXPECT_EQ(nextNotice(), "Refund processed — MOX returned to seller");
  logic()->raiseDispute(Json{{"order_id", dispute.toStdString()}});
  EXPECT_EQ(confirmDialog(), "Raise Dispute");
  const QString filed = nextNotice();
  EXPECT_TRUE(filed.startsWith("Dispute filed — case CASE-")) << filed.toStdString();
  EXPECT_TRUE(filed.endsWith(" assigned to Justice Council")) << filed.toStdString();
  // The refund and the dispute reloaded the fills.
  ASSERT_TRUE(pumpUntil([&] {
    const auto& fills = logic()->myFills();
    if (!fills || fills->size() < 2) return false;
    int settled = 0;
    for (const auto& o : *fills) {
      settled += o["status"] == "refunded" || o["status"] == "disputed";
    }
    return settled == 2;
  })) << output();
}

TEST_F(ExchangeNodeTest, TheOrderBookAfterTwoFillsAtAgreedPrices) {
  const auto alice = enrolled();
  const auto bob = trader();
  const auto carol = trader();
  for (const auto& [coins, price] : {std::pair{"2", "950"}, std::pair{"3", "1010"}}) {
    const QString id = list(bob, coins);
    const auto order = id.toStdString();
    ok(cli(carol, {"exchange", "chat-send", "--order", order, "--to", bob.citizen.sid(),
                   std::string("[[OFFER]]") + price}));
    ok(cli(bob, {"exchange", "chat-send", "--order", order, "--to", carol.citizen.sid(),
                 std::string("[[ACCEPT]]") + price}));
    ok(cli(carol, {"exchange", "fill", "--order", order, "--agreed", price}));
  }
  list(bob, "4");
  list(bob, "6");
  signInWithWallet(alice);
  auto* screen = openScreen(alice, {400, 720});
  screen->tabs()->setCurrentIndex(ExchangeLogic::orderBookTab);
  ASSERT_TRUE(pumpUntil([&] { return logic()->fills().size() >= 2 && !logic()->loadingBook(); },
                        30s))
      << output();
  const auto& lines = screen->orderBook()->lines();
  ASSERT_FALSE(lines.depth.empty());
  // The open orders of this suite's node sit at one price level, the deepest: a full bar.
  EXPECT_EQ(lines.depth[0].price, "0.00 MOX");
  EXPECT_DOUBLE_EQ(lines.depth[0].share, 1.0);
  ASSERT_GE(lines.fills.size(), 2u);
  EXPECT_EQ(lines.fills[0].price, "1010.00 MOX");
  EXPECT_EQ(lines.fills[0].amount, "3.00 MOX");
  EXPECT_EQ(lines.fills[1].price, "950.00 MOX");
  const auto& points = *lines.chart.points();
  EXPECT_EQ(std::vector<double>(points.end() - 2, points.end()), (std::vector<double>{950, 1010}));
  EXPECT_TRUE(screen->priceStrip()->isVisible());
  EXPECT_EQ(screen->orderBook()->depthList()->model()->rowCount(),
            static_cast<int>(2 + 1 + lines.depth.size() + lines.fills.size()));
}

TEST_F(ExchangeNodeTest, ARestartedNodeRefillsBrowseAndASilentOneChangesNothing) {
  const auto alice = enrolled();
  const auto bob = trader();
  const QString first = list(bob, "2");
  signInWithWallet(alice);
  openScreen(alice);
  ASSERT_TRUE(inBrowse(first));

  // Down and up again on the same ports and data: the new session subscribes again, and
  // Browse, asked meanwhile, waits for it and refills.
  node->signal(SIGTERM);
  ASSERT_TRUE(node->waitExit(30s));
  ASSERT_TRUE(pumpUntil([] { return !RelayConnector::isConnected(); }, 30s));
  logic()->resubscribeOrders();
  EXPECT_TRUE(logic()->loadingOrders());
  node = std::make_unique<NodeProcess>(
      MOX_NODE_EXECUTABLE, NodeProcess::defaultEnv(dir->path() / "data", *ports), dir->path());
  ASSERT_TRUE(node->waitForLine("Node running", 60s)) << node->output();
  ASSERT_TRUE(pumpUntil([&] { return !logic()->loadingOrders() && inBrowse(first); }, 60s))
      << output();
  const QString second = list(bob, "3");
  EXPECT_TRUE(pumpUntil([&] { return inBrowse(second); })) << output();

  // Silent: every load runs out, and the lists and the balance keep what they showed.
  logic()->setTab(ExchangeLogic::orderBookTab);
  ASSERT_TRUE(pumpUntil([&] {
    return !logic()->loadingBook() && !logic()->bids().empty() && logic()->myFills() &&
           !logic()->loadingFills() && !logic()->loadingListings();
  }, 30s));
  const auto bids = logic()->bids();
  const auto fills = *logic()->myFills();
  const qint64 shownBalance = logic()->liveBalanceSeeds();
  const auto orders = logic()->orders();
  sdk::RequestKit::setWaitCap(500ms);
  sdk::WalletRequests::setBalanceWait(500ms);
  const auto restore = qScopeGuard([] {
    node->signal(SIGCONT);
    sdk::RequestKit::setWaitCap(std::nullopt);
    sdk::WalletRequests::setBalanceWait(sdk::WalletRequests::kBalanceWait);
  });
  node->signal(SIGSTOP);
  logic()->loadMyFilledOrders();
  logic()->loadOrderBook();
  logic()->refreshLiveBalance();
  pump(100ms);
  ASSERT_TRUE(pumpUntil([&] { return !logic()->loadingBook() && !logic()->loadingFills(); }, 20s));
  pump(800ms);
  EXPECT_EQ(logic()->bookError(), "No response from relay");
  EXPECT_EQ(logic()->fillsError(), "No response from relay");
  EXPECT_EQ(logic()->bids(), bids);
  EXPECT_EQ(*logic()->myFills(), fills);
  EXPECT_EQ(logic()->liveBalanceSeeds(), shownBalance);
  EXPECT_EQ(logic()->orders(), orders);
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
