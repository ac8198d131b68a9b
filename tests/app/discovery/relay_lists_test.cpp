// Relay lists and hop-bridge lists: what a reply or an announcement does to the known list.

#include <gtest/gtest.h>

#include "relay/hop_bridge.h"
#include "discovery/relay_lists.h"

namespace mox::sdk {
namespace {

using json::Json;

RelayEntry known(QString id, QString ip, qint64 addedAt) {
  RelayEntry e;
  e.relayId = std::move(id);
  e.ip = std::move(ip);
  e.addedAt = addedAt;
  e.name = e.relayId;
  return e;
}

QStringList summary(const std::vector<RelayEntry>& list) {
  QStringList out;
  for (const auto& e : list) {
    out << QStringLiteral("%1@%2:%3/%4%5")
               .arg(e.relayId, e.ip)
               .arg(e.port)
               .arg(e.addedAt)
               .arg(e.targetNodeId.isEmpty() ? "" : "+target");
  }
  return out;
}

TEST(RelayListsTest, ReplyReplacesTheKnownListAfterNormalising) {
  const std::vector<RelayEntry> before = {known("node_a", "10.0.0.1", 5),
                                          known("node_home", "10.0.0.9", 7)};
  Json reply = {{"relays",
                 {{{"relay_id", "node_b"}, {"ip", "10.0.0.2"}, {"port", 7771}, {"added_at", 100}},
                  {{"relay_id", "node_a"}, {"ip", "10.0.0.3"}, {"port", 443}, {"added_at", 100}},
                  {{"relay_id", "node_b"}, {"ip", "10.0.0.4"}, {"port", 443}},
                  {{"ip", "10.0.0.5"}, {"added_at", 100}},
                  {{"ip", "10.0.0.6"}, {"added_at", 100}},
                  {{"relay_id", "zero"}, {"ip", "10.0.0.7"}, {"port", 0}},
                  {{"relay_id", "big"}, {"ip", "10.0.0.7"}, {"port", 70000}},
                  {{"relay_id", "noip"}, {"ip", ""}},
                  {{"relay_id", "node_c"},
                   {"ip", "10.0.0.1"},
                   {"port", 443},
                   {"via", "node_x"},
                   {"target_node_id", "abc"},
                   {"relayed", true},
                   {"added_at", 100}},
                  "not an object"}}};
  auto after = RelayLists::afterRelayList(before, reply, "10.0.0.9");
  ASSERT_TRUE(after);
  // Mesh port becomes 443; repeats of a key keep the first; entries without an id share
  // "unknown"; bad ports and empty ips are dropped; a known relay keeps its first time added;
  // a circuit-relayed entry is a plain entry; the node we are connected to stays listed.
  EXPECT_EQ(summary(*after), (QStringList{"node_b@10.0.0.2:443/100", "node_a@10.0.0.3:443/5",
                                          "unknown@10.0.0.5:443/100", "node_c@10.0.0.1:443/5",
                                          "node_home@10.0.0.9:443/7"}));

  EXPECT_FALSE(RelayLists::afterRelayList(before, {{"relays", Json::array()}}, ""));
  EXPECT_FALSE(RelayLists::afterRelayList(before, {{"relays", "x"}}, ""));
}

TEST(RelayListsTest, AnnouncementOnlyAddsUnknownRelayIds) {
  const std::vector<RelayEntry> before = {known("node_a", "10.0.0.1", 5)};
  EXPECT_FALSE(RelayLists::afterAnnouncement(
      before, {{"relay_id", "node_a"}, {"ip", "10.9.9.9"}, {"port", 443}}));
  EXPECT_FALSE(RelayLists::afterAnnouncement(before, {{"relay_id", "node_x"}, {"ip", ""}}));
  auto after = RelayLists::afterAnnouncement(
      before, {{"relay_id", "node_b"}, {"ip", "10.0.0.2"}, {"port", 7771}, {"added_at", 9}});
  ASSERT_TRUE(after);
  EXPECT_EQ(summary(*after), (QStringList{"node_a@10.0.0.1:443/5", "node_b@10.0.0.2:443/9"}));
}

TEST(HopBridgesTest, ReadsHopListsAndSkipsIncompleteElements) {
  auto hops = HopBridges::readHopList(
      {{"nodes",
        {{{"quendal_id", "q1"}, {"relay_url", "wss://h1:443"}, {"latency", 42.9}},
         {{"quendal_id", "q2"}, {"relay_url", "wss://h2:443"}},
         {{"quendal_id", "q3"}},
         7}}},
      1234);
  ASSERT_TRUE(hops);
  ASSERT_EQ(hops->size(), 2u);
  EXPECT_EQ((*hops)[0].latencyMs, 42);
  EXPECT_EQ((*hops)[1].latencyMs, 999);
  EXPECT_EQ((*hops)[1].seenAtMs, 1234);
  // The only element lacks relay_url: the list becomes empty; no array: nothing changes.
  EXPECT_EQ(HopBridges::readHopList({{"nodes", {{{"quendal_id", "q"}}}}}, 1)->size(), 0u);
  EXPECT_FALSE(HopBridges::readHopList({{"nodes", "x"}}, 1));
}

}  // namespace
}  // namespace mox::sdk
