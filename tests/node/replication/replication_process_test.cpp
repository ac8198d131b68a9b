// Three real mox-node processes on loopback sharing one ledger: citizens enrolled on different
// nodes pay each other, every node holds the same wallets, a double spend through two nodes
// is refused on one, and a node that was stopped or killed mid-transfer catches up when back.
// Orders, vaults, their councils and justice cases are decided at their home node, whatever
// node a citizen acts through.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/guardian_recovery.h"
#include "support/http_client.h"
#include "support/mesh_node.h"
#include "support/node_database.h"
#include "support/probe_citizen.h"
#include "support/probe_run.h"

namespace mox::node::replication {
namespace {

using json::Json;
using ::mox::test::eventually;
using ::mox::test::MeshNode;
using ::mox::test::ofType;
using ::mox::test::ProbeRun;
using ::mox::test::ThreeNodes;
using namespace std::chrono_literals;

constexpr std::int64_t kCoin = 1'000'000;
constexpr std::int64_t kReward = 1000 * kCoin;

struct Citizen : ::mox::test::ProbeCitizen {
  std::int64_t nonce = 0;  // the last transfer nonce used
  static Citizen make() { return Citizen{::mox::test::ProbeCitizen::make()}; }
};

Citizen enrolledAt(const MeshNode& node) {
  auto c = Citizen::make();
  const auto result = ofType(node.probe(c, {"--enrol"}), "PALM_EMBEDDING_RESULT");
  EXPECT_TRUE(!result.empty() && result[0]["success"] == true) << Json(result);
  return c;
}

Json transfer(Citizen& from, const Citizen& to, std::int64_t seeds,
              std::optional<std::int64_t> nonce = std::nullopt) {
  const auto n = nonce ? *nonce : ++from.nonce;
  return Json{{"type", "MOX_TRANSFER"}, {"from_quendal_id", from.id},     {"to_quendal_id", to.id},
              {"amount_seeds", seeds},  {"tx_id", crypto::randomHex(16)}, {"nonce", n},
              {"tx_nonce", n}};
}

// `count` transfers of `seeds` each, sent in runs of kPerConnection at once (the gateway admits
// 20 frames a second on a connection), one run after the other; their results.
constexpr int kPerConnection = 15;
std::future<std::vector<Json>> payMany(const MeshNode& node, Citizen& from, const Citizen& to,
                                       int count, std::int64_t seeds) {
  std::vector<std::string> commands;
  for (int done = 0; done < count; done += kPerConnection) {
    const int n = std::min(kPerConnection, count - done);
    std::vector<std::string> args{
        "--wait", "20000", "--until", "MOX_TRANSFER_RESULT", "--until-count", std::to_string(n)};
    for (int i = 0; i < n; ++i) {
      args.push_back("--send");
      args.push_back(json::compact(transfer(from, to, seeds)));
    }
    commands.push_back(node.probeCommand(from, args));
  }
  return std::async(std::launch::async, [commands = std::move(commands)] {
    std::vector<Json> results;
    for (const auto& command : commands) {
      for (auto& line : ofType(ProbeRun(command).join(), "MOX_TRANSFER_RESULT")) {
        results.push_back(std::move(line));
      }
    }
    return results;
  });
}

struct Paid {
  int succeeded = 0;
  std::int64_t spentSeeds = 0;  // amounts and fees of the transfers that succeeded
};
Paid tally(const std::vector<Json>& results) {
  Paid paid;
  for (const auto& r : results) {
    if (r["success"] != true) continue;
    ++paid.succeeded;
    paid.spentSeeds += json::getInt(r, "fee_seeds");
  }
  return paid;
}

std::int64_t balanceAt(const MeshNode& node, const Citizen& c) {
  const auto result = node.send(c, Json{{"type", "BALANCE_QUERY"}}, "MOX_BALANCE_RESULT");
  return json::getInt(result, "balance_seeds", -1);
}

Json snapshotOf(const MeshNode& node) {
  const auto answer = ::mox::test::httpRequest(node.ports.httpPort, "GET", "/economy/snapshot");
  auto parsed = json::parse(answer.body);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// Every node's ledger holds the same wallets, and on each the supply adds up to the cap.
void expectLedgersAgree(const std::vector<const MeshNode*>& nodes,
                        const std::vector<const Citizen*>& citizens) {
  Json seen;  // node → the citizens' balances there
  const bool agree = eventually(
      [&] {
        seen = Json::array();
        for (const auto* node : nodes) {
          Json row = Json::array();
          for (const auto* c : citizens) row.push_back(balanceAt(*node, *c));
          seen.push_back(std::move(row));
        }
        for (const auto& row : seen) {
          if (row != seen[0]) return false;
          for (const auto& balance : row) {
            if (balance.get<std::int64_t>() < 0) return false;
          }
        }
        return true;
      },
      40s);
  EXPECT_TRUE(agree) << seen;
  const auto total = json::getInt(snapshotOf(*nodes[0])["wallets"], "total_seeds", -1);
  for (const auto* node : nodes) {
    const auto snapshot = snapshotOf(*node);
    EXPECT_EQ(snapshot["invariant"]["ok"], true) << snapshot;
    EXPECT_EQ(json::getInt(snapshot["wallets"], "total_seeds"), total);
  }
}

TEST(ReplicationProcessTest, CitizensOnDifferentNodesPayEachOtherAndEveryNodeAgrees) {
  ThreeNodes mesh;
  auto& [b, a, c] = mesh;
  auto alice = enrolledAt(a);
  auto bob = enrolledAt(b);
  // Enrolled on a, Alice is greeted on c as well: her enrollment travelled with her wallet.
  ASSERT_TRUE(eventually([&] { return balanceAt(c, alice) == kReward; }, 20s));

  // A hundred payments each way at the same time, each citizen at their own node.
  auto fromAlice = payMany(a, alice, bob, 100, 2 * kCoin);
  auto fromBob = payMany(b, bob, alice, 100, 3 * kCoin);
  const auto aliceResults = fromAlice.get();
  const auto bobResults = fromBob.get();
  const auto alicePaid = tally(aliceResults);
  const auto bobPaid = tally(bobResults);
  ASSERT_EQ(alicePaid.succeeded, 100) << Json(aliceResults);
  ASSERT_EQ(bobPaid.succeeded, 100) << Json(bobResults);

  // Nothing applied twice anywhere: each balance is exactly what the payments make it.
  const auto aliceExpected = kReward - 200 * kCoin - alicePaid.spentSeeds + 300 * kCoin;
  const auto bobExpected = kReward - 300 * kCoin - bobPaid.spentSeeds + 200 * kCoin;
  EXPECT_EQ(balanceAt(a, alice), aliceExpected);
  EXPECT_EQ(balanceAt(b, bob), bobExpected);
  expectLedgersAgree({&a, &b, &c}, {&alice, &bob});

  // Alice spends nearly all she has through a and through b at once: one node settles it, the
  // other refuses it.
  const auto everything = balanceAt(a, alice) - 2 * kCoin;
  const auto nonce = alice.nonce + 1;
  auto throughA = std::make_unique<ProbeRun>(
      a.probeCommand(alice, {"--wait", "10000", "--until", "MOX_TRANSFER_RESULT", "--send",
                             json::compact(transfer(alice, bob, everything, nonce))}));
  auto throughB = std::make_unique<ProbeRun>(
      b.probeCommand(alice, {"--wait", "10000", "--until", "MOX_TRANSFER_RESULT", "--send",
                             json::compact(transfer(alice, bob, everything, nonce))}));
  std::vector<Json> results = ofType(throughA->join(), "MOX_TRANSFER_RESULT");
  for (const auto& r : ofType(throughB->join(), "MOX_TRANSFER_RESULT")) results.push_back(r);
  ASSERT_EQ(results.size(), 2u) << Json(results);
  const int succeeded = (results[0]["success"] == true) + (results[1]["success"] == true);
  EXPECT_EQ(succeeded, 1) << Json(results);
  for (const auto& r : results) {
    if (r["success"] == true) continue;
    EXPECT_TRUE(r["error"] == "SPEND_LOCK_DENIED_BY_PEER" || r["error"] == "NONCE_ALREADY_USED" ||
                r["error"] == "SPEND_LOCK_HELD")
        << r;
  }
  expectLedgersAgree({&a, &b, &c}, {&alice, &bob});
}

TEST(ReplicationProcessTest, ANodeStoppedOrKilledDuringTransfersCatchesUp) {
  ThreeNodes mesh;
  auto& [b, a, c] = mesh;
  auto alice = enrolledAt(a);
  auto bob = enrolledAt(b);
  ASSERT_TRUE(eventually([&] { return balanceAt(c, bob) == kReward; }, 20s));

  // c is away while fifty payments are made, and learns them when back.
  c.kill();
  auto whileAway = payMany(a, alice, bob, 50, kCoin);
  ASSERT_EQ(tally(whileAway.get()).succeeded, 50);
  c.start();
  ASSERT_TRUE(c.meets({&a, &b}, 30s)) << c.output();
  expectLedgersAgree({&a, &b, &c}, {&alice, &bob});

  // a is killed while Alice's payments are being settled there; Bob pays on b meanwhile.
  const auto aliceBefore = balanceAt(b, alice);
  auto cutShort = payMany(a, alice, bob, 100, kCoin);
  ASSERT_TRUE(eventually([&] { return balanceAt(b, alice) < aliceBefore; }, 20s));
  a.kill();
  cutShort.get();
  EXPECT_EQ(tally(payMany(b, bob, alice, 30, kCoin).get()).succeeded, 30);
  a.start();
  ASSERT_TRUE(a.meets({&b, &c}, 30s)) << a.output();
  expectLedgersAgree({&a, &b, &c}, {&alice, &bob});
}

// The orders of a citizen's listings or fills as a node shows them.
Json ordersAt(const MeshNode& node, const Citizen& c, const std::string& type,
              const std::string& result) {
  return node.send(c, Json{{"type", type}}, result)["orders"];
}
Json orderIn(const Json& orders, const std::string& orderId) {
  for (const auto& order : orders) {
    if (order["order_id"] == orderId) return order;
  }
  return Json();
}

// The same request through two nodes at once; both results.
std::vector<Json> atOnce(const MeshNode& one, const Citizen& first, const MeshNode& other,
                         const Citizen& second, const Json& frame, const std::string& result) {
  auto run = [&](const MeshNode& node, const Citizen& c, Json request) {
    return std::make_unique<ProbeRun>(node.probeCommand(
        c, {"--wait", "10000", "--until", result, "--send", json::compact(request)}));
  };
  auto a = run(one, first, frame);
  auto b = run(other, second, frame);
  std::vector<Json> results = ofType(a->join(), result);
  for (auto& r : ofType(b->join(), result)) results.push_back(std::move(r));
  return results;
}

std::string listOrder(const MeshNode& node, const Citizen& seller, std::int64_t seeds) {
  const std::string orderId = "ORD-" + crypto::randomHex(8);
  const auto listed = node.send(seller,
                                Json{{"type", "EXCHANGE_LIST_ORDER"},
                                     {"order_id", orderId},
                                     {"mox_amount", seeds},
                                     {"price_per_mox", 2.5},
                                     {"currency_code", "OTC"}},
                                "EXCHANGE_ORDER_LISTED");
  EXPECT_EQ(listed["success"], true) << listed;
  return orderId;
}

bool everyoneSees(const std::vector<const MeshNode*>& nodes, const Citizen& viewer,
                  const std::string& orderId) {
  return eventually(
      [&] {
        for (const auto* node : nodes) {
          const auto orders = ordersAt(*node, viewer, "EXCHANGE_VIEW_ORDERS", "EXCHANGE_ORDERS_LIST");
          if (orderIn(orders, orderId).is_null()) return false;
        }
        return true;
      },
      15s);
}

// A vault of `seeds` that `donor` locks on `node` under `key`; the node's answer.
Json lockVault(const MeshNode& node, const Citizen& donor, const std::string& key,
               std::int64_t seeds) {
  return node.send(donor,
                   Json{{"type", "ALLOCATION_CREATE"},
                        {"beneficiary_name_hash", crypto::sha256Hex(std::string("heir"))},
                        {"beneficiary_name_encrypted", "v2:c2VhbGVk"},
                        {"amount_seeds", seeds},
                        {"release_date", 1},
                        {"claim_key_hash", crypto::sha256Hex(key)}},
                   "ALLOCATION_CREATED");
}

TEST(ReplicationProcessTest, TradesIssuanceAndVaultsReachEveryNodeAndANodeAwayCatchesUp) {
  ::mox::test::MeshNode b;
  ::mox::test::MeshNode a({&b});
  ::mox::test::MeshNode c({&b});
  // Issuance is on (one epoch a year, so that the test never straddles two).
  for (auto* node : {&a, &b, &c}) {
    ::mox::test::NodeDatabase data(node->dataDir());
    for (const auto& [key, value] :
         {std::pair{"mox_issuance_rate", "7000000"}, {"issuance_epoch_hours", "8760"}}) {
      data.db().execute(
          "INSERT OR REPLACE INTO governance_params (param_key, param_value, updated_at) "
          "VALUES (?1, ?2, 0)",
          key, value);
    }
  }
  for (auto* node : {&b, &a, &c}) node->start();
  ASSERT_TRUE(c.meets({&a, &b}, 30s)) << c.output();
  auto seller = enrolledAt(a);
  auto buyer = enrolledAt(b);
  auto heir = enrolledAt(c);
  ASSERT_TRUE(eventually(
      [&] { return balanceAt(a, heir) == kReward && balanceAt(c, seller) == kReward; }, 20s));

  // c is away while the trade, the claim and the vault are made.
  c.kill();
  const auto orderId = listOrder(a, seller, 50 * kCoin);
  // b shows it as another node's order, and its buyer fills it there; the seller, greeted by b,
  // confirms the payment there, which releases the escrow that a took.
  Json seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen = orderIn(ordersAt(b, buyer, "EXCHANGE_VIEW_ORDERS", "EXCHANGE_ORDERS_LIST"), orderId);
        return !seen.is_null();
      },
      10s));
  EXPECT_EQ(seen["source_node"], a.nodeId) << seen;
  EXPECT_EQ(seen["_src"], "replica") << seen;
  const auto filled = b.send(buyer, Json{{"type", "EXCHANGE_FILL_ORDER"}, {"order_id", orderId}},
                             "EXCHANGE_ORDER_FILLED");
  ASSERT_EQ(filled["success"], true) << filled;
  const auto confirmed = b.send(seller,
                                Json{{"type", "EXCHANGE_CONFIRM_DELIVERY"},
                                     {"order_id", orderId},
                                     {"confirmation_type", "SELLER_CONFIRMS_PAYMENT_RECEIVED"}},
                                "EXCHANGE_DELIVERY_CONFIRMED");
  ASSERT_EQ(confirmed["success"], true) << confirmed;
  const auto fee = json::getInt(confirmed, "fee_seeds");

  // The seller claims this epoch's issuance on a and locks a vault there, which the heir's key
  // opens on b.
  const auto epoch = std::to_string(std::chrono::duration_cast<std::chrono::hours>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() /
                                    8760);
  const auto claimed =
      a.send(seller, Json{{"type", "ISSUANCE_CLAIM"}, {"epoch_ids", Json::array({epoch})}},
             "ISSUANCE_CLAIM_RESULT");
  ASSERT_EQ(claimed["credited_seeds"], 7 * kCoin) << claimed;
  const auto key = "MOXW-HEIR-HEIR-" + crypto::randomHex(2);
  const auto vault = lockVault(a, seller, key, 20 * kCoin);
  ASSERT_EQ(vault["success"], true) << vault;
  // (A vault's coins stay in the donor's wallet, locked, until the claim.)
  Json opened;
  ASSERT_TRUE(eventually(
      [&] {
        opened = b.send(
            heir,
            Json{{"type", "ALLOCATION_CLAIM_STAGE1"}, {"claim_key_hash", crypto::sha256Hex(key)}},
            "ALLOCATION_CLAIMED");
        return opened["success"] == true;
      },
      10s))
      << opened;
  EXPECT_EQ(balanceAt(b, seller), kReward - 50 * kCoin + 7 * kCoin - 20 * kCoin);

  // Back, c learns all of it; every node holds the same wallets, and the same order.
  c.start();
  ASSERT_TRUE(c.meets({&a, &b}, 30s)) << c.output();
  expectLedgersAgree({&a, &b, &c}, {&seller, &buyer, &heir});
  EXPECT_EQ(balanceAt(c, seller), kReward - 50 * kCoin + 7 * kCoin - 20 * kCoin);
  EXPECT_EQ(balanceAt(c, buyer), kReward + 50 * kCoin - fee);
  EXPECT_EQ(balanceAt(c, heir), kReward + 20 * kCoin);
  for (const auto* node : {&a, &c}) {
    const auto order = orderIn(
        ordersAt(*node, buyer, "EXCHANGE_VIEW_MY_FILLS", "EXCHANGE_MY_FILLS_LIST"), orderId);
    EXPECT_EQ(order["status"], "confirmed") << order;
    EXPECT_EQ(order["source_node"], a.nodeId) << order;
  }
  // The claimed epoch is claimed everywhere.
  const auto again =
      c.send(seller, Json{{"type", "ISSUANCE_CLAIM"}, {"epoch_ids", Json::array({epoch})}},
             "ISSUANCE_CLAIM_RESULT");
  EXPECT_EQ(again["credited_seeds"], 0) << again;
}

TEST(HomeProcessTest, AnOrderOrAVaultRacedForThroughTwoNodesHasOneWinner) {
  ThreeNodes mesh;
  auto& [b, a, c] = mesh;
  auto seller = enrolledAt(a);
  auto first = enrolledAt(b);
  auto second = enrolledAt(c);
  ASSERT_TRUE(eventually(
      [&] {
        return balanceAt(b, second) == kReward && balanceAt(c, first) == kReward &&
               balanceAt(b, seller) == kReward && balanceAt(c, seller) == kReward;
      },
      20s));

  // An order made on a, filled through b and through c at once: one buyer, the other told it
  // is taken, as on a single node.
  const auto orderId = listOrder(a, seller, 50 * kCoin);
  ASSERT_TRUE(everyoneSees({&b, &c}, first, orderId));
  const auto fills = atOnce(b, first, c, second,
                            Json{{"type", "EXCHANGE_FILL_ORDER"}, {"order_id", orderId}},
                            "EXCHANGE_ORDER_FILLED");
  ASSERT_EQ(fills.size(), 2u) << Json(fills);
  EXPECT_EQ((fills[0]["success"] == true) + (fills[1]["success"] == true), 1) << Json(fills);
  const bool firstWon = fills[0]["success"] == true;
  const auto& lost = fills[firstWon ? 1 : 0];
  EXPECT_EQ(lost["error"], "ORDER_NOT_FOUND_OR_CLOSED") << lost;
  const auto& winner = firstWon ? first : second;
  const auto& loser = firstWon ? second : first;
  // The seller confirms through c; the escrow goes to the one buyer, on every node.
  const auto confirmed = c.send(seller,
                                Json{{"type", "EXCHANGE_CONFIRM_DELIVERY"},
                                     {"order_id", orderId},
                                     {"confirmation_type", "SELLER_CONFIRMS_PAYMENT_RECEIVED"}},
                                "EXCHANGE_DELIVERY_CONFIRMED");
  ASSERT_EQ(confirmed["success"], true) << confirmed;
  const auto fee = json::getInt(confirmed, "fee_seeds");
  for (const auto* node : {&a, &b, &c}) {
    EXPECT_TRUE(eventually([&] { return balanceAt(*node, winner) == kReward + 50 * kCoin - fee; },
                           10s));
    EXPECT_EQ(balanceAt(*node, loser), kReward);
  }

  // A vault locked on a, claimed with its key through b and through c at once: one payout.
  const auto key = "MOXW-HEIR-HEIR-" + crypto::randomHex(2);
  const auto vault = lockVault(a, seller, key, 20 * kCoin);
  ASSERT_EQ(vault["success"], true) << vault;
  const auto vaultId = json::getString(vault, "allocation_id");
  const auto claim = Json{{"type", "ALLOCATION_CLAIM_STAGE1"}, {"allocation_id", vaultId},
                          {"claim_key_hash", crypto::sha256Hex(key)}};
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto* node : {&b, &c}) {
          const auto list = node->send(seller, Json{{"type", "ALLOCATION_LIST"}},
                                       "ALLOCATION_LIST_RESULT")["allocations"];
          if (list.size() != 1) return false;
        }
        return true;
      },
      10s));
  const auto before = std::pair{balanceAt(a, first), balanceAt(a, second)};
  const auto claims = atOnce(b, first, c, second, claim, "ALLOCATION_CLAIMED");
  ASSERT_EQ(claims.size(), 2u) << Json(claims);
  EXPECT_EQ((claims[0]["success"] == true) + (claims[1]["success"] == true), 1) << Json(claims);
  for (const auto* node : {&a, &b, &c}) {
    EXPECT_TRUE(eventually(
        [&] {
          return balanceAt(*node, first) + balanceAt(*node, second) ==
                 before.first + before.second + 20 * kCoin;
        },
        10s));
  }
  expectLedgersAgree({&a, &b, &c}, {&seller, &first, &second});
}

TEST(HomeProcessTest, ARequestForAnObjectWhoseHomeIsAwayChangesNothingUntilItIsBack) {
  ThreeNodes mesh;
  auto& [b, a, c] = mesh;
  auto seller = enrolledAt(a);
  auto buyer = enrolledAt(b);
  ASSERT_TRUE(eventually([&] { return balanceAt(b, seller) == kReward; }, 20s));
  const auto orderId = listOrder(a, seller, 30 * kCoin);
  ASSERT_TRUE(everyoneSees({&b}, buyer, orderId));

  a.kill();
  const Json fill{{"type", "EXCHANGE_FILL_ORDER"}, {"order_id", orderId}};
  Json refused;
  ASSERT_TRUE(eventually(
      [&] {
        refused = b.send(buyer, fill, "EXCHANGE_ORDER_FILLED");
        return refused["error"] == "HOME_NODE_UNAVAILABLE";
      },
      20s))
      << refused;
  EXPECT_EQ(refused["success"], false);
  EXPECT_FALSE(json::getString(refused, "reason").empty()) << refused;
  EXPECT_EQ(orderIn(ordersAt(b, buyer, "EXCHANGE_VIEW_ORDERS", "EXCHANGE_ORDERS_LIST"),
                    orderId)["status"],
            "open");
  EXPECT_EQ(balanceAt(b, seller), kReward);  // the escrow stays locked in the seller's wallet
  EXPECT_EQ(balanceAt(b, buyer), kReward);

  a.start();
  ASSERT_TRUE(a.meets({&b}, 30s)) << a.output();
  Json filled;
  ASSERT_TRUE(eventually(
      [&] {
        filled = b.send(buyer, fill, "EXCHANGE_ORDER_FILLED");
        return filled["success"] == true;
      },
      20s))
      << filled;
  EXPECT_TRUE(eventually(
      [&] {
        return orderIn(ordersAt(c, buyer, "EXCHANGE_VIEW_MY_FILLS", "EXCHANGE_MY_FILLS_LIST"),
                       orderId)["status"] == "filled";
      },
      10s));
}

// The bonds a node's snapshot shows held.
std::int64_t bondsHeldAt(const MeshNode& node) {
  // Named: a loop over a part of the returned value would outlive the value itself.
  Json snapshot = snapshotOf(node);
  for (const auto& pool : snapshot["pools"]) {
    if (pool["pool_id"] == "bonds_held") return json::getInt(pool, "remaining_seeds");
  }
  return -1;
}

std::size_t countOf(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST(HomeProcessTest, ACaseIsDecidedOnceWhateverNodeItsJurorsVoteThrough) {
  ThreeNodes mesh;
  auto& [b, a, c] = mesh;
  auto plaintiff = enrolledAt(a);
  auto defendant = enrolledAt(a);
  // The only citizens who can sit: the whole panel, two greeted by b, one by c.
  auto first = enrolledAt(b);
  auto second = enrolledAt(c);
  auto third = enrolledAt(b);
  ASSERT_TRUE(eventually(
      [&] {
        return balanceAt(a, first) == kReward && balanceAt(a, second) == kReward &&
               balanceAt(a, third) == kReward;
      },
      20s));
  const auto bondsBefore = bondsHeldAt(a);
  const auto opened = a.send(plaintiff,
                             Json{{"type", "JUSTICE_DISPUTE_OPEN"},
                                  {"defendant_id", defendant.id},
                                  {"memo", "paid, nothing came"}},
                             "JUSTICE_DISPUTE_OPENED");
  ASSERT_EQ(opened["success"], true) << opened;
  ASSERT_EQ(opened["juror_count"], 3) << opened;
  const std::string caseId = opened["case_id"];
  const auto bond = json::getInt(opened, "bond_held");

  // Each juror takes the seat through their own node, once that node holds the case.
  for (const auto& [node, juror] :
       {std::pair{&b, &first}, std::pair{&c, &second}, std::pair{&b, &third}}) {
    Json answer;
    EXPECT_TRUE(eventually(
        [&] {
          answer = node->send(
              *juror,
              Json{{"type", "JUSTICE_JUROR_RESPOND"}, {"case_id", caseId}, {"response", "accept"}},
              "JUSTICE_JUROR_RESPONSE_RESULT");
          return answer["success"] == true;
        },
        15s))
        << answer;
  }
  // Two dismissals at once, through b and through c: the second decides, at a, once.
  const auto votes =
      atOnce(b, first, c, second,
             Json{{"type", "JUSTICE_VOTE"}, {"case_id", caseId}, {"verdict", "dismiss"}},
             "JUSTICE_VOTE_RECORDED");
  ASSERT_EQ(votes.size(), 2u) << Json(votes);
  EXPECT_EQ(votes[0]["success"], true) << Json(votes);
  EXPECT_EQ(votes[1]["success"], true) << Json(votes);
  EXPECT_EQ((votes[0]["verdict_reached"] == true) + (votes[1]["verdict_reached"] == true), 1)
      << Json(votes);
  const auto late = b.send(
      third, Json{{"type", "JUSTICE_VOTE"}, {"case_id", caseId}, {"verdict", "uphold_plaintiff"}},
      "JUSTICE_VOTE_RECORDED");
  EXPECT_EQ(late["error"], "CASE_NOT_ACTIVE") << late;

  // Every node shows the one verdict and holds the bond forfeited once.
  const auto closed = "[JUSTICE] case " + caseId + " closed: dismiss";
  for (const auto* node : {&a, &b, &c}) {
    Json row;
    EXPECT_TRUE(eventually(
        [&] {
          const auto list =
              node->send(plaintiff, Json{{"type", "JUSTICE_DISPUTE_LIST"}, {"status", "closed"}},
                         "JUSTICE_MY_CASES_RESULT");
          row = list["cases"].empty() ? Json() : list["cases"][0];
          return row["verdict"] == "dismiss" && bondsHeldAt(*node) == bondsBefore;
        },
        15s))
        << row << " " << bondsHeldAt(*node);
    EXPECT_EQ(row["votes_dismiss"], 2) << row;
    EXPECT_EQ(countOf(node->output(), closed), 1u) << node->output();
    EXPECT_EQ(balanceAt(*node, plaintiff), kReward - bond);
  }
  expectLedgersAgree({&a, &b, &c}, {&plaintiff, &defendant, &first, &second, &third});
}

TEST(HomeProcessTest, AVaultCouncilSitsAtItsVaultsHomeWhateverNodeItsMembersVoteThrough) {
  ThreeNodes mesh;
  auto& [b, a, c] = mesh;
  auto donor = enrolledAt(a);
  auto claimant = enrolledAt(b);
  // The only citizens who can sit: the whole council, one greeted by b, two by c.
  auto first = enrolledAt(b);
  auto second = enrolledAt(c);
  auto third = enrolledAt(c);
  ASSERT_TRUE(eventually(
      [&] {
        return balanceAt(a, claimant) == kReward && balanceAt(a, first) == kReward &&
               balanceAt(a, second) == kReward && balanceAt(a, third) == kReward;
      },
      20s));
  // A vault locked on a, published at once, whose key its heir lost.
  const auto vault = a.send(donor,
                            Json{{"type", "ALLOCATION_CREATE"},
                                 {"beneficiary_name_hash", crypto::sha256Hex(std::string("heir"))},
                                 {"beneficiary_name_encrypted", "v2:c2VhbGVk"},
                                 {"amount_seeds", 20 * kCoin},
                                 {"release_date", 1},
                                 {"publish_after_years", 0},
                                 {"claim_key_hash", crypto::sha256Hex(crypto::randomHex(8))}},
                            "ALLOCATION_CREATED");
  ASSERT_EQ(vault["success"], true) << vault;
  const auto vaultId = json::getString(vault, "allocation_id");
  ASSERT_TRUE(eventually(
      [&] {
        return b.send(donor, Json{{"type", "ALLOCATION_LIST"}},
                      "ALLOCATION_LIST_RESULT")["allocations"]
                   .size() == 1;
      },
      10s));

  // Asked through b, the council is drawn at a; every member's node shows it.
  const auto convened = b.send(claimant,
                               Json{{"type", "ALLOCATION_CLAIM_STAGE2"},
                                    {"allocation_id", vaultId},
                                    {"family_key_hashes", Json::array()},
                                    {"claimant_statement", "I am the heir"}},
                               "ALLOCATION_CLAIM_STAGE2_RESULT");
  ASSERT_EQ(convened["success"], true) << convened;
  ASSERT_EQ(convened["council_size"], 3) << convened;
  const auto councilId = json::getInt(convened, "council_id");
  const auto sits = [&](const MeshNode& node, const Citizen& member) {
    const auto mine = node.send(member, Json{{"type", "ALLOCATION_MY_COUNCILS"}},
                                "ALLOCATION_MY_COUNCILS_RESULT");
    for (const auto& row : mine["councils"]) {
      if (json::getInt(row, "id") == councilId && row["is_member"] == true) return row;
    }
    return Json();
  };
  // Each member votes through their own node; the third vote decides, at a, once.
  std::vector<std::string> outcomes;
  for (const auto& [node, member] :
       {std::pair{&b, &first}, std::pair{&c, &second}, std::pair{&c, &third}}) {
    ASSERT_TRUE(eventually([&] { return !sits(*node, *member).is_null(); }, 15s));
    const auto voted = node->send(
        *member,
        Json{{"type", "ALLOCATION_COUNCIL_VOTE"}, {"council_id", councilId}, {"vote", "approve"}},
        "ALLOCATION_COUNCIL_VOTE_RESULT");
    ASSERT_EQ(voted["success"], true) << voted;
    outcomes.push_back(json::getString(voted, "status"));
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"active", "active", "approved"}));

  // Paid once, on every node, and every node shows the council decided.
  for (const auto* node : {&a, &b, &c}) {
    EXPECT_TRUE(eventually(
        [&] {
          return balanceAt(*node, claimant) == kReward + 20 * kCoin &&
                 sits(*node, first)["status"] == "approved";
        },
        15s))
        << sits(*node, first);
  }
  expectLedgersAgree({&a, &b, &c}, {&donor, &claimant, &first, &second, &third});
}

TEST(KeyChangeProcessTest, ARecoveryCompletedOnOneNodeChangesTheKeyOnEveryNode) {
  ThreeNodes mesh;
  auto& [b, a, c] = mesh;
  auto alice = enrolledAt(a);
  auto guardian1 = enrolledAt(b);
  auto guardian2 = enrolledAt(c);
  ASSERT_TRUE(eventually(
      [&] { return balanceAt(a, guardian1) == kReward && balanceAt(a, guardian2) == kReward; },
      20s));
  // Guardians named on a are known on b and c: they approve through their own nodes.
  for (const auto* guardian : {&guardian1, &guardian2}) {
    const auto added = a.send(alice, Json{{"type", "GUARDIAN_ADD"}, {"guardian_id", guardian->id}},
                              "GUARDIAN_ADD_RESULT");
    ASSERT_EQ(added["success"], true) << added;
  }
  // Alice's old key is greeted on b and c.
  auto onB = b.session(alice, "ERROR");
  auto onC = c.session(alice, "ERROR");

  // Her new device opens a recovery on a; both guardians approve it, one through b, one
  // through c.
  const auto newSeed = crypto::randomBytes(32);
  const auto code = "RECOVERY-" + crypto::randomHex(8);
  const auto opened = a.send(::mox::test::ProbeCitizen::make(),
                             *protocol::guardianRecoveryRequest(code, newSeed),
                             "GUARDIAN_RECOVERY_INIT_RESULT");
  ASSERT_EQ(opened["success"], true) << opened;
  Json approved;
  for (const auto& [node, guardian] : {std::pair{&b, &guardian1}, std::pair{&c, &guardian2}}) {
    const auto results = ofType(
        node->probe(*guardian, {"--wait", "8000", "--approve-recovery", code, "--citizen",
                                alice.id, "--until", "GUARDIAN_APPROVE_RESULT"}),
        "GUARDIAN_APPROVE_RESULT");
    ASSERT_EQ(results.size(), 1u);
    approved = results[0];
    ASSERT_EQ(approved["success"], true) << approved;
  }
  EXPECT_EQ(approved["status"], "complete") << approved;

  // The old key's connections on b and c are closed (4007), and it greets nowhere.
  for (auto* session : {onB.get(), onC.get()}) {
    ASSERT_TRUE(session->waitFor("ERROR", 5s));
    EXPECT_EQ(ofType(session->join(), "ERROR")[0]["code"], "HELLO_KEY_MISMATCH");
  }
  for (const auto* node : {&a, &b, &c}) {
    const auto lines = node->probe(alice, {"--wait", "5000", "--until", "ERROR", "--send",
                                           json::compact(Json{{"type", "BALANCE_QUERY"}})});
    EXPECT_TRUE(ofType(lines, "MOX_BALANCE_RESULT").empty()) << Json(lines);
    const auto errors = ofType(lines, "ERROR");
    ASSERT_FALSE(errors.empty()) << Json(lines);
    EXPECT_EQ(errors[0]["code"], "HELLO_KEY_MISMATCH");
  }
  // The new key pays on c.
  const auto paid = ofType(
      c.probe(alice, {"--wait", "8000", "--key-seed", crypto::toHex(newSeed), "--until",
                      "MOX_TRANSFER_RESULT", "--send",
                      json::compact(transfer(alice, guardian1, 5 * kCoin))}),
      "MOX_TRANSFER_RESULT");
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(paid[0]["success"], true) << paid[0];
}

}  // namespace
}  // namespace mox::node::replication
