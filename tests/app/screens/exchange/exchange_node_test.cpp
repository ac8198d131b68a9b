// The exchange screen against the real mox-node: the app's citizen trades with two others who
// act through the command line (their wallets restored from their phrases) — a listing that
// appears live and is filled through its dialog, the seller's release, an own listing cancelled,
// a refund and a dispute, two fills in flight at once, the order book after two trades at agreed
// prices, and what the screen keeps when the node restarts or goes silent.

#ifdef MOX_NODE_EXECUTABLE

#include "exchange_node_fixture.h"

namespace mox::requeststest {
namespace {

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
  EXPECT_EQ(lines.fills[0].price, "1,010.00 MOX");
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
