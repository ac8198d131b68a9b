#pragma once
// The node of the site sign-in suites, with callbacks to loopback addresses allowed (the demo
// site runs there), and the app's discovered pool holding it, so that the pairing check reaches
// its HTTP port.

#include "../wallet/requests_fixture.h"

namespace mox::requeststest {

class SiteLoginNodeFixture : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    ports = std::make_unique<NodePorts>();
    auto env = NodeProcess::defaultEnv(dir->path() / "data", *ports);
    env["MOX_LOGIN_ALLOW_PRIVATE_CALLBACKS"] = "1";  // the demo site is on loopback
    node = std::make_unique<NodeProcess>(MOX_NODE_EXECUTABLE, env, dir->path());
    ASSERT_TRUE(node->waitForLine("Node running", 60s)) << node->output();
  }

  void SetUp() override {
    RequestsNodeFixture::SetUp();
    // The discovered pool holds this node, so the pairing check reaches its HTTP port.
    usePool(ports->moxPort, ports->httpPort);
  }

  // The app's discovered pool: one node on loopback with these ports.
  static void usePool(std::uint16_t moxPort, std::uint16_t httpPort) {
    Json pool = Json::array({{{"node_id", "n-" + std::to_string(moxPort)},
                              {"address", "wss://127.0.0.1:" + std::to_string(moxPort)},
                              {"ip", "127.0.0.1"},
                              {"port", moxPort}}});
    platform::Preferences::setString(sdk::NodeDiscovery::kPoolPreference,
                                     QString::fromStdString(json::compact(pool)));
    platform::Preferences::setInt(sdk::NodeDiscovery::kLastFetchPreference,
                                  QDateTime::currentMSecsSinceEpoch());
    sdk::NodeDiscovery::Settings settings;
    settings.nodeHttpPort = httpPort;
    sdk::NodeDiscovery::setSettings(settings);
    ASSERT_EQ(run(sdk::NodeDiscovery::init()), 1);
  }
};

}  // namespace mox::requeststest
