// Node discovery: reading entries and pool documents, the pool's bookkeeping, and refreshes
// against pointer mirrors, nodes' /relay-pool and a DHT served by the test on loopback.

#include <gtest/gtest.h>

#include <QStringList>

#include "common/crypto/crypto.h"
#include "discovery/discovery_fakes.h"
#include "discovery/mainline_dht.h"
#include "discovery/node_discovery.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {
namespace {

using json::Json;
using mox::testing::compactPeer;
using mox::testing::runTask;
using mox::testing::TinyDhtNode;
using mox::testing::TinyHttpServer;
using platform::Preferences;

// 64 hex digits, the length of a SHA-256 in hex, so entries with this id pass the shape test.
const std::string kNodeId(64, 'a');

QByteArray body(const Json& j) {
  return QByteArray::fromStdString(json::compact(j));
}

// The shape a node's /relay-pool answers with.
Json nodeFeed(std::vector<std::string> addresses) {
  // Made an array explicitly because a default Json is null: with no addresses the feed then holds
  // an empty list, which still counts as a list.
  Json nodes = Json::array();
  for (const auto& a : addresses) nodes.push_back({{"node_id", kNodeId}, {"address", a}});
  // The signature has the right length, 128 hex digits, but signs nothing. The feed is still
  // readable because it names no signer_public_key to check against.
  return {{"payload", {{"version", 0}, {"nodes", nodes}}},
          {"sig", std::string(128, 'b')},
          {"signer", kNodeId}};
}

TEST(MoxNodeEntryTest, ReadsEveryKindOfSourceEntry) {
  // Entries without added_at take the current time, so the fixed clock makes 1'000 the expected
  // value for them.
  platform::ScopedFakeClock clock(1'000);
  struct Case {
    const char* name;
    Json input;
    bool readable;
    QString ip, address, nodeId, nickname;
    qint64 addedAt;
  };
  const Case cases[] = {
      {"stored entry with port 8443",
       {{"node_id", "n1"},
        {"address", "wss://node.test:8443"},
        {"ip", "x"},
        {"port", 8443},
        {"nickname", "Nick"},
        {"added_at", 5.9}},
       true,
       "node.test",
       "wss://node.test:443",
       "n1",
       "Nick",
       5},
      {"feed entry with mesh address",
       {{"node_id", kNodeId}, {"address", "203.0.113.5:7771"}, {"last_seen", 9}},
       true,
       "203.0.113.5",
       "wss://203.0.113.5:443",
       QString::fromStdString(kNodeId),
       "",
       1'000},
      {"endpoint with port and path",
       {{"endpoint", "wss://node.test:9000/ws"}, {"name", "N"}},
       true,
       "node.test",
       "wss://node.test:443",
       "node.test",
       "N",
       1'000},
      {"no address at all", {{"node_id", "x"}}, true, "", "", "x", "", 1'000},
      {"number where text belongs",
       {{"address", "1.2.3.4"}, {"nickname", 7}},
       false,
       {},
       {},
       {},
       {},
       0},
      {"text where a number belongs",
       {{"address", "1.2.3.4"}, {"added_at", "x"}},
       false,
       {},
       {},
       {},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = MoxNodeEntry::fromJson(c.input);
    ASSERT_EQ(e.has_value(), c.readable);
    if (!e) continue;
    EXPECT_EQ(e->ip, c.ip);
    EXPECT_EQ(e->address, c.address);
    EXPECT_EQ(e->nodeId, c.nodeId);
    EXPECT_EQ(e->nickname, c.nickname);
    EXPECT_EQ(e->addedAt, c.addedAt);
    // The port is 443 whatever the input said: 8443, 7771 and 9000 all end up here.
    EXPECT_EQ(e->port, 443);
    EXPECT_EQ(e->isValid(), !c.ip.isEmpty());
  }
  // The comparison is on text, so it also fixes the order of the keys and keeps port and added_at
  // as numbers.
  EXPECT_EQ(
      json::compact(MoxNodeEntry::forHost("h", 2).toJson()),
      R"({"node_id":"h","address":"wss://h:443","ip":"h","port":443,"nickname":"","added_at":2})");
}

TEST(PoolDocumentTest, ShapeChecksAndSignatures) {
  // Which list is read, and what makes a document unreadable.
  auto count = [](const Json& doc) -> int {
    auto entries = NodeDiscovery::readPoolDocument(doc);
    // -1 stands for an unreadable document, which must stay distinct from 0, a readable one
    // without usable entries.
    return entries ? static_cast<int>(entries->size()) : -1;
  };
  EXPECT_EQ(count(nodeFeed({"1.1.1.1:7771", "2.2.2.2:7771"})), 2);
  // One bad element doesn't spoil the list: the number 5 and the entry with a numeric nickname are
  // skipped, and a.test remains.
  EXPECT_EQ(count({{"relays", {{{"endpoint", "wss://a.test"}}, 5, {{"nickname", 1}}}}}), 1);
  EXPECT_EQ(count({{"version", 1}}), 0);
  EXPECT_EQ(count({{"payload", "x"}}), -1);
  // With these braces nodes becomes an object with the key address, not an array of entries, and
  // that makes the whole document unreadable. A list of one entry needs one more pair of braces,
  // as in the mirror documents further down.
  EXPECT_EQ(count({{"nodes", {{"address", "a"}}}}), -1);

  // A document that names its signer's key is used only when the signature holds.
  auto keys = crypto::ed25519Generate();
  Json signedDoc = nodeFeed({"1.1.1.1:7771"});
  std::string payloadText = json::compact(signedDoc["payload"]);
  // The signature covers the compact text of the payload alone, and signer is the SHA-256 of the
  // raw public key. A reader has to check both: the first ties the key to the content, the second
  // ties the key to the named signer.
  signedDoc["sig"] = crypto::toHex(*crypto::ed25519Sign(keys.seed, crypto::asBytes(payloadText)));
  signedDoc["signer"] = crypto::sha256Hex(crypto::asBytes(keys.publicKey));
  signedDoc["signer_public_key"] = crypto::toHex(keys.publicKey);
  EXPECT_EQ(count(signedDoc), 1);
  Json tampered = signedDoc;
  // The old signature stays in place, so it no longer matches the payload text.
  tampered["payload"]["nodes"][0]["address"] = "6.6.6.6:7771";
  EXPECT_EQ(count(tampered), -1);
  Json otherSigner = signedDoc;
  // The signature still holds here; only the link between the key and the signer id is broken.
  otherSigner["signer"] = kNodeId;
  EXPECT_EQ(count(otherSigner), -1);

  // The shape test for DHT candidates.
  Json empty = {{"payload", {{"nodes", Json::array()}}}, {"signer", kNodeId}, {"sig", "ab"}};
  // "ab" is hex but far too short for a signature. With 128 digits the same document passes, so an
  // empty node list is no obstacle.
  EXPECT_FALSE(NodeDiscovery::looksLikeMoxNodeResponse(empty));
  empty["sig"] = std::string(128, 'c');
  EXPECT_TRUE(NodeDiscovery::looksLikeMoxNodeResponse(empty));
  EXPECT_TRUE(NodeDiscovery::looksLikeMoxNodeResponse(nodeFeed({"1.1.1.1:7771"})));
  Json noHexId = nodeFeed({"1.1.1.1:7771"});
  noHexId["payload"]["nodes"][0]["node_id"] = "short";
  EXPECT_FALSE(NodeDiscovery::looksLikeMoxNodeResponse(noHexId));
  Json noSig = nodeFeed({"1.1.1.1:7771"});
  noSig["sig"] = nullptr;
  EXPECT_FALSE(NodeDiscovery::looksLikeMoxNodeResponse(noSig));
}

class NodeDiscoveryTest : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    DhtDiscovery::Settings dht;  // no routers: the DHT path ends at once unless a test sets one
    dht.lookupRunTime = std::chrono::seconds(5);
    DhtDiscovery::setSettings(dht);
    // Removes any stored pool and stamp, so that init() sees only what the test itself has put
    // there.
    Preferences::clear();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const QString& line : lines) std::fprintf(stderr, "%s\n", qPrintable(line));
    }
    AppDataFixture::TearDown();
  }
  void useMirrors(QStringList mirrors) {
    NodeDiscovery::Settings s;
    s.pointerMirrors = std::move(mirrors);
    s.nodeHttpPort = http.port();
    NodeDiscovery::setSettings(s);
  }
  QStringList ips(const std::vector<MoxNodeEntry>& entries) {
    QStringList out;
    for (const auto& e : entries) out << e.ip;
    return out;
  }

  // The servers below need the application's event loop from the moment they exist.
  bool _appReady = (mox::testing::ensureApp(), true);
  // Members are initialised in the order they are declared, so this must stay below _appReady.
  TinyHttpServer http;
  QStringList lines;
  // Declared after lines, so it is destroyed first and the callback can't write to a list that is
  // gone.
  platform::ScopedDiagSink sink{[this](const QString& line) { lines << line; }};
};

TEST_F(NodeDiscoveryTest, MirrorsThatAnswerGarbageOrHangAreSkipped) {
  http.route("/garbage", {200, "\xff\xfe{not json", false});
  // The last field makes the server hold the request without answering, which the refresh has to
  // end by its own timeout.
  http.route("/hang", {200, {}, true});
  http.route("/pool.json", {200,
                            body({{"relays",
                                   {{{"endpoint", "wss://127.0.0.1:9000/ws"}, {"relay_id", "a"}},
                                    {{"address", "127.0.0.2:7771"}}}}}),
                            false});
  http.route("/relay-pool", {200, body(nodeFeed({})), false});  // the liveness probe
  useMirrors({http.url("/garbage"), http.url("/hang"), http.url("/pool.json")});

  auto pool = runTask(NodeDiscovery::refresh());
  EXPECT_EQ(ips(pool), (QStringList{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(http.hits("/relay-pool"), 1);
  EXPECT_TRUE(lines.filter("Pointer mirror failed (" + http.url("/garbage")).size() == 1);
  EXPECT_TRUE(lines.filter("Pointer mirror failed (" + http.url("/hang") + "): timed out").size() ==
              1);
  EXPECT_TRUE(lines.contains("[NodeDiscovery] Pool refreshed: 2 nodes"));

  // The pool was stored with its stamp, and a fresh start loads it back.
  EXPECT_TRUE(Preferences::contains(NodeDiscovery::kLastFetchPreference));
  NodeDiscovery::Instance freshStart;
  // With no mirrors and no routers, the two nodes that init() counts can come only from the stored
  // copy.
  useMirrors({});
  EXPECT_EQ(runTask(NodeDiscovery::init()), 2);
  EXPECT_EQ(ips(NodeDiscovery::all()), (QStringList{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(NodeDiscovery::backgroundRefreshesStarted(), 0);  // stamp is fresh
}

TEST_F(NodeDiscoveryTest, DeadMirroredNodesFallBackToADhtCandidateThatProvesItself) {
  // The mirror lists hosts none of which answers /relay-pool; the DHT names 127.0.0.1, whose
  // feed lists another node but not itself.
  http.route("/pool.json", {200, body({{"nodes", {{{"address", "127.0.0.2"}}}}}), false});
  http.route("/relay-pool", {200, body(nodeFeed({"198.51.100.7:7771"})), false});
  useMirrors({http.url("/pool.json")});
  TinyDhtNode router('\x11');
  router.peers = {compactPeer(0x7f000001, 7771)};
  // Starts from the settings made in SetUp and changes only the routers, which keeps the
  // five-second lookup time.
  auto dht = DhtDiscovery::settings();
  dht.routers = {router.router()};
  DhtDiscovery::setSettings(dht);

  auto pool = runTask(NodeDiscovery::refresh());
  EXPECT_EQ(ips(pool), (QStringList{"198.51.100.7", "127.0.0.1"}));
  EXPECT_FALSE(lines.filter("every mirrored node is unreachable").isEmpty());
  EXPECT_FALSE(lines.filter("DHT candidate 127.0.0.1 served a signed pool").isEmpty());
}

TEST_F(NodeDiscoveryTest, CandidatesThatFailTheShapeTestBecomeDialTargets) {
  http.route("/relay-pool", {200, body({{"nodes", {{{"address", "9.9.9.9"}}}}}), false});
  useMirrors({});
  TinyDhtNode router('\x11');
  router.peers = {compactPeer(0x7f000001, 7771)};
  auto dht = DhtDiscovery::settings();
  dht.routers = {router.router()};
  DhtDiscovery::setSettings(dht);

  auto pool = runTask(NodeDiscovery::refresh());
  EXPECT_EQ(ips(pool), QStringList{"127.0.0.1"});
  // An answer of the wrong shape counts as a failed attempt, so the candidate is asked again until
  // the attempts run out.
  EXPECT_EQ(http.hits("/relay-pool"), NodeDiscovery::kDhtProbeAttempts);
}

TEST_F(NodeDiscoveryTest, EmptyRefreshKeepsPoolAndBackgroundRefreshAfterOneHour) {
  platform::ScopedFakeClock clock(10'000'000);
  Json stored = Json::array({MoxNodeEntry::forHost("10.0.0.1", 1).toJson()});
  Preferences::setString(NodeDiscovery::kPoolPreference,
                         QString::fromStdString(json::compact(stored)));
  // The stamp is 6'400'000, exactly one hour old. That is not yet due; after the clock moves on by
  // 1 ms the next init() starts a background refresh.
  Preferences::setInt(NodeDiscovery::kLastFetchPreference, 10'000'000 - 3'600'000);
  useMirrors({});
  EXPECT_EQ(runTask(NodeDiscovery::init()), 1);
  EXPECT_EQ(NodeDiscovery::backgroundRefreshesStarted(), 0);
  clock.advance(1);
  EXPECT_EQ(runTask(NodeDiscovery::init()), 1);
  EXPECT_EQ(NodeDiscovery::backgroundRefreshesStarted(), 1);
  // That refresh found nothing: pool, stored copy and stamp stay.
  EXPECT_EQ(ips(runTask(NodeDiscovery::refresh())), QStringList{"10.0.0.1"});
  // An empty refresh must not renew the stamp, or an old pool would pass for a fresh one for
  // another hour.
  EXPECT_EQ(Preferences::getInt(NodeDiscovery::kLastFetchPreference), 10'000'000 - 3'600'000);

  // An unreadable stored copy leaves the pool as it was.
  NodeDiscovery::Instance freshStart;
  useMirrors({});
  // The second element has a number for its nickname. Unlike a pool document, where a bad element
  // is skipped, the stored copy is then refused as a whole, and the readable first element isn't
  // loaded either.
  Preferences::setString(NodeDiscovery::kPoolPreference,
                         R"([{"address":"a"},{"ip":"b","nickname":3}])");
  // Equal to the fake clock's current time, so the stamp is fresh and no background refresh is
  // due.
  Preferences::setInt(NodeDiscovery::kLastFetchPreference, 10'000'001);
  EXPECT_EQ(runTask(NodeDiscovery::init()), 0);
  EXPECT_FALSE(lines.filter("[NodeDiscovery] Cache load error").isEmpty());
}

TEST_F(NodeDiscoveryTest, FailureCountsOrderTheChoiceOfTheNextNode) {
  http.route(
      "/pool.json",
      {200, body({{"nodes", {{{"address", "127.0.0.1"}}, {{"address", "127.0.0.3"}}}}}), false});
  http.route("/relay-pool", {200, "{}", false});
  useMirrors({http.url("/pool.json")});
  runTask(NodeDiscovery::refresh());
  const QString first = "wss://127.0.0.1:443", second = "wss://127.0.0.3:443";
  // The address passed in is the one to move away from, so the other node is returned.
  EXPECT_EQ(NodeDiscovery::getNextNode(first)->address, second);
  NodeDiscovery::markFailure(second);
  // An address that is not in the pool must change nothing.
  NodeDiscovery::markFailure("wss://nobody:443");
  EXPECT_EQ(NodeDiscovery::all().front().address, first);
  // An empty address excludes no node, so the choice falls on the one with the fewest failures:
  // first has 0, second has 1.
  EXPECT_EQ(NodeDiscovery::getNextNode(QString())->address, first);
  NodeDiscovery::markSuccess(second);
  // One success clears the count completely, and second still has its place behind first.
  EXPECT_EQ(NodeDiscovery::all()[1].failCount, 0);
}

}  // namespace
}  // namespace mox::sdk
