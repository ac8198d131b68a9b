// The exchange screen's state with scripted services: what the live feed does to Browse, what a
// load without an answer leaves in place, one order-book load at a time, nothing after the
// screen has gone, and each order action from its confirmation to its notice.

#include <gtest/gtest.h>

#include "scripted_market.h"
#include "support/widget_test.h"

namespace mox::screens::testing {
namespace {

using mox::testing::waitUntil;

class ExchangeLogicTest : public mox::testing::WidgetFixture {
 protected:
  std::unique_ptr<ExchangeLogic> make(qint64 balance = 0) {
    auto logic = std::make_unique<ExchangeLogic>(kMe, balance, market.services());
    QObject::connect(logic.get(), &ExchangeLogic::notice,
                     [this](const QString& text, ExchangeLogic::NoticeTone tone) {
                       notices.emplace_back(text, tone);
                     });
    logic->setAsk([this](ActionPrompt prompt) -> QCoro::Task<bool> {
      asked.push_back(prompt);
      co_return answer;
    });
    logic->start();
    settle();
    return logic;
  }
  static void settle() { waitUntil([] { return false; }, 30); }
  static std::vector<std::string> ids(const ExchangeLogic& logic) {
    std::vector<std::string> out;
    for (const auto& o : logic.orders()) out.push_back(o["order_id"]);
    return out;
  }

  ScriptedMarket market;
  std::vector<std::pair<QString, ExchangeLogic::NoticeTone>> notices;
  std::vector<ActionPrompt> asked;
  bool answer = true;
};

TEST_F(ExchangeLogicTest, TheLiveFeedKeepsBrowseToOpenOrders) {
  auto logic = make();
  EXPECT_TRUE(logic->loadingOrders());
  EXPECT_EQ(market.subscribes, 1);
  market.feeds.fullList(Json{{"orders", Json::array({order("A", kSeller),
                                                     order("B", kSeller, {{"status", "filled"}})})}});
  EXPECT_FALSE(logic->loadingOrders());
  EXPECT_EQ(ids(*logic), (std::vector<std::string>{"A"}));

  const auto change = [&](const char* event, Json o) {
    market.feeds.change(Json{{"event", event}, {"order", std::move(o)}});
  };
  change("new", order("A", kSeller, {{"memo", "2kg rice"}}));
  ASSERT_EQ(ids(*logic), (std::vector<std::string>{"A"}));
  EXPECT_EQ(logic->orders()[0]["memo"], "2kg rice");
  change("updated", order("Z", kSeller));
  change("removed", order("Y", kSeller));
  change("new", order("C", kSeller));
  EXPECT_EQ(ids(*logic), (std::vector<std::string>{"C", "A"}));
  // A trade that moved on leaves the market.
  change("updated", order("C", kSeller, {{"status", "filled"}, {"filled_by", kBuyer.toStdString()}}));
  EXPECT_EQ(ids(*logic), (std::vector<std::string>{"A"}));
  market.feeds.change(Json{{"event", "new"}});
  market.feeds.change(Json{{"event", "new"}, {"order", Json{{"seller_id", "x"}}}});
  EXPECT_EQ(ids(*logic), (std::vector<std::string>{"A"}));

  // A change of an own trade, whatever its word, reloads the citizen's lists.
  settle();
  const int listings = market.listingFetches;
  const int fills = market.fillFetches;
  change("shuffled", order("D", kSeller, {{"filled_by", kMe.toStdString()}}));
  change("updated", order("E", kMe));
  settle();
  EXPECT_EQ(market.listingFetches, listings + 2);
  EXPECT_EQ(market.fillFetches, fills + 2);
  EXPECT_EQ(ids(*logic), (std::vector<std::string>{"A"}));

  // A new session subscribes again without showing the spinner.
  market.feeds.newSession();
  settle();
  EXPECT_EQ(market.subscribes, 2);
  EXPECT_FALSE(logic->loadingOrders());
  logic->resubscribeOrders();
  EXPECT_TRUE(logic->loadingOrders());
  market.feeds.fullList(Json::object());
  EXPECT_TRUE(logic->orders().empty());
  EXPECT_FALSE(logic->loadingOrders());
}

TEST_F(ExchangeLogicTest, ALoadWithoutAnAnswerKeepsWhatWasShown) {
  market.listings = std::nullopt;
  market.balance = std::nullopt;
  auto logic = make(5'000'000);
  // Never answered: nothing to show but the failure.
  EXPECT_FALSE(logic->myListings().has_value());
  EXPECT_EQ(logic->listingsError(), "No response from relay");
  EXPECT_EQ(logic->liveBalanceSeeds(), 5'000'000);

  market.listings = std::vector<Json>{order("L", kMe)};
  market.book = Json{{"bids", Json::array({Json{{"price", 1}, {"total_mox", 2}}})}};
  market.balance = 0;
  logic->loadMyListings();
  logic->loadOrderBook();
  logic->refreshLiveBalance();
  settle();
  ASSERT_TRUE(logic->myListings().has_value());
  EXPECT_EQ(logic->myListings()->size(), 1u);
  EXPECT_TRUE(logic->listingsError().isEmpty());
  EXPECT_EQ(logic->bids().size(), 1u);
  // An answered 0 is shown as 0.
  EXPECT_EQ(logic->liveBalanceSeeds(), 0);

  market.listings = std::nullopt;
  market.book = std::nullopt;
  market.balance = std::nullopt;
  logic->loadMyListings();
  logic->loadOrderBook();
  logic->refreshLiveBalance();
  settle();
  EXPECT_EQ(logic->myListings()->size(), 1u);
  EXPECT_EQ(logic->listingsError(), "No response from relay");
  EXPECT_EQ(logic->bids().size(), 1u);
  EXPECT_EQ(logic->bookError(), "No response from relay");
  EXPECT_FALSE(logic->loadingBook());
  EXPECT_EQ(logic->liveBalanceSeeds(), 0);
}

TEST_F(ExchangeLogicTest, OneOrderBookLoadAtATimeAndTabsLoadTheirLists) {
  market.bookGate.close();
  market.drafts[ExchangeLogic::kAmountDraft] = QStringLiteral("12.5");
  auto logic = make();
  EXPECT_EQ(logic->amountDraft(), "12.5");
  EXPECT_TRUE(logic->loadingBook());
  logic->setTab(ExchangeLogic::orderBookTab);
  logic->setTab(ExchangeLogic::orderBookTab);
  logic->loadOrderBook();
  settle();
  EXPECT_EQ(market.bookFetches, 1);
  market.bookGate.open();
  EXPECT_TRUE(waitUntil([&] { return !logic->loadingBook(); }));

  const int listings = market.listingFetches;
  logic->setTab(ExchangeLogic::myOrdersTab);
  logic->setTab(ExchangeLogic::browseTab);
  settle();
  EXPECT_EQ(market.listingFetches, listings + 1);
  EXPECT_EQ(market.bookFetches, 1);
}

TEST_F(ExchangeLogicTest, AClosedScreenDropsWhatArrivesLater) {
  market.listingsGate.close();
  market.listings = std::vector<Json>{order("L", kMe)};
  auto logic = make();
  EXPECT_TRUE(logic->loadingListings());
  logic.reset();
  EXPECT_EQ(market.unsubscribes, 1);
  market.listingsGate.open();
  settle();  // the late answer finds nothing to fill
}

TEST_F(ExchangeLogicTest, EachActionAsksSendsAndTells) {
  auto logic = make();
  const auto o = order("O1", kSeller);

  answer = false;
  logic->fillOrder(o);
  settle();
  EXPECT_TRUE(market.sent.empty());
  EXPECT_TRUE(notices.empty());
  answer = true;
  // Without an id the question is asked and nothing goes out.
  Json bare = o;
  bare.erase("order_id");
  bare.erase("memo");
  logic->fillOrder(bare);
  settle();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].quote, QStringLiteral("\"\""));
  EXPECT_EQ(asked[1].textAfter, "In exchange for 2.50 MOX held in escrow.");
  EXPECT_TRUE(market.sent.empty());
  EXPECT_TRUE(notices.empty());

  struct Case {
    const char* kind;
    std::optional<Json> reply;
    const char* notice;
    ExchangeLogic::NoticeTone tone;
    bool reloadsFills;
  };
  using Tone = ExchangeLogic::NoticeTone;
  const Case cases[] = {
      {"fill", std::nullopt, "Order filled — deliver the item to release escrow", Tone::success,
       false},
      {"cancel", Json{{"success", false}}, "Cancel failed", Tone::failure, false},
      {"confirm", Json{{"success", false}, {"error", "ORDER_NOT_FOUND_OR_NOT_FILLED"}},
       "This order is not waiting for your confirmation", Tone::failure, false},
      {"refund", std::nullopt, "Refund processed — MOX returned to seller", Tone::success, true},
      {"dispute", Json{{"success", true}, {"case_id", "CASE-7"}},
       "Dispute filed — case CASE-7 assigned to Justice Council", Tone::dispute, true},
      {"dispute", Json{{"success", true}, {"case_id", ""}},
       "Dispute filed — Justice Council will review", Tone::dispute, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.notice);
    if (c.reply) {
      market.replies[c.kind] = *c.reply;
    } else {
      market.replies.erase(c.kind);
    }
    notices.clear();
    const int subscribes = market.subscribes;
    const int fills = market.fillFetches;
    const std::string kind = c.kind;
    if (kind == "fill") logic->fillOrder(o);
    if (kind == "cancel") logic->cancelOrder(o);
    if (kind == "confirm") logic->confirmDeliveryFlow(QStringLiteral("O1"));
    if (kind == "refund") logic->requestRefund(o);
    if (kind == "dispute") logic->raiseDispute(o);
    settle();
    ASSERT_FALSE(market.sent.empty());
    EXPECT_EQ(market.sent.back(), std::pair(kind, QStringLiteral("O1")));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, QString::fromUtf8(c.notice));
    EXPECT_EQ(notices[0].second, c.tone);
    const bool ok = c.tone != Tone::failure;
    // Success refreshes the market; only refunds and disputes reload the fills too.
    EXPECT_EQ(market.subscribes, subscribes + (ok ? 1 : 0));
    EXPECT_EQ(market.fillFetches, fills + (c.reloadsFills ? 1 : 0));
    EXPECT_FALSE(logic->busy(QStringLiteral("O1")));
  }
  EXPECT_EQ(asked.back().title, "Raise Dispute");
  EXPECT_EQ(asked.back().confirm, "Raise Dispute");
}

}  // namespace
}  // namespace mox::screens::testing
