// The real node finding its own reachability against loopback stand-ins (an IP-echo service,
// coturn as a STUN server, a UPnP gateway, a NAT-PMP gateway), read back through the app's
// parser of the node's output, with the router mappings made and removed at SIGTERM.

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>

#include <csignal>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "../../node/support/reach_stand_ins.h"
#include "node_control/node_output.h"

#ifdef MOX_NODE_EXECUTABLE

namespace mox::test {
namespace {

using namespace std::chrono_literals;

// An IPv4 address of one of this machine's interfaces other than loopback.
std::string ownInterfaceAddress() {
  std::string found;
  ifaddrs* list = nullptr;
  // A failed call leaves no list to free, and the empty result stops the test at its first
  // assertion.
  if (::getifaddrs(&list) != 0) return found;
  for (auto* e = list; e != nullptr && found.empty(); e = e->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before sa_family
    // is read. Only IPv4 entries of interfaces that are up get past this point, which is what
    // makes the sockaddr_in cast below valid.
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET ||
        (e->ifa_flags & IFF_LOOPBACK) != 0 || (e->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(e->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

enum class Echo { None, Public, OwnInterface, Closed };

// One scenario and its expected outcome. An empty publicHost or forced means the variable is not
// set. The method is spelled as the node prints it, including any "-unverified" suffix, from which
// the test derives the route and verified flag expected of the app.
struct Row {
  const char* name;
  Echo echo;
  bool stun, upnp, natpmp;
  const char* publicHost;
  const char* forced;
  // expected
  const char* method;
  const char* publicIp;  // "" when no echo line
  bool upnpMaps;         // three mappings made and removed on the UPnP gateway
  bool natpmpMaps;       // the same on the NAT-PMP gateway
};

class ReachTable : public ::testing::TestWithParam<Row> {};

TEST_P(ReachTable, NodeLinesMappingsAndTheAppsReading) {
  const Row& row = GetParam();
  const std::string own = ownInterfaceAddress();
  ASSERT_FALSE(own.empty()) << "this machine has no interface besides loopback";
  const std::string echoed = row.echo == Echo::OwnInterface ? own : "203.0.113.7";
  HttpStandIn echo([echoed](const HttpRequest&) {
    return HttpAnswer{200, "text/plain", echoed + "\n"};
  });
  HttpStandIn igd(upnpGatewayHandler("203.0.113.8"));
  NatPmpStandIn natpmp(0xCB007109);  // 203.0.113.9
  std::unique_ptr<StunServer> stun;
  if (row.stun) stun = std::make_unique<StunServer>();

  TempDir dir;
  NodePorts ports;
  NodeProcess::Env env{{"MOX_PROBE_TIMEOUT_MS", "3000"}};
  if (row.echo == Echo::Closed)
    env["MOX_IP_ECHO_URLS"] = "http://127.0.0.1:" + std::to_string(freePort()) + "/";
  if (row.echo == Echo::Public || row.echo == Echo::OwnInterface)
    env["MOX_IP_ECHO_URLS"] = echo.url("/");
  if (row.stun) env["MOX_STUN_SERVER"] = stun->address();
  if (row.upnp) env["MOX_UPNP_URL"] = igd.url("/rootDesc.xml");
  if (row.natpmp) env["MOX_NATPMP_GATEWAY"] = natpmp.address();
  if (*row.publicHost) env["MOX_PUBLIC_HOST"] = row.publicHost;
  if (*row.forced) env["MOX_FORCE_REACHABILITY"] = row.forced;
  auto node = startNode(MOX_NODE_EXECUTABLE, dir.path() / "data", dir.path(), ports, env);
  // The 1 ms limit gives the node no time to get there: startNode is relied on to return once this
  // line is out.
  ASSERT_TRUE(node->waitForLine("Node running", 1ms)) << node->output();

  const auto methodLine = node->waitForLine("✓ Reachability:  ", 1ms);
  ASSERT_TRUE(methodLine);
  // Matching the end of the line keeps "circuit-relay" from passing for
  // "circuit-relay-unverified".
  EXPECT_TRUE(methodLine->ends_with(std::string("Reachability:  ") + row.method)) << *methodLine;
  const auto ipLine = node->waitForLine("Detected public IP: ", 1ms);
  if (*row.publicIp) {
    ASSERT_TRUE(ipLine) << node->output();
    // The own_interface row cannot know the address in advance: its "own" only marks that a line
    // is expected.
    EXPECT_TRUE(ipLine->ends_with(row.echo == Echo::OwnInterface ? own : row.publicIp));
  } else {
    // The message is evaluated only when the expectation fails, so an empty ipLine is not
    // dereferenced.
    EXPECT_FALSE(ipLine) << *ipLine;
  }

  // What the desktop app makes of these lines.
  sdk::NodeReport report;
  sdk::recordOutputChunk(report, QString::fromStdString(node->output()));
  std::string route = row.method;
  // The app splits the suffix off into a flag: "direct-unverified" must read as route "direct"
  // with reachVerified false, while plain "circuit-relay" keeps its text and reads as verified.
  if (const auto at = route.find("-unverified"); at != std::string::npos) route.erase(at);
  EXPECT_EQ(report.route.toStdString(), route);
  EXPECT_EQ(report.reachVerified, std::string(row.method).find("-unverified") == std::string::npos);
  EXPECT_EQ(report.publicIp.toStdString(),
            *row.publicIp ? (row.echo == Echo::OwnInterface ? own : row.publicIp) : "");

  // Compared as sets, so neither the order of the requests nor a repeated one matters.
  const std::set<std::string> mapped{std::to_string(ports.moxPort), std::to_string(ports.syncPort),
                                     std::to_string(ports.httpPort)};
  const auto asSet = [](const std::vector<std::string>& v) {
    return std::set<std::string>(v.begin(), v.end());
  };
  EXPECT_EQ(asSet(upnpPorts(igd, "AddPortMapping")),
            row.upnpMaps ? mapped : std::set<std::string>{});
  node->signal(SIGTERM);
  // Waiting for the exit comes before reading the removals, since the node makes them while
  // shutting down.
  ASSERT_EQ(node->waitExit(30s), 0) << node->output();
  EXPECT_EQ(asSet(upnpPorts(igd, "DeletePortMapping")),
            row.upnpMaps ? mapped : std::set<std::string>{});

  // NAT-PMP deletes a mapping by requesting it with lifetime 0, so one list of requests holds both
  // kinds and the lifetime separates them.
  std::set<std::string> granted, removed;
  for (const auto& m : natpmp.mappings()) {
    (m.lifetime > 0 ? granted : removed).insert(std::to_string(m.privatePort));
  }
  EXPECT_EQ(granted, row.natpmpMaps ? mapped : std::set<std::string>{});
  EXPECT_EQ(removed, row.natpmpMaps ? mapped : std::set<std::string>{});

  // An operator's host or a forced method leaves every prober alone.
  if (*row.publicHost || *row.forced) {
    EXPECT_EQ(echo.connections() + igd.connections() + natpmp.requests(), 0u);
  }
}

// In gateway_address_alone the NAT-PMP mapping alone yields "direct-portmap", yet no public IP
// line is expected because no echo service answered. The row names become test names, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReachTable,
    ::testing::Values(Row{"upnp", Echo::Public, false, true, false, "", "", "direct-upnp",
                          "203.0.113.7", true, false},
                      Row{"natpmp", Echo::Public, false, false, true, "", "", "direct-portmap",
                          "203.0.113.7", false, true},
                      Row{"gateway_address_alone", Echo::None, false, false, true, "", "",
                          "direct-portmap", "", false, true},
                      Row{"own_interface", Echo::OwnInterface, false, false, false, "", "",
                          "direct-unverified", "own", false, false},
                      Row{"stun_alone", Echo::None, true, false, false, "", "",
                          "circuit-relay-unverified", "", false, false},
                      Row{"echo_without_mapping", Echo::Public, true, false, false, "", "",
                          "circuit-relay-unverified", "203.0.113.7", false, false},
                      Row{"nothing_answers", Echo::Closed, false, false, false, "", "",
                          "circuit-relay", "", false, false},
                      Row{"operator_host", Echo::Public, true, true, true, "node.example.org", "",
                          "operator-configured-unverified", "", false, false},
                      Row{"forced", Echo::Public, false, true, true, "", "circuit-relay",
                          "circuit-relay", "", false, false}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mox::test

#endif  // MOX_NODE_EXECUTABLE
