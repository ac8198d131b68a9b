// The node on a Mainline DHT of four libtorrent sessions on loopback: announced once the DHT is
// up (it started late), found by the app's lookup, ping answered, storage refused; a node that
// nobody can reach stays off the DHT but still looks the network up.

#include <gtest/gtest.h>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../../node/support/reach_stand_ins.h"
#include "common/bencode/bencode.h"
#include "common/dht/mainline_dht_krpc.h"
#include "discovery/mainline_dht.h"
#include "support/qt_coro_test.h"

#ifdef MOX_NODE_EXECUTABLE

namespace mox::sdk {

struct DhtDiscoveryTestAccess {
  // A lookup run that does not stop at the first node met, so that every peer found shows.
  static QCoro::Task<QStringList> run(std::optional<int> port, std::chrono::milliseconds runTime,
                                      int resultCap) {
    return DhtDiscovery::_run(port, runTime, resultCap);
  }
};

}  // namespace mox::sdk

namespace mox::test {
namespace {

using namespace std::chrono_literals;

// A free port for both TCP and UDP on loopback (libtorrent listens on both).
std::uint16_t freeUdpPort() {
  for (;;) {
    const auto port = freePort();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
}

// Four DHT nodes that know each other.
class LoopbackDht {
 public:
  explicit LoopbackDht(const std::vector<std::uint16_t>& ports) {
    std::string all;
    for (auto port : ports)
      all += (all.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
    for (auto port : ports) {
      lt::settings_pack pack;
      pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:" + std::to_string(port));
      pack.set_str(lt::settings_pack::dht_bootstrap_nodes, all);
      pack.set_bool(lt::settings_pack::enable_dht, true);
      pack.set_bool(lt::settings_pack::enable_lsd, false);
      pack.set_bool(lt::settings_pack::enable_upnp, false);
      pack.set_bool(lt::settings_pack::enable_natpmp, false);
      pack.set_bool(lt::settings_pack::dht_restrict_routing_ips, false);
      pack.set_bool(lt::settings_pack::dht_restrict_search_ips, false);
      pack.set_bool(lt::settings_pack::dht_enforce_node_id, false);
      pack.set_bool(lt::settings_pack::dht_ignore_dark_internet, false);
      pack.set_bool(lt::settings_pack::dht_prefer_verified_node_ids, false);
      pack.set_int(lt::settings_pack::alert_mask, 0);
      _sessions.push_back(std::make_unique<lt::session>(pack));
    }
  }

 private:
  std::vector<std::unique_ptr<lt::session>> _sessions;
};

// One KRPC query to the node's DHT socket; the bencoded answer, nothing after a second.
std::optional<bencode::Value> ask(std::uint16_t port, const std::string& query) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::optional<bencode::Value> answer;
  if (readable(fd, 1000)) {
    char buffer[1500];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) answer = bencode::decode(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return answer;
}

std::string query(const std::string& method) {
  return bencode::encode(
      bencode::Dict{{"t", bencode::Value("xy")},
                    {"y", bencode::Value("q")},
                    {"q", bencode::Value(method)},
                    {"a", bencode::Dict{{"id", bencode::Value(std::string(20, 'q'))},
                                        {"target", bencode::Value(std::string(20, 't'))}}}});
}

// Waits for a line of the node's output that `pattern` matches.
bool waitForMatch(const NodeProcess& node, const std::regex& pattern,
                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& line : node.lines()) {
      if (std::regex_search(line, pattern)) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Waits for the line of a cycle whose announce some DHT node acknowledged.
bool waitForAnnounce(const NodeProcess& node, std::chrono::milliseconds limit) {
  return waitForMatch(node, std::regex("announced to [1-9][0-9]* of"), limit);
}

TEST(DhtAnnounce, LateDhtFindsTheNodeAndStorageIsRefused) {
  const std::vector<std::uint16_t> dhtPorts{freeUdpPort(), freeUdpPort(), freeUdpPort(),
                                            freeUdpPort()};
  std::string routers;
  for (auto port : dhtPorts)
    routers += (routers.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
  const auto nodeDhtPort = freeUdpPort();

  TempDir dir;
  NodePorts ports;
  // An operator's IPv4 host: reachable enough to announce.
  auto node = startNode(MOX_NODE_EXECUTABLE, dir.path() / "data", dir.path(), ports,
                        {{"MOX_PUBLIC_HOST", "127.0.0.1"},
                         {"MOX_DHT_ROUTERS", routers},
                         {"MOX_DHT_PORT", std::to_string(nodeDhtPort)},
                         {"MOX_DHT_LOOKUP_MS", "1500"}});
  ASSERT_TRUE(node->waitForLine("Node running", 1ms)) << node->output();
  // The first cycle finds no DHT at all.
  ASSERT_TRUE(node->waitForLine("announced to 0 of 0", 10s)) << node->output();

  // Ping answered, storage refused, other queries ignored.
  const auto pong = ask(nodeDhtPort, query("ping"));
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong->find("y")->bytes(), "r");
  EXPECT_EQ(pong->find("r")->find("id")->bytes()->size(), 20u);
  for (const char* storage : {"get", "put"}) {
    const auto refused = ask(nodeDhtPort, query(storage));
    ASSERT_TRUE(refused) << storage;
    EXPECT_EQ(*refused->find("t")->bytes(), "xy");
    EXPECT_EQ(*refused->find("e"), (bencode::List{203, "storage not offered"}));
  }
  EXPECT_FALSE(ask(nodeDhtPort, query("find_node")));

  // A node only a relay could front stays off the DHT.
  TempDir hiddenDir;
  NodePorts hiddenPorts;
  auto hidden =
      startNode(MOX_NODE_EXECUTABLE, hiddenDir.path() / "data", hiddenDir.path(), hiddenPorts,
                {{"MOX_DHT_ROUTERS", routers},
                 {"MOX_DHT_PORT", std::to_string(freeUdpPort())},
                 {"MOX_DHT_LOOKUP_MS", "1500"}});
  ASSERT_TRUE(hidden->waitForLine("Reachability:  circuit-relay", 1ms)) << hidden->output();
  EXPECT_TRUE(hidden->waitForLine("[DHT] Not announcing", 5s)) << hidden->output();

  // The DHT comes up after the node: the next cycle, at most 12 s on, announces it.
  LoopbackDht dht(dhtPorts);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitForAnnounce(*node, 12s + 4s)) << node->output();
  EXPECT_LE(std::chrono::steady_clock::now() - started, 12s + 4s);

  testing::ensureApp();
  sdk::DhtDiscovery::Instance client;
  sdk::DhtDiscovery::Settings settings;
  for (auto port : dhtPorts) settings.routers << QStringLiteral("127.0.0.1:%1").arg(port);
  settings.lookupRunTime = 3s;
  sdk::DhtDiscovery::setSettings(settings);
  const auto found = testing::runTask(sdk::DhtDiscoveryTestAccess::run(std::nullopt, 3s, 12));
  EXPECT_TRUE(found.contains(QStringLiteral("127.0.0.1:%1").arg(ports.syncPort)))
      << found.join(", ").toStdString();
  EXPECT_FALSE(found.contains(QStringLiteral("127.0.0.1:%1").arg(hiddenPorts.syncPort)));
  // The hidden node still looks the network up at every cycle, and meets the announced one.
  EXPECT_TRUE(waitForMatch(
      *hidden, std::regex("\\[DHT\\] [1-9][0-9]* peer\\(s\\) under .* not announced"), 12s + 4s))
      << hidden->output();
  EXPECT_EQ(hidden->countLines("announced to"), 0u) << hidden->output();
}

}  // namespace
}  // namespace mox::test

#endif  // MOX_NODE_EXECUTABLE
