// Node statistics, liveness, the node announcement with its ledger sync, and the economy snapshot
// over HTTP, against the real mox-node.

#ifdef MOX_NODE_EXECUTABLE

#include "requests/node_requests.h"
#include "requests/wallet/requests_fixture.h"

namespace mox::sdk {

// The host the economy snapshot would be fetched from.
struct NodeRequestsTestAccess {
  static QString snapshotHost() { return NodeRequests::_snapshotHost(); }
};

}  // namespace mox::sdk

namespace mox::requeststest {
namespace {

using sdk::NodeRequests;

class NodeRequestsTest : public RequestsNodeFixture {};

TEST_F(NodeRequestsTest, StatisticsLivenessAndTheAnnouncement) {
  const auto alice = enrolled();
  signIn(alice);

  const auto stats = run(NodeRequests::getNodeStats());
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(json::getString(*stats, "node_id").size(), 64u) << *stats;
  EXPECT_EQ(json::getString(*stats, "relay_id"), "MOX Node");
  EXPECT_GE(json::getInt(*stats, "enrolled_citizens"), 1);
  EXPECT_GE(json::getInt(*stats, "connected_citizens"), 1);

  const qint64 before = platform::Clock::nowMs();
  const auto deadline =
      run(NodeRequests::submitLivenessCheck(alice.id, QString(64, QLatin1Char('a'))));
  ASSERT_TRUE(deadline.has_value());
  bool digits = false;
  const qint64 next = deadline->toLongLong(&digits);
  ASSERT_TRUE(digits) << deadline->toStdString();
  // Thirty days from now, counted from the node's record in whole seconds.
  EXPECT_NEAR(static_cast<double>(next - before), 30.0 * 86'400'000, 5'000.0);

  // The announcement ends with a ledger sync, whose answer reaches the wallet's handler.
  std::optional<double> syncedBalance;
  sdk::WalletRequests::setOnLedgerSync(
      [&](double balance, const Json&) { syncedBalance = balance; });
  run(NodeRequests::registerNode());
  ASSERT_TRUE(pumpUntil([&] { return syncedBalance.has_value(); })) << output();
  EXPECT_EQ(*syncedBalance, static_cast<double>(kReward) / kCoin);
  EXPECT_TRUE(RelayConnector::isConnected());  // the node ignored the announcement quietly
  EXPECT_FALSE(hasLine("LEDGER_SYNC_ACK"));    // no offline transfers were pending

  RelayConnector::setSuppressReconnect(true);
  run(RelayConnector::disconnect());
  EXPECT_FALSE(run(NodeRequests::getNodeStats()).has_value());
  EXPECT_FALSE(run(NodeRequests::submitLivenessCheck(alice.id, QStringLiteral("x"))).has_value());
}

TEST_F(NodeRequestsTest, EconomySnapshotComesOverPlainHttp) {
  const auto alice = enrolled();
  signIn(alice);
  // The WebSocket runs on another port with TLS; the snapshot comes from the same host's
  // public HTTP port.
  const auto snapshot = run(NodeRequests::getEconomySnapshot());
  ASSERT_TRUE(snapshot.has_value()) << output();
  EXPECT_EQ(json::getString(*snapshot, "schema"), "mox-economy-snapshot-v3");
  EXPECT_EQ((*snapshot)["invariant"]["ok"], true);
  EXPECT_GE(json::getInt((*snapshot)["wallets"], "citizen_count"), 1);
  EXPECT_TRUE((*snapshot)["pools"].is_array());

  // A host that serves nothing there: nothing, and one line that says why.
  auto settings = sdk::NodeDiscovery::settings();
  settings.nodeHttpPort = freePort();
  sdk::NodeDiscovery::setSettings(settings);
  EXPECT_FALSE(run(NodeRequests::getEconomySnapshot()).has_value());
  EXPECT_TRUE(hasLine("[ECONOMY] snapshot fetch failed: "));
}

TEST_F(NodeRequestsTest, NoNodeKnownMeansNoSnapshotAndNoTraffic) {
  ASSERT_TRUE(RelayConnector::currentUrl().isEmpty());
  ASSERT_TRUE(sdk::NodeDiscovery::all().empty());
  EXPECT_TRUE(sdk::NodeRequestsTestAccess::snapshotHost().isEmpty());
  EXPECT_FALSE(run(NodeRequests::getEconomySnapshot()).has_value());
  EXPECT_FALSE(hasLine("[ECONOMY]"));  // it gave up before any request
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
