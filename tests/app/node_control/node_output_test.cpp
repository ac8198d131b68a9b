// What the app reads from its node's output, which local address it shows, and when a DHT
// entry can describe the node.

#include <gtest/gtest.h>

#include "node_control/network_info.h"
#include "node_control/node_controller.h"
#include "node_control/node_output.h"
#include "node_controller_access.h"

namespace mox::sdk {
namespace {

// Each row feeds one chunk to a report and compares all five fields afterwards, so a rule that
// changes a field it should leave alone fails as well.
TEST(NodeOutput, RulesTable) {
  const QString id64 = QString(64, QLatin1Char('a'));
  struct Case {
    const char* name;
    NodeReport before;
    QString chunk;
    NodeReport after;
  };
  const QString summary = QStringLiteral("[12:00:01] [INFO ]       ✓ Reachability:  ");
  const QString proven = QStringLiteral(
      "[12:05:00] [INFO ]       ✓ Inbound reachability PROVEN by 198.51.100.4 — now advertising "
      "203.0.113.9:443");
  // A summary line sets the route to its method, cuts "-unverified" and takes the verified flag
  // from that suffix. With the Funnel route it changes only the flag, here from true to false. A
  // proof line always sets the flag, and a method in brackets replaces any route. Without one, a
  // relay route becomes "direct-inbound", while "direct-upnp" stays.
  const Case cases[] = {
      {"unverified relay: not verified, suffix removed",
       {},
       summary + "circuit-relay-unverified",
       {summary + "circuit-relay-unverified", {}, "circuit-relay", {}, false}},
      {"a summary keeps the Funnel route",
       {{}, {}, kTailscaleFunnelRoute, {}, true},
       summary + "direct-unverified",
       {summary + "direct-unverified", {}, kTailscaleFunnelRoute, {}, false}},
      {"verified method",
       {},
       summary + "direct-upnp",
       {summary + "direct-upnp", {}, "direct-upnp", {}, true}},
      {"proof names its method",
       {{}, {}, "circuit-relay", {}, false},
       proven + " (direct-inbound)  ",
       {proven + " (direct-inbound)", {}, "direct-inbound", {}, true}},
      {"proof overrides even the Funnel route",
       {{}, {}, kTailscaleFunnelRoute, {}, false},
       proven + " (direct-upnp)",
       {proven + " (direct-upnp)", {}, "direct-upnp", {}, true}},
      {"proof without a method ends the relay route",
       {{}, {}, "circuit-relay", {}, false},
       proven,
       {proven, {}, "direct-inbound", {}, true}},
      {"proof without a method keeps a direct route",
       {{}, {}, "direct-upnp", {}, false},
       proven,
       {proven, {}, "direct-upnp", {}, true}},
      {"node id of 64 digits taken whole",
       {},
       "      ✓ Node ID: " + id64,
       {"      ✓ Node ID: " + id64, id64, {}, {}, false}},
      {"upper-case node id ignored",
       {{}, "0123456789abcdef", {}, {}, false},
       "      ✓ Node ID: " + id64.toUpper(),
       {"      ✓ Node ID: " + id64.toUpper(), "0123456789abcdef", {}, {}, false}},
      {"too short a node id ignored",
       {},
       "Node ID: abcdef",
       {"Node ID: abcdef", {}, {}, {}, false}},
      {"public IP",
       {},
       "      Detected public IP: 203.0.113.9",
       {"      Detected public IP: 203.0.113.9", {}, {}, "203.0.113.9", false}},
      {"several lines: each matched, the last one shown",
       {},
       "Node ID:" + id64 + "\r\nDetected public IP:198.51.100.1\nReachability: direct-portmap\n",
       {"Reachability: direct-portmap", id64, "direct-portmap", "198.51.100.1", true}},
      {"a line without a rule only changes the status line",
       {"old", "x", "direct-upnp", "1.2.3.4", true},
       "[SHUTDOWN] Node stopped",
       {"[SHUTDOWN] Node stopped", "x", "direct-upnp", "1.2.3.4", true}},
  };
  for (const auto& c : cases) {
    // Works on a copy because the chunk is recorded into the report in place.
    NodeReport report = c.before;
    EXPECT_TRUE(recordOutputChunk(report, c.chunk)) << c.name;
    EXPECT_EQ(report.statusLine, c.after.statusLine) << c.name;
    EXPECT_EQ(report.nodeId, c.after.nodeId) << c.name;
    EXPECT_EQ(report.route, c.after.route) << c.name;
    EXPECT_EQ(report.publicIp, c.after.publicIp) << c.name;
    EXPECT_EQ(report.reachVerified, c.after.reachVerified) << c.name;
  }
}

TEST(NodeOutput, BlankChunkChangesNothing) {
  NodeReport report{"last", "id", "direct-upnp", "1.2.3.4", true};
  // Only blanks, tabs and line ends: the call returns false and the last real status line stays on
  // show.
  EXPECT_FALSE(recordOutputChunk(report, QStringLiteral("  \n\t \n")));
  EXPECT_EQ(report.statusLine, "last");
  EXPECT_TRUE(report.reachVerified);
}

// The first usable address wins, in the order the interfaces are listed, and the result joins
// interface name and address.
TEST(NodeOutput, LanAddressSkipsVirtualSwitchesLoopbacksAndSharedAddresses) {
  const std::vector<InterfaceAddresses> interfaces{
      {"vEthernet (WSL)", {"172.20.0.1"}}, {"Loopback Pseudo-Interface 1", {"10.1.1.1"}},
      {"tailscale0", {"100.101.102.103"}}, {"eth0", {"169.254.3.4", "192.168.1.20"}},
      {"wlan0", {"192.168.1.30"}},
  };
  EXPECT_EQ(pickLanAddress(interfaces), QStringLiteral("eth0 · 192.168.1.20"));
  // The name check ignores case, and tun0 falls out by its address alone. With nothing left, the
  // result is an empty string.
  EXPECT_EQ(pickLanAddress({{"VETHERNET", {"10.0.0.2"}}, {"tun0", {"100.64.0.1"}}}), QString());
  EXPECT_EQ(pickLanAddress({}), QString());
}

// A DHT entry holds an IP address and a port, so a static host qualifies only as an IPv4 literal,
// with or without a port. Surrounding blanks do not matter.
TEST(NodeOutput, DhtEntryOnlyForModesAnAddressDescribes) {
  EXPECT_TRUE(NodeControllerTestAccess::dhtCanExpress(ReachMode::Auto, {}));
  EXPECT_FALSE(
      NodeControllerTestAccess::dhtCanExpress(ReachMode::Tailscale, "node.example.ts.net"));
  EXPECT_TRUE(NodeControllerTestAccess::dhtCanExpress(ReachMode::StaticHost, " 203.0.113.9:8443"));
  EXPECT_TRUE(NodeControllerTestAccess::dhtCanExpress(ReachMode::StaticHost, "203.0.113.9"));
  EXPECT_FALSE(
      NodeControllerTestAccess::dhtCanExpress(ReachMode::StaticHost, "node.example.org:8443"));
  // Three number groups are not a full address, although some parsers would accept the short form.
  EXPECT_FALSE(NodeControllerTestAccess::dhtCanExpress(ReachMode::StaticHost, "203.0.113:443"));
}

}  // namespace
}  // namespace mox::sdk
