// The exchange engine behind the real citizen gateway, driven through fake links (no sockets)
// over a real SQLite file with funded wallets: the refusals in order, who may settle what, the
// agreed-price rule, expiry on a clock the test moves, the chat, and the supply after each step.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "exchange/exchange_engine.h"
#include "exchange/price_agreement.h"
#include "gateway/citizen_gateway.h"
#include "ledger/holds.h"
#include "ledger/ledger_store.h"
#include "storage/core_schema.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"
#include "support/fake_link.h"
#include "support/node_process.h"
#include "support/supply_check.h"

namespace mox::node {
namespace {

using json::Json;

constexpr const char* kNodeId = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
// Seeds in one coin. Wallets, escrows and order records count seeds, while some notices carry
// coins as a decimal number, so 10 * kCoin in a record is 10.0 in such a notice.
constexpr std::int64_t kCoin = 1'000'000;
// In milliseconds, the unit of `now` and of an order's expires_at.
constexpr std::int64_t kHour = 3'600'000;
const std::string kSeller = "MOX-AAAA000000000001";
const std::string kBuyer = "MOX-BBBB000000000002";
const std::string kOther = "MOX-CCCC000000000003";

using test::FakeLink;
using LinkPtr = std::shared_ptr<FakeLink>;

// Three funded citizens are connected before each test body starts. Helpers send a frame through
// the gateway, drain io and read the recorded reply; order(), wallet() and pool() look straight
// into the database, so a test can compare what the node answered with what it stored.
class ExchangeEngineTest : public ::testing::Test {
 protected:
  // The core schema comes first, then the seeded parameters and pools, then the ledger, exchange
  // and gateway tables. The connections come last, because a hello needs the store, node ID and
  // clocks already set on the gateway.
  ExchangeEngineTest() {
    db = sqlite::Database::open(dir.path() / "node.db");
    sqlite::migrate(db, storage::coreSchema());
    storage::GovernanceParams(db).seedDefaults();
    storage::SupplyPools(db).seedGenesis();
    ledger::ensureLedgerSchema(db);
    exchange::ExchangeStore::ensureSchema(db);
    store.ensureSchema();
    gateway.setStore(&store);
    gateway.setNodeId([] { return std::string(kNodeId); });
    // The wall clock returns the member `now`, so adding to `now` moves time for the gateway at
    // once. The steady clock stays fixed.
    gateway.setClocks([] { return std::chrono::steady_clock::time_point{}; },
                      [this] { return now; });
    // The 1000 coins for each wallet are taken out of the enrollment pool, not created. That keeps
    // pools and wallets adding up to the whole supply, which expectWholeSupply() relies on later.
    for (const auto& citizen : {kSeller, kBuyer, kOther}) {
      ledger::createWallet(db, citizen, now);
      ledger::creditWallet(
          db, citizen, ledger::takeFromPool(db, ledger::kEnrollmentPool, 1000 * kCoin, now), now);
    }
    seller = connect(kSeller);
    buyer = connect(kBuyer);
    other = connect(kOther);
  }

  LinkPtr connect(const std::string& citizenId) {
    auto link = std::make_shared<FakeLink>(++nextId);
    gateway.linkOpened(link);
    send(link, test::signedHello(citizenId, now, kNodeId));
    // EXPECT is used because ASSERT cannot return from a function that has a return value.
    EXPECT_EQ(link->ofType("HELLO_ACK").size(), 1u);
    // The frames of the handshake are dropped, so later checks on this link see only what the test
    // itself caused.
    link->sent.clear();
    return link;
  }
  // Sends a frame and returns the last frame of `reply` the link got.
  Json ask(const LinkPtr& link, Json frame, const std::string& reply) {
    send(link, std::move(frame));
    return link->last(reply);
  }
  void send(const LinkPtr& link, const Json& frame) {
    gateway.linkText(link, json::compact(frame));
    // Handlers finish inside run(), so replies and notices to other links are recorded when send()
    // returns. Without restart() the next run() would return at once and the next frame would get
    // no answer.
    io.run();
    io.restart();
  }

  Json list(const std::string& orderId, std::int64_t seeds, Json extra = Json::object()) {
    Json frame{{"type", "EXCHANGE_LIST_ORDER"},
               {"order_id", orderId},
               {"mox_amount", seeds},
               {"currency_code", "OTC"},
               {"memo", "bank transfer"}};
    // Fields in `extra` replace the defaults above as well as adding to them. A case can thus send
    // mox_amount as the text "10" although `seeds` is a valid number. The frame goes out on the
    // seller's link.
    for (auto it = extra.begin(); it != extra.end(); ++it) frame[it.key()] = it.value();
    return ask(seller, frame, "EXCHANGE_ORDER_LISTED");
  }
  Json settle(const LinkPtr& link, const std::string& orderId, const std::string& kind,
              const std::string& reply) {
    // The caller names the reply type because it differs with the confirmation type: a refund
    // request, for example, is answered by EXCHANGE_REFUND_PROCESSED and a dispute by
    // EXCHANGE_DISPUTE_RAISED.
    return ask(link,
               Json{{"type", "EXCHANGE_CONFIRM_DELIVERY"},
                    {"order_id", orderId},
                    {"confirmation_type", kind}},
               reply);
  }
  Json fill(const std::string& orderId, Json extra = Json::object()) {
    Json frame{{"type", "EXCHANGE_FILL_ORDER"}, {"order_id", orderId}};
    for (auto it = extra.begin(); it != extra.end(); ++it) frame[it.key()] = it.value();
    return ask(buyer, frame, "EXCHANGE_ORDER_FILLED");
  }
  Json chat(const LinkPtr& link, const std::string& orderId, const std::string& content,
            const std::string& to = "") {
    Json frame{{"type", "EXCHANGE_CHAT_SEND"}, {"order_id", orderId}, {"content", content}};
    // An empty `to` leaves the field out altogether, which is how a test sends a message that
    // names no recipient.
    if (!to.empty()) frame["to_id"] = to;
    return ask(link, frame, "EXCHANGE_CHAT_SEND_RESULT");
  }
  Json order(const std::string& orderId) {
    auto found = exchange::ExchangeStore(db).find(orderId);
    // An unknown order gives a null Json, so a status comparison on it fails as an ordinary
    // mismatch.
    return found ? exchange::orderRecord(*found) : Json();
  }

  // The lookup is dereferenced unchecked, so the citizen must already have a wallet; the
  // constructor makes one for kSeller, kBuyer and kOther, but not for the watchers that some tests
  // connect.
  ledger::WalletRow wallet(const std::string& citizen) { return *ledger::readWallet(db, citizen); }
  std::int64_t pool(std::string_view id) { return test::poolSeeds(db, id); }
  void expectWholeSupply() { test::expectWholeSupply(db); }

  // Members are destroyed in reverse order, so the directory outlives the database in it, and the
  // database outlives the store, gateway and engine that use it. Keep a new member below whatever
  // it refers to.
  test::TempDir dir;
  sqlite::Database db;
  GatewayStore store{db};
  asio::io_context io;
  CitizenGateway gateway{io};
  ExchangeEngine engine{gateway, [this]() -> sqlite::Database& { return db; }};
  std::int64_t now = 1'700'000'000'000;
  std::uint64_t nextId = 0;
  LinkPtr seller, buyer, other;
};

TEST_F(ExchangeEngineTest, ATradeFromListingToReleaseKeepsTheSupplyWhole) {
  auto watcher = connect("MOX-DDDD000000000004");
  const auto state = ask(watcher, Json{{"type", "EXCHANGE_SUBSCRIBE"}}, "EXCHANGE_STATE");
  EXPECT_EQ(state["orders"], Json::array());
  // The operator pool is read before the trade because only its growth matters: the fee must show
  // up as a difference, whatever genesis put in.
  const auto operators = pool(ledger::kOperatorPool);

  const auto listed = list("ORD-1", 10 * kCoin, Json{{"payment_method", "SEPA"}});
  ASSERT_EQ(listed["success"], true) << listed;
  EXPECT_EQ(listed["order_id"], "ORD-1");
  const auto& record = listed["order"];
  EXPECT_EQ(record["status"], "open");
  EXPECT_EQ(record["seller_id"], kSeller);
  EXPECT_EQ(record["seller_quendal_id"], kSeller);
  EXPECT_EQ(record["mox_amount"], 10 * kCoin);
  EXPECT_EQ(record["currency_code"], "OTC");
  // The listing gives no expiry, so this is the default of seven days from the node's clock.
  EXPECT_EQ(record["expires_at"], now + 7 * 24 * kHour);
  EXPECT_EQ(record["seller_reputation_score"], 100.0);
  // The origin is "node_" plus the first 12 characters of the node ID, here node_ab12cd34ef56.
  EXPECT_EQ(record["source_relay_id"], std::string("node_") + std::string(kNodeId).substr(0, 12));
  EXPECT_EQ(record["filled_at"], 0);
  // The balance excludes what is locked. Listing 10 of 1000 coins leaves 990 to spend and 10 in
  // escrow, and the two still add up to 1000.
  EXPECT_EQ(wallet(kSeller).balanceSeeds, 990 * kCoin);
  EXPECT_EQ(wallet(kSeller).lockedSeeds, 10 * kCoin);
  const auto locked = seller->last("EXCHANGE_ESCROW_LOCKED");
  EXPECT_EQ(locked["order_id"], "ORD-1");
  EXPECT_EQ(locked["mox_amount"], 10.0);  // coins
  EXPECT_EQ(watcher->last("EXCHANGE_ORDER_UPDATE")["event"], "new");
  expectWholeSupply();

  const auto filled = fill("ORD-1");
  ASSERT_EQ(filled["success"], true) << filled;
  EXPECT_EQ(filled["seller_id"], kSeller);
  EXPECT_EQ(filled["mox_amount"], 10 * kCoin);
  const auto notice = seller->last("EXCHANGE_ORDER_FILLED_NOTIFY");
  EXPECT_EQ(notice["buyer_id"], kBuyer);
  EXPECT_EQ(notice["mox_amount"], 10.0);
  EXPECT_EQ(notice["asking_description"], "bank transfer");
  const auto update = watcher->last("EXCHANGE_ORDER_UPDATE");
  EXPECT_EQ(update["event"], "updated");
  EXPECT_EQ(update["order"]["filled_by"], kBuyer);
  // Filled: no second buyer, and the seller cannot cancel any more.
  EXPECT_EQ(ask(other, Json{{"type", "EXCHANGE_FILL_ORDER"}, {"order_id", "ORD-1"}},
                "EXCHANGE_ORDER_FILLED")["error"],
            "ORDER_NOT_FOUND_OR_CLOSED");
  EXPECT_EQ(ask(seller, Json{{"type", "EXCHANGE_CANCEL_ORDER"}, {"order_id", "ORD-1"}},
                "EXCHANGE_ORDER_CANCELLED")["error"],
            "ORDER_NOT_FOUND_OR_ALREADY_CLOSED");

  const auto confirmed =
      settle(seller, "ORD-1", "SELLER_CONFIRMS_PAYMENT_RECEIVED", "EXCHANGE_DELIVERY_CONFIRMED");
  ASSERT_EQ(confirmed["success"], true) << confirmed;
  // The fee comes out of the escrow, not on top of it. Of 10,000,000 seeds, 100,000 go to the
  // operator pool and 9,900,000 to the buyer, who ends with 1009.9 coins. The seller's balance
  // stays at 990, because those 10 coins left it when the order was listed.
  EXPECT_EQ(confirmed["fee_seeds"], kCoin / 10);  // 1 % of 10 coins
  EXPECT_EQ(confirmed["released_seeds"], 10 * kCoin - kCoin / 10);
  EXPECT_EQ(wallet(kBuyer).balanceSeeds, 1010 * kCoin - kCoin / 10);
  EXPECT_EQ(wallet(kSeller).balanceSeeds, 990 * kCoin);
  EXPECT_EQ(wallet(kSeller).lockedSeeds, 0);
  EXPECT_EQ(pool(ledger::kOperatorPool), operators + kCoin / 10);
  const auto credit = buyer->last("MOX_TRANSFER_RECEIVED");
  // The live notice names MOX-SHIELD as sender, while the stored history names the seller. The
  // shared tx_id and tx_hash are what tie the two together.
  EXPECT_EQ(credit["from_id"], "MOX-SHIELD");
  EXPECT_EQ(credit["source"], "exchange_release");
  EXPECT_EQ(credit["amount_seeds"], 10 * kCoin - kCoin / 10);
  // In both histories, as the seller's payment to the buyer, under the notice's hash.
  const auto history = store.confirmedHistory(kBuyer, 0, 10);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["from_id"], kSeller);
  EXPECT_EQ(history[0]["tx_id"], credit["tx_id"]);
  EXPECT_EQ(history[0]["tx_hash"], credit["tx_hash"]);
  EXPECT_EQ(store.confirmedHistory(kSeller, 0, 10).size(), 1u);
  EXPECT_EQ(order("ORD-1")["status"], "confirmed");
  EXPECT_EQ(exchange::ExchangeStore(db).reputation(kBuyer).tradesCompleted, 1);
  // Released once.
  EXPECT_EQ(settle(seller, "ORD-1", "SELLER_CONFIRMS_PAYMENT_RECEIVED",
                   "EXCHANGE_DELIVERY_CONFIRMED")["error"],
            "ORDER_NOT_FOUND_OR_NOT_FILLED");
  expectWholeSupply();

  const auto fills = ask(buyer, Json{{"type", "EXCHANGE_VIEW_MY_FILLS"}}, "EXCHANGE_MY_FILLS_LIST");
  ASSERT_EQ(fills["orders"].size(), 1u);
  EXPECT_GT(json::getInt(fills["orders"][0], "filled_at"), 0);
}

TEST_F(ExchangeEngineTest, ListingRefusesInOrderAndGivesBackWhatARefusalTook) {
  ASSERT_EQ(list("ORD-TAKEN", kCoin)["success"], true);
  struct Case {
    const char* name;
    Json extra;
    const char* error;
  };
  // Two rows also fix the order of the checks. The first has a bad amount and a foreign seller,
  // and the amount is reported. The 10001 coins break both the order limit and the 999-coin
  // balance, and the limit is reported. The 5000 coins fit the limit and so reach the balance
  // check.
  const std::vector<Case> cases{
      {"amount as text", {{"mox_amount", "10"}, {"quendal_id", kOther}}, "INVALID_AMOUNT"},
      {"amount below a seed", {{"mox_amount", 0.4}}, "INVALID_AMOUNT"},
      {"amount above the supply", {{"mox_amount", 6e13}}, "INVALID_AMOUNT"},
      {"another citizen as seller", {{"quendal_id", kOther}}, "SENDER_MISMATCH"},
      {"negative price", {{"price_per_mox", -1}}, "INVALID_PRICE"},
      {"above the order limit", {{"mox_amount", 10001 * kCoin}}, "ORDER_TOO_LARGE"},
      {"more than spendable", {{"mox_amount", 5000 * kCoin}}, "INSUFFICIENT_BALANCE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one order ID. That works only because a refused listing stores no order;
    // otherwise a later case could meet ORDER_ID_EXISTS instead of its own error.
    const auto reply = list("ORD-NEW", 2 * kCoin, c.extra);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(reply["order_id"], "ORD-NEW");
  }
  EXPECT_EQ(list("ORD-NEW", 10001 * kCoin)["max_mox"], 10000.0);

  // A known id: refused for another listing, the escrow not taken...
  EXPECT_EQ(list("ORD-TAKEN", 2 * kCoin)["error"], "ORDER_ID_EXISTS");
  // Still 1000 less the single coin held for the first listing: the 2 coins of the refused one are
  // not missing.
  EXPECT_EQ(wallet(kSeller).balanceSeeds, 999 * kCoin);
  // ...and a retry of the same listing gets its order, without a second escrow.
  const auto retried = list("ORD-TAKEN", kCoin);
  EXPECT_EQ(retried["success"], true);
  EXPECT_EQ(retried["duplicate"], true);
  EXPECT_EQ(wallet(kSeller).lockedSeeds, kCoin);
  // Once that order is cancelled or past its time, the same listing is no retry: nothing is
  // held for it, so it is refused rather than answered as a success.
  ASSERT_EQ(list("ORD-SHORT", kCoin, Json{{"expires_in_hours", 1}})["success"], true);
  ASSERT_EQ(ask(seller, Json{{"type", "EXCHANGE_CANCEL_ORDER"}, {"order_id", "ORD-TAKEN"}},
                "EXCHANGE_ORDER_CANCELLED")["success"],
            true);
  now += 2 * kHour;
  // Read after the cancel and the clock step, so a difference found below can only come from the
  // repeated listings.
  const auto before = wallet(kSeller);
  // ORD-SHORT repeats its expires_in_hours so that the frame matches its first listing. The
  // refusal then comes from the order having ended, not from different terms.
  for (const auto& [id, extra] : {std::pair{"ORD-TAKEN", Json::object()},
                                  std::pair{"ORD-SHORT", Json{{"expires_in_hours", 1}}}}) {
    SCOPED_TRACE(id);
    const auto again = list(id, kCoin, extra);
    EXPECT_EQ(again["success"], false);
    EXPECT_EQ(again["error"], "ORDER_ID_EXISTS");
    EXPECT_FALSE(again.contains("duplicate"));
  }
  EXPECT_EQ(wallet(kSeller).balanceSeeds, before.balanceSeeds);
  EXPECT_EQ(wallet(kSeller).lockedSeeds, before.lockedSeeds);
  // Without an id the node names the order.
  const auto named = list("", kCoin);
  // The helper still sends order_id, as an empty string, and that counts as giving no ID.
  EXPECT_EQ(json::getString(named, "order_id").size(), 36u) << named;
  EXPECT_FALSE(exchange::ExchangeStore(db).find("ORD-NEW"));
  expectWholeSupply();
}

TEST_F(ExchangeEngineTest, OnlyThePartiesSettleAndADisputedEscrowStaysHeld) {
  // Two filled orders, because a refund and a dispute each end what the parties can do: ORD-R is
  // refunded and ORD-D disputed.
  for (const char* id : {"ORD-R", "ORD-D"}) {
    ASSERT_EQ(list(id, 5 * kCoin)["success"], true);
    ASSERT_EQ(fill(id)["success"], true);
  }
  struct Case {
    const char* name;
    // Points at a link member of the fixture, so a row can name the citizen who asks.
    LinkPtr* who;
    const char* orderId;
    const char* kind;
    const char* reply;
    const char* error;
  };
  // A party without the right gets the same error as for an order that does not exist: the
  // seller's refund request and the unknown order both read ORDER_NOT_FOUND_OR_NOT_REFUNDABLE.
  // None of these attempts may change an order, since the refund and the dispute below still need
  // theirs filled.
  const std::vector<Case> refused{
      {"seller asks for the refund", &seller, "ORD-R", "BUYER_REQUESTS_REFUND",
       "EXCHANGE_REFUND_PROCESSED", "ORDER_NOT_FOUND_OR_NOT_REFUNDABLE"},
      {"buyer confirms", &buyer, "ORD-R", "SELLER_CONFIRMS_PAYMENT_RECEIVED",
       "EXCHANGE_DELIVERY_CONFIRMED", "ORDER_NOT_FOUND_OR_NOT_FILLED"},
      {"stranger disputes", &other, "ORD-D", "DISPUTE", "EXCHANGE_DISPUTE_RAISED",
       "ORDER_NOT_FOUND_OR_NOT_DISPUTED"},
      {"unknown order", &buyer, "ORD-NONE", "BUYER_REQUESTS_REFUND", "EXCHANGE_REFUND_PROCESSED",
       "ORDER_NOT_FOUND_OR_NOT_REFUNDABLE"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto reply = settle(*c.who, c.orderId, c.kind, c.reply);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(reply["order_id"], c.orderId);
  }
  // Naming another citizen as the one who confirms is refused, whoever asks.
  EXPECT_EQ(ask(seller,
                Json{{"type", "EXCHANGE_CONFIRM_DELIVERY"},
                     {"order_id", "ORD-R"},
                     {"confirming_quendal_id", kOther}},
                "EXCHANGE_DELIVERY_CONFIRMED")["error"],
            "SENDER_MISMATCH");

  // The buyer backs out: the escrow goes back to the seller, who hears of it.
  const auto refunded =
      settle(buyer, "ORD-R", "BUYER_REQUESTS_REFUND", "EXCHANGE_REFUND_PROCESSED");
  EXPECT_EQ(refunded["success"], true);
  // A refund returns the whole escrow, with no fee taken, unlike a release.
  EXPECT_EQ(refunded["returned_seeds"], 5 * kCoin);
  EXPECT_EQ(seller->last("MOX_TRANSFER_RECEIVED")["source"], "exchange_refund");
  EXPECT_EQ(order("ORD-R")["status"], "refunded");

  // The seller disputes the other trade: it stays held, and nobody can settle it here.
  EXPECT_EQ(settle(seller, "ORD-D", "DISPUTE", "EXCHANGE_DISPUTE_RAISED")["success"], true);
  EXPECT_EQ(settle(seller, "ORD-D", "SELLER_CONFIRMS_PAYMENT_RECEIVED",
                   "EXCHANGE_DELIVERY_CONFIRMED")["success"],
            false);
  EXPECT_EQ(settle(buyer, "ORD-D", "BUYER_REQUESTS_REFUND", "EXCHANGE_REFUND_PROCESSED")["success"],
            false);
  EXPECT_EQ(order("ORD-D")["status"], "disputed");
  // From 1000 coins, 10 went into two escrows and 5 came back with ORD-R, which leaves 995 to
  // spend and 5 locked for ORD-D.
  EXPECT_EQ(wallet(kSeller).balanceSeeds, 995 * kCoin);
  EXPECT_EQ(wallet(kSeller).lockedSeeds, 5 * kCoin);
  // The hold is found by engine name and order ID. It must still be Held: the dispute changes the
  // order's status but moves no money.
  EXPECT_EQ(ledger::findHold(db, exchange::kHoldEngine, "ORD-D")->status, ledger::HoldStatus::Held);
  expectWholeSupply();
}

TEST_F(ExchangeEngineTest, APriceNeedsTheSellersAgreementInTheChat) {
  using exchange::ThreadLine;
  struct Case {
    const char* name;
    std::vector<ThreadLine> thread;
    double price;
    bool agreed;
  };
  // Rows call sellerAgreed() directly with a thread, oldest line first. The seller agrees by
  // accepting the price, or by offering it and having the buyer accept afterwards. Spaces around
  // the number are allowed, as in " 950.5 ", but the marker must be in capitals, nothing may
  // follow the number as text, and the price must match the one asked for.
  const std::vector<Case> cases{
      {"seller accepts", {{kBuyer, "[[OFFER]]950"}, {kSeller, "[[ACCEPT]]950"}}, 950, true},
      {"buyer accepts the seller's offer",
       {{kSeller, "[[OFFER]] 950.5 "}, {kBuyer, "[[ACCEPT]]950.5"}},
       950.5,
       true},
      {"buyer accepts own offer",
       {{kBuyer, "[[OFFER]]900"}, {kBuyer, "[[ACCEPT]]900"}},
       900,
       false},
      {"acceptance before the offer",
       {{kBuyer, "[[ACCEPT]]950"}, {kSeller, "[[OFFER]]950"}},
       950,
       false},
      {"another price", {{kSeller, "[[ACCEPT]]900"}}, 950, false},
      {"marker in lower case", {{kSeller, "[[accept]]950"}}, 950, false},
      {"not a number", {{kSeller, "[[ACCEPT]]950 USD"}}, 950, false},
      {"a third citizen accepts",
       {{kSeller, "[[OFFER]]950"}, {kOther, "[[ACCEPT]]950"}},
       950,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange::sellerAgreed(c.thread, kSeller, kBuyer, c.price), c.agreed);
  }

  // Through the engine: a fill at a price the seller never agreed to is refused, and one the
  // seller accepted becomes the trade's price.
  ASSERT_EQ(list("ORD-P", 2 * kCoin)["success"], true);
  EXPECT_EQ(chat(buyer, "ORD-P", "[[OFFER]]950")["success"], true);
  // The buyer's own offer is no agreement. The refusal leaves the order open, so the same fill
  // goes through two lines down, once the seller has accepted.
  EXPECT_EQ(fill("ORD-P", Json{{"agreed_price_per_mox", 950}})["error"], "PRICE_NOT_AGREED");
  // The seller has to name the buyer here, because an order nobody has filled does not say whose
  // thread is meant.
  EXPECT_EQ(chat(seller, "ORD-P", "[[ACCEPT]]950", kBuyer)["success"], true);
  EXPECT_EQ(fill("ORD-P", Json{{"agreed_price_per_mox", 950}})["success"], true);
  const auto history =
      ask(buyer, Json{{"type", "EXCHANGE_PRICE_HISTORY"}, {"currency_code", "OTC"}},
          "EXCHANGE_PRICE_HISTORY_RESULT");
  // The fill is in the price history already, although no delivery has been confirmed. The price
  // is the one agreed in the chat; the listing itself carried none.
  ASSERT_EQ(history["fills"].size(), 1u);
  EXPECT_EQ(history["fills"][0]["price"], 950.0);
  EXPECT_EQ(history["fills"][0]["amount_mox"], 2.0);
  // The default currency is another market.
  EXPECT_EQ(
      ask(buyer, Json{{"type", "EXCHANGE_PRICE_HISTORY"}}, "EXCHANGE_PRICE_HISTORY_RESULT")["fills"]
          .size(),
      0u);
}

TEST_F(ExchangeEngineTest, AFilledOrderLeftUnsettledPastItsExpiryGoesBackToItsSeller) {
  // Three orders with the same one-hour life are left filled, confirmed and disputed, so that a
  // single sweep shows which of them expiry may touch.
  for (const auto* id : {"ORD-LEFT", "ORD-DONE", "ORD-FOUGHT"}) {
    ASSERT_EQ(list(id, 2 * kCoin, Json{{"expires_in_hours", 1}})["success"], true);
    ASSERT_EQ(fill(id)["success"], true);
  }
  ASSERT_EQ(settle(seller, "ORD-DONE", "SELLER_CONFIRMS_PAYMENT_RECEIVED",
                   "EXCHANGE_DELIVERY_CONFIRMED")["success"],
            true);
  ASSERT_EQ(settle(buyer, "ORD-FOUGHT", "DISPUTE", "EXCHANGE_DISPUTE_RAISED")["success"], true);
  EXPECT_EQ(engine.expireDue(), 0);  // filled, but not yet at the order's end
  // Past its expiry the buyer may still ask for the refund; the node waits a week for that.
  now += kHour + exchange::ExchangeStore::kFilledGraceMs - 1;
  EXPECT_EQ(engine.expireDue(), 0);
  EXPECT_EQ(order("ORD-LEFT")["status"], "filled");

  now += 1;
  EXPECT_EQ(engine.expireDue(), 1);
  EXPECT_EQ(order("ORD-LEFT")["status"], "refunded");
  EXPECT_EQ(order("ORD-DONE")["status"], "confirmed");
  EXPECT_EQ(order("ORD-FOUGHT")["status"], "disputed");  // the court decides that one
  // Three escrows of 2 coins brought the balance to 994. ORD-LEFT returns 2, which makes 996;
  // ORD-DONE's 2 went to the trade, and ORD-FOUGHT's 2 are the ones still locked.
  EXPECT_EQ(wallet(kSeller).balanceSeeds, 996 * kCoin);  // ORD-LEFT's escrow back
  EXPECT_EQ(wallet(kSeller).lockedSeeds, 2 * kCoin);     // ORD-FOUGHT's still held
  // The end travels as the order's ledger event, made here, where the order was listed.
  const auto event = ledger::readEvent(db, "XCH-refunded-ORD-LEFT");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->moves[0]["op"], "release");
  // A second sweep at the same time finds nothing, so the escrow cannot be given back twice.
  EXPECT_EQ(engine.expireDue(), 0);
  expectWholeSupply();
}

TEST_F(ExchangeEngineTest, AnExpiredOrderGivesItsEscrowBackAndCannotBeFilled) {
  auto watcher = connect("MOX-DDDD000000000004");
  ask(watcher, Json{{"type", "EXCHANGE_SUBSCRIBE"}}, "EXCHANGE_STATE");
  // The two lives, one hour and two days, let one clock step end ORD-E and leave ORD-L open for
  // the edit below.
  ASSERT_EQ(list("ORD-E", 3 * kCoin, Json{{"expires_in_hours", 1}})["success"], true);
  ASSERT_EQ(list("ORD-L", 3 * kCoin, Json{{"expires_in_days", 2}})["success"], true);
  EXPECT_EQ(engine.expireDue(), 0);

  // This lands exactly on ORD-E's expires_at, which already counts as expired. Filling and viewing
  // compare the time themselves, so they do not depend on expireDue() having run.
  now += kHour;  // ORD-E's time has come; the timer has not run yet
  EXPECT_EQ(fill("ORD-E")["error"], "ORDER_NOT_FOUND_OR_CLOSED");
  const auto open = ask(buyer, Json{{"type", "EXCHANGE_VIEW_ORDERS"}}, "EXCHANGE_ORDERS_LIST");
  ASSERT_EQ(open["orders"].size(), 1u);
  EXPECT_EQ(open["orders"][0]["order_id"], "ORD-L");

  // An order nobody filled is closed at its expiry with no grace period, and it ends as cancelled
  // where a filled one ends as refunded.
  EXPECT_EQ(engine.expireDue(), 1);
  EXPECT_EQ(order("ORD-E")["status"], "cancelled");
  EXPECT_EQ(wallet(kSeller).balanceSeeds, 997 * kCoin);
  EXPECT_EQ(wallet(kSeller).lockedSeeds, 3 * kCoin);
  const auto update = watcher->last("EXCHANGE_ORDER_UPDATE");
  EXPECT_EQ(update["event"], "removed");
  EXPECT_EQ(update["order"]["order_id"], "ORD-E");
  EXPECT_EQ(engine.expireDue(), 0);

  // An edit extends the other one, never beyond 720 hours from now.
  const auto edited = ask(seller,
                          Json{{"type", "EXCHANGE_EDIT_ORDER"},
                               {"order_id", "ORD-L"},
                               {"asking_description", "cash in hand"},
                               {"expires_in_days", 60}},
                          "EXCHANGE_ORDER_EDITED");
  ASSERT_EQ(edited["success"], true) << edited;
  EXPECT_EQ(edited["order"]["memo"], "cash in hand");
  // The request asks for 60 days, which is 1440 hours, and gets 720. The limit counts from the
  // time of the edit, one hour after the listing, not from when the order was made.
  EXPECT_EQ(edited["order"]["expires_at"], now + 720 * kHour);
  EXPECT_EQ(ask(other, Json{{"type", "EXCHANGE_EDIT_ORDER"}, {"order_id", "ORD-L"}},
                "EXCHANGE_ORDER_EDITED")["error"],
            "ORDER_NOT_FOUND_OR_NOT_EDITABLE");
  expectWholeSupply();
}

TEST_F(ExchangeEngineTest, TheChatKeepsOneThreadPerBuyerAndOnlyThePartiesRead) {
  ASSERT_EQ(list("ORD-C", kCoin)["success"], true);
  struct Case {
    const char* name;
    LinkPtr* who;
    Json frame;
    const char* error;
  };
  // Content made only of spaces counts as missing. The seller must name a recipient while the
  // order is open, as there can be a thread for each buyer; a buyer needs none, since the other
  // side is the seller.
  const std::vector<Case> refused{
      {"no content", &buyer, {{"order_id", "ORD-C"}, {"content", "  "}}, "MISSING_FIELDS"},
      {"another sender",
       &buyer,
       {{"order_id", "ORD-C"}, {"content", "hi"}, {"from_id", kOther}},
       "SENDER_MISMATCH"},
      {"unknown order", &buyer, {{"order_id", "ORD-X"}, {"content", "hi"}}, "ORDER_NOT_FOUND"},
      {"seller names nobody",
       &seller,
       {{"order_id", "ORD-C"}, {"content", "hi"}},
       "NO_BUYER_SPECIFIED"},
      {"seller to self",
       &seller,
       {{"order_id", "ORD-C"}, {"content", "hi"}, {"to_id", kSeller}},
       "CANNOT_MESSAGE_SELF"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The cases are const, so the type is added to a copy.
    Json frame = c.frame;
    frame["type"] = "EXCHANGE_CHAT_SEND";
    const auto reply = ask(*c.who, frame, "EXCHANGE_CHAT_SEND_RESULT");
    EXPECT_EQ(reply["error"], c.error);
  }

  const auto sent = chat(buyer, "ORD-C", "is it still there?");
  ASSERT_EQ(sent["success"], true);
  const auto incoming = seller->last("EXCHANGE_CHAT_INCOMING");
  EXPECT_EQ(incoming["msg_id"], sent["msg_id"]);
  EXPECT_EQ(incoming["from_id"], kBuyer);
  EXPECT_EQ(incoming["created_at"], incoming["ts"]);
  // The sender gets the result frame only; the incoming notice goes to the other side.
  EXPECT_TRUE(buyer->ofType("EXCHANGE_CHAT_INCOMING").empty());
  chat(other, "ORD-C", "me too");
  // Both buyers wrote at the same time. Moving the clock before the seller's answer makes kBuyer's
  // thread the latest one, and the order checked below depends on it.
  now += 1000;
  chat(seller, "ORD-C", "yes", kBuyer);

  const auto threads = ask(seller, Json{{"type", "EXCHANGE_CHAT_THREADS"}, {"order_id", "ORD-C"}},
                           "EXCHANGE_CHAT_THREADS_RESULT");
  ASSERT_EQ(threads["threads"].size(), 2u);
  EXPECT_EQ(threads["threads"][0]["buyer_id"], kBuyer);  // the latest active first
  EXPECT_EQ(threads["threads"][0]["last_from_me"], true);
  // The buyer's question and the seller's answer. The thread at index 1 is kOther's, with one
  // message the seller has not fetched yet.
  EXPECT_EQ(threads["threads"][0]["message_count"], 2);
  EXPECT_EQ(threads["threads"][1]["unread"], 1);
  EXPECT_EQ(threads["threads"][1]["reputation_score"], 100.0);
  EXPECT_EQ(ask(buyer, Json{{"type", "EXCHANGE_CHAT_THREADS"}, {"order_id", "ORD-C"}},
                "EXCHANGE_CHAT_THREADS_RESULT")["error"],
            "NOT_THE_SELLER");

  // A buyer reads only their own thread, whatever buyer they name.
  const auto own =
      ask(other, Json{{"type", "EXCHANGE_CHAT_LIST"}, {"order_id", "ORD-C"}, {"buyer_id", kBuyer}},
          "EXCHANGE_CHAT_LIST_RESULT");
  // kOther asks for kBuyer's thread and is neither refused nor shown it: the buyer_id is passed
  // over and their own single message comes back.
  ASSERT_EQ(own["messages"].size(), 1u);
  EXPECT_EQ(own["messages"][0]["content"], "me too");
  // The seller's fetch marks that thread read.
  const auto theirs =
      ask(seller, Json{{"type", "EXCHANGE_CHAT_LIST"}, {"order_id", "ORD-C"}, {"buyer_id", kOther}},
          "EXCHANGE_CHAT_LIST_RESULT");
  ASSERT_EQ(theirs["messages"].size(), 1u);
  EXPECT_EQ(ask(seller, Json{{"type", "EXCHANGE_CHAT_THREADS"}, {"order_id", "ORD-C"}},
                "EXCHANGE_CHAT_THREADS_RESULT")["threads"][1]["unread"],
            0);

  // Once another buyer has filled the order, the rest can no longer write.
  ASSERT_EQ(fill("ORD-C")["success"], true);
  // Having written earlier gives no lasting right: kOther already has a thread on this order and
  // is still refused.
  EXPECT_EQ(chat(other, "ORD-C", "still?")["error"], "ORDER_UNAVAILABLE");
  EXPECT_EQ(chat(buyer, "ORD-C", "paid")["success"], true);
  // The seller without naming anyone writes to the buyer who filled it.
  EXPECT_EQ(chat(seller, "ORD-C", "received")["success"], true);
}

TEST_F(ExchangeEngineTest, ViewsShowOwnOrdersOnlyAndTheBookPerPrice) {
  // ORD-1 and ORD-2 carry no price and so share the level 0 in the OTC book, ORD-3 has a level of
  // its own, and ORD-4 is in another currency. Its code is sent in lower case and must still be
  // found in the dollar market below.
  ASSERT_EQ(list("ORD-1", 2 * kCoin)["success"], true);
  ASSERT_EQ(list("ORD-2", 3 * kCoin)["success"], true);
  ASSERT_EQ(list("ORD-3", kCoin, Json{{"price_per_mox", 1.5}})["success"], true);
  ASSERT_EQ(list("ORD-4", kCoin, Json{{"currency_code", "usd"}, {"price_per_mox", 2}})["success"],
            true);

  const auto mine =
      ask(seller, Json{{"type", "EXCHANGE_VIEW_MY_LISTINGS"}, {"quendal_id", kSeller}},
          "EXCHANGE_MY_LISTINGS_LIST");
  EXPECT_EQ(mine["orders"].size(), 4u);
  const auto spying =
      ask(other, Json{{"type", "EXCHANGE_VIEW_MY_LISTINGS"}, {"quendal_id", kSeller}},
          "EXCHANGE_MY_LISTINGS_LIST");
  // A refused view still carries an empty list next to the error, so a reader of `orders` finds an
  // array either way.
  EXPECT_EQ(spying["orders"], Json::array());
  EXPECT_EQ(spying["error"], "SENDER_MISMATCH");

  const auto book =
      ask(buyer, Json{{"type", "EXCHANGE_ORDER_BOOK"}, {"currency_code", "OTC"}, {"limit", 500}},
          "EXCHANGE_ORDER_BOOK_RESULT");
  ASSERT_EQ(book["bids"].size(), 2u) << book;
  // Levels run from the highest price down. The one at 0 adds up ORD-1 and ORD-2, 2 + 3 = 5 coins
  // in 2 orders, and gives the total in both seeds and coins.
  EXPECT_EQ(book["bids"][0],
            (Json{{"price", 1.5}, {"total_seeds", kCoin}, {"orders", 1}, {"total_mox", 1.0}}));
  EXPECT_EQ(book["bids"][1],
            (Json{{"price", 0.0}, {"total_seeds", 5 * kCoin}, {"orders", 2}, {"total_mox", 5.0}}));
  EXPECT_EQ(book["asks"], Json::array());
  // Without a currency the book is the dollar market.
  const auto dollars =
      ask(buyer, Json{{"type", "EXCHANGE_ORDER_BOOK"}}, "EXCHANGE_ORDER_BOOK_RESULT");
  ASSERT_EQ(dollars["bids"].size(), 1u);
  EXPECT_EQ(dollars["bids"][0]["price"], 2.0);

  // Cancel gives the escrow back and takes the order out of the feed and the book.
  const auto cancelled = ask(seller, Json{{"type", "EXCHANGE_CANCEL_ORDER"}, {"order_id", "ORD-2"}},
                             "EXCHANGE_ORDER_CANCELLED");
  EXPECT_EQ(cancelled["returned_seeds"], 3 * kCoin);
  // What stays locked is 2 coins for ORD-1 and 1 each for ORD-3 and ORD-4. The same three orders
  // make up the feed checked next.
  EXPECT_EQ(wallet(kSeller).lockedSeeds, 4 * kCoin);
  const auto state = ask(buyer, Json{{"type", "EXCHANGE_SUBSCRIBE"}}, "EXCHANGE_STATE");
  EXPECT_EQ(state["orders"].size(), 3u);
  EXPECT_EQ(ask(buyer, Json{{"type", "EXCHANGE_UNSUBSCRIBE"}}, "EXCHANGE_UNSUBSCRIBED")["success"],
            true);
  ASSERT_EQ(list("ORD-5", kCoin)["success"], true);
  // The buyer subscribed only after the cancel and left before ORD-5 was listed, so no update at
  // all may be on this link.
  EXPECT_TRUE(buyer->ofType("EXCHANGE_ORDER_UPDATE").empty());
  expectWholeSupply();
}

}  // namespace
}  // namespace mox::node
