// The replicated ledger over meshes in memory, each node with its own SQLite ledger: entries
// reach every node once, in whatever order they arrive; nodes that were apart compare
// fingerprints and trade what the other lacks; one node at a time may spend a citizen's coins.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/protocol/envelope.h"
#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "ledger/holds.h"
#include "ledger/issuance_engine.h"
#include "ledger/ledger_events.h"
#include "ledger/ledger_store.h"
#include "mesh/memory_mesh.h"
#include "mesh/peer_messages.h"
#include "replication/ledger_entries.h"
#include "replication/key_changes.h"
#include "replication/ledger_replication.h"
#include "storage/core_schema.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"
#include "storage/wal_sync.h"
#include "storage/storage_test_support.h"
#include "vaults/vault_store.h"
#include "support/supply_check.h"

namespace mox::node::replication {
namespace {

using json::Json;
using mesh::test::settle;
using Answer = PeerSpendLocks::Answer;

constexpr std::int64_t kCoin = 1'000'000;
constexpr std::int64_t kReward = 1000 * kCoin;

struct Citizen {
  std::string id;
  crypto::Ed25519KeyPair keys;
  std::int64_t nonce = 0;

  static Citizen make(std::string id) { return Citizen{std::move(id), crypto::ed25519Generate()}; }
};

sqlite::Database ledgerDatabase(const std::string& path = ":memory:") {
  auto db = sqlite::Database::open(path);
  if (path != ":memory:") db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
  sqlite::migrate(db, storage::coreSchema());
  storage::SupplyPools(db).seedGenesis();
  ledger::ensureLedgerSchema(db);
  ensureReplicationSchema(db);
  storage::GovernanceParams(db).set("mox_issuance_rate", std::to_string(10 * kCoin));
  storage::GovernanceParams(db).set("tx_fee_rate", "0");  // transfers below carry no fee
  return db;
}

// A request as the citizen's app signs it.
Json signedRequest(const Citizen& c, Json frame, std::int64_t at) {
  frame["node_id"] = c.id;
  frame["timestamp"] = at;
  const auto signature = protocol::signFrame(frame, c.id, 1, c.keys.seed, at);
  frame["nonce"] = signature->nonce;
  frame["signature"] = signature->signature;
  return frame;
}

// An entry as the node that made it records it.
Json enrollmentEntry(const Citizen& c, const std::string& node, std::int64_t at) {
  const auto txId = "ENROLL-" + c.id;
  const auto enrolment = signedRequest(
      c, Json{{"type", "PALM_EMBEDDING_REGISTER"}, {"quendal_id", c.id}, {"embedding", {0.5}}}, at);
  return Json{
      {"tx_id", txId},
      {"tx_hash", ledger::transactionHash(txId, "MOX-NETWORK", c.id, kReward, 0, std::nullopt, at)},
      {"kind", "enrollment_reward"},
      {"from_id", "MOX-NETWORK"},
      {"to_id", c.id},
      {"amount_seeds", kReward},
      {"fee_seeds", 0},
      {"memo", "Enrollment reward"},
      {"confirmed_at", at},
      {"source_node", node},
      {"citizen", Json{{"quendal_id", c.id},
                       {"public_key", crypto::toHex(c.keys.publicKey)},
                       {"palm_name", "Palm"},
                       {"palm_registered_at", at}}},
      {"signed_frame", json::compact(enrolment)}};
}

// A transfer the sender signed under `txId` and `nonce`, confirmed by `node` at `at`.
Json transferAs(const Citizen& from, const Citizen& to, std::int64_t amount,
                const std::string& node, std::int64_t at, const std::string& txId,
                std::int64_t nonce) {
  Json frame{{"type", "MOX_TRANSFER"}, {"tx_id", txId},          {"from_quendal_id", from.id},
             {"to_id", to.id},         {"amount_seeds", amount}, {"tx_nonce", nonce},
             {"timestamp", at}};
  const auto signature = protocol::signFrame(frame, from.id, nonce, from.keys.seed, at);
  frame["nonce"] = nonce;
  frame["signature"] = signature->signature;
  return Json{{"tx_id", txId},
              {"tx_hash", ledger::transactionHash(txId, from.id, to.id, amount, 0, nonce, at)},
              {"kind", "transfer"},
              {"from_id", from.id},
              {"to_id", to.id},
              {"amount_seeds", amount},
              {"fee_seeds", 0},
              {"nonce", nonce},
              {"confirmed_at", at},
              {"source_node", node},
              {"signed_frame", json::compact(frame)}};
}

Json transferEntry(Citizen& from, const Citizen& to, std::int64_t amount, const std::string& node,
                   std::int64_t at) {
  return transferAs(from, to, amount, node, at, "TX-" + crypto::randomHex(8), ++from.nonce);
}

std::int64_t balance(sqlite::Database& db, const std::string& id) {
  const auto wallet = ledger::readWallet(db, id);
  return wallet ? wallet->balanceSeeds : -1;
}

// What an engine does to the ledger, made as a ledger event in one transaction, as engines
// make them; the event as it travels.
// `signer`: the citizen whose signed request made it.
template <typename Writes>
Json eventOf(sqlite::Database& db, const std::string& id, const std::string& kind,
             const std::string& node, std::int64_t at, Writes writes,
             const Citizen* signer = nullptr) {
  {
    const auto request =
        signer ? signedRequest(*signer, Json{{"type", "EXCHANGE_LIST_ORDER"}, {"ref", id}}, at)
               : Json();
    std::optional<RequestScope> scope;
    if (signer) scope.emplace(signer->id, request);
    ledger::EventCapture event(id, kind);
    sqlite::Transaction tx(db);
    writes(db, event);
    EXPECT_TRUE(event.save(db, at, node));
    tx.commit();
  }
  return *readEntry(db, id);
}

// An exchange escrow of `seeds` under `order`, and its release to `to` less a fee.
auto escrow(const std::string& order, const std::string& seller, std::int64_t seeds,
            std::int64_t at) {
  return [=](sqlite::Database& db, ledger::EventCapture& event) {
    ASSERT_EQ(ledger::hold(db, "exchange", order, seller, seeds, ledger::HoldKind::Lock, at),
              ledger::HoldOutcome::Held);
    event.addRecord("exchange", Json{{"order_id", order}, {"status", "open"}});
  };
}
auto release(const std::string& order, const std::string& to, std::int64_t fee, std::int64_t at) {
  return [=](sqlite::Database& db, ledger::EventCapture& event) {
    ASSERT_TRUE(ledger::payOut(db, "exchange", order, to, at,
                               {fee, ledger::kOperatorPool, "exchange_fee"}));
    ledger::recordTransaction(db, {"XREL-" + order, "h", "exchange_release", "s", to, 0, fee, "",
                                   "", std::nullopt, "", at, "n"});
    event.addRecord("exchange", Json{{"order_id", order}, {"status", "confirmed"}});
  };
}
auto issue(const std::string& to, std::int64_t seeds, std::int64_t at) {
  return [=](sqlite::Database& db, ledger::EventCapture& event) {
    ASSERT_EQ(ledger::takeFromPool(db, ledger::kIssuancePool, seeds, at), seeds);
    ASSERT_TRUE(ledger::creditWallet(db, to, seeds, at));
    event.addRecord(kIssuanceRecords,
                    Json{{"quendal_id", to},
                         {"claims", Json::array({Json{{"epoch_id", at}, {"credited_seeds", seeds}}})},
                         {"claimed_at", at}});
  };
}

struct LedgerNode {
  LedgerNode(asio::io_context& io, mesh::test::MemoryNetwork& net, std::uint16_t port,
             std::vector<std::string> bootstrap = {})
      : io(io),
        node(io, port, std::move(bootstrap)),
        db(ledgerDatabase()),
        replication(io, *node.mesh, [this]() -> sqlite::Database& { return db; }) {
    replication.setClock([this] { return node.wallMs; });
    replication.onRecord(std::string(kIssuanceRecords), [](sqlite::Database& db, const Json& r) {
      return storeIssuanceClaims(db, r) ? ApplyResult::Applied : ApplyResult::Refused;
    });
    net.attach(node, port);
  }
  void begin() {
    node.mesh->begin();
    asio::co_spawn(io, replication.start(), asio::detached);
  }
  // Made here: applied to this ledger, then sent to peers.
  void make(const Json& entry) {
    ASSERT_EQ(applyEntry(db, entry), ApplyResult::Applied);
    replication.replicate(json::getString(entry, "tx_id"));
  }
  template <typename Writes>
  void makeEvent(const std::string& id, const std::string& kind, std::int64_t at, Writes writes,
                 const Citizen* signer = nullptr) {
    eventOf(db, id, kind, node.nodeId, at, writes, signer);
    replication.replicate(id);
  }

  asio::io_context& io;
  mesh::test::MemoryNode node;
  sqlite::Database db;
  LedgerReplication replication;
};

class LedgerReplicationTest : public ::testing::Test {
 protected:
  LedgerReplicationTest()
      : net(io),
        a(io, net, 7201),
        b(io, net, 7203, {"127.0.0.1:7201"}),
        c(io, net, 7205, {"127.0.0.1:7201"}) {}

  void meshAll() {
    for (auto* n : {&a, &b, &c}) n->begin();
    settle(io);
  }
  // Every node stores the exchange records that come with events, and counts them.
  void countOrderRecords() {
    for (auto* n : {&a, &b, &c}) {
      n->replication.onRecord("exchange", [this, n](sqlite::Database&, const Json& record) {
        ++orderRecords[n][json::getString(record, "status")];
        return ApplyResult::Applied;
      });
    }
  }
  std::map<LedgerNode*, std::map<std::string, int>> orderRecords;
  void expectSameLedgers() {
    const auto ids = entryIds(a.db);
    for (auto* n : {&b, &c}) EXPECT_EQ(entryIds(n->db), ids);
    for (auto* n : {&a, &b, &c}) {
      ::mox::test::expectWholeSupply(n->db);
      EXPECT_EQ(parkedCount(n->db), 0);
    }
  }

  asio::io_context io;
  mesh::test::MemoryNetwork net;
  LedgerNode a;
  LedgerNode b;
  LedgerNode c;
  std::int64_t at = 1'700'000'000'000;
};

TEST_F(LedgerReplicationTest, EntriesReachEveryNodeOnceAndBalancesAgree) {
  meshAll();
  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  a.make(enrollmentEntry(x, a.node.nodeId, ++at));
  b.make(enrollmentEntry(y, b.node.nodeId, ++at));
  settle(io);
  const auto pay = transferEntry(x, y, 300 * kCoin, a.node.nodeId, ++at);
  a.make(pay);
  b.make(transferEntry(y, x, 50 * kCoin, b.node.nodeId, ++at));
  settle(io);

  for (auto* n : {&a, &b, &c}) {
    EXPECT_EQ(balance(n->db, x.id), kReward - 250 * kCoin);
    EXPECT_EQ(balance(n->db, y.id), kReward + 250 * kCoin);
    EXPECT_EQ(ledger::readWallet(n->db, x.id)->lastNonce, 1);
  }
  expectSameLedgers();
  // The enrolled key came along: a citizen of a can be greeted by c.
  EXPECT_EQ(
      json::getString(*c.db.queryOne("SELECT public_key FROM citizens WHERE quendal_id = ?1", x.id),
                      "public_key"),
      crypto::toHex(x.keys.publicKey));

  // Sent again (another path, a retry): known, nothing moves twice.
  EXPECT_EQ(applyEntry(c.db, pay), ApplyResult::Known);
  EXPECT_EQ(balance(c.db, x.id), kReward - 250 * kCoin);
}

TEST_F(LedgerReplicationTest, AResultLeavesAsSoonAsAPeerHoldsTheEntry) {
  meshAll();
  auto x = Citizen::make("MOX-AAAA000000000001");
  const auto entry = enrollmentEntry(x, a.node.nodeId, ++at);
  ASSERT_EQ(applyEntry(a.db, entry), ApplyResult::Applied);
  int results = 0;
  a.replication.replicate(json::getString(entry, "tx_id"), [&] { ++results; });
  // Only the messages already on their way run here, never the wait's timer: the result
  // leaves on a peer's TX_ACK, and only once.
  settle(io);
  EXPECT_EQ(results, 1);
  EXPECT_EQ(balance(b.db, x.id), kReward);
  settle(io);
  EXPECT_EQ(results, 1);
}

TEST_F(LedgerReplicationTest, EntriesFromAPeerAreAcknowledgedOnlyOnceTheDiskHoldsThem) {
  // b's ledger in a file whose log is synced on a thread the test runs by hand.
  storage::test::TempDir dir;
  b.db = ledgerDatabase((dir / "ledger.db").string());
  asio::io_context syncThread;
  asio::io_context checkpointThread;  // never needed: the log stays small
  storage::WalSync wal(b.db, sqlite::Database::open((dir / "ledger.db").string()),
                       syncThread.get_executor(), checkpointThread.get_executor());
  b.replication.setDurability([&] { return &wal; });
  int arrivals = 0;
  b.replication.onArrival([&](const std::string&, const Json&) { ++arrivals; });
  a.begin();
  b.begin();
  settle(io);

  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  int results = 0;
  for (const auto& entry :
       {enrollmentEntry(x, a.node.nodeId, ++at), enrollmentEntry(y, a.node.nodeId, ++at)}) {
    ASSERT_EQ(applyEntry(a.db, entry), ApplyResult::Applied);
    a.replication.replicate(json::getString(entry, "tx_id"), [&] { ++results; });
  }
  settle(io);
  // Committed on b, but nobody hears of the entries before a sync covers them.
  EXPECT_EQ(balance(b.db, x.id), kReward);
  EXPECT_EQ(results, 0);
  EXPECT_EQ(arrivals, 0);
  syncThread.poll();
  settle(io);
  EXPECT_EQ(results, 2);
  EXPECT_EQ(arrivals, 2);

  // What is committed when b stops is synced there, then acknowledged.
  auto z = Citizen::make("MOX-CCCC000000000003");
  const auto last = enrollmentEntry(z, a.node.nodeId, ++at);
  ASSERT_EQ(applyEntry(a.db, last), ApplyResult::Applied);
  a.replication.replicate(json::getString(last, "tx_id"), [&] { ++results; });
  settle(io);
  EXPECT_EQ(results, 2);
  b.replication.stop();
  settle(io);
  EXPECT_EQ(results, 3);
  EXPECT_EQ(arrivals, 3);
  syncThread.restart();
  syncThread.poll();  // the sync asked for before the stop finds nobody to answer
  settle(io);
  EXPECT_EQ(results, 3);
}

TEST_F(LedgerReplicationTest, SignaturesCheckedAheadOnOtherThreadsHoldEntriesUntilTheyAreDone) {
  asio::io_context checkers;  // run by hand
  b.replication.setSignatureCheckers(checkers.get_executor());
  a.begin();
  b.begin();
  settle(io);
  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  a.make(enrollmentEntry(x, a.node.nodeId, ++at));
  a.make(enrollmentEntry(y, a.node.nodeId, ++at));
  settle(io);  // enrollments carry no citizen's signature: nothing to wait for
  ASSERT_EQ(balance(b.db, x.id), kReward);

  // Sent at once by a node that forges one of them: x's first transfer, one under x's name
  // signed with another key, x's second.
  auto mallory = Citizen::make(x.id);
  mallory.nonce = 1;
  const auto first = transferEntry(x, y, kCoin, a.node.nodeId, ++at);
  const auto forged = transferEntry(mallory, y, 500 * kCoin, a.node.nodeId, ++at);
  const auto second = transferEntry(x, y, 2 * kCoin, a.node.nodeId, ++at);
  for (const auto* entry : {&first, &forged, &second}) {
    a.node.mesh->broadcast(std::string(kTxReplicate), Json{{"entry", *entry}});
  }
  settle(io);
  EXPECT_EQ(balance(b.db, x.id), kReward);  // nothing applies before its check ends

  checkers.poll();
  settle(io);
  EXPECT_EQ(balance(b.db, x.id), kReward - 3 * kCoin);
  EXPECT_EQ(balance(b.db, y.id), kReward + 3 * kCoin);
  EXPECT_EQ(b.replication.refusedFrom(a.node.nodeId), 1u);
  EXPECT_EQ(parkedCount(b.db), 0);
}

// The TX_REPLICATE messages `from` sent to `to` so far, those inside batches too.
std::size_t replicatesSent(mesh::test::MemoryNetwork& net, const LedgerNode& from,
                           const LedgerNode& to) {
  std::size_t count = 0;
  for (const auto& link : net.linksBetween(from.node, to.node)) {
    for (const auto& frame : link->sent) {
      auto message = mesh::openPeerMessage(frame);
      if (!message) continue;
      if (message->type == mesh::kPeerBatch) {
        for (const auto& one : mesh::openPeerBatch(std::move(*message)).value_or(
                 std::vector<mesh::PeerMessage>{})) {
          count += one.type == kTxReplicate ? 1 : 0;
        }
      } else {
        count += message->type == kTxReplicate ? 1 : 0;
      }
    }
  }
  return count;
}

TEST_F(LedgerReplicationTest, EntriesArePassedOnOnlyToNodesTheirOriginDidNotSendThemTo) {
  LedgerNode d(io, net, 7207, {"127.0.0.1:7201", "127.0.0.1:7203"});  // linked to a and b
  meshAll();
  d.begin();
  settle(io);
  ASSERT_FALSE(net.linksBetween(b.node, d.node).empty());
  auto x = Citizen::make("MOX-AAAA000000000001");
  a.make(enrollmentEntry(x, a.node.nodeId, ++at));
  settle(io);
  EXPECT_EQ(balance(b.db, x.id), kReward);
  EXPECT_EQ(balance(d.db, x.id), kReward);
  // a sent it to both: neither hands it to the other.
  EXPECT_EQ(replicatesSent(net, b, d), 0u);
  EXPECT_EQ(replicatesSent(net, d, b), 0u);

  // d no longer linked to a: b, which a sent the next one to, passes it on to d.
  net.setUp(7207, false);
  for (const auto& link : net.linksBetween(a.node, d.node)) link->close(1001, "going away");
  settle(io);
  ASSERT_TRUE(net.linksBetween(a.node, d.node).empty());
  ASSERT_FALSE(net.linksBetween(b.node, d.node).empty());
  auto y = Citizen::make("MOX-BBBB000000000002");
  a.make(enrollmentEntry(y, a.node.nodeId, ++at));
  settle(io);
  EXPECT_EQ(balance(d.db, y.id), kReward);
  EXPECT_EQ(replicatesSent(net, b, d), 1u);
}

TEST_F(LedgerReplicationTest, EntriesArrivingTogetherStandOrFallEachOnItsOwn) {
  meshAll();
  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  a.make(enrollmentEntry(x, a.node.nodeId, ++at));
  a.make(enrollmentEntry(y, a.node.nodeId, ++at));
  settle(io);

  // One run reaches the peers before they take any of it: the second transfer ahead of the
  // first it follows, and a forgery among them.
  const auto first = transferEntry(x, y, 100 * kCoin, a.node.nodeId, ++at);
  const auto second = transferEntry(x, y, 200 * kCoin, a.node.nodeId, ++at);
  auto forged = transferEntry(x, y, kCoin, a.node.nodeId, ++at);
  forged["amount_seeds"] = 500 * kCoin;  // not what x signed
  ASSERT_EQ(applyEntry(a.db, first), ApplyResult::Applied);
  ASSERT_EQ(applyEntry(a.db, second), ApplyResult::Applied);
  int results = 0;
  a.node.mesh->broadcast(kTxReplicate, Json{{"entry", second}});
  a.replication.replicate(json::getString(first, "tx_id"), [&] { ++results; });
  a.node.mesh->broadcast(kTxReplicate, Json{{"entry", forged}});
  settle(io);

  EXPECT_EQ(results, 1);  // acknowledged once, as it was applied
  for (auto* n : {&b, &c}) {
    EXPECT_EQ(balance(n->db, x.id), kReward - 300 * kCoin);
    EXPECT_EQ(ledger::readWallet(n->db, x.id)->lastNonce, 2);
    EXPECT_FALSE(n->db.queryOne("SELECT 1 AS x FROM transactions WHERE tx_id = ?1",
                                json::getString(forged, "tx_id")));
    EXPECT_EQ(n->replication.refusedFrom(a.node.nodeId), 1u);
  }
  expectSameLedgers();
}

TEST_F(LedgerReplicationTest, EntriesOutOfOrderWaitForWhatTheyNeed) {
  auto db = ledgerDatabase();
  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  const auto enrolX = enrollmentEntry(x, "n1", ++at);
  const auto enrolY = enrollmentEntry(y, "n2", ++at);
  const auto first = transferEntry(x, y, 600 * kCoin, "n1", ++at);
  const auto second = transferEntry(x, y, 900 * kCoin, "n1", ++at);  // needs y's payment back
  const auto back = transferEntry(y, x, 800 * kCoin, "n2", ++at);

  // Arrival order scrambled: each waits for the wallet, the nonce or the coins it needs.
  EXPECT_EQ(applyEntry(db, second), ApplyResult::Parked);
  EXPECT_EQ(applyEntry(db, first), ApplyResult::Parked);
  EXPECT_EQ(applyEntry(db, enrolX), ApplyResult::Applied);
  EXPECT_EQ(applyParked(db).size(), 0u);  // y is not known yet
  EXPECT_EQ(applyEntry(db, enrolY), ApplyResult::Applied);
  EXPECT_EQ(applyParked(db).size(), 1u);  // the first; the second waits for coins
  EXPECT_EQ(applyEntry(db, back), ApplyResult::Applied);
  EXPECT_EQ(applyParked(db).size(), 1u);
  EXPECT_EQ(parkedCount(db), 0);
  EXPECT_EQ(balance(db, x.id), kReward - 700 * kCoin);
  EXPECT_EQ(balance(db, y.id), kReward + 700 * kCoin);
  ::mox::test::expectWholeSupply(db);
}

TEST_F(LedgerReplicationTest, ForgedOrAlteredEntriesAreRefused) {
  auto db = ledgerDatabase();
  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  ASSERT_EQ(applyEntry(db, enrollmentEntry(x, "n1", ++at)), ApplyResult::Applied);
  ASSERT_EQ(applyEntry(db, enrollmentEntry(y, "n1", ++at)), ApplyResult::Applied);

  auto mallory = Citizen::make(x.id);  // another key naming x
  auto forged = transferEntry(mallory, y, kCoin, "n2", ++at);
  auto altered = transferEntry(x, y, kCoin, "n1", ++at);
  altered["amount_seeds"] = 900 * kCoin;  // the hash no longer matches
  auto rehashed = altered;                // hash fixed, but x never signed that amount
  rehashed["tx_hash"] =
      ledger::transactionHash(json::getString(altered, "tx_id"), x.id, y.id, 900 * kCoin, 0, 1, at);
  auto otherKey = enrollmentEntry(Citizen::make(x.id), "n2", ++at);
  otherKey["tx_id"] = "ENROLL-OTHER";
  otherKey["tx_hash"] =
      ledger::transactionHash("ENROLL-OTHER", "MOX-NETWORK", x.id, kReward, 0, std::nullopt, at);

  for (const auto& [name, entry] :
       std::vector<std::pair<std::string, Json>>{{"signed by another key", forged},
                                                 {"amount changed", altered},
                                                 {"amount changed and hashed again", rehashed},
                                                 {"a second enrollment with another key", otherKey},
                                                 {"not an object", Json::array()}}) {
    EXPECT_EQ(applyEntry(db, entry), ApplyResult::Refused) << name;
  }
  EXPECT_EQ(balance(db, x.id), kReward);
  EXPECT_EQ(parkedCount(db), 0);
}

TEST(TransferEntryTest, ATransferSentAsRecordedIsTheEntryReadBackFromTheLedger) {
  auto db = ledgerDatabase();
  const ledger::LedgerEntry plain{"TX-1", "h1", "transfer", "MOX-A", "MOX-B", 5, 0, "", "", 1, "s1",
                                  1'700'000'000'000, "node-1"};
  const ledger::LedgerEntry full{"TX-2", "h2", "transfer", "MOX-A", "MOX-B", 7, 2, "rent",
                                 "REQ-9", 2, "s2", 1'700'000'000'001, "node-1"};
  for (const auto* recorded : {&plain, &full}) {
    const std::string frame = R"({"type":"MOX_TRANSFER","tx_id":")" + recorded->txId + "\"}";
    ledger::recordTransaction(db, *recorded, frame);
    const auto read = readEntry(db, recorded->txId);
    ASSERT_TRUE(read) << recorded->txId;
    EXPECT_EQ(entryOfRecorded(*recorded, frame), *read) << recorded->txId;
  }
}

TEST_F(LedgerReplicationTest, CoinsLeaveAWalletOnlyOnItsOwnersSignedRequestUsedOnce) {
  auto source = ledgerDatabase();
  auto db = ledgerDatabase();
  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  for (const auto& entry : {enrollmentEntry(x, "n1", ++at), enrollmentEntry(y, "n1", ++at)}) {
    ASSERT_EQ(applyEntry(source, entry), ApplyResult::Applied);
    ASSERT_EQ(applyEntry(db, entry), ApplyResult::Applied);
  }
  RecordAppliers records{
      {"exchange", [](sqlite::Database&, const Json&) { return ApplyResult::Applied; }}};
  ++at;
  const auto listed =
      eventOf(source, "XLIST-o1", "exchange_list", "n1", at, escrow("o1", x.id, 10 * kCoin, at), &x);
  auto reused = listed;  // the same signed request paying for a second escrow
  reused["tx_id"] = "XLIST-o2";
  reused["moves"][0]["ref"] = "o2";
  const auto byAnother =
      eventOf(source, "XLIST-o3", "exchange_list", "n1", at, escrow("o3", x.id, 10 * kCoin, at), &y);
  auto altered = eventOf(source, "XLIST-o4", "exchange_list", "n1", at,
                         escrow("o4", x.id, 10 * kCoin, at), &x);
  for (auto& item : altered["records"]) {
    if (item["engine"] == "request") item["record"]["frame"]["ref"] = "o9";
  }
  auto unsigned_ = listed;
  unsigned_["tx_id"] = "XLIST-o5";
  unsigned_["moves"][0]["ref"] = "o5";
  unsigned_["records"] = Json::array({Json{{"engine", "exchange"}, {"record", Json::object()}}});

  EXPECT_EQ(applyEntry(db, listed, records), ApplyResult::Applied);
  for (const auto& [name, entry] : std::vector<std::pair<std::string, Json>>{
           {"a request used already", reused},
           {"signed by another citizen", byAnother},
           {"a request changed after signing", altered},
           {"no request at all", unsigned_}}) {
    EXPECT_EQ(applyEntry(db, entry, records), ApplyResult::Refused) << name;
  }
  EXPECT_EQ(ledger::readWallet(db, x.id)->lockedSeeds, 10 * kCoin);
}

TEST_F(LedgerReplicationTest, NodesApartTradeWhatTheOtherLacks) {
  a.begin();
  b.begin();
  settle(io);
  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  auto z = Citizen::make("MOX-CCCC000000000003");
  a.make(enrollmentEntry(x, a.node.nodeId, ++at));
  b.make(enrollmentEntry(y, b.node.nodeId, ++at));
  settle(io);
  for (int i = 0; i < 5; ++i) a.make(transferEntry(x, y, kCoin, a.node.nodeId, ++at));
  // c was away: it has only its own citizen, whom nobody else knows.
  ASSERT_EQ(applyEntry(c.db, enrollmentEntry(z, c.node.nodeId, ++at)), ApplyResult::Applied);
  settle(io);
  ASSERT_EQ(entryIds(c.db).size(), 1u);

  c.begin();  // meets a: fingerprints differ, each side sends what the other lacks
  settle(io);
  EXPECT_EQ(balance(c.db, y.id), kReward + 5 * kCoin);
  EXPECT_EQ(balance(a.db, z.id), kReward);
  a.replication.compareWithPeers();  // as its timer does: b hears of z
  settle(io);
  expectSameLedgers();
  EXPECT_EQ(entryIds(a.db).size(), 8u);

  // Comparing equal ledgers sends no entries.
  auto entriesSent = [&] {
    std::size_t n = 0;
    for (const auto& link : net.links) n += link->ofType("LEDGER_ENTRIES").size();
    return n;
  };
  const auto before = entriesSent();
  c.replication.compareWithPeers();
  a.replication.compareWithPeers();
  settle(io);
  EXPECT_EQ(entriesSent(), before);
}

TEST_F(LedgerReplicationTest, LongLedgersCompareTheirIdsInPagesUnderTheMessageCap) {
  // Two ledgers that share more ids of the longest length than one message can carry, and
  // each hold one entry the other lacks: one first in the ids' order, one last.
  for (auto* n : {&a, &b}) {
    n->replication.onRecord("note",
                            [](sqlite::Database&, const Json&) { return ApplyResult::Applied; });
  }
  auto note = [this](sqlite::Database& db, const std::string& id) {
    ledger::insertEvent(db, {id, "enrollment", Json::array(),
                             Json::array({Json{{"engine", "note"}, {"record", Json::object()}}}),
                             at, a.node.nodeId});
  };
  constexpr int kShared = 34'000;  // × 131 bytes of JSON each: over 4 MiB as one list
  const std::string pad(118, 'x');
  for (auto* n : {&a, &b}) {
    sqlite::Transaction tx(n->db);
    for (int i = 0; i < kShared; ++i) note(n->db, "EV-" + std::to_string(100'000 + i) + "-" + pad);
    tx.commit();
  }
  note(a.db, "EV-0-only-a");
  note(b.db, "EV-9-only-b");

  a.begin();
  b.begin();
  settle(io);
  EXPECT_EQ(entryIds(a.db).size(), kShared + 2u);
  EXPECT_TRUE(entryIds(b.db) == entryIds(a.db)) << "the ledgers differ";
  std::size_t pages = 0;
  for (const auto& link : net.links) {
    EXPECT_FALSE(link->closeCode == 1009) << "a message over the cap ended a link";
    for (const auto& page : link->ofType("LEDGER_IDS")) {
      ++pages;
      EXPECT_LT(json::compact(page).size(), mesh::kMaxPeerMessageBytes);
    }
  }
  EXPECT_GT(pages, 2u);  // each way in more than one
}

TEST_F(LedgerReplicationTest, OneNodeAtATimeSpendsACitizensCoins) {
  meshAll();
  auto x = Citizen::make("MOX-AAAA000000000001");
  a.make(enrollmentEntry(x, a.node.nodeId, ++at));  // a decides for x
  settle(io);

  // b asks a and is granted; meanwhile a itself may not spend x's coins.
  EXPECT_EQ(b.replication.tryHold(x.id), Answer::Ask);
  std::optional<bool> granted;
  b.replication.ask(x.id, "TX-1", [&](bool g) { granted = g; });
  settle(io);
  ASSERT_TRUE(granted);
  EXPECT_TRUE(*granted);
  EXPECT_EQ(a.replication.tryHold(x.id), Answer::Denied);
  // c is refused while b holds it; b's next transfer needs no new question.
  std::optional<bool> cGranted;
  c.replication.ask(x.id, "TX-2", [&](bool g) { cGranted = g; });
  settle(io);
  ASSERT_TRUE(cGranted);
  EXPECT_FALSE(*cGranted);
  EXPECT_EQ(b.replication.tryHold(x.id), Answer::Granted);

  // b is done: the lock is a's again.
  b.replication.release(x.id);
  b.replication.release(x.id);
  settle(io);
  EXPECT_EQ(a.replication.tryHold(x.id), Answer::Granted);
  std::optional<bool> late;
  b.replication.ask(x.id, "TX-3", [&](bool g) { late = g; });
  settle(io);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  a.replication.release(x.id);

  // A lock whose holder went silent lapses after the lease.
  std::optional<bool> again;
  c.replication.ask(x.id, "TX-4", [&](bool g) { again = g; });
  settle(io);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(a.replication.tryHold(x.id), Answer::Denied);
  a.node.advance(std::chrono::milliseconds(LedgerReplication::kLockLeaseMs + 1));
  EXPECT_EQ(a.replication.tryHold(x.id), Answer::Granted);
}

TEST_F(LedgerReplicationTest, AStoppedReplicationAnswersWhatWaitsAndHearsNothingAfter) {
  meshAll();
  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  a.make(enrollmentEntry(x, a.node.nodeId, ++at));  // a decides for x
  settle(io);

  // b asks a for x's lock and sends on a transfer of its own; it stops before either answer.
  std::vector<bool> lockAnswers;
  b.replication.ask(x.id, "TX-1", [&](bool granted) { lockAnswers.push_back(granted); });
  const auto entry = enrollmentEntry(y, b.node.nodeId, ++at);
  ASSERT_EQ(applyEntry(b.db, entry), ApplyResult::Applied);
  int results = 0;
  b.replication.replicate(json::getString(entry, "tx_id"), [&] { ++results; });
  b.replication.stop();
  // The transfers waiting hear at once: no lock, and the result leaves without an ack.
  EXPECT_EQ(lockAnswers, std::vector<bool>{false});
  EXPECT_EQ(results, 1);

  // a's grant and the peers' acknowledgements arrive after the stop: nothing more happens.
  settle(io);
  EXPECT_EQ(lockAnswers, std::vector<bool>{false});
  EXPECT_EQ(results, 1);
  // A question asked of a stopped replication is refused without asking anyone.
  b.replication.ask(x.id, "TX-2", [&](bool granted) { lockAnswers.push_back(granted); });
  EXPECT_EQ(lockAnswers, (std::vector<bool>{false, false}));
}

TEST_F(LedgerReplicationTest, AHolderBehindTheDecidersLedgerGivesTheLockBack) {
  meshAll();
  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  a.make(enrollmentEntry(x, a.node.nodeId, ++at));
  a.make(enrollmentEntry(y, a.node.nodeId, ++at));
  settle(io);
  // a spent x's nonce 1, but b never heard of it.
  ASSERT_EQ(applyEntry(a.db, transferEntry(x, y, kCoin, a.node.nodeId, ++at)),
            ApplyResult::Applied);
  std::optional<bool> granted;
  b.replication.ask(x.id, "TX-1", [&](bool g) { granted = g; });
  settle(io);
  ASSERT_TRUE(granted);
  EXPECT_FALSE(*granted);
  EXPECT_EQ(a.replication.tryHold(x.id), Answer::Granted);  // given back at once
}

TEST_F(LedgerReplicationTest, EscrowHeldOnOneNodeAndReleasedOnAnotherMovesOnceEverywhere) {
  countOrderRecords();
  meshAll();
  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  a.make(enrollmentEntry(x, a.node.nodeId, ++at));
  b.make(enrollmentEntry(y, b.node.nodeId, ++at));
  settle(io);
  const auto operatorPool = ::mox::test::poolSeeds(a.db, ledger::kOperatorPool);

  ++at;
  a.makeEvent("XLIST-o1", "exchange_list", at, escrow("o1", x.id, 100 * kCoin, at), &x);
  settle(io);
  for (auto* n : {&a, &b, &c}) {
    EXPECT_EQ(balance(n->db, x.id), kReward - 100 * kCoin);
    EXPECT_EQ(ledger::readWallet(n->db, x.id)->lockedSeeds, 100 * kCoin);
  }
  ++at;
  b.makeEvent("XREL-o1", "exchange_confirmed", at, release("o1", y.id, kCoin, at));
  ++at;
  c.makeEvent("ISSUE-1", "issuance", at, issue(y.id, 5 * kCoin, at));
  settle(io);

  for (auto* n : {&a, &b, &c}) {
    EXPECT_EQ(balance(n->db, x.id), kReward - 100 * kCoin);
    EXPECT_EQ(ledger::readWallet(n->db, x.id)->lockedSeeds, 0);
    EXPECT_EQ(balance(n->db, y.id), kReward + 104 * kCoin);
    EXPECT_EQ(::mox::test::poolSeeds(n->db, ledger::kOperatorPool), operatorPool + kCoin);
    EXPECT_EQ(ledger::findHold(n->db, "exchange", "o1")->status, ledger::HoldStatus::PaidOut);
    EXPECT_TRUE(n->db.queryOne("SELECT 1 AS k FROM transactions WHERE tx_id = 'XREL-o1'"));
  }
  // Each node stored each order change once; the node that made it, none.
  EXPECT_EQ(orderRecords[&a], (std::map<std::string, int>{{"confirmed", 1}}));
  EXPECT_EQ(orderRecords[&b], (std::map<std::string, int>{{"open", 1}}));
  EXPECT_EQ(orderRecords[&c], (std::map<std::string, int>{{"open", 1}, {"confirmed", 1}}));
  expectSameLedgers();
  EXPECT_EQ(applyEntry(c.db, *readEntry(b.db, "XREL-o1")), ApplyResult::Known);
}

TEST_F(LedgerReplicationTest, OneEventDecidedApartOnTwoNodesEndsAsOneVersionEverywhere) {
  // c decides apart from a and b: each side pays out the same two escrows, to different buyers.
  countOrderRecords();
  a.begin();
  b.begin();
  settle(io);
  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  auto z = Citizen::make("MOX-CCCC000000000003");
  for (auto* c : {&x, &y, &z}) {
    const auto entry = enrollmentEntry(*c, a.node.nodeId, ++at);
    a.make(entry);
    ASSERT_EQ(applyEntry(this->c.db, entry), ApplyResult::Applied);
  }
  for (const auto* order : {"o1", "o2"}) {
    ++at;
    a.makeEvent(std::string("XLIST-") + order, "exchange_list", at,
                escrow(order, x.id, 100 * kCoin, at), &x);
    const RecordAppliers orders{
        {"exchange", [](sqlite::Database&, const Json&) { return ApplyResult::Applied; }}};
    ASSERT_EQ(applyEntry(c.db, *readEntry(a.db, std::string("XLIST-") + order), orders),
              ApplyResult::Applied);
  }
  settle(io);
  // o1: a pays y first, c pays z later. o2: c pays z, a pays y later, but c is o2's home.
  const auto o2Home = c.node.nodeId;
  for (auto* n : {&a, &b, &c}) {
    n->replication.setHomeOf([o2Home](const Json& entry) {
      return json::getString(entry, "tx_id") == "XREL-o2" ? o2Home : std::string();
    });
  }
  ++at;
  a.makeEvent("XREL-o1", "exchange_confirmed", at, release("o1", y.id, kCoin, at));
  eventOf(c.db, "XREL-o2", "exchange_confirmed", c.node.nodeId, at,
          release("o2", z.id, kCoin, at));
  ++at;
  eventOf(c.db, "XREL-o1", "exchange_confirmed", c.node.nodeId, at,
          release("o1", z.id, kCoin, at));
  a.makeEvent("XREL-o2", "exchange_confirmed", at, release("o2", y.id, kCoin, at));
  settle(io);
  EXPECT_EQ(balance(c.db, z.id), kReward + 198 * kCoin);

  c.begin();  // meets a: the fingerprints differ although the ids are the same
  settle(io);
  a.replication.compareWithPeers();
  settle(io);
  // Each ledger holds a's o1 and c's o2: y was paid once, z once, nobody twice.
  for (auto* n : {&a, &b, &c}) {
    SCOPED_TRACE(n == &a ? "a" : n == &b ? "b" : "c");
    EXPECT_EQ(json::getString(*readEntry(n->db, "XREL-o1"), "source_node"), a.node.nodeId);
    EXPECT_EQ(json::getString(*readEntry(n->db, "XREL-o2"), "source_node"), c.node.nodeId);
    EXPECT_EQ(balance(n->db, y.id), kReward + 99 * kCoin);
    EXPECT_EQ(balance(n->db, z.id), kReward + 99 * kCoin);
    EXPECT_EQ(ledger::findHold(n->db, "exchange", "o1")->settledTo, y.id);
    EXPECT_EQ(ledger::findHold(n->db, "exchange", "o2")->settledTo, z.id);
  }
  expectSameLedgers();
  EXPECT_EQ(fingerprint(entryVersions(a.db)), fingerprint(entryVersions(c.db)));

  // A version whose coins were spent since cannot be undone: it stays, whole, and is reported.
  auto lone = ledgerDatabase();
  for (auto* c : {&x, &y, &z}) {
    ASSERT_EQ(applyEntry(lone, enrollmentEntry(*c, "n1", ++at)), ApplyResult::Applied);
  }
  ++at;
  eventOf(lone, "XLIST-o3", "exchange_list", "n1", at, escrow("o3", x.id, 100 * kCoin, at), &x);
  ++at;
  eventOf(lone, "XREL-o3", "exchange_confirmed", "n1", at, release("o3", z.id, 0, at));
  ASSERT_EQ(ledger::debitWallet(lone, z.id, kReward + 50 * kCoin, at),
            ledger::DebitOutcome::Debited);  // z spent the payout
  auto theirs = *readEntry(lone, "XREL-o3");
  theirs["source_node"] = "n0";
  theirs["moves"][0]["to"] = y.id;
  std::string why;
  EXPECT_EQ(replaceEntry(lone, theirs, {}, &why), ApplyResult::Known);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(ledger::findHold(lone, "exchange", "o3")->settledTo, z.id);
  EXPECT_EQ(balance(lone, y.id), kReward);
}

TEST_F(LedgerReplicationTest, TransfersSpentApartOnTwoNodesEndAsTheirSendersHomeMadeThem) {
  a.begin();
  b.begin();
  settle(io);
  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  auto z = Citizen::make("MOX-CCCC000000000003");
  for (auto* c : {&x, &y, &z}) {
    const auto entry = enrollmentEntry(*c, a.node.nodeId, ++at);
    a.make(entry);
    ASSERT_EQ(applyEntry(this->c.db, entry), ApplyResult::Applied);
  }
  settle(io);
  // x enrolled on a: a's version of x's transfers is the one kept, wherever made first.
  const auto home = a.node.nodeId;
  for (auto* n : {&a, &b, &c}) {
    n->replication.setHomeOf([home](const Json& entry) {
      return json::getString(entry, "kind") == "transfer" ? home : std::string();
    });
  }
  // Cut off from a, c confirms first: the same signed payment to y (sent again through c), a
  // second payment signed under another one's id and nonce, to z where a pays y, and a third
  // one under its own id but the nonce a's third payment used.
  const auto resent = transferAs(x, y, 10 * kCoin, a.node.nodeId, at + 5, "TX-RESENT", 1);
  const auto spent = transferAs(x, y, 30 * kCoin, a.node.nodeId, at + 6, "TX-TWICE", 2);
  const auto third = transferAs(x, y, 15 * kCoin, a.node.nodeId, at + 7, "TX-THIRD-A", 3);
  ASSERT_EQ(applyEntry(c.db, transferAs(x, y, 10 * kCoin, c.node.nodeId, at + 1, "TX-RESENT", 1)),
            ApplyResult::Applied);
  ASSERT_EQ(applyEntry(c.db, transferAs(x, z, 40 * kCoin, c.node.nodeId, at + 2, "TX-TWICE", 2)),
            ApplyResult::Applied);
  ASSERT_EQ(applyEntry(c.db, transferAs(x, z, 25 * kCoin, c.node.nodeId, at + 3, "TX-THIRD-C", 3)),
            ApplyResult::Applied);
  a.make(resent);
  a.make(spent);
  a.make(third);
  settle(io);
  ASSERT_EQ(balance(c.db, z.id), kReward + 65 * kCoin);

  c.begin();  // meets a: same ids, other versions, one nonce spent twice
  settle(io);
  a.replication.compareWithPeers();
  settle(io);
  for (auto* n : {&a, &b, &c}) {
    SCOPED_TRACE(n == &a ? "a" : n == &b ? "b" : "c");
    EXPECT_EQ(json::getString(*readEntry(n->db, "TX-RESENT"), "source_node"), home);
    EXPECT_EQ(json::getString(*readEntry(n->db, "TX-TWICE"), "source_node"), home);
    EXPECT_TRUE(readEntry(n->db, "TX-THIRD-A").has_value());
    EXPECT_FALSE(readEntry(n->db, "TX-THIRD-C").has_value());
    EXPECT_EQ(balance(n->db, x.id), kReward - 55 * kCoin);
    EXPECT_EQ(balance(n->db, y.id), kReward + 55 * kCoin);
    EXPECT_EQ(balance(n->db, z.id), kReward);
    EXPECT_EQ(ledger::readWallet(n->db, x.id)->lastNonce, 3);
  }
  // The one that gave way stays away, wherever it comes from again.
  EXPECT_EQ(applyEntry(a.db, transferAs(x, z, 25 * kCoin, c.node.nodeId, at + 3, "TX-THIRD-C", 3)),
            ApplyResult::Known);
  expectSameLedgers();
  EXPECT_EQ(fingerprint(entryVersions(a.db)), fingerprint(entryVersions(c.db)));

  // A version whose recipient spent the coins since stays, whole; another sender's or nonce's
  // entry under the id is no version at all.
  auto lone = ledgerDatabase();
  for (auto* c : {&x, &y, &z}) {
    ASSERT_EQ(applyEntry(lone, enrollmentEntry(*c, "n1", ++at)), ApplyResult::Applied);
  }
  ASSERT_EQ(applyEntry(lone, transferAs(x, z, 40 * kCoin, "n1", ++at, "TX-LONE", 1)),
            ApplyResult::Applied);
  ASSERT_EQ(ledger::debitWallet(lone, z.id, kReward + 20 * kCoin, at),
            ledger::DebitOutcome::Debited);  // z spent the payment
  std::string why;
  EXPECT_EQ(replaceEntry(lone, transferAs(x, y, 40 * kCoin, "n0", at, "TX-LONE", 1), {}, &why),
            ApplyResult::Known);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(replaceEntry(lone, transferAs(x, y, 40 * kCoin, "n0", at, "TX-LONE", 2), {}, &why),
            ApplyResult::Refused);
  EXPECT_EQ(balance(lone, y.id), kReward);
  EXPECT_EQ(balance(lone, x.id), kReward - 40 * kCoin);
}

TEST(KeyChangeRecordTest, ANewKeyTakesOnlyWithEnoughSignedApprovalsOfTheCitizensGuardians) {
  auto db = ledgerDatabase();
  vaults::ensureVaultSchema(db);
  db.exec("CREATE TABLE IF NOT EXISTS presence (quendal_id TEXT PRIMARY KEY, public_key TEXT)");
  std::int64_t at = 1'700'000'000'000;
  auto alice = Citizen::make("MOX-AAAA000000000001");
  auto g1 = Citizen::make("MOX-BBBB000000000002");
  auto g2 = Citizen::make("MOX-CCCC000000000003");
  auto stranger = Citizen::make("MOX-DDDD000000000004");
  for (auto* c : {&alice, &g1, &g2, &stranger}) {
    ASSERT_EQ(applyEntry(db, enrollmentEntry(*c, "n1", ++at)), ApplyResult::Applied);
  }
  const auto added = [&](const Citizen& guardian, const Citizen& signer) {
    return Json{{"citizen_id", alice.id},
                {"guardian_id", guardian.id},
                {"added_at", at},
                {"frame", signedRequest(signer,
                                        Json{{"type", "GUARDIAN_ADD"}, {"guardian_id", guardian.id}},
                                        at)}};
  };
  EXPECT_EQ(applyGuardianAdded(db, added(g1, stranger)), ApplyResult::Refused);
  EXPECT_EQ(applyGuardianAdded(db, added(g1, alice)), ApplyResult::Applied);
  EXPECT_EQ(applyGuardianAdded(db, added(g2, alice)), ApplyResult::Applied);

  const auto newKey = crypto::toHex(crypto::ed25519Generate().publicKey);
  const auto approval = [&](const Citizen& guardian, const std::string& session) {
    return Json{{"guardian_id", guardian.id},
                {"frame", json::compact(signedRequest(guardian,
                                                      Json{{"type", "GUARDIAN_APPROVE"},
                                                           {"recovery_session_id", session},
                                                           {"citizen_id", alice.id}},
                                                      at))}};
  };
  const auto change = [&](Json approvals, std::string oldKey) {
    return Json{{"quendal_id", alice.id},        {"old_public_key", std::move(oldKey)},
                {"new_public_key", newKey},      {"recovery_session_id", "RECOVERY-1"},
                {"approvals", std::move(approvals)}};
  };
  const auto oldKey = crypto::toHex(alice.keys.publicKey);
  struct Case {
    const char* name;
    Json record;
    ApplyResult result;
  };
  auto forged = approval(g2, "RECOVERY-1");
  forged["guardian_id"] = stranger.id;
  const std::vector<Case> cases{
      {"one guardian of two", change(Json::array({approval(g1, "RECOVERY-1")}), oldKey),
       ApplyResult::Parked},
      {"a stranger's approval",
       change(Json::array({approval(g1, "RECOVERY-1"), approval(stranger, "RECOVERY-1")}), oldKey),
       ApplyResult::Parked},
      {"an approval of another recovery",
       change(Json::array({approval(g1, "RECOVERY-1"), approval(g2, "RECOVERY-2")}), oldKey),
       ApplyResult::Parked},
      {"one guardian twice",
       change(Json::array({approval(g1, "RECOVERY-1"), approval(g1, "RECOVERY-1")}), oldKey),
       ApplyResult::Parked},
      {"an approval under another guardian's name",
       change(Json::array({approval(g1, "RECOVERY-1"), forged}), oldKey), ApplyResult::Parked},
      {"a key this node does not hold",
       change(Json::array({approval(g1, "RECOVERY-1"), approval(g2, "RECOVERY-1")}),
              crypto::toHex(stranger.keys.publicKey)),
       ApplyResult::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applyKeyChange(db, c.record), c.result);
    EXPECT_EQ(json::getString(*db.queryOne("SELECT public_key FROM citizens WHERE quendal_id = ?1",
                                           alice.id),
                              "public_key"),
              oldKey);
  }
  const auto valid = change(Json::array({approval(g1, "RECOVERY-1"), approval(g2, "RECOVERY-1")}),
                            oldKey);
  EXPECT_EQ(applyKeyChange(db, valid), ApplyResult::Applied);
  EXPECT_EQ(json::getString(
                *db.queryOne("SELECT public_key FROM citizens WHERE quendal_id = ?1", alice.id),
                "public_key"),
            newKey);
  EXPECT_EQ(applyKeyChange(db, valid), ApplyResult::Applied);  // again: nothing more
}

TEST_F(LedgerReplicationTest, EventsWaitForWhatTheyNeedAndContradictionsAreRefused) {
  auto source = ledgerDatabase();
  auto other = ledgerDatabase();
  auto x = Citizen::make("MOX-AAAA000000000001");
  auto y = Citizen::make("MOX-BBBB000000000002");
  const auto enrolX = enrollmentEntry(x, "n1", ++at);
  const auto enrolY = enrollmentEntry(y, "n1", ++at);
  for (auto* db : {&source, &other}) {
    ASSERT_EQ(applyEntry(*db, enrolX), ApplyResult::Applied);
    ASSERT_EQ(applyEntry(*db, enrolY), ApplyResult::Applied);
  }
  ++at;
  const auto list = eventOf(source, "XLIST-o1", "exchange_list", "n1", at,
                            escrow("o1", x.id, 10 * kCoin, at), &x);
  ++at;
  const auto paid = eventOf(source, "XREL-o1", "exchange_confirmed", "n2", at,
                            release("o1", y.id, 0, at));
  ++at;
  const auto issued = eventOf(source, "ISSUE-1", "issuance", "n2", at, issue(x.id, 3 * kCoin, at));
  // Elsewhere the same order was listed and, apart, cancelled: its release contradicts the
  // payout.
  eventOf(other, "XLIST-o1", "exchange_list", "n1", at, escrow("o1", x.id, 10 * kCoin, at), &x);
  const auto cancelled = eventOf(other, "XCAN-o1", "exchange_cancelled", "n3", ++at,
                                 [&](sqlite::Database& db, auto&) {
                                   ASSERT_TRUE(ledger::release(db, "exchange", "o1", at));
                                 });

  RecordAppliers records{
      {"exchange", [](sqlite::Database&, const Json&) { return ApplyResult::Applied; }},
      {std::string(kIssuanceRecords), [](sqlite::Database& db, const Json& r) {
         return storeIssuanceClaims(db, r) ? ApplyResult::Applied : ApplyResult::Refused;
       }}};
  auto db = ledgerDatabase();
  EXPECT_EQ(applyEntry(db, issued, records), ApplyResult::Parked);  // no wallet yet
  EXPECT_EQ(applyEntry(db, paid, records), ApplyResult::Parked);    // nothing held yet
  EXPECT_EQ(applyEntry(db, enrolX, records), ApplyResult::Applied);
  EXPECT_EQ(applyEntry(db, enrolY, records), ApplyResult::Applied);
  EXPECT_EQ(applyParked(db, records).size(), 1u);  // the issuance
  EXPECT_EQ(applyEntry(db, list, records), ApplyResult::Applied);
  EXPECT_EQ(applyParked(db, records).size(), 1u);  // the payout
  EXPECT_EQ(parkedCount(db), 0);
  EXPECT_EQ(applyEntry(db, cancelled, records), ApplyResult::Refused);
  EXPECT_EQ(applyEntry(db, list, records), ApplyResult::Known);

  for (const auto& [name, entry] : std::vector<std::pair<std::string, Json>>{
           {"an unknown write", Json{{"tx_id", "E1"},
                                     {"kind", "exchange_list"},
                                     {"confirmed_at", at},
                                     {"source_node", "n9"},
                                     {"moves", Json::array({Json{{"op", "mint"}}})},
                                     {"records", Json::array()}}},
           {"a record of an unknown engine",
            Json{{"tx_id", "E2"},
                 {"kind", "enrollment"},
                 {"confirmed_at", at},
                 {"source_node", "n9"},
                 {"moves", Json::array()},
                 {"records", Json::array({Json{{"engine", "mint"}, {"record", Json::object()}}})}}},
           {"a pool giving more than it holds",
            Json{{"tx_id", "E3"},
                 {"kind", "issuance"},
                 {"confirmed_at", at},
                 {"source_node", "n9"},
                 {"moves", Json::array({Json{{"op", "take"},
                                             {"pool", std::string(ledger::kIssuancePool)},
                                             {"seeds", storage::kSupplyCapSeeds}},
                                        Json{{"op", "credit"},
                                             {"citizen", x.id},
                                             {"seeds", storage::kSupplyCapSeeds}}})},
                 {"records", Json::array()}}}}) {
    EXPECT_EQ(applyEntry(db, entry, records), ApplyResult::Refused) << name;
  }

  // Whatever the order of arrival, this ledger is the source's.
  for (const auto& id : {x.id, y.id}) {
    EXPECT_EQ(ledger::readWallet(db, id)->balanceSeeds,
              ledger::readWallet(source, id)->balanceSeeds);
    EXPECT_EQ(ledger::readWallet(db, id)->lockedSeeds, ledger::readWallet(source, id)->lockedSeeds);
  }
  EXPECT_EQ(entryIds(db), entryIds(source));
  ::mox::test::expectWholeSupply(db);
}

}  // namespace
}  // namespace mox::node::replication
