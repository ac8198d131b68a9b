// The peer mesh's logic without sockets: nodes in memory meet, prove their keys, keep one link
// per pair, check every signed message, answer requests, share their pools, and find each other
// again after a loss. A scripted far end plays the peers a real node cannot be made to be.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "common/sqlite/sqlite.h"
#include "gateway/node_pool.h"
#include "mesh/memory_mesh.h"
#include "support/node_process.h"

namespace mox::node::mesh {
namespace {

using json::Json;
using namespace std::chrono_literals;
using test::MemoryLink;
using test::MemoryNetwork;
using test::MemoryNode;
using test::settle;

// The mesh ports are two apart because the port above each one serves as that node's citizen port:
// node A takes 7001 and 7002, node B 7003 and 7004.
constexpr std::uint16_t kPortA = 7001;
constexpr std::uint16_t kPortB = 7003;
constexpr std::uint16_t kPortC = 7005;

// Gives the same text the mesh stores as a peer's meshAddress, so tests can use it both as a
// bootstrap entry and as an expected value.
std::string at(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// One-sided: it asks what node holds about other, not the reverse. A test that needs a mutual link
// has to call it in both directions.
bool knows(const MemoryNode& node, const MemoryNode& other) {
  return node.mesh->peer(other.nodeId).has_value();
}

// The messages a link carried, a batch's one by one.
std::vector<Json> messagesIn(const std::vector<Json>& frames) {
  // Frames that are not batches pass through untouched, handshake frames included, so callers
  // filter by type. A batch's messages take the batch's place: a frame x followed by a batch of y
  // and z gives x, y, z.
  std::vector<Json> out;
  for (const auto& frame : frames) {
    if (json::getString(frame, "type") != kPeerBatch) {
      out.push_back(frame);
      continue;
    }
    for (const auto& inner : frame["body"]["messages"]) out.push_back(inner);
  }
  return out;
}

// ---- handshake, against a scripted far end

class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest() : node(io, kPortA) { node.mesh->begin(); }

  // A link to the node from `remote`, as if accepted; the node's hello is its first frame.
  std::shared_ptr<MemoryLink> open(const std::string& remote = "127.0.0.1") {
    // Each link gets an id of its own, from 101 upwards, so several can be open on the one node
    // within a test.
    auto link = std::make_shared<MemoryLink>(io, ++nextId, remote, *node.mesh);
    node.mesh->linkOpened(link, false, {});
    return link;
  }
  // Settling the loop before returning means the node's reaction, a frame sent or a close code,
  // can be checked right after the call.
  void receive(const std::shared_ptr<MemoryLink>& link, const Json& frame) {
    node.mesh->linkFrame(link, Json(frame));
    settle(io);
  }
  // Read back from what the node sent on this link. at(0) throws if no hello went out, so this
  // must follow open().
  std::string challengeOf(const MemoryLink& link) const {
    return json::getString(link.ofType("PEER_HELLO").at(0), "challenge");
  }

  // A hello with no flaw in it, which tests then spoil one field at a time. The node id is the
  // SHA-256 of the raw key bytes, not of their hex text, and ts comes from the node's own clock,
  // so the skew is zero.
  Json helloFrom(const crypto::Ed25519KeyPair& keys) const {
    PeerHello hello;
    hello.nodeId = crypto::sha256Hex(crypto::asBytes(keys.publicKey));
    hello.publicKeyHex = crypto::toHex(keys.publicKey);
    hello.challenge = crypto::randomHex(32);
    hello.network = "test-network";
    hello.version = "1.0.0";
    hello.meshPort = kPortB;
    hello.citizenPort = kPortB + 1;
    hello.ts = node.wallMs;
    hello.dialed = "198.51.100.1:" + std::to_string(kPortA);
    return hello.toJson();
  }
  // The signed text names the signer third and the node it is meant for fourth. The order matters:
  // swapping the two ids gives a different text, which is what keeps a proof from being reflected.
  Json proofFrom(const crypto::Ed25519KeyPair& keys, const std::string& challenge) const {
    const auto text = proofText("test-network", challenge,
                                crypto::sha256Hex(crypto::asBytes(keys.publicKey)), node.nodeId);
    return Json{
        {"type", "PEER_PROOF"},
        {"signature", crypto::toHex(*crypto::ed25519Sign(keys.seed, crypto::asBytes(text)))}};
  }

  // Declared before node, so it is built first and destroyed last. The node and its links run on
  // this context and need it for as long as they live.
  asio::io_context io;
  MemoryNode node;
  std::uint64_t nextId = 100;
};

// All the cases run against one node, each on a new link. The good case comes first, so its peer
// stays verified while the flawed ones follow, several of them under the same key.
TEST_F(HandshakeTest, AProvenKeyIsVerifiedAndEveryFlawEndsTheLink) {
  const auto peer = crypto::ed25519Generate();
  const auto stranger = crypto::ed25519Generate();
  struct Case {
    const char* name;
    // A function rather than a fixed list, because a proof can be signed only after the link has
    // opened and the node has sent its challenge.
    std::function<std::vector<Json>(const MemoryLink&)> frames;
    std::optional<PeerClose> closed;  // nullopt: verified
  };
  // Changes one field of an otherwise good hello, so the close code can be put down to that field
  // alone.
  auto with = [&](const char* key, Json value) {
    auto hello = helloFrom(peer);
    hello[key] = std::move(value);
    return hello;
  };
  // Each flaw must end with its own close code, so a check that fires for the wrong reason fails
  // the test too. The clock case adds 61'000 ms, that is 61 s, to the node's time.
  const std::vector<Case> cases{
      {"a proven key",
       [&](const MemoryLink& l) {
         return std::vector<Json>{helloFrom(peer), proofFrom(peer, challengeOf(l))};
       },
       std::nullopt},
      {"anything before the hello",
       [&](const MemoryLink&) {
         return std::vector<Json>{Json{{"type", "POOL_SHARE"}}};
       },
       PeerClose::NotVerified},
      {"a node id that is not the key's hash",
       [&](const MemoryLink&) { return std::vector<Json>{with("node_id", std::string(64, 'a'))}; },
       PeerClose::BadHello},
      {"no mesh port", [&](const MemoryLink&) { return std::vector<Json>{with("mesh_port", 0)}; },
       PeerClose::BadHello},
      {"another network",
       [&](const MemoryLink&) { return std::vector<Json>{with("network", "other-network")}; },
       PeerClose::WrongNetwork},
      {"our own key", [&](const MemoryLink&) { return std::vector<Json>{helloFrom(node.keys)}; },
       PeerClose::SelfConnection},
      {"a clock 61 s ahead",
       [&](const MemoryLink&) { return std::vector<Json>{with("ts", node.wallMs + 61'000)}; },
       PeerClose::ClockSkew},
      {"a proof of another challenge",
       [&](const MemoryLink&) {
         // The signature is genuine and made with the right key. Just the challenge differs, as it
         // would for a proof recorded on another link.
         return std::vector<Json>{helloFrom(peer), proofFrom(peer, crypto::randomHex(32))};
       },
       PeerClose::BadProof},
      {"a proof by another key",
       [&](const MemoryLink& l) {
         // The hello presents one key and the proof is signed with another, so knowing somebody's
         // public key is not enough to pass as them.
         return std::vector<Json>{helloFrom(peer), proofFrom(stranger, challengeOf(l))};
       },
       PeerClose::BadProof},
      {"a message before the proof",
       [&](const MemoryLink&) {
         // Here the hello is good, so the refusal shows that a hello alone does not open the link
         // to other messages.
         return std::vector<Json>{helloFrom(peer), Json{{"type", "POOL_SHARE"}, {"body", {}}}};
       },
       PeerClose::NotVerified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = open();
    for (const auto& frame : c.frames(*link)) receive(link, frame);
    if (c.closed) {
      EXPECT_EQ(link->closeCode, static_cast<std::uint16_t>(*c.closed));
      EXPECT_EQ(link->closeReason, peerCloseReason(*c.closed));
    } else {
      // Verification works both ways: besides accepting the peer, the node must have sent exactly
      // one proof of its own.
      EXPECT_FALSE(link->closeCode);
      ASSERT_EQ(link->ofType("PEER_PROOF").size(), 1u);
      EXPECT_TRUE(node.mesh->peer(crypto::sha256Hex(crypto::asBytes(peer.publicKey))));
    }
  }
  // The one peer is that of the good case. None of the flawed links added a second, and none
  // displaced the first, although several of them used its key.
  EXPECT_EQ(node.mesh->verifiedPeers().size(), 1u);
}

// Several messages go under one signature only to a peer that said it takes them: to another,
// each is an envelope of its own, as it expects.
TEST_F(HandshakeTest, BatchesGoOnlyToAPeerThatTakesThem) {
  asio::thread_pool signers(2);
  node.mesh->setSigners(signers.get_executor());
  // Covers the four combinations of a peer that takes batches or not with messages sent on from
  // the loop or from the signing threads. The grouping must not depend on which thread sends.
  for (const auto& [takes, fromSigners] :
       {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(takes ? "takes batches" : "an older peer");
    SCOPED_TRACE(fromSigners ? "sent on by the signers" : "sent from the loop");
    const auto peer = crypto::ed25519Generate();
    const auto peerId = crypto::sha256Hex(crypto::asBytes(peer.publicKey));
    auto link = open();
    link->fromAnyThread = fromSigners;
    auto hello = helloFrom(peer);
    // An older peer leaves the field out altogether, so it is erased here instead of being set to
    // false.
    hello.erase("batches");
    if (takes) hello["batches"] = true;
    receive(link, hello);
    receive(link, proofFrom(peer, challengeOf(*link)));
    ASSERT_TRUE(node.mesh->peer(peerId));
    EXPECT_TRUE(json::getBool(link->ofType("PEER_HELLO").at(0), "batches"));

    // The loop does not run between these calls, so all thirty messages are waiting when it next
    // turns. That is what lets them share a batch.
    for (int i = 0; i < 30; ++i) node.mesh->sendTo(peerId, "TEST_NOTE", Json{{"n", i}});
    std::vector<Json> notes;
    // Signing happens on real threads, so settling the loop once may find nothing finished yet.
    // The wait polls with a 1 ms sleep and gives up after 2000 rounds, so a lost message fails the
    // test instead of hanging it.
    for (int round = 0; round < 2000 && notes.size() < 30; ++round) {
      settle(io);
      std::this_thread::sleep_for(1ms);
      notes = messagesIn(link->sent);
      // The link also recorded the node's hello and proof, which would upset the count of notes.
      std::erase_if(notes, [](const Json& m) { return json::getString(m, "type") != "TEST_NOTE"; });
    }
    ASSERT_EQ(notes.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(notes[static_cast<std::size_t>(i)]["body"]["n"], i);
    // Handshake frames carry no sig and are passed over. A batch is checked as a single signed
    // frame, a lone message by its own signature.
    for (const auto& frame : link->sent) {
      if (frame.contains("sig")) {
        EXPECT_TRUE(peerSignatureValid(frame, node.keys.publicKey));
      }
    }
    // Sent on one turn of the loop, they leave together.
    EXPECT_EQ(link->ofType("TEST_NOTE").size(), takes ? 0u : 30u);
    // With batches, the thirty notes make one batch frame and no frames of their own. Without,
    // they make thirty frames and no batch.
    EXPECT_EQ(link->ofType(kPeerBatch).size(), takes ? 1u : 0u);
  }
}

// The node's proof is its answer to the peer's hello. It does not wait for the peer's proof, so no
// proof needs to be sent in this test.
TEST_F(HandshakeTest, OurProofNamesBothEndsAndTheirChallenge) {
  const auto peer = crypto::ed25519Generate();
  auto link = open();
  const auto hello = helloFrom(peer);
  receive(link, hello);
  const auto proof =
      crypto::fromHex(json::getString(link->ofType("PEER_PROOF").at(0), "signature"));
  const auto peerId = json::getString(hello, "node_id");
  // This is the peer's challenge, not the node's: each side signs the value the other one chose.
  const auto challenge = json::getString(hello, "challenge");
  EXPECT_TRUE(crypto::ed25519Verify(
      node.keys.publicKey,
      crypto::asBytes(proofText("test-network", challenge, node.nodeId, peerId)), *proof));
  // Reflected back at us, or shown to a third node, it proves nothing.
  EXPECT_FALSE(crypto::ed25519Verify(
      node.keys.publicKey,
      crypto::asBytes(proofText("test-network", challenge, peerId, node.nodeId)), *proof));
}

// Advancing the clock closes nothing until tick() looks at it. At 9 s the link is still tolerated
// and at 10 s it is closed, so the limit lies above 9 s and no higher than 10 s.
TEST_F(HandshakeTest, AnUnfinishedHandshakeTimesOut) {
  auto link = open();
  node.advance(9s);
  node.mesh->tick();
  EXPECT_FALSE(link->closeCode);
  node.advance(1s);
  node.mesh->tick();
  EXPECT_EQ(link->closeCode, static_cast<std::uint16_t>(PeerClose::HandshakeTimeout));
}

TEST_F(HandshakeTest, TheFirstPeerFromThePublicInternetProvesInboundReachability) {
  node.mesh->reachability().setReachability("circuit-relay-unverified", "");
  auto handshake = [&](const std::string& remote) {
    // A new key for each handshake makes each remote a new peer, not a second link to one already
    // known.
    const auto peer = crypto::ed25519Generate();
    auto link = open(remote);
    receive(link, helloFrom(peer));
    receive(link, proofFrom(peer, challengeOf(*link)));
  };
  handshake("192.168.1.20");  // a neighbour proves nothing about the outside
  EXPECT_FALSE(node.mesh->reachability().proven());
  handshake("198.51.100.7");
  EXPECT_TRUE(node.mesh->reachability().proven());
  // The relay method becomes direct-inbound, as provenMethod() maps it, because a peer from
  // outside has now reached the node without a relay.
  EXPECT_EQ(node.mesh->reachability().method(), "direct-inbound");
  EXPECT_EQ(node.mesh->reachability().publicAddress(), "198.51.100.1:443");
  // An unverified method is put back by hand after the proof. If the next public peer proved
  // reachability again, this value would be replaced, so its survival shows that the proof is
  // taken once.
  node.mesh->reachability().setReachability("direct-upnp-unverified", "");
  handshake("203.0.113.50");
  EXPECT_EQ(node.mesh->reachability().method(), "direct-upnp-unverified");  // once only
}

TEST(InboundProofTest, MethodsAddressesAndTheLine) {
  // The two directly reachable methods lose their unverified ending. Both relay forms turn into
  // direct-inbound, since the proof came by a direct connection, and plugin-ingress stays as it
  // is.
  const std::vector<std::pair<std::string, std::string>> methods{
      {"direct-unverified", "direct"},
      {"operator-configured-unverified", "operator-configured"},
      {"circuit-relay-unverified", "direct-inbound"},
      {"circuit-relay", "direct-inbound"},
      {"plugin-ingress", "plugin-ingress"},
  };
  for (const auto& [method, proven] : methods) EXPECT_EQ(provenMethod(method), proven) << method;

  for (const auto* ip : {"198.51.100.7", "8.8.8.8", "2001:db8::1", "::ffff:198.51.100.7"}) {
    EXPECT_TRUE(isPublicAddress(ip)) << ip;
  }
  // Besides the private ranges this covers link-local, carrier-grade NAT, unspecified and
  // multicast addresses. Empty text and host names are not public either: a name is not resolved
  // to find out.
  for (const auto* ip : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1",
                         "169.254.1.1", "100.64.0.1", "0.0.0.0", "224.0.0.1", "::1", "fe80::1",
                         "fd00::1", "::ffff:10.0.0.1", "", "a-host-name"}) {
    EXPECT_FALSE(isPublicAddress(ip)) << ip;
  }
  EXPECT_TRUE(isPublicAddress("172.32.0.1"));
  EXPECT_EQ(inboundProofLine("198.51.100.7", "node.example.org:443", "direct"),
            "      ✓ Inbound reachability PROVEN by 198.51.100.7 — now advertising "
            "node.example.org:443 (direct)");
  // When the address of the proving peer is empty, the line says "a peer" in its place.
  EXPECT_EQ(inboundProofLine("", "a:443", "direct-inbound"),
            "      ✓ Inbound reachability PROVEN by a peer — now advertising a:443 "
            "(direct-inbound)");
}

TEST(MeshAddressTest, PortsOfAddresses) {
  EXPECT_EQ(portOf("127.0.0.1:7771"), 7771);
  EXPECT_EQ(portOf("[::1]:7771"), 7771);
  EXPECT_EQ(portOf("host.example:65535"), 65535);
  // A bare ::1 must not be read as port 1, which a plain split at the last colon would do. Port 0,
  // 65536, an empty port and trailing letters give nothing rather than a nearby number.
  for (const auto* bad :
       {"127.0.0.1", "::1", "host:0", "host:65536", "host:", "host:7x", "[::1]"}) {
    EXPECT_FALSE(portOf(bad)) << bad;
  }
  // The brackets keep the colons of an IPv6 address apart from the one before the port, so
  // portOf() can read the result back.
  EXPECT_EQ(joinHostPort("::1", 7771), "[::1]:7771");
  EXPECT_EQ(joinHostPort("10.0.0.1", 7771), "10.0.0.1:7771");
}

// ---- nodes meeting in memory

class MeshTest : public ::testing::Test {
 protected:
  MeshTest() : net(io) {}

  // Nodes are held by pointer, so the reference returned stays valid as more are added. The node
  // can be dialled at its port but has not begun; each test decides the order in which nodes
  // start.
  MemoryNode& add(std::uint16_t port, std::vector<std::string> bootstrap = {}) {
    nodes.push_back(std::make_unique<MemoryNode>(io, port, std::move(bootstrap)));
    net.attach(*nodes.back(), port);
    return *nodes.back();
  }
  // All clocks move before the first tick. If each node ticked right after its own advance, it
  // could send to a peer whose clock was still behind, and a step of 120 s would then look like
  // clock skew.
  void advanceAll(std::chrono::milliseconds by) {
    for (auto& n : nodes) n->advance(by);
    for (auto& n : nodes) n->mesh->tick();
    settle(io);
  }

  // Members are destroyed in reverse order: the nodes go first, then the network, then the context
  // they both run on.
  asio::io_context io;
  MemoryNetwork net;
  std::vector<std::unique_ptr<MemoryNode>> nodes;
};

TEST_F(MeshTest, TwoNodesMeetOnceWhenBothDialAtTheSameTime) {
  auto& a = add(kPortA, {at(kPortB)});
  auto& b = add(kPortB, {at(kPortA)});
  std::vector<std::string> joined;
  a.mesh->addPeerListener([&](const PeerInfo& p) { joined.push_back(p.nodeId); }, {});
  a.mesh->begin();
  b.mesh->begin();
  settle(io);

  ASSERT_TRUE(knows(a, b));
  ASSERT_TRUE(knows(b, a));
  // The network lists both ends of each link and keeps the closed ones, so two dials leave 2 x 2 =
  // 4 entries even though one link survives.
  EXPECT_EQ(net.links.size(), 4u);  // both dialled: two links were made, one is kept
  const auto fromA = net.linksBetween(a, b);
  const auto fromB = net.linksBetween(b, a);
  ASSERT_EQ(fromA.size(), 1u);
  ASSERT_EQ(fromB.size(), 1u);
  // The survivor is the link dialled by the lower id, on both ends.
  const bool aDialled = a.mesh->peer(b.nodeId)->dialledByUs;
  // Both ends must choose the same survivor, or each could close the link the other kept.
  // Comparing ids lets them agree without another message, and the check holds whichever id is the
  // lower.
  EXPECT_EQ(aDialled, a.nodeId < b.nodeId);
  EXPECT_EQ(b.mesh->peer(a.nodeId)->dialledByUs, !aDialled);
  EXPECT_EQ(a.mesh->peer(b.nodeId)->meshAddress, at(kPortB));
  EXPECT_EQ(b.mesh->peer(a.nodeId)->meshAddress, at(kPortA));
  EXPECT_EQ(b.mesh->peer(a.nodeId)->citizenAddress, at(kPortA + 1));

  // Nothing churns afterwards: no redial of a node already met.
  const auto linkCount = net.links.size();
  // A lost peer is dialled again after 1 s, so five seconds are enough for an unwanted redial to
  // show up as new links.
  advanceAll(5s);
  EXPECT_EQ(net.links.size(), linkCount);
  EXPECT_FALSE(joined.empty());
  // The number of join events is left open while the two links are being reduced to one. What
  // counts is that the listener heard of b and of nobody else.
  for (const auto& id : joined) EXPECT_EQ(id, b.nodeId);
}

// Two nodes that have already verified each other, joined by the single link b dialled. Tests
// build envelopes with b's key or another one and feed them to a's end of that link, so what b
// itself would agree to send does not limit them.
class SignedMessageTest : public MeshTest {
 protected:
  SignedMessageTest() : a(add(kPortA)), b(add(kPortB, {at(kPortA)})) {
    a.mesh->registerHandler("TEST_NOTE", [this](const PeerMessage& m) { handled.push_back(m); });
    a.mesh->begin();
    b.mesh->begin();
    settle(io);
    link = net.linksBetween(a, b).at(0);  // a's end: frames injected here come "from b"
  }

  // The default argument is evaluated at each call, so two notes have different ids and neither is
  // taken for a replay of the other. A test that wants a replay has to reuse a note or its
  // envelope.
  PeerMessage note(std::string id = newMessageId()) const {
    PeerMessage m;
    m.type = "TEST_NOTE";
    m.from = b.nodeId;
    m.to = a.nodeId;
    m.id = std::move(id);
    m.ts = b.wallMs;
    m.body = Json{{"text", "hello"}};
    return m;
  }
  // Hands the frame straight to a as if it had arrived on the link, then settles the loop so that
  // handled and refusedCount() are up to date.
  void inject(const Json& envelope) {
    a.mesh->linkFrame(link, Json(envelope));
    settle(io);
  }

  MemoryNode& a;
  MemoryNode& b;
  std::shared_ptr<MemoryLink> link;
  std::vector<PeerMessage> handled;
};

TEST_F(SignedMessageTest, OnlyAFreshCorrectlySignedMessageForUsReachesItsHandler) {
  // It is not attached to the network and never begins. It serves as a key and an id to sign and
  // address messages with.
  const MemoryNode c(io, kPortC);  // a third key, never linked to a
  struct Case {
    const char* name;
    Json envelope;
    bool handled;
  };
  // The order of sealing and changing decides what is tested. Changed after sealing, the signature
  // no longer fits; the ones below are changed first and sealed afterwards, so their signatures
  // are correct and another rule has to refuse them.
  auto tampered = b.seal(note());
  tampered["body"]["text"] = "changed after signing";
  auto forOther = note();
  forOther.to = c.nodeId;
  auto fromOther = note();
  fromOther.from = c.nodeId;
  auto stale = note();
  stale.ts -= 61'000;
  auto ahead = note();
  ahead.ts += 61'000;
  auto noId = b.seal(note());
  noId.erase("id");
  const std::vector<Case> cases{
      {"valid", b.seal(note()), true},
      {"body changed after signing", tampered, false},
      {"signed by another key", c.seal(note()), false},
      {"addressed to another node", b.seal(forOther), false},
      {"from a node not on this link", c.seal(fromOther), false},
      {"61 s old", b.seal(stale), false},
      {"61 s ahead", b.seal(ahead), false},
      {"no id", noId, false},
      {"not an envelope", Json::array({1, 2}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handled.clear();
    // The counter runs over the node's whole life, so each case compares it with its value just
    // before.
    const auto refusedBefore = a.mesh->refusedCount();
    inject(c.envelope);
    EXPECT_EQ(handled.size(), c.handled ? 1u : 0u);
    EXPECT_EQ(a.mesh->refusedCount(), refusedBefore + (c.handled ? 0 : 1));
    // Unlike a flaw in the handshake, a bad message from a verified peer is dropped and counted
    // but does not cost the link.
    EXPECT_TRUE(link->isOpen());
  }
}

// Signed on other threads, messages still reach the peer in the order they were sent, each
// correctly signed; those still being signed when the sender stops go out before its links
// close.
TEST_F(SignedMessageTest, MessagesSignedOffTheLoopLeaveInTheOrderTheyWereSent) {
  // With four threads a later signature can be finished before an earlier one, so the order on the
  // wire has to be restored after signing.
  asio::thread_pool signers(4);
  b.mesh->setSigners(signers.get_executor());
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(b.mesh->sendTo(a.nodeId, "TEST_NOTE", Json{{"n", i}}));
  }
  for (int round = 0; round < 2000 && handled.size() < kCount; ++round) {
    settle(io);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(handled.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(handled[static_cast<std::size_t>(i)].body["n"], i);
  EXPECT_EQ(a.mesh->refusedCount(), 0u);

  // Still being signed as the sender stops: on the wire, in order, before its close.
  const auto bEnd = net.linksBetween(b, a).at(0);
  const auto sentBefore = bEnd->sent.size();
  // The loop is not run between these sends and stop(), so stop() itself has to bring out what is
  // still being signed. Returning early would lose the tail of the messages.
  for (int i = 0; i < 20; ++i) b.mesh->sendTo(a.nodeId, "TEST_NOTE", Json{{"n", i}});
  b.mesh->stop();
  const std::vector<Json> last(bEnd->sent.begin() + static_cast<std::ptrdiff_t>(sentBefore),
                               bEnd->sent.end());
  const auto notes = messagesIn(last);
  ASSERT_EQ(notes.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(notes[static_cast<std::size_t>(i)]["body"]["n"], i);
  for (const auto& frame : last) EXPECT_TRUE(peerSignatureValid(frame, b.keys.publicKey));
  EXPECT_FALSE(bEnd->isOpen());
}

// A batch checked in shares on the signature threads: the forged messages among good ones are
// refused, each counted, and the good ones handled in the order they came.
TEST_F(SignedMessageTest, ABatchCheckedInSharesRefusesOnlyItsForgedMessages) {
  // Of the forty messages, six are signed by c (3, 10, 17, 24, 31, 38) and five are changed after
  // signing (5, 12, 19, 26, 33). That leaves 29 good ones and 11 to be refused.
  asio::thread_pool signers(4);
  a.mesh->setSigners(signers.get_executor());
  const MemoryNode c(io, kPortC);
  std::vector<int> good;
  for (int i = 0; i < 40; ++i) {
    auto m = note();
    m.body = Json{{"n", i}};
    Json envelope;
    if (i % 7 == 3) {
      envelope = c.seal(m);  // signed by a key that is not b's
    } else if (i % 7 == 5) {
      envelope = b.seal(m);
      envelope["body"]["n"] = -1;  // changed after signing
    } else {
      envelope = b.seal(m);
      good.push_back(i);
    }
    // Fed directly rather than through inject(), which would settle the loop after each one. The
    // forty must be waiting together to be checked in shares.
    a.mesh->linkFrame(link, std::move(envelope));
  }
  for (int round = 0; round < 2000 && handled.size() < good.size(); ++round) {
    settle(io);
    std::this_thread::sleep_for(1ms);
  }
  // The wait above ends as soon as enough messages are handled. One more turn lets a forged
  // message that slipped through show up in the count.
  settle(io);
  ASSERT_EQ(handled.size(), good.size());
  for (std::size_t i = 0; i < good.size(); ++i) EXPECT_EQ(handled[i].body["n"], good[i]);
  EXPECT_EQ(a.mesh->refusedCount(), 40u - good.size());
  EXPECT_TRUE(link->isOpen());
}

// A batch's one signature covers all its messages; each of them is then checked and handled as
// if it had come alone.
TEST_F(SignedMessageTest, EachMessageOfABatchIsCheckedAsIfItCameAlone) {
  // Delivered alone first, so its id is already known to a when the same note turns up again
  // inside a batch below.
  const auto seen = note();
  inject(b.seal(seen));
  const auto batchOf = [&](std::vector<PeerMessage> messages) {
    // Returns the text of each envelope made. These few small notes must fit in one, which the
    // check below confirms before the first is used.
    const auto texts = sealPeerMessages(
        messages,
        [seed = b.keys.seed](crypto::ByteView m) { return *crypto::ed25519Sign(seed, m); },
        b.wallMs);
    EXPECT_EQ(texts.size(), 1u);
    return *json::parse(texts.at(0));
  };
  const auto numbered = [&](int n) {
    auto m = note();
    m.body = Json{{"n", n}};
    return m;
  };
  auto stale = numbered(2);
  // Its batch is sealed with a current time, so the refusal must come from the message's own
  // timestamp.
  stale.ts -= 61'000;
  // Just the second note is altered, but the one signature covers both. The first cannot be
  // trusted either, so nothing is handled and the whole envelope counts as one refusal.
  auto tampered = batchOf({numbered(1), numbered(2)});
  tampered["body"]["messages"][1]["body"]["n"] = 7;
  // A batch within a batch refuses the whole envelope, even the good note ahead of it, and counts
  // once. A stale or repeated message, by contrast, costs only itself.
  auto withBatchInside = numbered(1);
  withBatchInside.type = std::string(kPeerBatch);
  withBatchInside.body = Json{{"messages", Json::array({numbered(3).body})}};
  struct Case {
    const char* name;
    Json envelope;
    std::vector<int> handled;  // the notes' numbers, in order
    std::size_t refused;
  };
  const std::vector<Case> cases{
      {"three notes", batchOf({numbered(1), numbered(2), numbered(3)}), {1, 2, 3}, 0},
      {"a message changed after signing", tampered, {}, 1},
      {"an id seen before", batchOf({numbered(1), seen, numbered(3)}), {1, 3}, 1},
      {"a stale message", batchOf({numbered(1), stale, numbered(3)}), {1, 3}, 1},
      {"a batch inside", batchOf({numbered(1), withBatchInside}), {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handled.clear();
    const auto refusedBefore = a.mesh->refusedCount();
    inject(c.envelope);
    std::vector<int> numbers;
    for (const auto& m : handled) numbers.push_back(json::getInt(m.body, "n"));
    EXPECT_EQ(numbers, c.handled);
    EXPECT_EQ(a.mesh->refusedCount(), refusedBefore + c.refused);
    EXPECT_TRUE(link->isOpen());
  }
}

// Work a handler leaves for afterHandling() runs once the envelope's every message is handled,
// and at once outside a handler.
TEST_F(SignedMessageTest, WorkLeftForAfterHandlingRunsOnceTheEnvelopeIsHandled) {
  std::vector<std::string> order;
  a.mesh->registerHandler("TEST_GATHER", [&](const PeerMessage& m) {
    order.push_back("note " + std::to_string(json::getInt(m.body, "n")));
    // The number is copied into the closure because the work runs after the handler has returned,
    // when m may no longer exist.
    a.mesh->afterHandling(
        [&, n = json::getInt(m.body, "n")] { order.push_back("after " + std::to_string(n)); });
  });
  std::vector<PeerMessage> messages;
  for (int n = 1; n <= 3; ++n) {
    auto m = note();
    m.type = "TEST_GATHER";
    m.body = Json{{"n", n}};
    messages.push_back(std::move(m));
  }
  const auto texts = sealPeerMessages(
      messages, [seed = b.keys.seed](crypto::ByteView m) { return *crypto::ed25519Sign(seed, m); },
      b.wallMs);
  ASSERT_EQ(texts.size(), 1u);
  inject(*json::parse(texts.at(0)));
  // The three notes are handled first, then the work they left runs in the order it was left.
  // Running it after each message would give note 1, after 1, note 2 and so on.
  EXPECT_EQ(order, (std::vector<std::string>{"note 1", "note 2", "note 3", "after 1", "after 2",
                                             "after 3"}));
  order.clear();
  // The loop is not run before the check, so the work must have run inside the call itself.
  a.mesh->afterHandling([&] { order.push_back("outside"); });
  EXPECT_EQ(order, std::vector<std::string>{"outside"});
}

TEST_F(SignedMessageTest, AReplayedIdIsRefusedForAsLongAsItsTimestampWouldPass) {
  const auto envelope = b.seal(note());
  // The second copy is identical to the first, with a good signature and a fresh timestamp, so its
  // id is the one thing that can refuse it.
  inject(envelope);
  inject(envelope);
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].body["text"], "hello");
  EXPECT_EQ(a.mesh->refusedCount(), 1u);

  // Ids are forgotten only once their messages are stale anyway.
  a.wallMs += kSeenIdsLifetimeMs;
  a.mesh->tick();
  // The id may be forgotten by now, but the timestamp is too old. Were ids dropped any sooner than
  // that, this copy would be handled a second time.
  inject(envelope);
  EXPECT_EQ(handled.size(), 1u);
  EXPECT_EQ(a.mesh->refusedCount(), 2u);
}

// A proven key is a peer, not one whose messages count: until this node authorises it, only the
// types opened to every peer reach their handlers (and answers to what this node asked it).
TEST_F(SignedMessageTest, APeerNotAuthorisedReachesOnlyTheOpenTypes) {
  std::vector<PeerMessage> opened;
  a.mesh->registerHandler("TEST_OPEN", [&](const PeerMessage& m) { opened.push_back(m); });
  a.mesh->openToAnyPeer("TEST_OPEN");
  b.mesh->registerHandler(
      "TEST_ASK", [&](const PeerMessage& m) { b.mesh->reply(m, "TEST_ANSWER", Json::object()); });
  // The authoriser reads this by reference, so flipping it later changes the answer on the same
  // link. The last note shows that authority is asked for as messages come, not settled once at
  // the handshake.
  bool authorised = false;
  a.mesh->setAuthoriser(
      [&](const std::string& nodeId) { return authorised && nodeId == b.nodeId; });

  inject(b.seal(note()));
  auto open = note();
  open.type = "TEST_OPEN";
  inject(b.seal(open));
  EXPECT_TRUE(handled.empty());
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(a.mesh->refusedCount(), 1u);
  std::optional<PeerMessage> answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto asking = a.mesh->request(b.nodeId, "TEST_ASK", Json::object(), 2s);
        // An awaitable can be moved but not copied, so a named one has to be moved into co_await.
        answer = co_await std::move(asking);
      },
      asio::detached);
  settle(io);
  // b is still not authorised here, yet its answer gets through, because a asked for it.
  EXPECT_TRUE(answer);

  authorised = true;
  inject(b.seal(note()));
  EXPECT_EQ(handled.size(), 1u);
}

TEST_F(SignedMessageTest, RequestsGetTheirAnswerOrNothingInTime) {
  b.mesh->registerHandler("TEST_ASK", [&](const PeerMessage& m) {
    b.mesh->reply(m, "TEST_ANSWER", Json{{"n", json::getInt(m.body, "n") + 1}});
  });
  std::optional<PeerMessage> answer;
  // Starts out holding a message, so finding it empty at the end proves that the unanswered
  // request returned nothing, not that the variable was never written.
  std::optional<PeerMessage> silence{PeerMessage{}};
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto asking = a.mesh->request(b.nodeId, "TEST_ASK", Json{{"n", 41}}, 2s);
        answer = co_await std::move(asking);
        auto unanswered = a.mesh->request(b.nodeId, "TEST_NOBODY_ANSWERS", Json::object(), 50ms);
        silence = co_await std::move(unanswered);
        done = true;
      },
      asio::detached);
  // A context that has run out of work stays stopped, and run_for() would return at once without
  // this.
  io.restart();
  // These waits run in real time, not on the nodes' clocks. Three seconds cover both limits, 2 s
  // and 50 ms.
  io.run_for(3s);
  ASSERT_TRUE(done);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, "TEST_ANSWER");
  EXPECT_EQ(answer->from, b.nodeId);
  EXPECT_EQ(answer->body["n"], 42);
  EXPECT_FALSE(silence);

  // An answer to a message only sent, not asked, reaches the handler of its type.
  std::vector<PeerMessage> answers;
  // Registered only now, so the answer to the request above reached the waiting caller with no
  // handler for its type in place.
  a.mesh->registerHandler("TEST_ANSWER", [&](const PeerMessage& m) { answers.push_back(m); });
  ASSERT_TRUE(a.mesh->sendTo(b.nodeId, "TEST_ASK", Json{{"n", 1}}));
  settle(io);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body["n"], 2);
}

TEST_F(MeshTest, APoolSharedByOneNodeCompletesTheMesh) {
  ::mox::test::TempDir dir;
  // All the databases are opened before the first pool is made from one: a vector that grows may
  // move its elements. Declared before the pools, they also outlive them.
  std::vector<sqlite::Database> dbs;
  std::vector<std::unique_ptr<NodePool>> pools;
  auto& a = add(kPortA, {at(kPortB)});
  auto& b = add(kPortB);
  auto& c = add(kPortC, {at(kPortB)});
  for (auto* n : {&a, &b, &c}) {
    dbs.push_back(sqlite::Database::open(dir.path() / (n->nodeId + ".db")));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    pools.push_back(std::make_unique<NodePool>(dbs[i]));
    nodes[i]->mesh->setNodePool(pools[i].get());
  }
  // b starts first so that a and c find it there on their first dial. Neither a nor c is given the
  // other's address.
  b.mesh->begin();
  a.mesh->begin();
  settle(io);
  c.mesh->begin();  // knows only b; meets a through b's pool
  settle(io);

  for (auto* n : {&a, &b, &c}) EXPECT_EQ(n->mesh->verifiedPeers().size(), 2u) << n->nodeId;
  std::vector<std::string> poolOfA;
  for (const auto& entry : pools[0]->seenSince(0, 10)) poolOfA.push_back(entry.nodeId);
  // The pool lists the other two nodes and not a itself.
  EXPECT_THAT(poolOfA, ::testing::UnorderedElementsAre(b.nodeId, c.nodeId));
  EXPECT_EQ(pools[2]->seenSince(0, 10).size(), 2u);
}

TEST_F(MeshTest, ALostPeerIsDialledAgainWithBackOffUntilItReturns) {
  auto& a = add(kPortA, {at(kPortB)});
  auto& b = add(kPortB);
  std::vector<std::string> left;
  a.mesh->addPeerListener({}, [&](const PeerInfo& p) { left.push_back(p.nodeId); });
  b.mesh->begin();
  a.mesh->begin();
  settle(io);
  ASSERT_TRUE(knows(a, b));

  // b is killed: its end vanishes without a close, and it answers nothing any more.
  auto link = net.linksBetween(a, b).at(0);
  // The port goes down before the link is dropped, so a's first attempt to dial again already
  // finds nobody there and is counted as refused.
  net.setUp(kPortB, false);
  link->drop();
  b.mesh->stop();
  settle(io);
  EXPECT_FALSE(knows(a, b));
  EXPECT_EQ(left, std::vector<std::string>{b.nodeId});

  // Attempts 1 s after the loss, then 1, 2, 4, 8 s apart.
  std::vector<int> secondsOfAttempts;
  // Steps of one second give each attempt the second it falls in. Longer steps would merge the
  // early ones.
  for (int second = 1; second <= 16; ++second) {
    const auto before = net.refusedDials;
    advanceAll(1s);
    if (net.refusedDials > before) secondsOfAttempts.push_back(second);
  }
  // The first attempt comes at 1 s; the gaps of 1, 2, 4 and 8 s then lead to 2, 4, 8 and 16.
  EXPECT_EQ(secondsOfAttempts, (std::vector<int>{1, 2, 4, 8, 16}));

  net.setUp(kPortB, true);
  b.mesh->begin();  // restarted
  // The last gap was 8 s, so the next is 16 s. A shorter advance could end before a dials again.
  advanceAll(16s);
  EXPECT_TRUE(knows(a, b));
  EXPECT_TRUE(knows(b, a));
}

TEST_F(MeshTest, ABootstrapPeerIsNeverGivenUpOnButAnAddressHeardOfIs) {
  constexpr std::uint16_t kDownSeed = 7007;
  constexpr std::uint16_t kDownHeardOf = 7009;
  auto& a = add(kPortA, {at(kPortB), at(kDownSeed)});
  auto& b = add(kPortB);
  b.mesh->begin();
  a.mesh->begin();
  settle(io);
  // Since a was given no such address at its start, this share is how it learns of the second dead
  // one. Both addresses have nobody behind them, so how a came by them is what sets them apart.
  b.mesh->sendTo(a.nodeId, "POOL_SHARE",
                 Json{{"nodes", Json::array({Json{{"node_id", std::string(64, 'd')},
                                                  {"address", at(kDownHeardOf)},
                                                  {"last_seen", b.wallMs},
                                                  {"version", "1.0.0"}}})}});
  settle(io);
  // Forty steps of 120 s make 80 minutes on the nodes' clocks. Each step is as long as the longest
  // wait between attempts, so it leaves room for one dial to the seed.
  for (int i = 0; i < 40; ++i) advanceAll(120s);
  EXPECT_EQ(net.refusedAt[kDownHeardOf], PeerMesh::kMaxFailuresBeforeForgetting);
  const auto seedAttempts = net.refusedAt[kDownSeed];
  EXPECT_GE(seedAttempts, 35);  // every two minutes at most, for ever
  // One more step brings exactly one more attempt at the seed and none at the forgotten address,
  // so the second count has stopped for good rather than slowed down.
  advanceAll(120s);
  EXPECT_EQ(net.refusedAt[kDownSeed], seedAttempts + 1);
  EXPECT_EQ(net.refusedAt[kDownHeardOf], PeerMesh::kMaxFailuresBeforeForgetting);
}

// Addresses a peer shares are dialled on the public internet only, unless this node's settings
// allow private ones: a peer cannot turn the node against its own machine or network.
TEST_F(MeshTest, ASharedPoolIsDialledAtPublicAddressesOnly) {
  // Built by hand because add() leaves the last argument at its default. With false, the node does
  // not dial private addresses it hears of; the test above relies on the default, which lets it
  // dial a shared loopback address.
  nodes.push_back(
      std::make_unique<MemoryNode>(io, kPortA, std::vector<std::string>{}, "test-network", false));
  auto& a = *nodes.back();
  net.attach(a, kPortA);
  // b has to be the one that dials, since a has no bootstrap address to start from.
  auto& b = add(kPortB, {at(kPortA)});
  a.mesh->begin();
  b.mesh->begin();
  settle(io);
  ASSERT_TRUE(a.mesh->peer(b.nodeId));
  // Each host has a port of its own, so the count of refused dials per port tells which of them a
  // tried.
  const std::map<std::string, std::uint16_t> shared{{"127.0.0.1", 7021},    {"10.1.2.3", 7023},
                                                    {"192.168.0.9", 7025},  {"[::1]", 7027},
                                                    {"name.example", 7029}, {"8.8.8.8", 7031}};
  Json nodesShared = Json::array();
  for (const auto& [host, port] : shared) {
    nodesShared.push_back(Json{{"node_id", crypto::randomHex(32)},
                               {"address", host + ":" + std::to_string(port)},
                               {"last_seen", b.wallMs},
                               {"version", "1.0.0"}});
  }
  b.mesh->sendTo(a.nodeId, "POOL_SHARE", Json{{"nodes", nodesShared}});
  settle(io);
  advanceAll(2s);
  for (const auto& [host, port] : shared) {
    EXPECT_EQ(net.refusedAt[port] > 0, host == "8.8.8.8") << host;
  }
}

TEST_F(MeshTest, ASilentPeerIsPingedThenDropped) {
  auto& a = add(kPortA, {at(kPortB)});
  auto& b = add(kPortB);
  b.mesh->begin();
  a.mesh->begin();
  settle(io);
  auto link = net.linksBetween(a, b).at(0);
  advanceAll(30s);
  EXPECT_EQ(link->pings, 1);  // answered: the link stays
  link->silentFarEnd = true;
  // Eight steps of 10 s bring the silence to 80 s, still within the limit. The next step reaches
  // 90 s, where the peer is dropped.
  for (int i = 0; i < 8; ++i) advanceAll(10s);
  EXPECT_TRUE(knows(a, b));
  advanceAll(10s);  // 90 s without a word
  EXPECT_FALSE(knows(a, b));
  EXPECT_EQ(link->closeCode, static_cast<std::uint16_t>(PeerClose::Silent));
}

}  // namespace
}  // namespace mox::node::mesh
