// The app's exchange wrappers against the real mox-node: the app trades with a citizen played
// by the probe, as seller and as buyer, through every wrapper and the three exchange streams.

#ifdef MOX_NODE_EXECUTABLE

#include "requests/exchange_requests.h"
#include "requests/wallet/requests_fixture.h"

namespace mox::requeststest {
namespace {

using sdk::ExchangeRequests;

class ExchangeRequestsTest : public RequestsNodeFixture {
 protected:
  // The probe's frames, signed as `c`, until a frame of `until`.
  static std::vector<Json> as(const Citizen& c, const std::vector<Json>& frames,
                              const std::string& until) {
    std::vector<std::string> args{"--wait", "10000", "--until", until};
    for (const auto& f : frames) {
      args.push_back("--send");
      args.push_back(json::compact(f));
    }
    return probe(c, args);
  }
  static Json one(const Citizen& c, const Json& frame, const std::string& reply) {
    const auto found = ofType(as(c, {frame}, reply), reply);
    return found.empty() ? Json() : found.back();
  }

  // Frames of one stream, as they arrive.
  template <class Signal>
  std::shared_ptr<std::vector<Json>> collect(Signal signal) {
    auto frames = std::make_shared<std::vector<Json>>();
    QObject::connect(&RelayConnector::streams(), signal, &_context,
                     [frames](const Json& frame) { frames->push_back(frame); });
    return frames;
  }

 private:
  QObject _context;
};

TEST_F(ExchangeRequestsTest, TheAppSellsThroughEveryWrapper) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  signIn(alice);
  auto states = collect(&sdk::RelayStreams::exchangeStateStream);
  auto updates = collect(&sdk::RelayStreams::exchangeUpdateStream);
  auto chats = collect(&sdk::RelayStreams::exchangeChatStream);
  run(ExchangeRequests::subscribeExchange());
  ASSERT_TRUE(pumpUntil([&] { return !states->empty(); })) << output();

  const auto listed =
      run(ExchangeRequests::listExchangeOrder(alice.id, "bank transfer", 7, "SEPA", 10.0));
  ASSERT_EQ(listed["success"], true) << listed;
  const std::string orderId = json::getString(listed, "order_id");
  ASSERT_TRUE(pumpUntil([&] { return !updates->empty(); }));
  EXPECT_EQ(updates->back()["event"], "new");
  EXPECT_EQ(updates->back()["order"]["order_id"], orderId);
  // The app's listings are priced by agreement, and the book it asks for is theirs.
  const auto book = run(ExchangeRequests::getOrderBook());
  ASSERT_TRUE(book) << output();
  ASSERT_EQ((*book)["bids"].size(), 1u) << *book;
  EXPECT_EQ((*book)["bids"][0]["total_mox"], 10.0);

  // Bob asks for a price; the seller's inbox shows him, the app accepts.
  const Json offer{
      {"type", "EXCHANGE_CHAT_SEND"}, {"order_id", orderId}, {"content", "[[OFFER]]950"}};
  ASSERT_EQ(one(bob, offer, "EXCHANGE_CHAT_SEND_RESULT")["success"], true);
  ASSERT_TRUE(pumpUntil([&] { return !chats->empty(); }));
  EXPECT_EQ(chats->back()["from_id"], bob.sid());
  EXPECT_GT(json::getInt(chats->back(), "created_at"), 0);
  const auto threads =
      run(ExchangeRequests::getExchangeChatThreads(QString::fromStdString(orderId)));
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["buyer_id"], bob.sid());
  const auto accepted = run(ExchangeRequests::sendExchangeChatMessage(
      QStringLiteral("[[ACCEPT]]950"), alice.id, QString::fromStdString(orderId), bob.id));
  EXPECT_EQ(accepted["success"], true) << accepted;
  const auto thread = run(ExchangeRequests::getExchangeChatMessages(
      QString::fromStdString(orderId), std::optional<QString>(bob.id)));
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[1]["content"], "[[ACCEPT]]950");

  // The edit sheet's description and extension reach the order.
  const auto edited = run(ExchangeRequests::editExchangeOrder(QString::fromStdString(orderId),
                                                              alice.id, 1, "cash only"));
  ASSERT_EQ(edited["success"], true) << edited;
  EXPECT_EQ(edited["order"]["memo"], "cash only");
  EXPECT_EQ(json::getInt(edited["order"], "expires_at"),
            json::getInt(listed["order"], "expires_at") + 24 * 3'600'000);

  const auto filled = one(
      bob,
      Json{{"type", "EXCHANGE_FILL_ORDER"}, {"order_id", orderId}, {"agreed_price_per_mox", 950}},
      "EXCHANGE_ORDER_FILLED");
  ASSERT_EQ(filled["success"], true) << filled;
  const auto listings = run(ExchangeRequests::viewMyListings(alice.id));
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0]["status"], "filled");
  EXPECT_EQ(listings[0]["filled_by"], bob.sid());

  const auto confirmed =
      run(ExchangeRequests::confirmDelivery(QString::fromStdString(orderId), alice.id));
  ASSERT_EQ(confirmed["success"], true) << confirmed;
  EXPECT_EQ(confirmed["released_seeds"], 10 * kCoin - kCoin / 10);
  const auto history = run(ExchangeRequests::getPriceHistory());
  ASSERT_TRUE(history);
  ASSERT_EQ((*history)["fills"].size(), 1u);
  EXPECT_EQ((*history)["fills"][0]["price"], 950.0);

  // A second listing, cancelled: the escrow comes back.
  const auto second =
      run(ExchangeRequests::listExchangeOrder(alice.id, "[SERVICE] logo design", 1, "", 2.0));
  ASSERT_EQ(second["success"], true);
  const auto cancelled = run(ExchangeRequests::cancelExchangeOrder(
      QString::fromStdString(json::getString(second, "order_id")), alice.id));
  EXPECT_EQ(cancelled["returned_seeds"], 2 * kCoin);
  ExchangeRequests::unsubscribeExchange();
}

TEST_F(ExchangeRequestsTest, TheAppBuysThenAsksForARefundAndDisputes) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  enrolled();  // a juror for the dispute's case
  const std::string refund = "ORD-R-" + crypto::randomHex(4);
  const std::string dispute = "ORD-D-" + crypto::randomHex(4);
  for (const auto& id : {refund, dispute}) {
    const Json order{{"type", "EXCHANGE_LIST_ORDER"},
                     {"order_id", id},
                     {"mox_amount", 3 * kCoin},
                     {"currency_code", "OTC"}};
    ASSERT_EQ(one(bob, order, "EXCHANGE_ORDER_LISTED")["success"], true);
  }
  signIn(alice);
  for (const auto& id : {refund, dispute}) {
    const auto filled =
        run(ExchangeRequests::fillExchangeOrder(QString::fromStdString(id), alice.id));
    ASSERT_EQ(filled["success"], true) << filled;
    EXPECT_EQ(filled["order_id"], id);
  }
  EXPECT_EQ(run(ExchangeRequests::viewMyFilledOrders(alice.id)).size(), 2u);

  const auto refunded =
      run(ExchangeRequests::requestExchangeRefund(QString::fromStdString(refund), alice.id));
  EXPECT_EQ(refunded["success"], true) << refunded;
  const auto disputed =
      run(ExchangeRequests::raiseExchangeDispute(QString::fromStdString(dispute), alice.id));
  EXPECT_EQ(disputed["success"], true) << disputed;
  // Settled already: each answer names its own order, refused.
  const auto again =
      run(ExchangeRequests::requestExchangeRefund(QString::fromStdString(dispute), alice.id));
  EXPECT_EQ(again["error"], "ORDER_NOT_FOUND_OR_NOT_REFUNDABLE");
  EXPECT_EQ(again["order_id"], dispute);

  const auto balance = one(bob, Json{{"type", "BALANCE_QUERY"}}, "MOX_BALANCE_RESULT");
  EXPECT_EQ(balance["spendable_seeds"], kReward - 3 * kCoin);
  EXPECT_EQ(balance["locked_seeds"], 3 * kCoin);
}

// A change sets off a burst of frames (the change, the subscription, both lists): a list
// asked for in the second the node has already taken 20 frames is refused unread, and is asked
// for again once that second has passed instead of coming back as no list.
TEST_F(ExchangeRequestsTest, AListRefusedForTheFrameLimitIsAskedForAgain) {
  const auto alice = enrolled();
  signIn(alice);
  const auto listed = run(ExchangeRequests::listExchangeOrder(alice.id, "cash", 7, "SEPA", 2.0));
  ASSERT_EQ(listed["success"], true) << listed;
  int written = 0;
  const auto write = [](int& count) -> QCoro::Task<void> {
    Json frame{{"type", "EXCHANGE_ORDER_BOOK"}, {"limit", 1}, {"currency_code", "OTC"}};
    co_await RelayConnector::send(frame);
    ++count;
  };
  std::vector<QCoro::Task<void>> burst;
  for (int i = 0; i < 24; ++i) burst.push_back(write(written));
  ASSERT_TRUE(pumpUntil([&] { return written == 24; }));

  const auto mine = run(ExchangeRequests::myListings(alice.id));
  ASSERT_TRUE(mine.has_value()) << output();
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0]["order_id"], listed["order_id"]);
}

}  // namespace
}  // namespace mox::requeststest

#endif
