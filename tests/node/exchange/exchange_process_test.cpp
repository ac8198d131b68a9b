// The escrow exchange of the real mox-node binary, driven over TLS by mox-probe with citizens
// enrolled from phrases: a trade from the live feed to the release, the refund, dispute and
// cancel paths, and expiry on the running node and across a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "common/json/json.h"
#include "common/util/time.h"
#include "support/http_client.h"
#include "support/node_process.h"
#include "support/probe_run.h"

namespace mox::node {
namespace {

using json::Json;
using test::ofType;
using test::ProbeRun;
using namespace std::chrono_literals;

// Each step of a trade is a JSON frame that Node sends in a mox-probe run of its own, and the
// replies are checked against balances, listings and the node's supply snapshot. The trade and
// refund tests share the fixture's node, so they enrol new citizens and draw random order ids. The
// expiry test has its own node, because it stops and restarts it. Amounts are counted in seeds,
// 1,000,000 to the coin.
constexpr std::int64_t kCoin = 1'000'000;
// The balance a newly enrolled citizen is expected to start with, 1,000,000,000 seeds; the balance
// checks below are worked out from it.
constexpr std::int64_t kReward = 1000 * kCoin;

struct Citizen {
  std::string phrase;
  std::string id;
};

// Makes a phrase from 128 random bits and derives the id from its words, which must be split first
// because the derivation takes a list. The node knows nothing of the citizen until enrolled() has
// run.
Citizen newCitizen() {
  Citizen c;
  c.phrase = ids::Bip39::entropyToMnemonic(crypto::randomBytes(16));
  std::vector<std::string> words;
  std::istringstream in(c.phrase);
  for (std::string w; in >> w;) words.push_back(w);
  c.id = ids::Bip39::mnemonicToQuendalId(words);
  return c;
}

// One node with its data folder; talks to it through mox-probe.
class Node {
 public:
  explicit Node(const std::filesystem::path& home) : _home(home) { start(); }

  // Every call uses the same data folder, so a start after stop() finds the orders and balances
  // left there. It also replaces the process object: output of the earlier run has to be read
  // before calling this again.
  void start() {
    _ports = test::NodePorts{};
    _process = test::startNode(MOX_NODE_EXECUTABLE, _home / "data", _home, _ports);
    ASSERT_TRUE(_process->waitForLine("Node running", 0s)) << _process->output();
  }
  // Requires a clean exit on SIGTERM within ten seconds. The process object stays in place, so its
  // output can still be searched after the exit.
  void stop() {
    _process->signal(SIGTERM);
    EXPECT_EQ(_process->waitExit(10s), 0) << _process->output();
  }
  test::NodeProcess& process() { return *_process; }

  std::string command(const Citizen& c, const std::vector<std::string>& args) const {
    return test::probeCommand(MOX_NODE_EXECUTABLE, _ports.moxPort, c.phrase, args);
  }
  // Sends the frames one after the other and reads until a frame of `until` arrives.
  std::vector<Json> ask(const Citizen& c, const std::vector<Json>& frames,
                        const std::string& until) const {
    std::vector<std::string> args{"--wait", "10000", "--until", until};
    for (const auto& f : frames) {
      args.push_back("--send");
      args.push_back(json::compact(f));
    }
    // The result also holds frames other than the awaited one, such as notices that were waiting
    // for this citizen, so callers pick theirs out with ofType.
    return ProbeRun(command(c, args)).join();
  }
  // The last frame of the reply type wins. If none came the result is a null Json, and the failure
  // shows in the caller's check of the fields.
  Json one(const Citizen& c, const Json& frame, const std::string& reply) const {
    const auto found = ofType(ask(c, {frame}, reply), reply);
    return found.empty() ? Json() : found.back();
  }

  Citizen enrolled() const {
    auto c = newCitizen();
    const auto result = ofType(ProbeRun(command(c, {"--enrol"})).join(), "PALM_EMBEDDING_RESULT");
    // These checks don't end the test, since a fatal gtest assertion can't be used in a function
    // that returns a value; the citizen is returned even when enrolment failed.
    EXPECT_EQ(result.size(), 1u);
    if (!result.empty()) {
      EXPECT_EQ(result[0]["success"], true) << result[0];
    }
    return c;
  }
  Json balance(const Citizen& c) const {
    return one(c, Json{{"type", "BALANCE_QUERY"}}, "MOX_BALANCE_RESULT");
  }
  // Finds one order among the seller's listings, including refunded, disputed and cancelled ones;
  // null when the id isn't there.
  Json listing(const Citizen& seller, const std::string& orderId) const {
    const auto reply =
        one(seller, Json{{"type", "EXCHANGE_VIEW_MY_LISTINGS"}}, "EXCHANGE_MY_LISTINGS_LIST");
    for (const auto& o : reply.value("orders", Json::array())) {
      if (o["order_id"] == orderId) return o;
    }
    return Json();
  }
  // Wallets and pools add up to the cap.
  void expectWholeSupply() const {
    const auto answer = test::httpRequest(_ports.httpPort, "GET", "/economy/snapshot");
    const auto snapshot = json::parse(answer.body);
    ASSERT_TRUE(snapshot) << answer.status << " " << answer.body;
    EXPECT_EQ((*snapshot)["invariant"]["ok"], true) << answer.body;
    // Compares the totals as well as the node's own verdict, so a failure prints both numbers.
    EXPECT_EQ((*snapshot)["invariant"]["grand_total_seeds"],
              (*snapshot)["invariant"]["expected_seeds"]);
  }

 private:
  std::filesystem::path _home;
  test::NodePorts _ports;
  std::unique_ptr<test::NodeProcess> _process;
};

// The amount goes out in seeds. The price is 0, leaving it to be agreed later, and the hours may
// be a fraction: 1.0 / 3600 is one second.
Json listOrder(const std::string& orderId, std::int64_t seeds, double hours = 24) {
  return Json{{"type", "EXCHANGE_LIST_ORDER"}, {"order_id", orderId},
              {"mox_amount", seeds},           {"price_per_mox", 0},
              {"memo", "bank transfer"},       {"expires_in_hours", hours},
              {"currency_code", "OTC"},        {"payment_method", "SEPA"}};
}

// One request type serves all the outcomes, but the reply type depends on the kind, so the caller
// must wait for the matching one: a refund request, for instance, is answered by
// EXCHANGE_REFUND_PROCESSED.
Json settle(const std::string& orderId, const std::string& kind) {
  return Json{
      {"type", "EXCHANGE_CONFIRM_DELIVERY"}, {"order_id", orderId}, {"confirmation_type", kind}};
}

class ExchangeProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<test::TempDir>();
    node = std::make_unique<Node>(dir->path());
  }
  static void TearDownTestSuite() {
    // The node goes first, as its process works in the folder that is released next.
    node.reset();
    dir.reset();
  }
  static inline std::unique_ptr<test::TempDir> dir;
  static inline std::unique_ptr<Node> node;
};

TEST_F(ExchangeProcessTest, ATradeFromTheFeedToTheRelease) {
  const auto seller = node->enrolled();
  const auto buyer = node->enrolled();
  const std::string orderId = "ORD-" + crypto::randomHex(6);

  // The buyer watches the live feed while the seller lists 10 coins.
  ProbeRun feed(node->command(buyer, {"--send", R"({"type":"EXCHANGE_SUBSCRIBE"})", "--wait",
                                      "15000", "--until", "EXCHANGE_ORDER_UPDATE"}));
  // The listing must wait until the subscription is answered; sent earlier, its update could go
  // out before the buyer is listening.
  ASSERT_TRUE(feed.waitFor("EXCHANGE_STATE", 15s));
  const auto listed = node->ask(seller, {listOrder(orderId, 10 * kCoin)}, "EXCHANGE_ESCROW_LOCKED");
  ASSERT_EQ(ofType(listed, "EXCHANGE_ORDER_LISTED").at(0)["success"], true);
  // The request gave mox_amount in seeds, but this reply gives it in coins: 10,000,000 becomes
  // 10.0.
  EXPECT_EQ(ofType(listed, "EXCHANGE_ESCROW_LOCKED").at(0)["mox_amount"], 10.0);
  const auto update = ofType(feed.join(), "EXCHANGE_ORDER_UPDATE");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0]["event"], "new");
  EXPECT_EQ(update[0]["order"]["order_id"], orderId);
  const auto afterListing = node->balance(seller);
  // Listing moves the escrow from spendable to locked: 990,000,000 and 10,000,000 seeds.
  EXPECT_EQ(afterListing["spendable_seeds"], kReward - 10 * kCoin);
  EXPECT_EQ(afterListing["locked_seeds"], 10 * kCoin);

  const auto book =
      node->one(buyer, Json{{"type", "EXCHANGE_ORDER_BOOK"}, {"currency_code", "OTC"}},
                "EXCHANGE_ORDER_BOOK_RESULT");
  ASSERT_FALSE(book["bids"].empty()) << book;
  // At least 10 rather than exactly 10, since other listings on the shared node may add to the
  // same entry.
  EXPECT_GE(json::getDouble(book["bids"][0], "total_mox"), 10.0);

  // They agree on a price in the chat; the buyer fills at it.
  const Json offer{{"type", "EXCHANGE_CHAT_SEND"},
                   {"order_id", orderId},
                   {"to_id", seller.id},
                   {"content", "[[OFFER]]950"}};
  EXPECT_EQ(node->one(buyer, offer, "EXCHANGE_CHAT_SEND_RESULT")["success"], true);
  const auto inbox =
      node->one(seller, Json{{"type", "EXCHANGE_CHAT_THREADS"}, {"order_id", orderId}},
                "EXCHANGE_CHAT_THREADS_RESULT");
  ASSERT_EQ(inbox["threads"].size(), 1u);
  EXPECT_EQ(inbox["threads"][0]["buyer_id"], buyer.id);
  EXPECT_EQ(inbox["threads"][0]["unread"], 1);
  const Json accept{{"type", "EXCHANGE_CHAT_SEND"},
                    {"order_id", orderId},
                    {"to_id", buyer.id},
                    {"content", "[[ACCEPT]]950"}};
  EXPECT_EQ(node->one(seller, accept, "EXCHANGE_CHAT_SEND_RESULT")["success"], true);
  const auto filled = node->one(
      buyer,
      Json{{"type", "EXCHANGE_FILL_ORDER"}, {"order_id", orderId}, {"agreed_price_per_mox", 950}},
      "EXCHANGE_ORDER_FILLED");
  ASSERT_EQ(filled["success"], true) << filled;

  // The seller was away: the fill notice waits for the next handshake.
  const auto confirmed = node->ask(seller, {settle(orderId, "SELLER_CONFIRMS_PAYMENT_RECEIVED")},
                                   "EXCHANGE_DELIVERY_CONFIRMED");
  const auto notice = ofType(confirmed, "EXCHANGE_ORDER_FILLED_NOTIFY");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0]["buyer_id"], buyer.id);
  const auto release = ofType(confirmed, "EXCHANGE_DELIVERY_CONFIRMED").at(0);
  ASSERT_EQ(release["success"], true) << release;
  // The fee is one percent and comes out of the escrow: of 10,000,000 seeds the buyer gets
  // 9,900,000 and 100,000 are the fee.
  EXPECT_EQ(release["released_seeds"], 10 * kCoin - kCoin / 10);
  EXPECT_EQ(release["fee_seeds"], kCoin / 10);

  EXPECT_EQ(node->balance(buyer)["balance_seeds"], kReward + 10 * kCoin - kCoin / 10);
  const auto afterRelease = node->balance(seller);
  // The seller loses just the 10 coins locked at listing; the fee isn't charged on top.
  EXPECT_EQ(afterRelease["balance_seeds"], kReward - 10 * kCoin);
  EXPECT_EQ(afterRelease["locked_seeds"], 0);
  const auto history =
      node->one(buyer, Json{{"type", "EXCHANGE_PRICE_HISTORY"}, {"currency_code", "OTC"}},
                "EXCHANGE_PRICE_HISTORY_RESULT");
  ASSERT_FALSE(history["fills"].empty());
  // The fill is recorded at the price agreed in the chat, not at the listing's 0.
  EXPECT_EQ(history["fills"][0]["price"], 950.0);
  node->expectWholeSupply();
}

TEST_F(ExchangeProcessTest, RefundAndCancelReturnTheEscrowADisputeKeepsIt) {
  const auto seller = node->enrolled();
  const auto buyer = node->enrolled();
  node->enrolled();  // a juror for the dispute's case
  const auto tag = crypto::randomHex(4);
  const std::string refund = "ORD-R" + tag, dispute = "ORD-D" + tag, cancel = "ORD-C" + tag;
  // The amounts differ so that the balance at the end shows which escrow is still held.
  for (const auto& [id, seeds] :
       {std::pair{refund, 2 * kCoin}, {dispute, 3 * kCoin}, {cancel, 4 * kCoin}}) {
    ASSERT_EQ(node->one(seller, listOrder(id, seeds), "EXCHANGE_ORDER_LISTED")["success"], true);
  }
  // The third order stays unfilled, so that the seller can cancel it.
  for (const auto& id : {refund, dispute}) {
    ASSERT_EQ(node->one(buyer, Json{{"type", "EXCHANGE_FILL_ORDER"}, {"order_id", id}},
                        "EXCHANGE_ORDER_FILLED")["success"],
              true);
  }

  const auto refunded =
      node->ask(buyer, {settle(refund, "BUYER_REQUESTS_REFUND")}, "EXCHANGE_REFUND_PROCESSED");
  EXPECT_EQ(ofType(refunded, "EXCHANGE_REFUND_PROCESSED").at(0)["success"], true);
  const auto disputed = node->one(seller, settle(dispute, "DISPUTE"), "EXCHANGE_DISPUTE_RAISED");
  EXPECT_EQ(disputed["success"], true);
  // With position 0, rfind can match only at the start, so this tests for the prefix.
  EXPECT_EQ(json::getString(disputed, "case_id").rfind("CASE-", 0), 0u);
  const auto cancelled =
      node->one(seller, Json{{"type", "EXCHANGE_CANCEL_ORDER"}, {"order_id", cancel}},
                "EXCHANGE_ORDER_CANCELLED");
  EXPECT_EQ(cancelled["returned_seeds"], 4 * kCoin);

  // Only the disputed escrow is still held, and the bond of the seller's case.
  const auto balance = node->balance(seller);
  // 1000 - 3 - 10 leaves 987 coins. The refunded 2 and the cancelled 4 came back whole, and the
  // bond of 10 is missing from spendable without appearing in locked_seeds.
  EXPECT_EQ(balance["spendable_seeds"], kReward - 3 * kCoin - 10 * kCoin);
  EXPECT_EQ(balance["locked_seeds"], 3 * kCoin);
  EXPECT_EQ(node->listing(seller, refund)["status"], "refunded");
  EXPECT_EQ(node->listing(seller, dispute)["status"], "disputed");
  EXPECT_EQ(node->listing(seller, cancel)["status"], "cancelled");
  node->expectWholeSupply();
}

TEST(ExchangeExpiry, AnOrderExpiresOnTheRunningNodeAndWhileItIsDown) {
  test::TempDir dir;
  Node node(dir.path());
  const auto seller = node.enrolled();

  // A second on the running node: the timer gives the escrow back.
  const auto live =
      node.one(seller, listOrder("ORD-LIVE", kCoin, 1.0 / 3600), "EXCHANGE_ORDER_LISTED");
  ASSERT_EQ(live["success"], true) << live;
  EXPECT_TRUE(node.process().waitForLine("[EXCHANGE] order ORD-LIVE expired", 15s))
      << node.process().output();

  // Six seconds, most of them with the node stopped.
  const auto listed =
      node.one(seller, listOrder("ORD-DOWN", 2 * kCoin, 6.0 / 3600), "EXCHANGE_ORDER_LISTED");
  ASSERT_EQ(listed["success"], true) << listed;
  // The node's own expiry time, in milliseconds, so the wait below ends only once it has passed.
  const auto expiresAt = json::getInt(listed["order"], "expires_at");
  node.stop();
  // Had the timer expired the order before the stop, the restart would have nothing to catch up
  // on. This must be read before start() replaces the process.
  ASSERT_EQ(node.process().countLines("ORD-DOWN expired"), 0u) << "expired before the stop";
  while (util::nowMs() <= expiresAt) std::this_thread::sleep_for(100ms);

  node.start();
  // The count is 1 because ORD-LIVE was already settled by the timer; only ORD-DOWN is left for
  // the restart.
  EXPECT_TRUE(node.process().waitForLine("[EXCHANGE] 1 orders expired while the node was down", 1s))
      << node.process().output();
  const auto balance = node.balance(seller);
  // Both escrows, 1 and 2 coins, are back in full: expiry takes no fee.
  EXPECT_EQ(balance["spendable_seeds"], kReward);
  EXPECT_EQ(balance["locked_seeds"], 0);
  // An expired order is listed as cancelled, the same status as one its seller withdrew.
  EXPECT_EQ(node.listing(seller, "ORD-DOWN")["status"], "cancelled");
  node.expectWholeSupply();
}

}  // namespace
}  // namespace mox::node
