// The negotiation chat and the seller inbox with scripted services: what a send does to the
// thread and to the input, which pushes belong in a thread, when the buyer may fill at the
// agreed price, and what a silent or refusing node shows instead of an empty list.

#include <gtest/gtest.h>

#include "exchange/negotiation_logic.h"
#include "scripted_market.h"
#include "support/widget_test.h"

namespace mox::screens::testing {
namespace {

using exchange::ChatArgs;
using exchange::ExchangeChatLogic;
using exchange::SellerInboxLogic;
using mox::testing::waitUntil;

// Runs the chat and the seller inbox against a ScriptedMarket, whose fields are the answers and
// whose vectors record the requests. A test scripts `market` first and then calls chat(), since
// start() fetches the thread at once. After that it acts through the logic's own calls or through
// a push, lets the event loop run with settle(), and compares the messages, the collected notices
// and the market's records. Where the moment between a send and its answer matters, the send gate
// holds the reply back.
class NegotiationTest : public mox::testing::WidgetFixture {
 protected:
  // The notice handler is connected before start(), so a notice raised by the first load is kept
  // too. Every chat built in one test adds to the same `notices`, so back() is the latest of them
  // all.
  std::unique_ptr<ExchangeChatLogic> chat(QString counterparty = kSeller, bool seller = false) {
    auto logic = std::make_unique<ExchangeChatLogic>(
        ChatArgs{QStringLiteral("ORD-1"), kMe, std::move(counterparty), seller},
        market.services());
    QObject::connect(logic.get(), &ExchangeChatLogic::notice,
                     [this](const QString& text, ExchangeLogic::NoticeTone) {
                       notices.push_back(text);
                     });
    logic->start();
    settle();
    return logic;
  }
  // The condition never holds, so this waits out the full limit of 30. That suits checks that
  // nothing happened, where there is no change to wait for.
  static void settle() { waitUntil([] { return false; }, 30); }
  // Order id and time are fixed, so two calls with the same id, sender and content give identical
  // messages; that is how a repeat is made.
  static Json message(const std::string& id, const QString& from, const char* content) {
    return Json{{"msg_id", id}, {"order_id", "ORD-1"}, {"from_id", from.toStdString()},
                {"content", content}, {"created_at", 1000}};
  }
  static std::vector<std::string> contents(const ExchangeChatLogic& logic) {
    std::vector<std::string> out;
    for (const auto& m : logic.messages()) out.push_back(m["content"]);
    return out;
  }

  // The services' lambdas point back at this object, so it has to outlive every logic built on it.
  // The tests keep those in locals, which are gone before the fixture's members.
  ScriptedMarket market;
  std::vector<QString> notices;
};

TEST_F(NegotiationTest, TheBuyersThreadItsPushesAndAFillAtTheAgreedPrice) {
  market.thread = std::vector<Json>{message("M1", kSeller, "[[OFFER]]950")};
  auto logic = chat();
  EXPECT_EQ(logic->orderLine(), "Order ORD-1");
  ASSERT_EQ(market.threadBuyers.size(), 1u);
  EXPECT_EQ(market.threadBuyers[0], kSeller);
  // The seller's offer alone is no agreement: the buyer's own acceptance has to follow.
  EXPECT_FALSE(logic->canFill());

  // Pushes: another order, another sender and a repeat stay out; the seller's own come in and
  // take their time from the push.
  market.chatPush(Json{{"msg_id", "M2"}, {"order_id", "ORD-2"}, {"from_id", kSeller.toStdString()},
                       {"content", "x"}, {"ts", 5}});
  // Sent by neither side of this thread, yet it names the right order and the right price, so only
  // the sender check keeps it out.
  market.chatPush(Json{{"msg_id", "M3"}, {"order_id", "ORD-1"}, {"from_id", kBuyer.toStdString()},
                       {"content", "[[ACCEPT]]950"}, {"ts", 5}});
  // M1 came with the loaded thread, so repeats are matched by id across loads and pushes.
  market.chatPush(message("M1", kSeller, "[[OFFER]]950"));
  market.chatPush(Json{{"msg_id", "M4"}, {"order_id", "ORD-1"}, {"from_id", kSeller.toStdString()},
                       {"content", "still there?"}, {"ts", 7}});
  EXPECT_EQ(contents(*logic), (std::vector<std::string>{"[[OFFER]]950", "still there?"}));
  EXPECT_EQ(exchange::messageTime(logic->messages().back()), 7);

  // The buyer's acceptance agrees nothing until the node has it.
  market.sendGate.close();
  // True means only that the message was taken for sending. The market records it and then waits
  // at the closed gate, so the thread is in its unconfirmed state for the checks below.
  EXPECT_TRUE(logic->acceptOffer(950));
  EXPECT_TRUE(logic->sending());
  EXPECT_EQ(market.chatSent, std::vector<QString>{"[[ACCEPT]]950"});
  EXPECT_FALSE(logic->canFill());
  // While it waits nothing else goes: the input keeps its text.
  EXPECT_FALSE(logic->send(QStringLiteral("hello")));
  EXPECT_FALSE(logic->makeOffer(900));
  EXPECT_EQ(market.chatSent.size(), 1u);
  // Opening the gate starts a zero timer, so the held send resumes from the event loop and not
  // inside this call.
  market.sendGate.open();
  ASSERT_TRUE(waitUntil([&] { return !logic->sending(); }));
  // The reply's msg_id is now the message's id, and the pending mark is gone.
  EXPECT_EQ(logic->messages().back()["msg_id"], "XMSG-1");
  EXPECT_FALSE(logic->messages().back().contains("_pending"));
  ASSERT_TRUE(logic->canFill());
  EXPECT_EQ(logic->fillLabel(), "Fill at agreed terms (950 / MOX)");

  // A refused fill keeps the chat; an accepted one closes it.
  market.pricedFillReply = Json{{"success", false}, {"error", "PRICE_NOT_AGREED"}};
  bool filled = false;
  QObject::connect(logic.get(), &ExchangeChatLogic::filled, [&filled] { filled = true; });
  // The call takes no price: the 950 recorded below comes from the agreement in the thread.
  logic->fillAtAgreed();
  settle();
  EXPECT_EQ(market.pricedFills.back(), std::pair(QStringLiteral("ORD-1"), 950.0));
  EXPECT_EQ(notices.back(), "The seller has not agreed to that price");
  EXPECT_FALSE(filled);
  market.pricedFillReply = Json{{"success", true}};
  logic->fillAtAgreed();
  settle();
  EXPECT_TRUE(filled);
  EXPECT_EQ(notices.back(),
            "Filled at the agreed price — arrange the fiat payment with the seller.");
}

TEST_F(NegotiationTest, SendsOffersAndFailures) {
  auto logic = chat();
  EXPECT_FALSE(logic->send(QStringLiteral("   ")));
  // NaN needs its own case because every ordered comparison with it is false, so a plain `price <=
  // 0` test would let it through.
  for (double bad : {0.0, -5.0, std::nan("")}) EXPECT_FALSE(logic->makeOffer(bad));
  EXPECT_TRUE(logic->makeOffer(950.0));
  // An offer made while another send is waiting is refused, so the first must finish before the
  // second.
  settle();
  EXPECT_TRUE(logic->makeOffer(950.5));
  settle();
  EXPECT_EQ(market.chatSent, (std::vector<QString>{"[[OFFER]]950", "[[OFFER]]950.5"}));

  // A refused message stays, red, with both marks; the node's word is said.
  market.chatReply = Json{{"success", false}, {"error", "ORDER_UNAVAILABLE"}};
  EXPECT_TRUE(logic->send(QStringLiteral(" hello ")));
  settle();
  // Read through this reference only until the next send, which adds to the messages.
  const Json& failed = logic->messages().back();
  EXPECT_EQ(failed["content"], "hello");
  EXPECT_EQ(failed["_pending"], true);
  EXPECT_EQ(failed["_failed"], true);
  EXPECT_TRUE(QString::fromStdString(failed["msg_id"]).startsWith("OPT-"));
  EXPECT_EQ(notices.back(), "This order is no longer open for messages");
  // A refusal without an error code falls back to the general text.
  market.chatReply = Json{{"success", false}};
  logic->send(QStringLiteral("again"));
  settle();
  EXPECT_EQ(notices.back(), "Send failed");
}

TEST_F(NegotiationTest, TheSellerViewAndAThreadWithoutPartner) {
  // A seller answers the buyer the thread is about; other buyers stay out of it.
  market.thread = std::vector<Json>{message("M1", kBuyer, "[[OFFER]]950")};
  auto seller = chat(kBuyer, true);
  // Here kMe is the seller and kBuyer the partner, so kSeller is just a third person whose
  // acceptance must not count.
  seller->takePush(Json{{"msg_id", "M2"}, {"order_id", "ORD-1"},
                        {"from_id", kSeller.toStdString()}, {"content", "[[ACCEPT]]950"}});
  EXPECT_EQ(seller->messages().size(), 1u);
  EXPECT_TRUE(seller->acceptOffer(950));
  settle();
  EXPECT_EQ(seller->agreedPrice(), 950);
  // Both sides agree on 950, but filling is the buyer's step, so the seller never gets it here.
  EXPECT_FALSE(seller->canFill());

  // Without a counterparty the first other sender answers; with none, nothing goes.
  market.thread = std::vector<Json>{};
  auto lonely = chat(QString());
  EXPECT_FALSE(lonely->send(QStringLiteral("anyone?")));
  EXPECT_EQ(notices.back(), "No inquiries yet — wait for a buyer to message first.");
  // With no partner set, the first message from someone else is let in and its sender becomes the
  // one to answer.
  lonely->takePush(message("M9", kBuyer, "hi"));
  EXPECT_EQ(lonely->resolvedCounterpartyId(), kBuyer);
  EXPECT_TRUE(lonely->send(QStringLiteral("hello")));
}

TEST_F(NegotiationTest, ASilentNodeIsNotAnEmptyThread) {
  // nullopt means no answer at all, unlike the empty vector, which is a thread without messages.
  market.thread = std::nullopt;
  auto logic = chat();
  EXPECT_TRUE(logic->messages().empty());
  EXPECT_EQ(logic->loadError(), "No response from relay");
  market.thread = std::vector<Json>{message("M1", kSeller, "hi")};
  logic->load();
  settle();
  EXPECT_TRUE(logic->loadError().isEmpty());
  EXPECT_EQ(logic->messages().size(), 1u);
}

TEST_F(NegotiationTest, TheInboxSaysWhyItIsEmpty) {
  struct Case {
    Json reply;
    const char* error;
    size_t threads;
    int unread;
  };
  const Case cases[] = {
      {Json{{"success", false}, {"error", "No response from relay"}}, "No response from relay", 0,
       0},
      {Json{{"success", false}, {"error", "NOT_THE_SELLER"}},
       "Only the seller of this order can see who wrote about it", 0, 0},
      {Json{{"success", true}, {"threads", Json::array()}}, "", 0, 0},
      {Json{{"success", true},
            {"threads", Json::array({Json{{"buyer_id", "MOX-B"}, {"unread", 2}},
                                     Json{{"buyer_id", "MOX-C"}, {"unread", 0}},
                                     Json{{"buyer_id", "MOX-D"}, {"unread", 3}}})}},
       "", 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    market.threadsReply = c.reply;
    SellerInboxLogic inbox(QStringLiteral("ORD-1"), market.services());
    // Already loading before load() is called, so a new inbox does not read as an empty one.
    EXPECT_TRUE(inbox.loading());
    inbox.load();
    settle();
    EXPECT_FALSE(inbox.loading());
    EXPECT_EQ(inbox.error(), QString::fromUtf8(c.error));
    EXPECT_EQ(inbox.threads().size(), c.threads);
    // Unread counts are summed over the threads: 2 + 0 + 3 = 5 in the last case.
    EXPECT_EQ(inbox.totalUnread(), c.unread);
    if (c.threads > 0) {
      // Takes effect at once, with no new fetch: MOX-D's 3 go and 5 becomes 2.
      inbox.markRead(QStringLiteral("MOX-D"));
      EXPECT_EQ(inbox.totalUnread(), 2);
    }
  }
}

}  // namespace
}  // namespace mox::screens::testing
