// The request families' edge cases that a table row cannot show: the listing's retries and
// its late answer, replies matched to their own case, the two case lists in flight together,
// two votes or signatures in flight together, optional fields left out, and the live order
// feed.

#include <QRegularExpression>

#include "fakenode/fake_node_fixture.h"
#include "requests/academy_requests.h"
#include "requests/allocation_requests.h"
#include "requests/exchange_requests.h"
#include "requests/governance_requests.h"
#include "requests/justice_requests.h"

namespace mox::fakenode {
namespace {

using sdk::AcademyRequests;
using sdk::ExchangeRequests;
using sdk::JusticeRequests;
using sdk::RelayConnector;

// Fixture for tests that need a signed-in app: every test body starts with an identity installed
// and the connection to the scripted node open, then scripts the node's answers and reads back the
// frames it recorded.
class RequestEdges : public FakeNodeFixture {
 protected:
  void SetUp() override {
    FakeNodeFixture::SetUp();
    // The identity has to exist before the connection is opened, because the handshake made while
    // connecting depends on it.
    installIdentity();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a node
    // it never reached.
    ASSERT_TRUE(connectTo(node));
  }
  // GoogleTest builds a new fixture for each test, so handlers and recorded frames do not carry
  // over from one test to the next.
  ScriptedNode node;
};

// No answer is scripted for the listing, so every try goes unanswered and the error compared below
// is the one the wrapper makes up itself.
TEST_F(RequestEdges, ListingTriesThreeTimesWithOneOrderIdThenGivesUp) {
  expectSilence();
  const Json result = run(ExchangeRequests::listExchangeOrder(kCitizenId, "m", 1, "cash", 2.0));
  EXPECT_EQ(result, (Json{{"success", false}, {"error", "No response from relay"}}));
  const auto tries = node.framesOf("EXCHANGE_LIST_ORDER");
  ASSERT_EQ(tries.size(), 3u);
  // The id ends in a four-digit number from 1000 to 1999: ORD-5-1042 matches, ORD-5-2042 and
  // ORD-5-142 do not.
  static const QRegularExpression shape(QStringLiteral("^ORD-\\d+-1\\d{3}$"));
  const std::string orderId = tries[0].at("order_id").get<std::string>();
  EXPECT_TRUE(shape.match(QString::fromStdString(orderId)).hasMatch()) << orderId;
  // Keeping one id across the tries is what lets a node recognise a retry as the same listing
  // instead of booking the order, and its coins, a second time.
  for (const auto& frame : tries) EXPECT_EQ(frame.at("order_id"), orderId);
  // Each try is signed afresh.
  EXPECT_NE(tries[0].at("nonce"), tries[1].at("nonce"));
  // The two checks use different fields on neighbouring tries: the nonce for the first and second,
  // the signature for the second and third.
  EXPECT_NE(tries[1].at("signature"), tries[2].at("signature"));
}

// Both answers concern the same order id, so the id alone cannot tell them apart. The success is
// sent first and must win; taking the refusal would report a failed listing for an order the node
// has booked.
TEST_F(RequestEdges, ListingTakesTheFirstTrysAnswerWhenItArrivesDuringTheRetry) {
  expectSilence();
  // The node records the first try but answers late: only once the retry has arrived, and the
  // retry itself is refused because its order id is taken.
  node.on("EXCHANGE_LIST_ORDER", "EXCHANGE_ORDER_LISTED", [this](const Json& request) {
    // The frame being handled is already in the record, so a count of 1 means this is the first
    // try. Returning no value leaves it unanswered and makes the app retry.
    if (node.framesOf("EXCHANGE_LIST_ORDER").size() == 1) return std::optional<Json>();
    // The push goes out before the value returned below, which fixes the order on the wire. The
    // success carries the id inside `order`, while the refusal has it at the top level.
    node.push("EXCHANGE_ORDER_LISTED",
              {{"success", true}, {"order", {{"order_id", request.at("order_id")}}}});
    return std::optional<Json>(Json{
        {"success", false}, {"error", "ORDER_ID_EXISTS"}, {"order_id", request.at("order_id")}});
  });
  const Json result = run(ExchangeRequests::listExchangeOrder(kCitizenId, "m", 1, "cash", 2.0));
  EXPECT_EQ(result.value("success", false), true) << result.dump();
  // Two frames, not three: the late success ended the retries.
  EXPECT_EQ(node.framesOf("EXCHANGE_LIST_ORDER").size(), 2u);
}

TEST_F(RequestEdges, OrderIdsAndSeeds) {
  // One coin is 1,000,000 seeds. The next two values come to 0.5 and 0.4 of a seed, which lie on
  // either side of the rounding limit.
  EXPECT_EQ(ExchangeRequests::seedsFromCoins(1.5), 1'500'000);
  EXPECT_EQ(ExchangeRequests::seedsFromCoins(0.0000005), 1);  // halves away from zero
  EXPECT_EQ(ExchangeRequests::seedsFromCoins(0.0000004), 0);
}

TEST_F(RequestEdges, FillSendsAnAgreedPriceOnlyAboveZero) {
  node.reply("EXCHANGE_FILL_ORDER", "EXCHANGE_ORDER_FILLED", [](const Json& r) {
    return echo(r, {"order_id"}, {{"success", true}});
  });
  // NaN is in the list because every ordered comparison with it is false: a test for `price <= 0`
  // would let it through, while `price > 0` keeps it out.
  for (double price : {0.0, -1.0, std::nan("")}) {
    run(ExchangeRequests::fillExchangeOrder("ORD-1", kCitizenId, price));
    EXPECT_FALSE(node.lastOf("EXCHANGE_FILL_ORDER")->contains("agreed_price_per_mox")) << price;
  }
  // Leaving the argument out must act like a price of zero, so an ordinary fill carries no price
  // field.
  run(ExchangeRequests::fillExchangeOrder("ORD-1", kCitizenId));
  EXPECT_FALSE(node.lastOf("EXCHANGE_FILL_ORDER")->contains("agreed_price_per_mox"));
}

TEST_F(RequestEdges, ChatListAndArticlesLeaveOutEmptyFilters) {
  node.reply("EXCHANGE_CHAT_LIST", "EXCHANGE_CHAT_LIST_RESULT", [](const Json&) {
    return Json{{"messages", Json::array()}};
  });
  node.reply("ACADEMY_LIST", "ACADEMY_LIST_RESULT", [](const Json&) {
    return Json{{"articles", Json::array()}};
  });
  // An empty string and a missing value both mean no filter. Sending an empty `buyer_id` would
  // instead ask about a buyer whose id is empty.
  run(ExchangeRequests::getExchangeChatMessages("ORD-1", QString()));
  run(ExchangeRequests::getExchangeChatMessages("ORD-1", std::nullopt));
  for (const auto& frame : node.framesOf("EXCHANGE_CHAT_LIST"))
    EXPECT_FALSE(frame.contains("buyer_id"));
  // "all" is the app's own word for no filter, so it is dropped just as a missing category is.
  run(AcademyRequests::listArticles(QStringLiteral("all")));
  run(AcademyRequests::listArticles(std::nullopt));
  for (const auto& frame : node.framesOf("ACADEMY_LIST")) EXPECT_FALSE(frame.contains("category"));
}

// Both frames have the reply type the wrapper waits for. Taking the first one would hand this
// citizen the CASE_ID_EXISTS refusal meant for another case, so the wrapper has to compare
// `case_id`.
TEST_F(RequestEdges, DisputeWaitsForTheAnswerAboutItsOwnCase) {
  node.on("JUSTICE_DISPUTE_OPEN", "JUSTICE_DISPUTE_OPENED", [this](const Json& request) {
    // Another citizen's dispute answered on this connection first.
    node.push(
        "JUSTICE_DISPUTE_OPENED",
        {{"success", false}, {"error", "CASE_ID_EXISTS"}, {"case_id", "CASE-0000000000000000"}});
    return std::optional(echo(request, {"case_id"}, {{"success", true}, {"juror_count", 3}}));
  });
  const Json result = run(JusticeRequests::openJusticeDispute("MOX-D", "h", "d", {}, kCitizenId));
  const Json sent = *node.lastOf("JUSTICE_DISPUTE_OPEN");
  // The empty list passed as evidence leaves the field out altogether.
  EXPECT_FALSE(sent.contains("evidence_images"));
  // The app chooses the case id before sending, as 16 upper-case hex digits (8 bytes), and that is
  // what gives it something to match the answer against.
  static const QRegularExpression shape(QStringLiteral("^CASE-[0-9A-F]{16}$"));
  EXPECT_TRUE(
      shape.match(QString::fromStdString(sent.at("case_id").get<std::string>())).hasMatch());
  EXPECT_EQ(result.value("success", false), true) << result.dump();
  EXPECT_EQ(result.at("case_id"), sent.at("case_id"));
}

TEST_F(RequestEdges, BothCaseListsInFlightEachGetTheirOwnReply) {
  // The node chooses the reply type from `role`, and answers the juror list first.
  node.on("JUSTICE_DISPUTE_LIST", "", [](const Json& request) {
    // A request without a `role` counts as the citizen's own case list. The handler sets `type`
    // itself, since one operation has two reply types.
    const bool juror = request.value("role", "") == "juror";
    return std::optional(
        Json{{"type", juror ? "JUSTICE_LIST_OPEN_RESULT" : "JUSTICE_MY_CASES_RESULT"},
             {"success", true},
             {"cases", Json::array({{{"case_id", juror ? "CASE-J" : "CASE-P"}}})}});
  });
  // QCoro tasks start running when called, so both requests are out before the first co_await.
  // Awaiting each call directly would send them one after the other and test nothing about
  // overlap.
  auto both = []() -> QCoro::Task<std::pair<Json, Json>> {
    auto mine = JusticeRequests::getJusticeMyCases(kCitizenId);
    auto open = JusticeRequests::listOpenDisputes(kCitizenId);
    Json a = co_await std::move(mine);
    Json b = co_await std::move(open);
    co_return std::pair<Json, Json>(std::move(a), std::move(b));
  };
  const auto [mine, open] = run(both());
  EXPECT_EQ(mine.at("cases")[0].at("case_id"), "CASE-P");
  EXPECT_EQ(open.at("cases")[0].at("case_id"), "CASE-J");
}

TEST_F(RequestEdges, TwoVotesOrSignaturesInFlightEachTakeTheAnswerAboutTheirOwn) {
  using sdk::GovernanceRequests;
  // Each row names an operation, its reply, the field that identifies the subject and a call that
  // differs only in the id, so one test body serves both wrappers.
  const struct {
    const char* operation;
    const char* reply;
    const char* key;
    std::function<QCoro::Task<std::optional<Json>>(QString id)> call;
  } cases[] = {
      {"POLL_VOTE", "POLL_VOTE_RECORDED", "poll_id",
       [](QString id) { return GovernanceRequests::votePoll(kCitizenId, id, "Activate"); }},
      {"PETITION_SIGN", "PETITION_SIGN_RESULT", "petition_id",
       [](QString id) { return GovernanceRequests::signPetition(id); }},
  };
  for (const auto& c : cases) {
    // The node holds the first request's answer and answers the second first.
    std::optional<Json> held;
    // The handler refers to `held`, which lasts for one round of the loop only; the operation is
    // therefore silenced at the end of the round.
    node.on(c.operation, c.reply, [&](const Json& request) -> std::optional<Json> {
      const Json answer = echo(request, {c.key}, {{"success", true}});
      if (!held) {
        held = answer;
        return std::nullopt;
      }
      // The answers go out in reverse order. Pairing replies with requests by arrival would give
      // ID-FIRST the answer about ID-SECOND.
      node.push(c.reply, answer);
      node.push(c.reply, *held);
      return std::nullopt;
    });
    auto both = [](auto call) -> QCoro::Task<std::pair<std::optional<Json>, std::optional<Json>>> {
      auto first = call(QStringLiteral("ID-FIRST"));
      auto second = call(QStringLiteral("ID-SECOND"));
      auto a = co_await std::move(first);
      auto b = co_await std::move(second);
      co_return std::pair(std::move(a), std::move(b));
    };
    const auto [first, second] = run(both(c.call));
    // Stops here if either reply is missing, because the lines below dereference both.
    ASSERT_TRUE(first && second) << c.operation;
    EXPECT_EQ(first->at(c.key), "ID-FIRST") << c.operation;
    EXPECT_EQ(second->at(c.key), "ID-SECOND") << c.operation;
    node.silence(c.operation);
  }
}

TEST_F(RequestEdges, LiveOrderFeedSubscribesAndUnsubscribes) {
  std::vector<Json> states;
  // Declared after `states`, so it is destroyed first and the connection ends before the vector
  // its lambda writes to.
  QObject context;
  QObject::connect(&RelayConnector::streams(), &sdk::RelayStreams::exchangeStateStream, &context,
                   [&](const Json& frame) { states.push_back(frame); });
  node.reply("EXCHANGE_SUBSCRIBE", "EXCHANGE_STATE", [](const Json&) {
    return Json{{"orders", Json::array()}, {"ts", 1}};
  });
  run(ExchangeRequests::subscribeExchange());
  ASSERT_TRUE(pumpUntil([&] { return !states.empty(); }));

  ExchangeRequests::unsubscribeExchange();
  // Unsubscribing returns nothing to wait for, so the test pumps events until the frame reaches
  // the node.
  ASSERT_TRUE(pumpUntil([&] { return node.lastOf("EXCHANGE_UNSUBSCRIBE").has_value(); }));

  run(RelayConnector::disconnect());
  // Clears the record, or the unsubscribe frame from above would still be found by the last check.
  node.forget();
  ExchangeRequests::unsubscribeExchange();  // not connected: nothing to say
  pump(100ms);
  EXPECT_FALSE(node.lastOf("EXCHANGE_UNSUBSCRIBE"));
}

TEST_F(RequestEdges, AllocationCreateSendsACopyOfTheCallersFields) {
  node.reply("ALLOCATION_CREATE", "ALLOCATION_CREATED", [](const Json&) {
    return Json{{"success", true}, {"allocation_id", "ALLOC-1"}};
  });
  const Json fields = {{"amount_seeds", 5}, {"claim_key_hash", "k"}};
  const Json before = fields;
  run(sdk::AllocationRequests::submitAllocationCreate(fields));
  EXPECT_EQ(fields, before);
}

// A request the node refused unread for its frame limit is asked again after the node's
// window, in every family: an answer to a later try is the reply, and after the last refused
// try the refusal is.
TEST_F(RequestEdges, ARequestRefusedForTheFrameLimitIsAskedAgainAFewTimes) {
  // The refusal has the general type ERROR and not the operation's reply type; its `request` field
  // says which operation was refused.
  const auto refusedUnread = [](const Json& request) {
    return Json{{"type", "ERROR"}, {"code", "RATE_LIMITED"}, {"msg", "Slow down"},
                {"request", operationOf(request)}};
  };
  node.on("ACADEMY_LIST", "", [&](const Json& request) {
    if (node.framesOf("ACADEMY_LIST").size() == 1) return std::optional(refusedUnread(request));
    return std::optional(Json{{"type", "ACADEMY_LIST_RESULT"},
                              {"articles", Json::array({{{"article_id", "A-1"}}})}});
  });
  node.on("POLL_VOTE", "",
          [&](const Json& request) { return std::optional(refusedUnread(request)); });

  const auto started = std::chrono::steady_clock::now();
  const auto articles = run(AcademyRequests::listArticles(std::nullopt));
  ASSERT_EQ(articles.size(), 1u);
  EXPECT_EQ(articles[0]["article_id"], "A-1");
  EXPECT_EQ(node.framesOf("ACADEMY_LIST").size(), 2u);
  // Asked again only once the node's window has passed (the pause is a coarse timer, which
  // may run out up to 5 % early: still past the node's one-second window).
  EXPECT_GE(std::chrono::steady_clock::now() - started, sdk::RequestKit::kRefusedPause * 95 / 100);

  const auto vote = run(sdk::GovernanceRequests::votePoll(kCitizenId, "P-1", "yes"));
  ASSERT_TRUE(vote.has_value());
  EXPECT_EQ((*vote)["success"], false);
  // The caller sees the refusal in the usual reply form, with the ERROR frame's `code` moved to
  // `error`.
  EXPECT_EQ((*vote)["error"], "RATE_LIMITED");
  const auto tries = node.framesOf("POLL_VOTE");
  // The limit counts the first try as well as the repeats.
  ASSERT_EQ(tries.size(), static_cast<std::size_t>(sdk::RequestKit::kRefusedTries));
  EXPECT_NE(tries[0].at("nonce"), tries[1].at("nonce")) << "each try is signed afresh";
}

}  // namespace
}  // namespace mox::fakenode
