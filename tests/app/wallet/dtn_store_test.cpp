// Carried packets: what is taken on (hop limit, expiry, duplicates), forwarding passes against
// a scripted uplink, and delivery only on the node's confirmation.

#include <gtest/gtest.h>

#include "wallet/dtn_store.h"
#include "wallet/wallet_engine.h"
#include "wallet_fixture.h"

namespace mox::sdk {
namespace {

using mox::json::Json;
using mox::testing::runTask;
using testing::kNow;
using testing::kOwnId;

class ScriptedUplink : public DtnUplink {
 public:
  bool connected = true;
  bool writes = true;
  std::vector<Json> frames;

  bool isConnected() const override { return connected; }
  // The frame is recorded before the result is given, so frames counts attempts, including those
  // that report a failed write.
  QCoro::Task<bool> send(Json frame) override {
    frames.push_back(std::move(frame));
    co_return writes;
  }
};

// Builds a complete, valid message that tests then bend in one place. Its status and max_hops
// differ on purpose from what the store should assign, so a value copied from the sender would
// show up in the checks.
Json packet(const std::string& id, qint64 hopCount = 0, qint64 expiresAt = kNow + 60'000) {
  return {{"packet_id", id},       {"tx_hash", "tx-" + id},      {"from_id", "MOX-PAYER"},
          {"to_id", "MOX-PAYEE"},  {"signed_payload", "signed"}, {"amount", 2.5},
          {"hop_count", hopCount}, {"expires_at", expiresAt},    {"status", "delivered"},
          {"max_hops", 99}};
}

class DtnStoreTest : public testing::WalletFixture {
 protected:
  void SetUp() override {
    WalletFixture::SetUp();
    uplink = std::make_shared<ScriptedUplink>();
    // The test and the store share one uplink, so a test can flip connected or writes between two
    // passes and the next pass sees it.
    DTNStore::setUplink(uplink);
  }
  void receive(const Json& message) { runTask(DTNStore::receiveCarriedPacket(message)); }
  std::vector<DTNPacket> waiting() { return runTask(DTNStore::getPendingPackets()); }

  std::shared_ptr<ScriptedUplink> uplink;
};

TEST_F(DtnStoreTest, HopLimitExpiryAndDuplicatesDecideWhatIsCarried) {
  // Taking a packet on adds one hop, and the result must stay below 10. A count of 8 becomes 9 and
  // is carried; a count of 9 would become 10 and is refused.
  receive(packet("hop8", 8));
  receive(packet("hop9", 9));       // would travel its tenth hop here
  receive(packet("now", 0, kNow));  // expires this very millisecond: still taken
  receive(packet("late", 0, kNow - 1));
  receive(packet("hop8", 0));  // same id again
  const auto packets = waiting();
  // Two of five messages remain: hop9, late and the repeated hop8 are dropped without an error.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].packetId, QStringLiteral("hop8"));
  // Also shows that the first hop8 won: the repeat came with 0 hops and would have been stored as
  // 1.
  EXPECT_EQ(packets[0].hopCount, 9);  // this device counts as a hop
  EXPECT_EQ(packets[0].maxHops, 10);  // the message's own max_hops and status are ignored
  EXPECT_EQ(packets[0].status, DTNPacketStatus::carrying);
  EXPECT_EQ(packets[0].createdAt, kNow);
  EXPECT_EQ(packets[1].packetId, QStringLiteral("now"));

  const auto log = runTask(DTNStore::eventLog(QStringLiteral("hop8")));
  // A single entry means the refused repeat left no trace in the log either.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["event"], "CARRYING");
  EXPECT_EQ(log[0]["node_id"], kOwnId.toStdString());
}

TEST_F(DtnStoreTest, BadlyTypedPacketsAreRefusedBeforeStoring) {
  // Every field is tried twice, once missing and once with the wrong type, and both must throw.
  for (const char* field : {"packet_id", "amount", "hop_count", "expires_at", "signed_payload"}) {
    Json missing = packet("p");
    missing.erase(field);
    EXPECT_THROW(receive(missing), std::invalid_argument) << field;
    Json wrong = packet("p");
    // The wrong value depends on the field. A fraction is wrong for the whole numbers hop_count
    // and expires_at, but would be a valid amount, so amount gets text instead. The two text
    // fields are overwritten with a number just below.
    wrong[field] = field == std::string("amount") ? Json("2.5") : Json(1.5);
    if (field == std::string("packet_id") || field == std::string("signed_payload")) {
      wrong[field] = 7;
    }
    EXPECT_THROW(receive(wrong), std::invalid_argument) << field;
  }
  EXPECT_TRUE(waiting().empty());
}

TEST_F(DtnStoreTest, APassOffersWaitingPacketsButOnlyTheNodeDelivers) {
  receive(packet("a", 3));
  receive(packet("b", 0, kNow + 10));
  // One millisecond beyond kNow + 10, because a packet is still good in the very millisecond of
  // its expiry.
  advanceClock(11);  // b is now past its expiry

  EXPECT_EQ(runTask(DTNStore::getPendingCount()), 1);  // b no longer counts, though unmarked
  runTask(DTNStore::forwardPending());

  ASSERT_EQ(uplink->frames.size(), 1u);
  // The hop count is 4 because receiving raised 3 by one; sending adds nothing more. Status,
  // max_hops and the creation time stay on this device. Comparing the dumps pins the field order
  // as well as the values.
  const Json expectedFrame = {
      {"type", "DTN_PACKET"},       {"packet_id", "a"},     {"tx_hash", "tx-a"},
      {"from_id", "MOX-PAYER"},     {"to_id", "MOX-PAYEE"}, {"amount", 2.5},
      {"signed_payload", "signed"}, {"hop_count", 4},       {"expires_at", kNow + 60'000}};
  EXPECT_EQ(uplink->frames[0].dump(), expectedFrame.dump());

  // Written is not delivered: "a" keeps waiting and is offered again; "b" was expired.
  auto packets = waiting();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].packetId, QStringLiteral("a"));
  EXPECT_EQ(runTask(DTNStore::eventLog(QStringLiteral("b"))).back()["event"], "EXPIRED");
  runTask(DTNStore::forwardPending());
  EXPECT_EQ(uplink->frames.size(), 2u);

  runTask(DTNStore::confirmDelivered(QStringLiteral("a")));
  EXPECT_TRUE(waiting().empty());
  const auto log = runTask(DTNStore::eventLog(QStringLiteral("a")));
  EXPECT_EQ(log.back()["event"], "DELIVERED");
  // The confirmation comes from outside, so unlike the CARRYING entry this one names no node.
  EXPECT_TRUE(log.back()["node_id"].is_null());
  runTask(DTNStore::forwardPending());
  EXPECT_EQ(uplink->frames.size(), 2u);  // a delivered packet is never sent again
}

TEST_F(DtnStoreTest, OfflinePassesOnlyExpire) {
  receive(packet("live"));
  receive(packet("old", 0, kNow + 5));
  uplink->connected = false;
  // Past the expiry of "old" at kNow + 5, while "live" still has almost its full minute.
  advanceClock(6);
  runTask(DTNStore::forwardPending());
  EXPECT_TRUE(uplink->frames.empty());
  const auto packets = waiting();
  // The pass did its expiry work without a connection and offered nothing, so "live" is left as it
  // was received.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].packetId, QStringLiteral("live"));
  EXPECT_EQ(packets[0].status, DTNPacketStatus::carrying);

  uplink->connected = true;
  uplink->writes = false;  // a frame that was not written changes nothing either
  runTask(DTNStore::forwardPending());
  EXPECT_EQ(uplink->frames.size(), 1u);
  EXPECT_EQ(waiting().size(), 1u);
}

TEST_F(DtnStoreTest, OverlappingPassesSendOnce) {
  receive(packet("a"));
  receive(packet("b"));
  // QCoro tasks start running when they are called, so both passes are under way before either is
  // awaited. The second has to notice the first and give up. Without that, two packets would go
  // out as four frames.
  auto overlapping = []() -> QCoro::Task<void> {
    auto first = DTNStore::forwardPending();
    auto second = DTNStore::forwardPending();  // starts while the first reads the packets
    co_await std::move(second);
    co_await std::move(first);
  };
  runTask(overlapping());
  EXPECT_EQ(uplink->frames.size(), 2u);
  runTask(DTNStore::forwardPending());  // the running mark was cleared
  // Two packets offered once more make 2 + 2 frames. A mark left standing after the overlap would
  // block this pass and keep the count at 2.
  EXPECT_EQ(uplink->frames.size(), 4u);
}

TEST_F(DtnStoreTest, ConfirmingOwnCarriedTransferConfirmsTheWalletRow) {
  runTask(WalletEngine::initialise());
  // Coming over the mesh, the transfer is stored as pending and credits nothing yet. The packet
  // below carries the same tx_hash, which is what ties the two together.
  runTask(WalletEngine::receiveMOX(IncomingTransfer::fromMessage(
      {{"tx_hash", "tx-mine"}, {"from", "MOX-PAYER"}, {"amount_seeds", 900}},
      TransferSource::NearbyMesh)));
  Json mine = packet("mine");
  mine["tx_hash"] = "tx-mine";
  // Addressed to this wallet, unlike "theirs", which is merely passed along for someone else.
  mine["to_id"] = kOwnId.toStdString();
  receive(mine);
  receive(packet("theirs"));
  runTask(DTNStore::forwardPending());
  EXPECT_EQ(runTask(WalletEngine::getBalance()), 0.0);  // sending confirmed nothing

  runTask(DTNStore::confirmDelivered(QStringLiteral("theirs")));
  runTask(DTNStore::confirmDelivered(QStringLiteral("mine")));
  runTask(DTNStore::confirmDelivered(QStringLiteral("unknown")));
  // Just the 900 seeds of "mine" arrive. Confirming a packet for another wallet moves no balance
  // here, and an unknown id passes without an error.
  EXPECT_EQ(runTask(WalletEngine::getBalance()), 900.0);
}

TEST(DtnPacketTest, MapsKeepColumnOrderAndUnknownStatusReadsPending) {
  Json row = {{"packet_id", "p"}, {"tx_hash", "t"},       {"from_id", "f"},
              {"to_id", "o"},     {"amount", 1.25},       {"signed_payload", "s"},
              {"created_at", 1},  {"expires_at", 2},      {"hop_count", 3},
              {"max_hops", 10},   {"status", "delivered"}};
  EXPECT_EQ(DTNPacket::fromMap(row).toMap().dump(), row.dump());
  // Unknown status text is tolerated and read as pending, whereas a number of the wrong kind, such
  // as the 3.5 hops below, is refused.
  row["status"] = "lost";
  EXPECT_EQ(DTNPacket::fromMap(row).status, DTNPacketStatus::pending);
  row["hop_count"] = 3.5;
  EXPECT_THROW(DTNPacket::fromMap(row), std::invalid_argument);
}

TEST_F(DtnStoreTest, AutoForwardTimerCanBeRestarted) {
  EXPECT_FALSE(DTNStore::autoForwardActive());
  DTNStore::startAutoForward();
  // The second start replaces or keeps the first timer; either way the store must still report it
  // as active.
  DTNStore::startAutoForward();
  EXPECT_TRUE(DTNStore::autoForwardActive());
  {
    // While this object lives the store works on fresh state of its own, so the running timer is
    // out of sight. Leaving the block brings the earlier state back, timer included.
    DTNStore::Instance freshStart;
    EXPECT_FALSE(DTNStore::autoForwardActive());
  }
  EXPECT_TRUE(DTNStore::autoForwardActive());
}

}  // namespace
}  // namespace mox::sdk
