// Discovery against the real node binary: its /relay-pool passes the candidate shape test and,
// with the node's public key named, the signature check; a bootstrap address and a DHT
// candidate that is a real node both yield a pool.

#include <gtest/gtest.h>

#include <fstream>

#include "../../node/support/http_client.h"
#include "../../node/support/node_process.h"
#include "common/crypto/crypto.h"
#include "discovery/discovery_fakes.h"
#include "discovery/mainline_dht.h"
#include "discovery/node_discovery.h"
#include "platform/diag.h"
#include "support/qt_coro_test.h"

#ifdef MOX_NODE_EXECUTABLE

namespace mox::sdk {
namespace {

using json::Json;
using mox::testing::runTask;
using namespace std::chrono_literals;

class RealNodePoolTest : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    DhtDiscovery::setSettings({});  // no routers unless a test names one
    dir = std::make_unique<test::TempDir>();
    node = std::make_unique<test::NodeProcess>(
        MOX_NODE_EXECUTABLE, test::NodeProcess::defaultEnv(dir->path() / "data", ports),
        dir->path());
    ASSERT_TRUE(node->waitForLine("Node running", 60s)) << node->output();
  }
  void TearDown() override {
    node.reset();
    dir.reset();
    AppDataFixture::TearDown();
  }
  QString httpAddress() const { return QStringLiteral("127.0.0.1:%1").arg(ports.httpPort); }

  bool _appReady = (mox::testing::ensureApp(), true);
  test::NodePorts ports;
  std::unique_ptr<test::TempDir> dir;
  std::unique_ptr<test::NodeProcess> node;
};

TEST_F(RealNodePoolTest, FeedPassesTheShapeTestAndItsSignatureVerifies) {
  const auto answer = test::httpRequest(ports.httpPort, "GET", "/relay-pool");
  ASSERT_EQ(answer.status, 200);
  auto doc = json::parse(answer.body);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(NodeDiscovery::looksLikeMoxNodeResponse(*doc));

  // Named with the node's public key, the document is used only while its signature holds.
  std::ifstream in(dir->path() / "data" / "node_identity.pub");
  std::string publicHex;
  in >> publicHex;
  (*doc)["signer_public_key"] = publicHex;
  EXPECT_TRUE(NodeDiscovery::readPoolDocument(*doc));
  (*doc)["payload"]["nodes"].push_back(
      {{"node_id", std::string(64, 'f')}, {"address", "6.6.6.6:7771"}});
  EXPECT_FALSE(NodeDiscovery::readPoolDocument(*doc));

  // As a bootstrap address: the answer yields at least the node's own entry.
  NodeDiscovery::Settings s;
  s.pointerMirrors = {};
  s.bootstrapAddresses = {httpAddress()};
  NodeDiscovery::setSettings(s);
  auto pool = runTask(NodeDiscovery::refresh());
  ASSERT_FALSE(pool.empty());
  EXPECT_EQ(pool.back().ip, httpAddress());
}

TEST_F(RealNodePoolTest, DhtCandidateThatIsARealNodeProvesItself) {
  mox::testing::TinyDhtNode router('\x11');
  router.peers = {mox::testing::compactPeer(0x7f000001, 7771)};
  DhtDiscovery::Settings dht;
  dht.routers = {router.router()};
  dht.lookupRunTime = 5s;
  DhtDiscovery::setSettings(dht);
  NodeDiscovery::Settings s;
  s.pointerMirrors = {};
  s.nodeHttpPort = ports.httpPort;
  NodeDiscovery::setSettings(s);

  QStringList lines;
  platform::ScopedDiagSink sink([&](const QString& line) { lines << line; });
  auto pool = runTask(NodeDiscovery::refresh());
  ASSERT_FALSE(pool.empty());
  EXPECT_EQ(pool.back().ip, "127.0.0.1");
  EXPECT_FALSE(lines.filter("DHT candidate 127.0.0.1 served a signed pool").isEmpty())
      << lines.join("\n").toStdString();
}

}  // namespace
}  // namespace mox::sdk

#endif
