// A UPnP gateway that accepts and never answers holds a helper thread, never the node: start-up
// goes on at the probe time limit, citizens are served, and the node still stops when told.

#include <gtest/gtest.h>

#include <csignal>

#include "support/probe_citizen.h"
#include "support/reach_stand_ins.h"

namespace mox::test {
namespace {

using namespace std::chrono_literals;

TEST(AbsentGateway, PingIsAnsweredWhileUpnpWaits) {
  HttpStandIn silent([](const HttpRequest&) { return HttpAnswer{}; }, /*silent=*/true);
  TempDir dir;
  NodePorts ports;
  const auto began = std::chrono::steady_clock::now();
  auto node =
      startNode(MOX_NODE_EXECUTABLE, dir.path() / "data", dir.path(), ports,
                {{"MOX_UPNP_URL", silent.url("/rootDesc.xml")}, {"MOX_PROBE_TIMEOUT_MS", "1000"}});
  ASSERT_TRUE(node->waitForLine("Node running", 1ms)) << node->output();
  EXPECT_TRUE(node->waitForLine("Reachability:  circuit-relay", 1ms)) << node->output();
  EXPECT_TRUE(node->waitForLine("Probes still unanswered", 1ms)) << node->output();
  // One connection shows that it takes any; the next one asks for the description.
  EXPECT_EQ(silent.connections(), 2u);

  const auto citizen = ProbeCitizen::make();
  const auto lines = ProbeRun(probeCommand(MOX_NODE_EXECUTABLE, ports.moxPort, citizen,
                                           {"--wait", "3000", "--until", "PONG", "--send",
                                            json::compact(json::Json{{"type", "PING"}})}))
                         .join();
  EXPECT_EQ(ofType(lines, "PONG").size(), 1u) << node->output();
  // The gateway has still not said a word.
  EXPECT_EQ(silent.requests().size(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);

  node->signal(SIGTERM);
  EXPECT_EQ(node->waitExit(30s), 0) << node->output();
}

// No router takes the connection (the usual case without UPnP): the node says so in its own
// log line, and nothing of the library's own reaches its output.
TEST(AbsentGateway, ARefusedConnectionIsOneLineOfTheNodesLog) {
  TempDir dir;
  NodePorts ports;
  const std::string url = "http://127.0.0.1:" + std::to_string(freePort()) + "/rootDesc.xml";
  auto node = startNode(MOX_NODE_EXECUTABLE, dir.path() / "data", dir.path(), ports,
                        {{"MOX_UPNP_URL", url}, {"MOX_PROBE_TIMEOUT_MS", "3000"}});
  ASSERT_TRUE(node->waitForLine("Node running", 1ms)) << node->output();
  const auto line = node->waitForLine("[NET] UPnP: no gateway at " + url, 1ms);
  ASSERT_TRUE(line) << node->output();
  EXPECT_NE(line->find("[INFO ] [NET] UPnP: no gateway at " + url + " (Connection refused)"),
            std::string::npos)
      << *line;
  EXPECT_EQ(node->output().find("connect: "), std::string::npos) << node->output();
  EXPECT_FALSE(node->waitForLine("Probes still unanswered", 1ms)) << node->output();
  node->signal(SIGTERM);
  EXPECT_EQ(node->waitExit(30s), 0) << node->output();
}

}  // namespace
}  // namespace mox::test
