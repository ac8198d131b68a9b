// The exchange screen's state with scripted services: what the live feed does to Browse, what a
// load without an answer leaves in place, one order-book load at a time, nothing after the
// screen has gone, each order action from its confirmation to its notice, and the listing and
// edit sheets from their checks to what they leave behind.

#include <gtest/gtest.h>

#include "exchange/listing_logic.h"
#include "scripted_market.h"
#include "support/widget_test.h"

namespace mox::screens::testing {
namespace {

using mox::testing::waitUntil;

// Runs a real ExchangeLogic against a ScriptedMarket, which hands out the replies, counts the
// fetches and can hold an answer back behind a gate. A test sets the script, calls the logic, lets
// the event loop run and then reads the market's records, the notices and the prompts. The tests
// hold the logic in a local variable, so it goes before the market and the vectors that its
// callbacks write to.
class ExchangeLogicTest : public mox::testing::WidgetFixture {
 protected:
  // Notices and the question are connected before start(), so that nothing start() sets off is
  // missed. The script must be ready before this call, since start() already subscribes and loads.
  std::unique_ptr<ExchangeLogic> make(qint64 balance = 0) {
    auto logic = std::make_unique<ExchangeLogic>(kMe, balance, market.services());
    QObject::connect(logic.get(), &ExchangeLogic::notice,
                     [this](const QString& text, ExchangeLogic::NoticeTone tone) {
                       notices.emplace_back(text, tone);
                     });
    // The prompt is taken by value, so the coroutine keeps its own copy. The answer is read when
    // the question comes, which lets a test change it between two actions.
    logic->setAsk([this](ActionPrompt prompt) -> QCoro::Task<bool> {
      asked.push_back(prompt);
      co_return answer;
    });
    logic->start();
    settle();
    return logic;
  }
  // The condition never holds, so this always waits out its full limit. That is what checks for
  // something not happening need, as they have no event to wait for.
  static void settle() { waitUntil([] { return false; }, 30); }
  // Keeps the order of the list, so that the tests also check where a new entry lands.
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

// The feed has two parts: a full list that replaces what is shown, and single changes applied to
// it. Both must leave only open orders in Browse.
TEST_F(ExchangeLogicTest, TheLiveFeedKeepsBrowseToOpenOrders) {
  auto logic = make();
  // The spinner stays until the first full list arrives; having subscribed is not enough.
  EXPECT_TRUE(logic->loadingOrders());
  EXPECT_EQ(market.subscribes, 1);
  market.feeds.fullList(Json{{"orders", Json::array({order("A", kSeller),
                                                     order("B", kSeller, {{"status", "filled"}})})}});
  EXPECT_FALSE(logic->loadingOrders());
  EXPECT_EQ(ids(*logic), (std::vector<std::string>{"A"}));

  const auto change = [&](const char* event, Json o) {
    market.feeds.change(Json{{"event", event}, {"order", std::move(o)}});
  };
  // "new" for an id already listed replaces that entry. Adding it would show order A twice.
  change("new", order("A", kSeller, {{"memo", "2kg rice"}}));
  ASSERT_EQ(ids(*logic), (std::vector<std::string>{"A"}));
  EXPECT_EQ(logic->orders()[0]["memo"], "2kg rice");
  // An update for an unknown order does not add it, and removing an unknown one does nothing. A
  // truly new order goes to the top, hence C before A.
  change("updated", order("Z", kSeller));
  change("removed", order("Y", kSeller));
  change("new", order("C", kSeller));
  EXPECT_EQ(ids(*logic), (std::vector<std::string>{"C", "A"}));
  // A trade that moved on leaves the market.
  change("updated", order("C", kSeller, {{"status", "filled"}, {"filled_by", kBuyer.toStdString()}}));
  EXPECT_EQ(ids(*logic), (std::vector<std::string>{"A"}));
  // A change without an order, or with an order that lacks an id, cannot be matched to an entry
  // and is ignored.
  market.feeds.change(Json{{"event", "new"}});
  market.feeds.change(Json{{"event", "new"}, {"order", Json{{"seller_id", "x"}}}});
  EXPECT_EQ(ids(*logic), (std::vector<std::string>{"A"}));

  // A change of an own trade, whatever its word, reloads the citizen's lists.
  settle();
  // Counted after settling, so that loads still running from the start are not taken for those of
  // the changes below.
  const int listings = market.listingFetches;
  const int fills = market.fillFetches;
  // The first change concerns the citizen as buyer, through filled_by, and the second as seller.
  // Its event word is unknown on purpose: it must not touch Browse but still has to reload the
  // lists.
  change("shuffled", order("D", kSeller, {{"filled_by", kMe.toStdString()}}));
  change("updated", order("E", kMe));
  settle();
  // Two, because the first change starts a load and the second, arriving while that is on its way,
  // makes one more run after it.
  EXPECT_EQ(market.listingFetches, listings + 2);
  EXPECT_EQ(market.fillFetches, fills + 2);
  EXPECT_EQ(ids(*logic), (std::vector<std::string>{"A"}));

  // A new session subscribes again without showing the spinner.
  market.feeds.newSession();
  settle();
  EXPECT_EQ(market.subscribes, 2);
  EXPECT_FALSE(logic->loadingOrders());
  // Asking again by hand does show the spinner, unlike the silent renewal after a new session.
  logic->resubscribeOrders();
  EXPECT_TRUE(logic->loadingOrders());
  // A full list without its "orders" field counts as an empty answer: it clears the old entries
  // and ends the spinner.
  market.feeds.fullList(Json::object());
  EXPECT_TRUE(logic->orders().empty());
  EXPECT_FALSE(logic->loadingOrders());
}

// An empty optional in the script stands for a request that gets no answer. The test goes through
// no answer, a real answer and no answer again, since the last must not undo the second.
TEST_F(ExchangeLogicTest, ALoadWithoutAnAnswerKeepsWhatWasShown) {
  market.listings = std::nullopt;
  market.balance = std::nullopt;
  auto logic = make(5'000'000);
  // Never answered: nothing to show but the failure.
  EXPECT_FALSE(logic->myListings().has_value());
  EXPECT_EQ(logic->listingsError(), "No response from relay");
  // The balance given at construction stands in until the node reports one.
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
  // The old list and the new error stand side by side: a failed reload reports itself without
  // taking the entries away.
  EXPECT_EQ(logic->myListings()->size(), 1u);
  EXPECT_EQ(logic->listingsError(), "No response from relay");
  EXPECT_EQ(logic->bids().size(), 1u);
  EXPECT_EQ(logic->bookError(), "No response from relay");
  // The loading flag must also end on a failure; while it is set, further loads of the book are
  // turned away.
  EXPECT_FALSE(logic->loadingBook());
  // Still the answered 0, not the 5'000'000 from the start: the last answer wins over the initial
  // value.
  EXPECT_EQ(logic->liveBalanceSeeds(), 0);
}

// Unlike the lists in the next test, a second request for the book is dropped and not kept for
// later.
TEST_F(ExchangeLogicTest, OneOrderBookLoadAtATimeAndTabsLoadTheirLists) {
  // Closed before make(), because start() already loads the book and that first load has to be the
  // one on its way.
  market.bookGate.close();
  market.drafts[ExchangeLogic::kAmountDraft] = QStringLiteral("12.5");
  auto logic = make();
  EXPECT_EQ(logic->amountText(), "12.5");
  EXPECT_TRUE(logic->loadingBook());
  // Three more requests, by tab and by direct call, arrive while the first is held, and none of
  // them may reach the market.
  logic->setTab(ExchangeLogic::orderBookTab);
  logic->setTab(ExchangeLogic::orderBookTab);
  logic->loadOrderBook();
  settle();
  EXPECT_EQ(market.bookFetches, 1);
  market.bookGate.open();
  EXPECT_TRUE(waitUntil([&] { return !logic->loadingBook(); }));

  const int listings = market.listingFetches;
  // My Orders loads the listings when it opens and Browse loads nothing, so the two switches add
  // one fetch in all.
  logic->setTab(ExchangeLogic::myOrdersTab);
  logic->setTab(ExchangeLogic::browseTab);
  settle();
  EXPECT_EQ(market.listingFetches, listings + 1);
  EXPECT_EQ(market.bookFetches, 1);
}

// Replies to a list fetch name no request, so two in flight would share the first: loads asked
// for while one is on its way wait for it and then run once.
TEST_F(ExchangeLogicTest, LoadsAskedForDuringAFetchRunOnceAfterIt) {
  auto logic = make();
  const int before = market.listingFetches;
  market.listingsGate.close();
  logic->loadMyListings();
  // Lets the first fetch reach the closed gate, so that the two calls below really come during it.
  settle();
  logic->loadMyListings();
  logic->loadMyListings();
  settle();
  // The later requests are remembered but not sent yet, so the count has grown by the first alone.
  EXPECT_EQ(market.listingFetches, before + 1);
  EXPECT_TRUE(logic->loadingListings());
  // Set while the gate is still closed, so that the run after it brings the new listing.
  market.listings = std::vector<Json>{order("L2", kMe)};
  market.listingsGate.open();
  // Loading stays set across both runs; if it dropped in between, this wait would end early and
  // the next count would be one short.
  ASSERT_TRUE(waitUntil([&] { return !logic->loadingListings(); }));
  EXPECT_EQ(market.listingFetches, before + 2);
  ASSERT_TRUE(logic->myListings().has_value());
  ASSERT_EQ(logic->myListings()->size(), 1u);
  EXPECT_EQ((*logic->myListings())[0]["order_id"], "L2");
}

// The screen may go while a coroutine still waits for its reply. The late answer must then not
// touch the destroyed object.
TEST_F(ExchangeLogicTest, AClosedScreenDropsWhatArrivesLater) {
  market.listingsGate.close();
  market.listings = std::vector<Json>{order("L", kMe)};
  auto logic = make();
  EXPECT_TRUE(logic->loadingListings());
  logic.reset();
  // Destroying the logic also ends its subscription to the feed, exactly once.
  EXPECT_EQ(market.unsubscribes, 1);
  market.listingsGate.open();
  settle();  // the late answer finds nothing to fill
}

// An action runs in fixed steps: ask, send, tell, refresh. The first part stops it at the question
// and at a missing id; the table then takes it through with different replies.
TEST_F(ExchangeLogicTest, EachActionAsksSendsAndTells) {
  auto logic = make();
  const auto o = order("O1", kSeller);

  answer = false;
  logic->fillOrder(o);
  settle();
  // A declined question ends the action in silence: nothing is sent and there is no notice, since
  // the citizen knows what was chosen.
  EXPECT_TRUE(market.sent.empty());
  EXPECT_TRUE(notices.empty());
  answer = true;
  // Without an id the question is asked and nothing goes out.
  Json bare = o;
  bare.erase("order_id");
  bare.erase("memo");
  logic->fillOrder(bare);
  settle();
  // Two questions so far, the declined one and this one. The check for an id comes after the
  // question, and a missing memo is quoted as empty text.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].quote, QStringLiteral("\"\""));
  EXPECT_EQ(asked[1].textAfter, "In exchange for 2.50 MOX held in escrow.");
  EXPECT_TRUE(market.sent.empty());
  EXPECT_TRUE(notices.empty());

  struct Case {
    const char* kind;
    // No value leaves the reply to the market's default, which these rows expect to be a success.
    std::optional<Json> reply;
    const char* notice;
    ExchangeLogic::NoticeTone tone;
    bool reloadsFills;
  };
  using Tone = ExchangeLogic::NoticeTone;
  // A failure without a reason gets a general text for its action, and a known code gets its
  // sentence. An empty case_id counts as none, so the notice must not name a blank case.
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
      // Removes an earlier scripted reply, so that a row without one really gets the default.
      market.replies.erase(c.kind);
    }
    notices.clear();
    const int subscribes = market.subscribes;
    const int fills = market.fillFetches;
    const std::string kind = c.kind;
    if (kind == "fill") logic->fillOrder(o);
    if (kind == "cancel") logic->cancelOrder(o);
    // Confirming takes just the order id, while the other four actions take the whole order.
    if (kind == "confirm") logic->confirmDeliveryFlow(QStringLiteral("O1"));
    if (kind == "refund") logic->requestRefund(o);
    if (kind == "dispute") logic->raiseDispute(o);
    settle();
    ASSERT_FALSE(market.sent.empty());
    EXPECT_EQ(market.sent.back(), std::pair(kind, QStringLiteral("O1")));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, QString::fromUtf8(c.notice));
    EXPECT_EQ(notices[0].second, c.tone);
    // The dispute tone is a success with a look of its own, so only the failure tone means that
    // the action did not go through.
    const bool ok = c.tone != Tone::failure;
    // Success refreshes the market; only refunds and disputes reload the fills too.
    EXPECT_EQ(market.subscribes, subscribes + (ok ? 1 : 0));
    EXPECT_EQ(market.fillFetches, fills + (c.reloadsFills ? 1 : 0));
    // The order must be released after a failure as well, or its actions would stay blocked.
    EXPECT_FALSE(logic->busy(QStringLiteral("O1")));
  }
  EXPECT_EQ(asked.back().title, "Raise Dispute");
  EXPECT_EQ(asked.back().confirm, "Raise Dispute");
}

using exchange::EditOrderLogic;
using exchange::FormField;
using exchange::ListingSheetLogic;

// The sheet checks and sends, but the typed texts live in ExchangeLogic. That is why two sheets
// here work on the same fields and why the texts outlast a sheet.
TEST_F(ExchangeLogicTest, TheListingSheetChecksItsFieldsAndKeepsThem) {
  auto logic = make();
  ListingSheetLogic sheet(logic.get(), false);
  logic->editDescription(QStringLiteral("1kg maize flour"));
  // A valid description is already in place, so the amount alone can be the cause of each refusal.
  for (const char* amount : {"0", "-1", "", "1,00", "nan", "inf"}) {
    logic->editAmount(QString::fromUtf8(amount));
    sheet.submit();
    EXPECT_EQ(sheet.error(), "Enter a valid amount") << amount;
    EXPECT_EQ(sheet.errorField(), FormField::amount);
  }
  logic->editAmount(QStringLiteral("2.5"));
  // Blanks alone count as no description. With the amount now valid, the second check is reached.
  logic->editDescription(QStringLiteral("   "));
  sheet.submit();
  EXPECT_EQ(sheet.error(), "Enter what you want in return");
  EXPECT_EQ(sheet.errorField(), FormField::description);
  // The service sheet shares these fields and fails at the same check, but words it for a service.
  ListingSheetLogic service(logic.get(), true);
  service.submit();
  EXPECT_EQ(service.error(), "Describe your service");
  EXPECT_TRUE(market.listed.empty());
  // Every edit of the two drafted fields is kept; the payment method is not.
  logic->editPayment(QStringLiteral("SEPA"));
  EXPECT_EQ(market.drafts[ExchangeLogic::kAmountDraft], "2.5");
  // Drafts are kept as typed, without trimming, so the text comes back just as it was left.
  EXPECT_EQ(market.drafts[ExchangeLogic::kDescriptionDraft], "   ");
  EXPECT_EQ(market.drafts.size(), 2u);

  // A refusal stands in plain words under the field it is about, and everything typed stays.
  market.listReplies = {Json{{"success", false}, {"error", "ORDER_TOO_LARGE"}}};
  logic->editDescription(QStringLiteral("Plumbing, 1hr"));
  service.setExpiryDays(30);
  // A number of days that is not on offer is ignored and leaves the earlier choice, 30, in force.
  service.setExpiryDays(5);  // not a choice
  service.submit();
  settle();
  // The first entry at all: the refusals above came from the sheet's own checks and never reached
  // the market.
  ASSERT_EQ(market.listed.size(), 1u);
  EXPECT_EQ(market.listed[0].memo, "[SERVICE] Plumbing, 1hr");
  EXPECT_EQ(market.listed[0].days, 30);
  EXPECT_EQ(market.listed[0].payment, "SEPA");
  EXPECT_DOUBLE_EQ(market.listed[0].coins, 2.5);
  // The sheet must be free again after a refusal; the loop below submits the same one four more
  // times.
  EXPECT_FALSE(service.submitting());
  EXPECT_EQ(service.error(), "This is more than the largest order the node takes");
  EXPECT_EQ(service.errorField(), FormField::amount);
  EXPECT_EQ(logic->amountText(), "2.5");
  EXPECT_EQ(logic->paymentText(), "SEPA");
  // Drafts are cleared by a listing that worked, not by sending one, so a refused text is still
  // there to correct.
  EXPECT_TRUE(market.clearedDrafts.empty());
  EXPECT_TRUE(notices.empty());
  // The amount's other refusals stand under it too; any other, and a refusal without a reason,
  // under the form.
  const std::vector<std::pair<Json, FormField>> refusals{
      {Json{{"success", false}, {"error", "INSUFFICIENT_BALANCE"}}, FormField::amount},
      {Json{{"success", false}, {"error", "INVALID_AMOUNT"}}, FormField::amount},
      {Json{{"success", false}, {"error", "NOT_ENROLLED"}}, FormField::form},
      {Json{{"success", false}}, FormField::form}};
  for (const auto& [reply, field] : refusals) {
    market.listReplies = {reply};
    service.submit();
    settle();
    EXPECT_EQ(service.errorField(), field) << reply.dump();
  }

  // Listed: drafts and fields go, the market is asked again, My Orders comes up.
  market.listReplies = {Json{{"success", true}}};
  bool done = false;
  QObject::connect(&service, &ListingSheetLogic::done, [&done] { done = true; });
  // Taken just before the submit, so that the one new subscription can be credited to the listing.
  const int subscribes = market.subscribes;
  service.submit();
  settle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(service.error().isEmpty());
  EXPECT_EQ(market.clearedDrafts.size(), 1u);
  EXPECT_TRUE(market.drafts.empty());
  EXPECT_TRUE(logic->amountText().isEmpty());
  EXPECT_TRUE(logic->descriptionText().isEmpty());
  EXPECT_TRUE(logic->paymentText().isEmpty());
  EXPECT_EQ(market.subscribes, subscribes + 1);
  EXPECT_EQ(logic->tab(), ExchangeLogic::myOrdersTab);
  // One notice in total: the earlier refusals showed on the sheet and not as notices.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "Order listed — awaiting a buyer");
}

// A reply can get lost after the node has stored the order, and a retry is then refused because
// the id exists. The sheet settles this by looking for its own id among the citizen's listings.
TEST_F(ExchangeLogicTest, ARetryRefusedForItsOwnIdIsAListingWhenTheNodeHoldsIt) {
  auto logic = make();
  logic->editAmount(QStringLiteral("3"));
  logic->editDescription(QStringLiteral("cash"));
  const Json taken{{"success", false}, {"error", "ORDER_ID_EXISTS"}};
  market.listReplies = {taken};
  // Not among the citizen's listings: the refusal stands.
  ListingSheetLogic sheet(logic.get(), false);
  // The market holds no listing with this sheet's id, so the id belongs to some other order and
  // the refusal is real.
  sheet.submit();
  settle();
  EXPECT_EQ(sheet.error(), "An order with this id is already listed");
  // Among them: it was this sheet's listing.
  market.listings = std::vector<Json>{order("ORD-TEST-2", kMe)};
  sheet.submit();
  settle();
  // The same refusal now ends as a success, because the id used for this submit is found in the
  // list.
  EXPECT_TRUE(sheet.error().isEmpty());
  EXPECT_EQ(market.listed.back().orderId, "ORD-TEST-2");
  EXPECT_TRUE(logic->amountText().isEmpty());
  ASSERT_FALSE(notices.empty());
  // The citizen sees the usual notice of a new listing; nothing tells of the detour.
  EXPECT_EQ(notices.back().first, "Order listed — awaiting a buyer");
}

// The drafts are stored outside the screen. If they stayed after a late success, the next sheet
// would open with an order that is already listed.
TEST_F(ExchangeLogicTest, AListingThatSucceedsAfterTheScreenClosedStillClearsItsDrafts) {
  auto logic = make();
  logic->editAmount(QStringLiteral("3"));
  logic->editDescription(QStringLiteral("cash"));
  // Holds back the look into the citizen's listings that follows the refusal, so the screen can
  // close in the middle of it.
  market.listingsGate.close();
  market.listReplies = {Json{{"success", false}, {"error", "ORDER_ID_EXISTS"}}};
  market.listings = std::vector<Json>{order("ORD-TEST-1", kMe)};
  // On the heap, so that the test can delete it at a chosen moment, before the logic that it was
  // given a pointer to.
  auto* sheet = new ListingSheetLogic(logic.get(), false);
  sheet->submit();
  settle();
  delete sheet;
  logic.reset();
  market.listingsGate.open();
  settle();
  // The work went on without the sheet and the logic: it found the order among the listings and
  // cleared the drafts once.
  EXPECT_EQ(market.clearedDrafts.size(), 1u);
}

// The sheet holds a description and an extension in days; the amount is shown but there is no
// setter for it here.
TEST_F(ExchangeLogicTest, TheEditSheetSavesDescriptionAndExtension) {
  auto logic = make();
  Json bare = order("E1", kMe, {{"mox_amount", 150'000'000}});
  // An order without a memo opens the sheet with an empty text, which must not be saved as it is.
  bare.erase("memo");
  EditOrderLogic empty(logic.get(), bare);
  EXPECT_EQ(empty.amountLine(), "150 MOX in escrow");
  EXPECT_TRUE(empty.description().isEmpty());
  empty.save();
  EXPECT_EQ(empty.error(), "Description cannot be empty");
  // A line break counts as blank too, so this text is as empty as the one before.
  empty.setDescription(QStringLiteral("  \n "));
  empty.save();
  EXPECT_EQ(empty.errorField(), FormField::description);
  EXPECT_TRUE(market.edited.empty());

  EditOrderLogic edit(logic.get(), order("E1", kMe, {{"asking_description", "2kg rice"}}));
  EXPECT_EQ(edit.description(), "2kg rice");
  // Seven days is the choice until another is made, and it is sent along even if the citizen never
  // touches it.
  EXPECT_EQ(edit.extensionDays(), 7);
  market.editReply = Json{{"success", false}, {"error", "ORDER_NOT_FOUND_OR_NOT_EDITABLE"}};
  // The blanks around the text are removed on saving, so the market receives "3kg rice".
  edit.setDescription(QStringLiteral(" 3kg rice "));
  edit.save();
  settle();
  ASSERT_EQ(market.edited.size(), 1u);
  EXPECT_EQ(market.edited[0].description, "3kg rice");
  EXPECT_EQ(market.edited[0].days, 7);
  EXPECT_EQ(edit.error(), "This order can no longer be edited");
  // A refused save leaves the sheet usable; the same one is saved again below with 30 days.
  EXPECT_FALSE(edit.saving());

  market.editReply = Json{{"success", true}};
  bool done = false;
  QObject::connect(&edit, &EditOrderLogic::done, [&done] { done = true; });
  edit.setExtensionDays(30);
  const int subscribes = market.subscribes;
  edit.save();
  settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(market.edited.back().days, 30);
  // A saved edit subscribes again, as a new listing does, so that Browse gets a fresh full list.
  EXPECT_EQ(market.subscribes, subscribes + 1);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().first, "Order updated");
}

// The logic opens no window itself. It sends signals with the partner and the order, and these
// checks fix what they carry.
TEST_F(ExchangeLogicTest, ChatAndInboxOpenWhereTheyShould) {
  auto logic = make();
  std::vector<std::tuple<QString, QString, bool>> chats;
  std::vector<QString> inboxes;
  QObject::connect(logic.get(), &ExchangeLogic::chatRequested,
                   [&](const QString& who, const QString& order, bool seller) {
                     chats.emplace_back(who, order, seller);
                   });
  QObject::connect(logic.get(), &ExchangeLogic::inboxRequested,
                   [&](const QString& order) { inboxes.push_back(order); });
  logic->openChat(kSeller, QStringLiteral("ORD-1"));
  // A chat without an order still needs an id for its thread, so one is made from "direct_" and
  // the partner's id.
  logic->openChat(kSeller, std::nullopt);
  logic->openSellerInbox(QStringLiteral("ORD-2"));
  ASSERT_EQ(chats.size(), 2u);
  // The last value is false because openChat does not open the conversation in the seller's role.
  EXPECT_EQ(chats[0], std::tuple(kSeller, QStringLiteral("ORD-1"), false));
  EXPECT_EQ(std::get<1>(chats[1]), QStringLiteral("direct_") + kSeller);
  EXPECT_EQ(inboxes, std::vector<QString>{"ORD-2"});
}

}  // namespace
}  // namespace mox::screens::testing
