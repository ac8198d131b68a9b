// Node records, candidate sources, affinity order and the connection race.

#include <QUrl>

#include "fake_node.h"
#include "relay_fixture.h"

namespace mox::relaytest {
namespace {

using platform::Preferences;
using sdk::RelayEntry;

class RelayCandidatesTest : public RelayFixture {};

TEST_F(RelayCandidatesTest, RelayEntryJsonDefaultsAndDisplayName) {
  // Missing fields take defaults instead of failing, and an absent name does not fall back to the
  // placeholder id "unknown".
  const RelayEntry empty = RelayEntry::fromJson(Json::object());
  EXPECT_EQ(empty.relayId, "unknown");
  EXPECT_EQ(empty.port, 443);
  EXPECT_EQ(empty.name, "Relay Node");
  EXPECT_FALSE(empty.toJson().contains("target_node_id"));

  RelayEntry full = RelayEntry::fromJson(
      Json{{"relay_id", "r1"}, {"ip", "10.0.0.1"}, {"port", 9443.7}, {"target_node_id", "n1"}});
  // A fractional port is accepted and cut, not rounded: 9443.7 becomes 9443.
  EXPECT_EQ(full.port, 9443);
  EXPECT_EQ(full.name, "r1");
  EXPECT_EQ(full.targetNodeId, "n1");
  EXPECT_EQ(full.wsUrl(), "wss://10.0.0.1:9443");
  // A node with an id goes by its word-pair nickname, in the list and as the current node.
  full.relayId = "x";
  EXPECT_EQ(full.displayName(), "Warm-Lark");
  const auto keys = full.toJson();
  std::vector<std::string> order;
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  // The lists are compared by position, so the order of the keys counts as well as their presence.
  // target_node_id is missing although full holds "n1": toJson() does not write it.
  EXPECT_EQ(order, (std::vector<std::string>{"relay_id", "ip", "port", "fingerprint", "name",
                                             "nickname", "added_at"}));

  RelayEntry anonymous;
  anonymous.relayId.clear();
  anonymous.ip = "10.0.0.2";
  anonymous.name = "10.0.0.2";
  // Without an id, a name that merely repeats the address is not shown; the general name stands in
  // until a nickname is set.
  EXPECT_EQ(anonymous.displayName(), "Relay Node");
  anonymous.nickname = "Blue";
  EXPECT_EQ(anonymous.displayName(), "Blue");
}

TEST_F(RelayCandidatesTest, CandidateSourcesInOrder) {
  // One row of the table. An empty customNode or cache means the preference is not set at all,
  // while the asset is written for each row, also where it has to be ignored.
  struct Case {
    const char* name;
    QString customNode;
    QStringList cache;
    QByteArray asset;
    std::vector<std::pair<QString, int>> expected;  // address, port
  };
  const std::vector<Case> cases = {
      {"bare address pins port 443", "10.1.1.1", {}, R"({"relays":[]})", {{"10.1.1.1", 443}}},
      {"host and port", "10.1.1.1:9000", {}, R"({"relays":[]})", {{"10.1.1.1", 9000}}},
      // A URL without a port gets its scheme's: 80 for the two plain web schemes.
      {"ws URL", "ws://10.1.1.1", {}, R"({"relays":[]})", {{"10.1.1.1", 80}}},
      {"http URL", "http://10.1.1.1", {}, R"({"relays":[]})", {{"10.1.1.1", 80}}},
      {"https URL", "https://10.1.1.1", {}, R"({"relays":[]})", {{"10.1.1.1", 443}}},
      {"other scheme", "ftp://10.1.1.1", {}, R"({"relays":[]})", {{"10.1.1.1", 443}}},
      {"cache: the mesh port becomes 443, no port is 443",
       "",
       {"wss://10.2.2.2:7771", "wss://10.2.2.3", "wss://10.2.2.4:8443", "not a url"},
       R"({"relays":[{"endpoint":"wss://10.9.9.9:443"}]})",
       {{"10.2.2.2", 443}, {"10.2.2.3", 443}, {"10.2.2.4", 8443}}},
      {"asset read only without a cache",
       "",
       {},
       R"({"relays":[{"endpoint":"wss://10.9.9.9:4443","relay_id":"r9","cert_sha256":"AB"},
                    {"endpoint":""},{"relay_id":"no-endpoint"}]})",
       {{"10.9.9.9", 4443}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Preferences outlive a row, so without this a custom node or cache from an earlier one would
    // decide the next.
    Preferences::clear();
    if (!c.customNode.isEmpty()) Preferences::setString("custom_node", c.customNode);
    if (!c.cache.isEmpty()) Preferences::setStringList("relay_pool_cache", c.cache);
    writeAsset(c.asset);
    const auto entries = mox::testing::runTask(RelayConnector::loadRelayEntries());
    std::vector<std::pair<QString, int>> got;
    for (const auto& e : entries) got.emplace_back(e.ip, e.port);
    EXPECT_EQ(got, c.expected);
  }
  Preferences::clear();
  writeAsset(R"({"relays":[]})");
  Preferences::setString("custom_node", "10.1.1.1");
  const auto entries = mox::testing::runTask(RelayConnector::loadRelayEntries());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "My node (10.1.1.1)");
}

TEST_F(RelayCandidatesTest, AffinityOrderIsStablePerCitizen) {
  std::vector<RelayEntry> candidates;
  // Eight entries can be ordered in 40320 ways, so two ids arriving at the same order is most
  // unlikely; with two or three entries it would be common.
  for (int i = 0; i < 8; ++i) {
    RelayEntry e;
    e.ip = QStringLiteral("10.0.0.%1").arg(i);
    candidates.push_back(e);
  }
  auto addresses = [](const std::vector<RelayEntry>& list) {
    QStringList out;
    for (const auto& e : list) out << e.ip;
    return out;
  };
  Preferences::setString("quendal_id", "MOX-AAAA");
  QString seed;
  const auto first = addresses(RelayConnector::affinityOrder(candidates, &seed));
  EXPECT_EQ(seed.size(), 8);
  // The seed pointer is optional, and leaving it out does not change the order.
  EXPECT_EQ(first, addresses(RelayConnector::affinityOrder(candidates)));
  // The addresses differ in one last digit and were built in rising order, so sorting the result
  // gives the input back if nothing was lost or doubled.
  QStringList sorted = first;
  sorted.sort();
  EXPECT_EQ(sorted, addresses(candidates));  // a permutation
  Preferences::setString("quendal_id", "MOX-BBBB");
  EXPECT_NE(first, addresses(RelayConnector::affinityOrder(candidates)));
}

TEST_F(RelayCandidatesTest, RaceTakesTheNodeThatAnswersAndClosesNothingItNeeds) {
  FakeNode node;
  SilentNode slow;
  auto entry = [](quint16 port, const QString& id) {
    RelayEntry e;
    e.relayId = id;
    e.ip = "127.0.0.1";
    e.port = port;
    return e;
  };
  // The silent candidate starts first; the answering one 250 ms later still wins.
  auto winner = mox::testing::runTask(
      RelayConnector::raceRelays({entry(slow.port(), "slow"), entry(node.port(), "fast")}));
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(winner->relayId, "fast");
  EXPECT_EQ(winner->url, QStringLiteral("wss://127.0.0.1:%1").arg(node.port()));
  // A ping time is kept for a node that opened; the silent one took the TCP connection, as
  // accepted() shows, but never finished opening.
  EXPECT_TRUE(RelayConnector::relayPingTimes().contains("fast"));
  EXPECT_FALSE(RelayConnector::relayPingTimes().contains("slow"));
  EXPECT_EQ(slow.accepted(), 1);
  // The race hands its open connection to the caller, who has to close it.
  winner->close();
}

TEST_F(RelayCandidatesTest, LateWinnersAreClosedAndStillTimed) {
  FakeNode a;
  FakeNode b;
  auto timings = shortTimings();
  timings.raceStagger = 0ms;  // both attempts under way when the first one wins
  RelayConnectorTestAccess::setTimings(timings);
  auto entry = [](quint16 port, const QString& id) {
    RelayEntry e;
    e.relayId = id;
    e.ip = "127.0.0.1";
    e.port = port;
    return e;
  };
  auto winner = mox::testing::runTask(
      RelayConnector::raceRelays({entry(a.port(), "a"), entry(b.port(), "b")}));
  ASSERT_TRUE(winner.has_value());
  // The loser opens later and is closed at once, but its latency is kept.
  ASSERT_TRUE(pumpUntil([] { return RelayConnector::relayPingTimes().size() == 2; }));
  // Either node may win, so the loser is picked by the winner's id.
  FakeNode& loser = winner->relayId == "a" ? b : a;
  // openClients() is 0 before a node is reached as well, so the connection count is needed to show
  // that the loser opened first.
  EXPECT_TRUE(pumpUntil([&] { return loser.connectionCount() == 1 && loser.openClients() == 0; }));
  winner->close();
}

TEST_F(RelayCandidatesTest, RaceEndsEarlyWhenAllFailAndAtTheLimitWhenEmpty) {
  RelayEntry closedPort;
  closedPort.ip = "127.0.0.1";
  closedPort.port = 1;  // nothing listens there
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(mox::testing::runTask(RelayConnector::raceRelays({closedPort})).has_value());
  // The one failed attempt ends the race; waiting on would take the full limit.
  EXPECT_LT(timer.elapsed(), shortTimings().raceLimit.count());

  auto timings = shortTimings();
  // With no candidate there is no failure to end the race early, so it lasts until the limit,
  // which is lowered here to keep the wait short.
  timings.raceLimit = 300ms;
  RelayConnectorTestAccess::setTimings(timings);
  timer.restart();
  EXPECT_FALSE(mox::testing::runTask(RelayConnector::raceRelays({})).has_value());
  EXPECT_GE(timer.elapsed(), 250);  // coarse timers may fire a little early
}

TEST_F(RelayCandidatesTest, AssetPinnedHostRefusesOtherCertificates) {
  FakeNode node;
  // "00ff" is far shorter than a SHA-256 fingerprint, so no certificate can match it.
  writeAsset(QByteArray(R"({"relays":[{"endpoint":"wss://127.0.0.1:)") +
             QByteArray::number(node.port()) + R"(","relay_id":"pinned","cert_sha256":"00ff"}]})");
  // The pins come from the asset, so it has to be written before this call and loaded again after
  // a change.
  RelayConnector::loadTrustedFingerprints();
  RelayEntry e;
  e.relayId = "pinned";
  e.ip = "127.0.0.1";
  e.port = node.port();
  EXPECT_FALSE(mox::testing::runTask(RelayConnector::tryConnectRace(e, 0)).has_value());
  EXPECT_TRUE(hasLine("[CERT-PIN] Refused 127.0.0.1"));
  EXPECT_TRUE(hasLine("[RACE] pinned failed: "));

  // The right pin (any letter case) lets it through.
  RelayConnector::Instance freshStart;
  // The new instance is given the asset path and timings again before its pins are loaded.
  RelayConnectorTestAccess::setPoolAssetPath(root() + "/relay_pool.json");
  RelayConnectorTestAccess::setTimings(shortTimings());
  writeAsset(QByteArray(R"({"relays":[{"endpoint":"wss://127.0.0.1:)") +
             QByteArray::number(node.port()) + R"(","relay_id":"pinned","cert_sha256":")" +
             node.fingerprint().toUpper().toUtf8() + R"("}]})");
  RelayConnector::loadTrustedFingerprints();
  auto winner = mox::testing::runTask(RelayConnector::tryConnectRace(e, 0));
  ASSERT_TRUE(winner.has_value());
  winner->close();
}

}  // namespace
}  // namespace mox::relaytest
