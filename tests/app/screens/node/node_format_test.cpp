// The node pages' texts: counts, uptimes, sizes, the statistics cards, the operator rows, the
// full node's state line and route, and the node addresses a citizen types.

#include <cmath>

#include <gtest/gtest.h>

#include "node/node_format.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::nodefmt {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Pins the exact text of each formatter with tables of input and expected output. An absent value
// must come out as a dash, never as zero, so a reader can tell "not known" from "none".
TEST(NodeFormatTest, CountsUptimesAndSizes) {
  // The unit is chosen before rounding: 999'999 is below a million, so it stays in thousands and
  // rounds up to "1000.0K". Small counts are cut, not rounded (12.9 gives "12"), and NaN or a
  // value as large as 1e30 gives the dash.
  const std::vector<std::pair<std::optional<double>, QString>> counts{
      {std::nullopt, "—"}, {999, "999"}, {1500, "1.5K"}, {999'999, "1000.0K"},
      {2'000'000, "2.0M"}, {12.9, "12"}, {1e30, "—"},    {std::nan(""), "—"}};
  for (const auto& [value, expected] : counts) EXPECT_EQ(count(value), expected);

  // Hours do not roll over into days here: 100'000 s is 27 h (97'200 s) plus 2'800 s, which is 46
  // full minutes. Leftover seconds are dropped, so 59 s reads "0m".
  const std::vector<std::pair<std::optional<double>, QString>> seconds{
      {std::nullopt, "—"}, {59, "0m"}, {3660, "1h 1m"}, {100'000, "27h 46m"}, {-1e300, "—"}};
  for (const auto& [value, expected] : seconds) EXPECT_EQ(uptimeSeconds(value), expected);

  // Unlike the formatter above, this one shows seconds, and it keeps zero units in the middle ("1h
  // 0m 7s"). From one day on it switches to days and drops the seconds.
  const std::vector<std::pair<std::optional<std::chrono::milliseconds>, QString>> durations{
      {std::nullopt, "—"},
      {59s, "59s"},
      {3min, "3m 0s"},
      {1h + 7s, "1h 0m 7s"},
      {24h + 5min + 3s, "1d 0h 5m"}};
  for (const auto& [value, expected] : durations) EXPECT_EQ(uptimeDuration(value), expected);

  // Zero means the size is not known. Units step by 1024 and end at GB, so 5 * 1024 GB is written
  // "5120.0 GB".
  const std::vector<std::pair<qint64, QString>> sizes{
      {0, "unknown size"}, {512, "512 B"}, {1023, "1023 B"}, {1024, "1.0 KB"},
      {1536, "1.5 KB"}, {5LL * 1024 * 1024 * 1024 * 1024, "5120.0 GB"}};
  for (const auto& [value, expected] : sizes) EXPECT_EQ(bytes(value), expected);

  // The ellipsis is added even when nothing was cut; only the part before it is limited to 20
  // characters.
  EXPECT_EQ(relayIdShort(QStringLiteral("0123456789")), QStringLiteral("0123456789…"));
  EXPECT_EQ(relayIdShort(QString(30, 'a')), QString(20, 'a') + QStringLiteral("…"));
}

TEST(NodeFormatTest, StatisticsCardsReadTheNodesReplyAndFallBack) {
  // The amounts are in seeds, a million to one MOX: 5000 seeds are 0.0050 MOX. The keys for
  // transfers and open cases are left out on purpose to get the dash, while open_polls is present
  // as 0 and must show "0".
  const Json stats = {{"enrolled_citizens", 1500},       {"active_citizens", 7},
                      {"active_relays", 4},              {"uptime_sec", 3660},
                      {"total_mox_seeds", 25'000'000'000'000}, {"volume_seeds_24h", 5000},
                      {"open_polls", 0}};
  const auto cards = statCards(stats);
  // Fatal on a mismatch, because the loop below indexes both lists together.
  ASSERT_EQ(cards.size(), 9u);
  const std::vector<std::pair<QString, QString>> expected{
      {"Citizens", "1.5K"},           {"Connected Now", "7"},
      {"Peer Nodes", "3"},            {"Node Uptime", "1h 1m"},
      {"MOX in Circulation", "25.00M MOX"}, {"Transfers (24h)", "—"},
      {"Volume (24h)", "0.0050 MOX"}, {"Open Polls", "0"},
      {"Open Cases", "—"}};
  for (size_t i = 0; i < cards.size(); ++i) {
    EXPECT_EQ(cards[i].label, expected[i].first);
    EXPECT_EQ(cards[i].value, expected[i].second) << cards[i].label.toStdString();
  }
  // A given peer_count wins; without it the card shows active_relays less one, as the 4 above
  // became "3".
  EXPECT_EQ(statCards({{"peer_count", 9}, {"active_relays", 4}})[2].value, QStringLiteral("9"));
  EXPECT_EQ(statCards({{"total_mox_seeds", 0}})[4].value, QStringLiteral("0 MOX"));
}

TEST(NodeFormatTest, OperatorRows) {
  // Only a JSON boolean counts; the string "true" does not register anyone.
  EXPECT_FALSE(isRegisteredOperator({{"is_registered", "true"}}));
  const QString twenty(20, 'x');
  // An ID of exactly 20 characters stays whole, and a missing proof_score reads as "0.00".
  auto rows = operatorRows({{"is_registered", true}, {"operator_id", twenty.toStdString()},
                            {"network_nodes", 12}, {"operators_registered", 3}});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].second, twenty);
  EXPECT_EQ(rows[1].second, QStringLiteral("0.00"));
  EXPECT_EQ(rows[2].second, QStringLiteral("12 serving now"));
  EXPECT_EQ(rows[3].second, QStringLiteral("3 registered"));
  // One character more and the ID is cut to 20 with an ellipsis. This sparser reply also yields
  // three rows instead of four.
  rows = operatorRows({{"operator_id", std::string(21, 'y')}, {"proof_score", 0.876}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].second, QString(20, 'y') + QStringLiteral("…"));
  EXPECT_EQ(rows[1].second, QStringLiteral("0.88"));
  EXPECT_EQ(rows[2].second, QStringLiteral("0 serving now"));
}

TEST(NodeFormatTest, StateLineAndRoute) {
  struct Case {
    bool verified;
    const char* method;
    std::optional<std::chrono::milliseconds> uptime;
    const char* text;
    const char* icon;
    bool note;
  };
  // A funnel or circuit relay serves without verification, but "direct" has to be verified first.
  // With no method, 30 s still counts as starting, whereas an unknown uptime goes straight to
  // joining.
  const std::vector<Case> cases{
      {false, "tailscale-funnel", 1s, "Serving citizens • uptime 1s", "cloud", false},
      {false, "circuit-relay", 10s, "Serving citizens • uptime 10s", "hub", true},
      {true, "direct", 2min, "Serving citizens • uptime 2m 0s", "bolt", false},
      {false, "", 30s, "Starting • joining the mesh…", "hourglass_empty", false},
      {false, "direct", 45s, "Joining the mesh • uptime 45s", "autorenew", true},
      {false, "", std::nullopt, "Joining the mesh • uptime —", "autorenew", true},
  };
  for (const auto& c : cases) {
    const auto line = stateLine(c.verified, QString::fromUtf8(c.method), c.uptime);
    EXPECT_EQ(line.text, QString::fromUtf8(c.text));
    EXPECT_EQ(line.icon, QString::fromUtf8(c.icon)) << c.text;
    EXPECT_EQ(!line.note.isEmpty(), c.note) << c.text;
  }
  EXPECT_EQ(stateLine(false, "circuit-relay", 1s).color, ui::colors::teal);
  EXPECT_EQ(stateLine(false, "", 50s).color, ui::colors::gold);

  // An empty method gives no label at all, while an unknown one falls back to the general mesh
  // text.
  const std::vector<std::pair<const char*, const char*>> routes{
      {"", ""},
      {"direct-nat", "Direct — reachable from the internet"},
      {"direct-upnp", "Direct — your router opened the port (UPnP)"},
      {"plugin-ingress", "Tunnel — via Tailscale"},
      {"operator-configured", "Direct — a host you configured"},
      {"forced", "Direct"},
      {"circuit-relay", "Through the mesh — the network routes citizens to you"},
      {"carrier-pigeon", "Through the mesh"}};
  for (const auto& [method, label] : routes) {
    EXPECT_EQ(routeLabel(QString::fromUtf8(method)), QString::fromUtf8(label));
  }
}

TEST(NodeFormatTest, TypedNodeAddresses) {
  struct Case {
    const char* typed;
    const char* url;
    const char* host;
    int port;
  };
  // A typed scheme is kept as written, case included, but the host is always lowercased and loses
  // its brackets. A bare IPv6 address gains brackets in the URL, so that its colons are not taken
  // for a port. Port 443 is the default, even for empty text.
  const std::vector<Case> cases{
      {"203.0.113.7:8443", "wss://203.0.113.7:8443", "203.0.113.7", 8443},
      {"node.example.org", "wss://node.example.org", "node.example.org", 443},
      {"WSS://Node.Example.ORG:9443", "WSS://Node.Example.ORG:9443", "node.example.org", 9443},
      {"[2001:db8::7]:8443", "wss://[2001:db8::7]:8443", "2001:db8::7", 8443},
      {"::1", "wss://[::1]", "::1", 443},
      {"", "wss://", "", 443},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodeUrl(QString::fromUtf8(c.typed)), QString::fromUtf8(c.url)) << c.typed;
    EXPECT_EQ(typedHost(QString::fromUtf8(c.typed)), QString::fromUtf8(c.host)) << c.typed;
    EXPECT_EQ(typedPort(QString::fromUtf8(c.typed)), c.port) << c.typed;
  }
  EXPECT_EQ(urlHost(QStringLiteral("wss://[::1]:443")), QStringLiteral("::1"));
  EXPECT_EQ(urlHost(QStringLiteral("wss://10.0.0.12:443")), QStringLiteral("10.0.0.12"));
}

}  // namespace
}  // namespace mox::screens::nodefmt
