// The connection against the real mox-node: handshake, keep-alive, restart, clock skew,
// certificate pinning and the race.

#ifdef MOX_NODE_EXECUTABLE

#include <signal.h>

#include "../../node/support/node_process.h"
#include "fake_node.h"
#include "platform/background.h"
#include "relay_fixture.h"

namespace mox::relaytest {
using mox::test::NodePorts;
using mox::test::NodeProcess;
using mox::test::TempDir;
namespace {

using platform::Preferences;

class RelayNodeTest : public RelayFixture {
 protected:
  // Starts the node on `ports` with data in `dataDir`; true once it runs.
  bool startNode(const std::filesystem::path& dataDir) {
    _node = std::make_unique<NodeProcess>(MOX_NODE_EXECUTABLE,
                                          NodeProcess::defaultEnv(dataDir, _ports), _dir.path());
    return _node->waitForLine("Node running", 60s).has_value();
  }
  void killNode() {
    _node->signal(SIGKILL);
    _node->waitExit(10s);
    _node.reset();
  }
  QString nodeAddress() const { return QStringLiteral("127.0.0.1:%1").arg(_ports.moxPort); }
  std::string output() const { return _node ? _node->output() : std::string(); }

  TempDir _dir;
  NodePorts _ports;
  std::unique_ptr<NodeProcess> _node;
};

TEST_F(RelayNodeTest, HandshakeHeartbeatAndReconnectAfterRestart) {
  ASSERT_TRUE(startNode(_dir.path() / "data")) << output();
  installIdentity();
  pinNode(nodeAddress());
  auto timings = shortTimings();
  timings.heartbeatInterval = 250ms;
  timings.heartbeatSilence = 1500ms;
  RelayConnectorTestAccess::setTimings(timings);

  ASSERT_TRUE(connect());
  ASSERT_TRUE(pumpUntil([&] { return hasLine("HELLO_ACK received"); })) << output();
  EXPECT_TRUE(RelayConnector::helloDone());
  EXPECT_EQ(RelayConnector::currentUrl(), "wss://" + nodeAddress());

  // Signed heartbeats are answered: the silence limit is never reached.
  pump(3s);
  EXPECT_TRUE(RelayConnector::isConnected());
  EXPECT_FALSE(hasLine("heartbeat timeout")) << output();

  // A built-in request and its reply over the signed connection.
  Json stats{{"type", "NETWORK_STATS"}};
  auto reply = mox::testing::runTask(
      RelayConnector::sendAndWait(stats, "NODE_STATS_RESULT", std::chrono::seconds(10)));
  EXPECT_TRUE(reply.has_value()) << output();

  killNode();
  ASSERT_TRUE(pumpUntil([] { return !RelayConnector::isConnected(); }));
  ASSERT_TRUE(startNode(_dir.path() / "data")) << output();
  ASSERT_TRUE(pumpUntil([&] { return countLines("HELLO_ACK received") == 2; }, 30s)) << output();
  EXPECT_TRUE(RelayConnector::isConnected());
}

TEST_F(RelayNodeTest, ABurstOfRequestsIsSpreadUnderTheNodesFrameLimitAndAllAreAnswered) {
  ASSERT_TRUE(startNode(_dir.path() / "data")) << output();
  installIdentity();
  pinNode(nodeAddress());
  ASSERT_TRUE(connect());
  ASSERT_TRUE(pumpUntil([&] { return hasLine("HELLO_ACK received"); })) << output();
  // Twice what the node takes in a second, written at once as the shell's first loads are:
  // the node answers every one and refuses none, and the tail waits no longer than the
  // spreading needs.
  constexpr int kRequests = 40;
  int answers = 0;
  int refusals = 0;
  QObject counting;
  QObject::connect(&RelayConnector::streams(), &sdk::RelayStreams::inboundFrame, &counting,
                   [&](const Json& frame, sdk::FrameOrigin) {
                     const auto type = frame.value("type", std::string());
                     if (type == "NODE_STATS_RESULT") ++answers;
                     if (type == "ERROR") ++refusals;
                   });
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    platform::Background::detach(
        []() -> QCoro::Task<void> {
          Json stats{{"type", "NETWORK_STATS"}};
          co_await RelayConnector::send(stats);
        }(),
        "TEST");
  }
  ASSERT_TRUE(pumpUntil([&] { return answers + refusals >= kRequests; }, 20s)) << output();
  EXPECT_EQ(answers, kRequests) << output();
  EXPECT_EQ(refusals, 0) << output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST_F(RelayNodeTest, ARequestOverTheRateLimitEndsWithTheRefusal) {
  ASSERT_TRUE(startNode(_dir.path() / "data")) << output();
  installIdentity();
  pinNode(nodeAddress());
  // The app's own spreading is lifted, so that the burst reaches the node as it is written.
  auto timings = shortTimings();
  timings.framesPerWindow = 1000;
  RelayConnectorTestAccess::setTimings(timings);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(pumpUntil([&] { return hasLine("HELLO_ACK received"); })) << output();
  // More frames at once than the node takes in a second, then a request: it is refused, and
  // its wait ends with the refusal rather than at its limit.
  auto burst = []() -> QCoro::Task<std::optional<Json>> {
    for (int i = 0; i < 25; ++i) {
      Json ping{{"type", "PING"}};
      co_await RelayConnector::send(ping);
    }
    Json stats{{"type", "NETWORK_STATS"}, {"request_id", "over-the-limit"}};
    co_return co_await RelayConnector::sendAndWait(stats, "NODE_STATS_RESULT",
                                                   std::chrono::seconds(30));
  };
  const auto reply = mox::testing::runTask(burst());
  ASSERT_TRUE(reply.has_value()) << output();
  EXPECT_EQ((*reply)["success"], false);
  EXPECT_EQ((*reply)["error"], "RATE_LIMITED");
}

TEST_F(RelayNodeTest, ClockSkewIsHealedAfterStaleTimestamp) {
  ASSERT_TRUE(startNode(_dir.path() / "data")) << output();
  installIdentity();
  pinNode(nodeAddress());
  platform::ScopedFakeClock clock(QDateTime::currentMSecsSinceEpoch() - 90'000);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(pumpUntil([&] { return hasLine("Clock skew detected"); }, 20s)) << output();
  ASSERT_TRUE(pumpUntil([&] { return hasLine("HELLO_ACK received"); }, 20s)) << output();
  EXPECT_NEAR(static_cast<double>(RelayConnector::clockOffsetMs()), 90'000.0, 5'000.0);
  EXPECT_FALSE(RelayConnector::credentialHalt().has_value());
}

TEST_F(RelayNodeTest, ChangedCertificateOfAPinnedNodeIsRefused) {
  ASSERT_TRUE(startNode(_dir.path() / "first")) << output();
  installIdentity();
  pinNode(nodeAddress());
  ASSERT_TRUE(connect());
  ASSERT_TRUE(pumpUntil([&] { return hasLine("HELLO_ACK received"); })) << output();
  RelayConnector::setSuppressReconnect(true);
  mox::testing::runTask(RelayConnector::disconnect());
  killNode();

  // Same address, new data folder: a new self-signed certificate.
  ASSERT_TRUE(startNode(_dir.path() / "second")) << output();
  RelayConnector::setSuppressReconnect(false);
  EXPECT_FALSE(connect());
  EXPECT_TRUE(hasLine("changed since it was first trusted"));
}

TEST_F(RelayNodeTest, RacePicksTheNodeThatAnswers) {
  ASSERT_TRUE(startNode(_dir.path() / "data")) << output();
  installIdentity();
  SilentNode slow;
  Preferences::setStringList(
      "relay_pool_cache",
      {QStringLiteral("wss://127.0.0.1:%1").arg(slow.port()), "wss://" + nodeAddress()});
  ASSERT_TRUE(connect());
  EXPECT_EQ(RelayConnector::currentUrl(), "wss://" + nodeAddress());
  EXPECT_TRUE(hasLine("[RELAY] Racing 2 relays"));
  ASSERT_TRUE(pumpUntil([&] { return hasLine("HELLO_ACK received"); })) << output();
}

}  // namespace
}  // namespace mox::relaytest

#endif  // MOX_NODE_EXECUTABLE
