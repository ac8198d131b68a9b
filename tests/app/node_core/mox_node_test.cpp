// The in-app node core: its start against a scripted node (what a real node never pushes to an
// app: pings, witness requests, transfers), its start without a node and without keys, and the
// nearby mesh both on the desktop (unavailable) and behind a platform service.

#include <gtest/gtest.h>

#include "../fakenode/fake_node.h"
#include "../fakenode/fake_node_fixture.h"
#include "common/crypto/crypto.h"
#include "node_core/mox_node.h"
#include "node_core/nearby_mesh.h"
#include "platform/clock.h"
#include "wallet/dtn_store.h"
#include "wallet/wallet_engine.h"

namespace mox::sdk {

struct MOXNodeTestAccess {
  // A message as the nearby mesh hands it over.
  static void handleMeshMessage(const json::Json& message) { MOXNode::_handleMeshMessage(message); }
};

struct WifiAwareMeshTestAccess {
  // The periodic sweep of peers not seen for a while, run now.
  static void refresh() { WifiAwareMesh::_refresh(); }
};

namespace {

using fakenode::FakeNodeFixture;
using fakenode::ScriptedNode;
using json::Json;

const QString kHash = QString(64, QLatin1Char('a'));

class MOXNodeTest : public FakeNodeFixture {
 protected:
  // Every status the core emits during a `boot`. The stream is made by the first boot, whose
  // first steps may run before anyone can listen; a later boot reuses it.
  std::vector<QString> bootAndCollect() {
    std::vector<QString> labels;
    QObject context;
    if (auto* stream = MOXNode::statusStream()) {
      QObject::connect(stream, &NodeStatusStream::status, &context,
                       [&](const NodeStatus& s) { labels.push_back(s.label); });
    }
    run(MOXNode::boot());
    return labels;
  }
};

TEST_F(MOXNodeTest, BootRegistersWithTheNodeAndAnswersPingsAndWitnessRequests) {
  ScriptedNode node;
  const QString publicKey = installIdentity();
  platform::Preferences::setString(QStringLiteral("custom_node"), node.hostPort());

  EXPECT_EQ(MOXNode::statusStream(), nullptr);
  EXPECT_TRUE(bootAndCollect().empty());
  ASSERT_NE(MOXNode::statusStream(), nullptr);
  // A second start (the splash runs again after a wallet reset): one status per step, each the
  // connection's label, and its subscriptions replace the first start's.
  const auto labels = bootAndCollect();
  EXPECT_EQ(labels.size(), 8u);
  EXPECT_EQ(labels.back(), QStringLiteral("Connected — Quendal Relay"));
  EXPECT_TRUE(MOXNode::statusTimerActive());
  EXPECT_TRUE(DTNStore::autoForwardActive());
  EXPECT_EQ(MOXNode::nodeState(), NodeState::ready);
  ASSERT_TRUE(pumpUntil([&] { return node.lastOf("NODE_REGISTER").has_value(); }));

  node.push("NODE_PING", Json::object());
  ASSERT_TRUE(pumpUntil([&] { return node.lastOf("NODE_PONG").has_value(); }));
  EXPECT_EQ(json::getString(*node.lastOf("NODE_PONG"), "quendal_id"),
            fakenode::kCitizenId.toStdString());
  pump(std::chrono::milliseconds(100));
  EXPECT_EQ(node.framesOf("NODE_PONG").size(), 1u);

  // A witness signs the transfer hash under its own prefix, never a bare text.
  Json request = {{"tx_hash", kHash.toStdString()}, {"from_id", "MOX-A"}, {"to_id", "MOX-B"},
                  {"amount", 2.5}, {"signed_payload", "payload"}};
  node.push("WITNESS_REQUEST", request);
  ASSERT_TRUE(pumpUntil([&] { return node.lastOf("WITNESS_CONFIRM").has_value(); }));
  const Json confirm = *node.lastOf("WITNESS_CONFIRM");
  EXPECT_EQ(json::getString(confirm, "witness_id"), fakenode::kCitizenId.toStdString());
  EXPECT_EQ(json::getDouble(confirm, "amount"), 2.5);
  const auto key = crypto::fromHex(publicKey.toStdString());
  const auto signature = crypto::fromHex(json::getString(confirm, "witness_signature"));
  ASSERT_TRUE(key && signature);
  const std::string signedText = "mox-witness-v1|" + kHash.toStdString();
  const std::string bareHash = kHash.toStdString();
  EXPECT_TRUE(crypto::ed25519Verify(*key, crypto::asBytes(signedText), *signature));
  EXPECT_FALSE(crypto::ed25519Verify(*key, crypto::asBytes(bareHash), *signature));

  // No payload, or a "hash" that is any other text: no answer.
  node.forget();
  request["signed_payload"] = "";
  node.push("WITNESS_REQUEST", request);
  request["signed_payload"] = "payload";
  request["tx_hash"] = "1700000000:MOX-AB99912345678901";
  node.push("WITNESS_REQUEST", request);
  node.push("NODE_PING", Json::object());  // answered after the two above were handled
  ASSERT_TRUE(pumpUntil([&] { return node.lastOf("NODE_PONG").has_value(); }));
  pump(std::chrono::milliseconds(200));
  EXPECT_FALSE(node.lastOf("WITNESS_CONFIRM").has_value());
}

TEST_F(MOXNodeTest, TransfersFromTheNodeAreCreditedAndMeshTransfersWaitPending) {
  ScriptedNode node;
  installIdentity();
  platform::Preferences::setString(QStringLiteral("custom_node"), node.hostPort());
  bootAndCollect();
  ASSERT_TRUE(RelayConnector::isConnected());

  node.push("MOX_TRANSFER", {{"tx_hash", "h1"}, {"tx_id", "TX-1"}, {"from_id", "MOX-A"},
                             {"amount", 1.5}});
  ASSERT_TRUE(pumpUntil([] { return run(WalletEngine::getBalance()) == 1'500'000.0; }));
  // A wrongly typed field drops that message only.
  node.push("MOX_TRANSFER", {{"tx_hash", 7}, {"from_id", "MOX-A"}, {"amount", 1}});
  MOXNodeTestAccess::handleMeshMessage(
      {{"type", "MOX_TRANSFER"}, {"tx_hash", "h2"}, {"from", "MOX-C"}, {"amount", 2}});
  ASSERT_TRUE(pumpUntil([] { return run(WalletEngine::getTransactions()).size() == 2; }));
  const auto rows = run(WalletEngine::getTransactions());
  EXPECT_EQ(json::getString(rows[1], "tx_hash"), "h2");
  EXPECT_EQ(json::getString(rows[1], "status"), "pending");
  EXPECT_EQ(json::getString(rows[1], "signed_payload"), "");
  EXPECT_EQ(run(WalletEngine::getBalance()), 1'500'000.0);
}

TEST_F(MOXNodeTest, WithoutANodeTheRestOfTheStartStillRuns) {
  installIdentity();  // no custom node and an empty pool: the connection fails
  bootAndCollect();
  const auto labels = bootAndCollect();
  EXPECT_FALSE(RelayConnector::isConnected());
  EXPECT_EQ(labels.size(), 8u);
  EXPECT_TRUE(MOXNode::statusTimerActive());
  EXPECT_TRUE(DTNStore::autoForwardActive());
  EXPECT_EQ(WifiAwareMesh::status(), MeshStatus::unavailable);
  EXPECT_EQ(NFCTapHandler::status(), NFCStatus::unavailable);
  EXPECT_EQ(MOXNode::nodeState(), NodeState::degraded);
  EXPECT_EQ(nodeStateText(MOXNode::nodeState()), QStringLiteral("NodeState.degraded"));

}

TEST_F(MOXNodeTest, WithoutKeysTheStartEndsAfterTwoStatusesAndNoTimer) {
  platform::ScopedSecureStore refusing(std::make_shared<platform::FailingSecureStore>());
  bootAndCollect();
  EXPECT_EQ(bootAndCollect().size(), 2u);  // the start's status and the failure's
  EXPECT_FALSE(MOXNode::statusTimerActive());
  EXPECT_EQ(MOXNode::nodeState(), NodeState::error);
}

// ---- the nearby mesh

class ScriptedChannel : public MeshChannel {
 public:
  QCoro::Task<void> startDiscovery(QString service, QString advertisement) override {
    calls.push_back({service, advertisement});
    if (refuse) throw MeshPlatformError("no Wi-Fi Aware hardware");
    co_return;
  }
  std::vector<std::pair<QString, QString>> calls;
  bool refuse = false;
};

QString peerEvent(const char* id, std::optional<int> signal = std::nullopt) {
  Json peer = {{"quendal_id", id}, {"public_key", "ab"}, {"balance", 5}};
  if (signal) peer["signal_strength"] = *signal;
  return QString::fromStdString(json::compact({{"event", "PEER_DISCOVERED"}, {"peer", peer}}));
}

TEST_F(MOXNodeTest, DesktopMeshAndTapToPayAreUnavailable) {
  EXPECT_EQ(WifiAwareMesh::messageStream(), nullptr);
  EXPECT_EQ(WifiAwareMesh::status(), MeshStatus::idle);
  EXPECT_EQ(NFCTapHandler::status(), NFCStatus::idle);
  installIdentity();
  run(WifiAwareMesh::initialise());
  run(WifiAwareMesh::startDiscovery());
  run(NFCTapHandler::initialise());
  EXPECT_EQ(WifiAwareMesh::status(), MeshStatus::unavailable);
  EXPECT_FALSE(WifiAwareMesh::isAvailable());
  EXPECT_TRUE(WifiAwareMesh::nearbyPeers().empty());
  EXPECT_NE(WifiAwareMesh::messageStream(), nullptr);
  EXPECT_FALSE(NFCTapHandler::isAvailable());
}

TEST_F(MOXNodeTest, MeshWithAPlatformServiceTracksPeersAndDeliversMessages) {
  platform::ScopedFakeClock clock(1'700'000'000'000);
  installIdentity();
  auto channel = std::make_shared<ScriptedChannel>();
  WifiAwareMesh::setChannel(channel);
  run(WifiAwareMesh::initialise());
  EXPECT_EQ(WifiAwareMesh::status(), MeshStatus::idle);
  run(WifiAwareMesh::startDiscovery());
  ASSERT_EQ(channel->calls.size(), 1u);
  EXPECT_EQ(channel->calls[0].first, QStringLiteral("mox_mesh"));
  const auto ad = json::parse(channel->calls[0].second.toStdString());
  ASSERT_TRUE(ad);
  EXPECT_EQ(json::getString(*ad, "quendal_id"), fakenode::kCitizenId.toStdString());
  EXPECT_EQ(json::getInt(*ad, "timestamp"), 1'700'000'000'000);
  EXPECT_EQ(WifiAwareMesh::status(), MeshStatus::discovering);

  Q_EMIT channel->event(peerEvent("MOX-P1"));
  Q_EMIT channel->event(QStringLiteral("not json"));
  Q_EMIT channel->event(QStringLiteral(R"({"event":"PEER_DISCOVERED","peer":{"quendal_id":"x"}})"));
  Q_EMIT channel->event(QStringLiteral(R"({"event":"PEER_LOST","quendal_id":7})"));
  ASSERT_EQ(WifiAwareMesh::nearbyPeers().size(), 1u);
  EXPECT_EQ(WifiAwareMesh::nearbyPeers()[0].signalStrength, -70);
  EXPECT_EQ(WifiAwareMesh::status(), MeshStatus::connected);

  clock.advance(60'000);
  Q_EMIT channel->event(peerEvent("MOX-P2", -41));
  clock.advance(61'000);
  Q_EMIT channel->event(peerEvent("MOX-P2", -50));  // replaces, and is seen again
  WifiAwareMeshTestAccess::refresh();               // P1 unseen for 121 s
  ASSERT_EQ(WifiAwareMesh::nearbyPeers().size(), 1u);
  EXPECT_EQ(WifiAwareMesh::nearbyPeers()[0].quendalId, QStringLiteral("MOX-P2"));
  EXPECT_EQ(WifiAwareMesh::nearbyPeers()[0].signalStrength, -50);
  EXPECT_EQ(WifiAwareMesh::status(), MeshStatus::connected);

  std::vector<Json> received;
  QObject::connect(WifiAwareMesh::messageStream(), &MeshMessages::message,
                   [&](const Json& m) { received.push_back(m); });
  Q_EMIT channel->event(QStringLiteral(R"({"event":"MESSAGE_RECEIVED","type":"DTN_PACKET"})"));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(json::getString(received[0], "type"), "DTN_PACKET");

  Q_EMIT channel->event(QStringLiteral(R"({"event":"PEER_LOST","quendal_id":"MOX-P2"})"));
  EXPECT_TRUE(WifiAwareMesh::nearbyPeers().empty());
  EXPECT_EQ(WifiAwareMesh::status(), MeshStatus::discovering);

  // A platform that refuses to start makes the mesh unavailable for good.
  MOXNode::Instance next;
  auto refusing = std::make_shared<ScriptedChannel>();
  refusing->refuse = true;
  WifiAwareMesh::setChannel(refusing);
  run(WifiAwareMesh::initialise());
  run(WifiAwareMesh::startDiscovery());
  EXPECT_EQ(WifiAwareMesh::status(), MeshStatus::unavailable);
  run(WifiAwareMesh::startDiscovery());
  EXPECT_EQ(refusing->calls.size(), 1u);
}

}  // namespace
}  // namespace mox::sdk
