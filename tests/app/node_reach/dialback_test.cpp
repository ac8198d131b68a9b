// Two real nodes: one that found only an address (a relay would have to front it) asks its peer
// to dial that address back, is proven reachable, and the app reads the route as direct inbound.

#include <gtest/gtest.h>

#include <string>

#include "../../node/support/reach_stand_ins.h"
#include "node_control/node_output.h"

#ifdef MOX_NODE_EXECUTABLE

namespace mox::test {
namespace {

using namespace std::chrono_literals;

TEST(DialBack, PeerDialsTheAdvertisedAddressAndTheNodeIsProven) {
  TempDir helperDir;
  NodePorts helperPorts;
  auto helper = startNode(MOX_NODE_EXECUTABLE, helperDir.path() / "data", helperDir.path(),
                          helperPorts, {{"OPERATOR_QUENDAL_ID", "MOX-0123456789ABCDEF"}});
  ASSERT_TRUE(helper->waitForLine("Node running", 1ms)) << helper->output();

  // The echo service sees this machine as 127.0.0.1, which is no interface of its own network
  // (loopback does not count): an address without a mapping.
  HttpStandIn echo([](const HttpRequest&) { return HttpAnswer{200, "text/plain", "127.0.0.1"}; });
  TempDir dir;
  NodePorts ports;
  auto node = startNode(MOX_NODE_EXECUTABLE, dir.path() / "data", dir.path(), ports,
                        {{"OPERATOR_QUENDAL_ID", "MOX-0123456789ABCDEF"},
                         {"MOX_IP_ECHO_URLS", echo.url("/")},
                         {"MOX_PROBE_TIMEOUT_MS", "2000"},
                         {"MOX_PEERS", "127.0.0.1:" + std::to_string(helperPorts.syncPort)}});
  ASSERT_TRUE(node->waitForLine("Node running", 1ms)) << node->output();
  ASSERT_TRUE(node->waitForLine("Reachability:  circuit-relay-unverified", 1ms)) << node->output();

  // The start-up summary as the app read it then (the proof may follow at once).
  sdk::NodeReport report;
  std::string startup;
  for (const auto& line : node->lines()) {
    startup += line + "\n";
    if (line.find("Reachability:") != std::string::npos) break;
  }
  sdk::recordOutputChunk(report, QString::fromStdString(startup));
  EXPECT_EQ(report.route, "circuit-relay");
  EXPECT_FALSE(report.reachVerified);

  const auto proof = node->waitForLine("Inbound reachability PROVEN by", 30s);
  ASSERT_TRUE(proof) << node->output() << "\n--- helper ---\n" << helper->output();
  EXPECT_TRUE(proof->ends_with("now advertising 127.0.0.1:" + std::to_string(ports.moxPort) +
                               " (direct-inbound)"))
      << *proof;
  EXPECT_EQ(node->countLines("Inbound reachability PROVEN"), 1u);
  sdk::recordOutputChunk(report, QString::fromStdString(*proof));
  EXPECT_EQ(report.route, "direct-inbound");
  EXPECT_TRUE(report.reachVerified);

  // The dial-back link is no peer link: the helper met the node once, and proved nothing of
  // its own.
  EXPECT_EQ(helper->countLines("Inbound reachability PROVEN"), 0u);
  EXPECT_EQ(helper->countLines("verified at"), 1u) << helper->output();
}

}  // namespace
}  // namespace mox::test

#endif  // MOX_NODE_EXECUTABLE
