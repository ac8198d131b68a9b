// The DHT client: KRPC encoding and parsing, and whole runs against a small DHT of our own
// responders on loopback.

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"
#include "discovery/discovery_fakes.h"
#include "discovery/mainline_dht.h"
#include "common/dht/mainline_dht_krpc.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {
namespace {

namespace krpc = mox::dht::krpc;

using mox::testing::compactPeer;
using mox::testing::runTask;
using mox::testing::TinyDhtNode;

// Bencoded dictionaries carry their keys in sorted order and each string with its byte length in
// front, so the expected texts below are exact to the byte. For example, the 20-byte id appears as
// 20: followed by the raw bytes.
TEST(KrpcTest, QueriesAreEncodedInSortedKeyOrder) {
  std::string id(20, 'N');
  std::string hash = DhtDiscovery::infohash().toStdString();
  // The infohash is the raw 20-byte SHA-1 of this text, not its hex form; changing the text would
  // move lookups and announcements to a different key.
  EXPECT_EQ(hash, crypto::asString(crypto::sha1(crypto::asBytes("mox-network-mainnet-v1"))));
  // The high byte comes first, so 3 becomes 00 03. The explicit length 2 is needed because the
  // literal starts with a NUL, at which a plain C string would end.
  EXPECT_EQ(krpc::transactionId(3), std::string("\x00\x03", 2));
  // 65535 + 1 is 65536, which the cast wraps to 0: ids start over after the last 16-bit value.
  EXPECT_EQ(krpc::transactionId(static_cast<std::uint16_t>(65535 + 1)), std::string("\x00\x00", 2));
  EXPECT_EQ(krpc::encodeGetPeers(krpc::transactionId(1), id, hash),
            "d1:ad2:id20:" + id + "9:info_hash20:" + hash +
                "e1:q9:get_peers1:t2:" + std::string("\x00\x01", 2) + "1:y1:qe");
  // implied_port sorts between id and info_hash. Its value 0 tells the receiver to use the port
  // named in the message, here 7771.
  EXPECT_EQ(krpc::encodeAnnouncePeer("ab", id, hash, 7771, "tk"),
            "d1:ad2:id20:" + id + "12:implied_porti0e9:info_hash20:" + hash +
                "4:porti7771e5:token2:tke1:q13:announce_peer1:t2:ab1:y1:qe");
}

TEST(KrpcTest, ResponsesKeepOnlyWhatIsWellFormed) {
  std::string id(20, 'R');
  // A node record is 26 bytes: a 20-byte id, 4 address bytes and 2 port bytes. 0x01020304 reads as
  // 1.2.3.4.
  std::string node1 = std::string(20, 'A') + compactPeer(0x01020304, 6881);
  std::string node2 = std::string(20, 'B') + compactPeer(0x05060708, 0);
  auto reply = [&](bencode::Dict r) {
    return bencode::encode(bencode::Dict{{"t", "aa"}, {"y", "r"}, {"r", std::move(r)}});
  };

  // A 7-byte value and a 6-byte value with port 0 add nothing; 52 bytes with a zero port in the
  // second record queue one contact; 30 bytes queue one and ignore the rest.
  auto m = krpc::parse(reply(
      bencode::Dict{{"id", id},
                    {"token", "t"},
                    {"values", bencode::List{std::string(7, 'x'), compactPeer(0x01010101, 0),
                                             compactPeer(0x05060708, 7771), bencode::Value(5)}},
                    {"nodes", node1 + node2}}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, krpc::Message::Kind::Response);
  EXPECT_EQ(m->tid, "aa");
  // The integer 5 in the list is skipped as well, so only the third of the four values is left.
  EXPECT_EQ(m->peers, std::vector<std::string>{"5.6.7.8:7771"});
  ASSERT_EQ(m->nodes.size(), 1u);
  EXPECT_EQ(m->nodes[0].key(), "1.2.3.4:6881");
  EXPECT_EQ(m->token, "t");
  EXPECT_EQ(krpc::parse(reply(bencode::Dict{{"id", id}, {"nodes", node1 + "abcd"}}))->nodes.size(),
            1u);

  // No token, or a 19-byte id: nothing to announce to.
  EXPECT_FALSE(krpc::parse(reply(bencode::Dict{{"id", id}}))->token);
  // The token is the same one accepted above, so only the short id can be what makes it unusable.
  EXPECT_FALSE(
      krpc::parse(reply(bencode::Dict{{"id", std::string(19, 'x')}, {"token", "t"}}))->token);

  // Malformed datagrams are refused without a crash.
  for (std::string bad : {std::string(), std::string("i1e"), std::string("d1:y1:r1:ri1ee"),
                          std::string("d1:y1:r1:rl"), std::string("garbage")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(krpc::parse(bad));
  }
  // Here y comes before t, so the parser has to accept incoming keys that are not in sorted order.
  EXPECT_EQ(krpc::parse("d1:y1:q1:t2:xye")->kind, krpc::Message::Kind::Query);
  EXPECT_EQ(krpc::parse("d1:y1:ee")->kind, krpc::Message::Kind::Other);
}

class DhtRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mox::testing::ensureApp();
  }

  DhtDiscovery::Instance dht;

  void useRouter(const TinyDhtNode& router, std::chrono::milliseconds runTime) {
    DhtDiscovery::Settings s;
    // The first router has a reserved name that never resolves and a port that is not a number, so
    // each run also shows that a bad entry doesn't stop the ones after it.
    s.routers = {QStringLiteral("unresolvable.invalid:x"), router.router()};
    s.lookupRunTime = runTime;
    s.announceRunTime = runTime;
    DhtDiscovery::setSettings(s);
  }
};

TEST_F(DhtRunTest, LookupFindsTheMeshPeerAndIgnoresForgeries) {
  TinyDhtNode router('\x11'), a('\x22'), c('\x33');
  router.nodes = a.compactNode() + std::string(20, 'Z') + compactPeer(0x7f000001, 0);
  router.sendForgeries = true;  // a wrong-tid answer naming 6.6.6.6:7771, noise, a query
  // This peer is well formed but its port is not 7771, and the result below leaves it out.
  a.peers = {compactPeer(0x01020304, 6881)};
  a.nodes = c.compactNode();
  c.peers = {compactPeer(0x7f000001, 7771)};
  useRouter(router, std::chrono::seconds(10));

  QStringList found = runTask(DhtDiscovery::lookup());
  EXPECT_EQ(found, QStringList{QStringLiteral("127.0.0.1:7771")});
  EXPECT_EQ(DhtDiscovery::ignoredQueries(), 1u);
  EXPECT_TRUE(router.sawRightInfohash && a.sawRightInfohash && c.sawRightInfohash);
  EXPECT_EQ(c.getPeers, 1);
}

TEST_F(DhtRunTest, AnnounceSendsEachResponderItsOwnToken) {
  TinyDhtNode router('\x11'), a('\x22');
  router.nodes = a.compactNode();
  a.peers = {compactPeer(0x7f000001, 7771)};
  useRouter(router, std::chrono::milliseconds(800));

  // The port given (a node's SYNC_PORT), whatever the network's usual one.
  QStringList met = runTask(DhtDiscovery::announce(9771));
  EXPECT_EQ(met, QStringList{QStringLiteral("127.0.0.1:7771")});
  // Both the router and a answered with a token, so both get one announcement. Comparing with each
  // node's own token catches a token sent to the wrong responder.
  for (TinyDhtNode* node : {&router, &a}) {
    ASSERT_EQ(node->announces.size(), 1u);
    EXPECT_EQ(node->announces[0].token, node->token());
    EXPECT_EQ(node->announces[0].port, 9771);
    EXPECT_EQ(node->announces[0].impliedPort, 0);
  }
}

TEST_F(DhtRunTest, NoReachableRouterEndsAtOnce) {
  DhtDiscovery::Settings s;
  // Port 0 and a missing colon both leave nothing to send to, so the lookup must return an empty
  // list without waiting for replies.
  s.routers = {QStringLiteral("127.0.0.1:0"), QStringLiteral("nocolon")};
  DhtDiscovery::setSettings(s);
  EXPECT_TRUE(runTask(DhtDiscovery::lookup(), std::chrono::seconds(5)).isEmpty());
}

}  // namespace
}  // namespace mox::sdk
