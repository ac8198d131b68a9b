// Citizen frames between two nodes in memory, each with its real gateway over SQLite: what the
// general delivery reports in each case, which frames a peer may not hand our citizens (those
// its author's signed request does not back among them), and whom a peer may claim as present.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol/envelope.h"
#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "mesh/circuit_relay.h"
#include "mesh/citizen_relay.h"
#include "mesh/memory_mesh.h"
#include "support/fake_link.h"
#include "support/node_process.h"

namespace mox::node::mesh {
namespace {

using json::Json;
using Outcome = CitizenRelay::Outcome;
using Mode = CitizenRelay::Mode;
using namespace std::chrono_literals;
using test::settle;
using CitizenLink = ::mox::test::FakeLink;

// One node: a mesh in memory, a gateway over its own database, the relay between them.
struct RelayNode {
  RelayNode(asio::io_context& io, test::MemoryNetwork& net, std::uint16_t port,
            const std::filesystem::path& dir, std::vector<std::string> bootstrap = {})
      : io(io),
        node(io, port, std::move(bootstrap)),
        db(sqlite::Database::open(dir / (std::to_string(port) + ".db"))),
        store(db),
        gateway(io),
        relay(gateway, *node.mesh),
        circuit(gateway, *node.mesh) {
    store.ensureSchema();
    gateway.setStore(&store);
    gateway.setNodeId([id = node.nodeId] { return id; });
    gateway.setClocks([this] { return node.steady; }, [this] { return node.wallMs; });
    relay.setAckTimeout(200ms);
    net.attach(node, port);
  }

  std::shared_ptr<CitizenLink> connect(const std::string& citizenId) {
    auto link = std::make_shared<CitizenLink>(++nextLink);
    gateway.linkOpened(link);
    // A greeting of its own each time (one key per citizen: the time tells them apart).
    const auto at = node.wallMs + static_cast<std::int64_t>(nextLink);
    gateway.linkFrame(link, ::mox::test::signedHello(citizenId, at, node.nodeId,
                                                     ::mox::test::citizenKeys(citizenId)));
    settle(io);
    return link;
  }
  // Enrolled here with the key its greetings are signed with, as the replicated ledger holds it.
  void enrol(const std::string& citizenId) {
    db.execute("INSERT OR IGNORE INTO citizens (quendal_id, public_key) VALUES (?1, ?2)",
               citizenId, crypto::toHex(::mox::test::citizenKeys(citizenId).publicKey));
  }
  void disconnect(const std::shared_ptr<CitizenLink>& link) {
    link->close(1000, "");
    gateway.linkClosed(link);
    settle(io);
  }

  asio::io_context& io;
  test::MemoryNode node;
  sqlite::Database db;
  GatewayStore store;
  CitizenGateway gateway;
  CitizenRelay relay;
  CircuitRelay circuit;
  std::uint64_t nextLink = 0;
};

class CitizenRelayTest : public ::testing::Test {
 protected:
  CitizenRelayTest()
      : net(io), a(io, net, 7101, dir.path()), b(io, net, 7103, dir.path(), {"127.0.0.1:7101"}) {
    b.circuit.setNeedsFront(true);  // b cannot be reached from outside: a fronts it
    for (auto* node : {&a, &b}) {
      for (const auto& citizen : {alice, bob, mallory}) node->enrol(citizen);
    }
    a.node.mesh->begin();
    b.node.mesh->begin();
    settle(io);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    io.restart();
    io.run_for(5s);
    return *result;
  }
  // `citizen` greets a, naming `target` as the node they want (none when empty).
  std::shared_ptr<CitizenLink> greetAtA(const std::string& citizen, const std::string& target,
                                        bool badSignature = false) {
    auto link = std::make_shared<CitizenLink>(++a.nextLink);
    a.gateway.linkOpened(link);
    auto hello = ::mox::test::signedHello(citizen,
                                          a.node.wallMs + static_cast<std::int64_t>(a.nextLink),
                                          target.empty() ? a.node.nodeId : target,
                                          ::mox::test::citizenKeys(citizen));
    if (!target.empty()) hello["target_node_id"] = target;
    if (badSignature) hello["timestamp"] = a.node.wallMs - 1;
    a.gateway.linkFrame(link, std::move(hello));
    settle(io);
    return link;
  }
  Json incoming(const std::string& from) const {
    return Json{{"type", "MESSAGE_INCOMING"},
                {"message_id", "MSG-" + crypto::randomHex(8)},
                {"from_quendal_id", from},
                {"encrypted_payload", "sealed"}};
  }
  // The request the author of `frame` (a direct message or a group invitation to `to`) signed,
  // with `signer`'s key (the author's when empty).
  Json requestBehind(const Json& frame, const std::string& to, std::string signer = {}) const {
    const bool message = frame["type"] == "MESSAGE_INCOMING";
    const std::string author = frame[message ? "from_quendal_id" : "invited_by"];
    Json request = message ? Json{{"type", "MESSAGE_SEND"},
                                  {"message_id", frame["message_id"]},
                                  {"to_quendal_id", to},
                                  {"encrypted_payload", frame["encrypted_payload"]}}
                           : Json{{"type", "GROUP_ADD_MEMBER"},
                                  {"group_id", frame["group_id"]},
                                  {"new_member_id", to}};
    request["timestamp"] = a.node.wallMs;
    const auto keys = ::mox::test::citizenKeys(signer.empty() ? author : signer);
    const auto signature = protocol::signFrame(request, author, 1, keys.seed, a.node.wallMs);
    request["nonce"] = 1;
    request["signature"] = signature->signature;
    return request;
  }
  // `node` delivers `frame` to `to` while handling its author's signed request.
  Outcome deliverFrom(RelayNode& node, const std::string& to, const Json& frame, Mode mode) {
    const auto request = requestBehind(frame, to);
    auto delivering = [&] {
      const RequestScope scope(to, request);
      return node.relay.deliver(to, frame, mode);
    }();
    return run(std::move(delivering));
  }

  ::mox::test::TempDir dir;
  asio::io_context io;
  test::MemoryNetwork net;
  RelayNode a;
  RelayNode b;
  const std::string alice = "MOX-A11CE00000000001";
  const std::string bob = "MOX-B0B0000000000001";
  const std::string mallory = "MOX-3A1100000000001";
};

TEST_F(CitizenRelayTest, DeliveryReportsWhereTheFrameWent) {
  ASSERT_TRUE(a.node.mesh->peer(b.node.nodeId));
  auto aliceOnA = a.connect(alice);
  auto bobOnB = b.connect(bob);
  settle(io);  // presence gossip

  EXPECT_EQ(deliverFrom(a, bob, incoming(alice), Mode::PushOnly), Outcome::DeliveredThere);
  EXPECT_EQ(bobOnB->ofType("MESSAGE_INCOMING").size(), 1u);
  EXPECT_EQ(deliverFrom(b, bob, incoming(alice), Mode::PushOnly), Outcome::DeliveredHere);

  b.disconnect(bobOnB);
  settle(io);
  const auto invite = Json{{"type", "GROUP_INVITE"}, {"group_id", "GRP-1"}, {"invited_by", alice}};
  EXPECT_EQ(deliverFrom(a, bob, incoming(alice), Mode::PushOnly), Outcome::Forwarded);
  EXPECT_EQ(deliverFrom(a, bob, invite, Mode::OrQueue), Outcome::QueuedThere);
  const std::string stranger = "MOX-5700000000000001";
  EXPECT_EQ(deliverFrom(a, stranger, invite, Mode::OrQueue), Outcome::QueuedHere);
  EXPECT_EQ(deliverFrom(a, stranger, incoming(alice), Mode::PushOnly), Outcome::Offline);
  // A frame that may not travel stays with this node.
  const auto notice = Json{{"type", "MOX_TRANSFER_RECEIVED"}, {"tx_id", "t1"}};
  EXPECT_EQ(run(a.relay.deliver(bob, notice, Mode::OrQueue)), Outcome::QueuedHere);

  // Back on b, Bob finds the invitation (only) in b's queue.
  bobOnB = b.connect(bob);
  EXPECT_EQ(bobOnB->ofType("GROUP_INVITE").size(), 1u);
  EXPECT_TRUE(bobOnB->ofType("MOX_TRANSFER_RECEIVED").empty());
  EXPECT_TRUE(bobOnB->ofType("MESSAGE_INCOMING").empty());  // direct messages are never kept
  EXPECT_EQ(a.store.queuedFor(bob, a.node.wallMs).size(), 1u);
  aliceOnA.reset();
}

TEST_F(CitizenRelayTest, APeerCannotSpeakForCitizensWhoAreNotItsOwn) {
  auto aliceOnA = a.connect(alice);
  auto bobOnB = b.connect(bob);
  auto malloryOnB = b.connect(mallory);
  settle(io);

  struct Case {
    const char* name;
    Json frame;
    Json request;  // the author's signed request that travels with it
    const char* outcome;
  };
  auto asking = [&](const Case& c) {
    Json body{{"quendal_id", bob}, {"frame", c.frame}, {"queue", true}};
    if (!c.request.is_null()) body["request"] = c.request;
    return a.node.mesh->request(b.node.nodeId, "CITIZEN_DELIVER", body, 1s);
  };
  const auto fromAlice = incoming(alice);
  auto rewritten = fromAlice;  // the sealed text changed on the way
  rewritten["encrypted_payload"] = "other";
  const auto toMallory = requestBehind(fromAlice, mallory);
  const std::vector<Case> cases{
      {"written by a citizen of the sending node", fromAlice, requestBehind(fromAlice, bob),
       "delivered"},
      {"without its author's signed request", incoming(alice), {}, "refused"},
      {"with a request signed by another key", fromAlice, requestBehind(fromAlice, bob, bob),
       "refused"},
      {"saying other than its author's request", rewritten, requestBehind(fromAlice, bob),
       "refused"},
      {"with a request for another recipient", fromAlice, toMallory, "refused"},
      {"claiming a citizen of the receiving node", incoming(mallory), {}, "refused"},
      {"claiming a citizen nobody knows", incoming("MOX-0000000000000009"), {}, "refused"},
      {"a frame peers do not deliver",
       Json{{"type", "MOX_TRANSFER_RECEIVED"}, {"from_quendal_id", alice}}, {}, "refused"},
      {"no frame", Json("text"), {}, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = bobOnB->sent.size();
    const auto answer = run(asking(c));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, "CITIZEN_DELIVER_RESULT");
    EXPECT_EQ(answer->body["outcome"], c.outcome);
    EXPECT_EQ(bobOnB->sent.size(), before + (std::string(c.outcome) == "delivered" ? 1 : 0));
  }
  EXPECT_TRUE(b.store.queuedFor(bob, b.node.wallMs).empty());
}

TEST_F(CitizenRelayTest, PresenceFollowsCitizensAndTheirNodes) {
  auto bobOnB = b.connect(bob);
  settle(io);
  auto where = a.store.presentElsewhere(bob, a.node.nodeId);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->nodeId, b.node.nodeId);
  EXPECT_EQ(where->address, "127.0.0.1:7104");  // b's citizen port

  b.disconnect(bobOnB);
  settle(io);
  EXPECT_FALSE(a.store.presentElsewhere(bob, a.node.nodeId));
  EXPECT_EQ(a.store.lastSeenElsewhere(bob, a.node.nodeId)->nodeId, b.node.nodeId);

  // b goes away with Bob on it: nobody is present there any more; when they meet again, b's
  // full list puts him back.
  bobOnB = b.connect(bob);
  settle(io);
  auto link = net.linksBetween(a.node, b.node).at(0);
  link->drop();
  settle(io);
  EXPECT_FALSE(a.store.presentElsewhere(bob, a.node.nodeId));
  a.node.advance(2s);
  b.node.advance(2s);
  a.node.mesh->tick();
  b.node.mesh->tick();
  settle(io);
  ASSERT_TRUE(a.node.mesh->peer(b.node.nodeId));
  EXPECT_TRUE(a.store.presentElsewhere(bob, a.node.nodeId));
}

// A node places a citizen at a peer only on the citizen's own HELLO to that peer.
TEST_F(CitizenRelayTest, APeerPlacesOnlyCitizensWhoGreetedIt) {
  auto bobOnA = a.connect(bob);
  const auto capturedAtA = *a.gateway.greetingOf(bob);  // as b would tell it, had it seen it
  a.disconnect(bobOnA);
  auto greeting = [&](const std::string& citizen, const std::string& forNode, bool keyOfOther) {
    const auto hello = ::mox::test::signedHello(
        citizen, b.node.wallMs, forNode, ::mox::test::citizenKeys(keyOfOther ? bob : citizen));
    return Json{{"quendal_id", citizen},
                {"timestamp", std::to_string(b.node.wallMs)},
                {"signature", hello["signature"]}};
  };
  const struct {
    const char* name;
    std::string citizen;
    Json body;
    bool placed;
  } cases[] = {
      {"named with no greeting", bob, Json{{"online", Json::array({bob})}}, false},
      {"a greeting captured at another node", bob,
       Json{{"greetings", Json::array({capturedAtA})}}, false},
      {"signed with another key", mallory,
       Json{{"greetings", Json::array({greeting(mallory, b.node.nodeId, true)})}}, false},
      {"a citizen this ledger does not hold", "MOX-0000000000000009",
       Json{{"greetings",
             Json::array({greeting("MOX-0000000000000009", b.node.nodeId, false)})}},
       false},
      {"the citizen's greeting to that node", bob,
       Json{{"greetings", Json::array({greeting(bob, b.node.nodeId, false)})}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(b.node.mesh->sendTo(a.node.nodeId, "PRESENCE", c.body));
    settle(io);
    const auto where = a.store.lastSeenElsewhere(c.citizen, a.node.nodeId);
    EXPECT_EQ(where && where->nodeId == b.node.nodeId, c.placed);
  }
}

// A citizen greeting a with b's id as target is a citizen of b, through a.
TEST_F(CitizenRelayTest, AFrontedNodeAnswersThroughItsFront) {
  EXPECT_EQ(a.circuit.frontedNodes(), std::vector<std::string>{b.node.nodeId});
  EXPECT_TRUE(b.circuit.frontedNodes().empty());
  auto greet = [&](const std::string& target, bool badSignature = false) {
    return greetAtA(alice, target, badSignature);
  };

  auto piped = greet(b.node.nodeId);
  ASSERT_EQ(piped->ofType("HELLO_ACK").size(), 1u);
  EXPECT_EQ(piped->last("HELLO_ACK")["node_id"], b.node.nodeId);
  EXPECT_EQ(b.gateway.connectedCitizens(), 1u);
  EXPECT_EQ(a.gateway.connectedCitizens(), 0u);
  a.gateway.linkFrame(piped, Json{{"type", "PING"}});
  settle(io);
  EXPECT_EQ(piped->ofType("PONG").size(), 1u);
  // The citizen leaves at a: b's end goes too.
  a.disconnect(piped);
  EXPECT_EQ(b.gateway.connectionCount(), 0u);

  // b refuses a forged greeting and closes; a closes the citizen's connection alike.
  auto forged = greet(b.node.nodeId, true);
  EXPECT_EQ(forged->closeCode, static_cast<std::uint16_t>(CloseCode::HelloInvalidSignature));
  EXPECT_EQ(b.gateway.connectionCount(), 0u);

  // No target: a answers itself. A greeting signed for a node a does not front opens nothing
  // at a either: it names that node alone.
  auto direct = greet("");
  EXPECT_EQ(direct->last("HELLO_ACK")["node_id"], a.node.nodeId);
  a.disconnect(direct);
  auto elsewhere = greet(std::string(64, 'e'));
  EXPECT_TRUE(elsewhere->ofType("HELLO_ACK").empty());
  EXPECT_EQ(elsewhere->closeCode, static_cast<std::uint16_t>(CloseCode::HelloInvalidSignature));

  // b gone: a fronts it no more, and a connection piped there ends.
  piped = greet(b.node.nodeId);
  ASSERT_EQ(piped->ofType("HELLO_ACK").size(), 1u);
  for (const auto& link : net.linksBetween(a.node, b.node)) link->drop();
  settle(io);
  EXPECT_TRUE(a.circuit.frontedNodes().empty());
  EXPECT_TRUE(piped->closeCode.has_value());
}

// Stopped before the mesh, a relay leaves undone what reaches it afterwards: a delivery posted
// before the stop, a peer's presence and deliveries, its own citizens' arrivals.
TEST_F(CitizenRelayTest, AStoppedCitizenRelayDoesNothingMore) {
  auto aliceOnA = a.connect(alice);
  auto bobOnB = b.connect(bob);
  settle(io);
  a.relay.deliverInBackground(bob, incoming(alice), Mode::PushOnly);
  a.relay.stop();
  settle(io);
  EXPECT_TRUE(bobOnB->ofType("MESSAGE_INCOMING").empty());
  EXPECT_EQ(run(a.relay.deliver(bob, incoming(alice), Mode::OrQueue)), Outcome::Offline);
  EXPECT_TRUE(a.store.queuedFor(bob, a.node.wallMs).empty());

  const std::string carol = "MOX-CA40100000000001";
  auto carolOnB = b.connect(carol);
  settle(io);
  EXPECT_FALSE(a.store.presentElsewhere(carol, a.node.nodeId));
  const auto answer = run(b.node.mesh->request(
      a.node.nodeId, "CITIZEN_DELIVER",
      Json{{"quendal_id", alice}, {"frame", incoming(bob)}, {"queue", true}}, 200ms));
  EXPECT_FALSE(answer);
  EXPECT_TRUE(aliceOnA->ofType("MESSAGE_INCOMING").empty());

  const std::string dave = "MOX-DA7E000000000001";
  auto daveOnA = a.connect(dave);
  settle(io);
  EXPECT_FALSE(b.store.presentElsewhere(dave, b.node.nodeId));
}

TEST_F(CitizenRelayTest, AStoppedCircuitRelayPipesNothingMore) {
  auto piped = greetAtA(alice, b.node.nodeId);
  ASSERT_EQ(piped->last("HELLO_ACK")["node_id"], b.node.nodeId);

  // The fronted node stopped: frames its front still pipes go unanswered.
  b.circuit.stop();
  a.gateway.linkFrame(piped, Json{{"type", "PING"}});
  settle(io);
  EXPECT_TRUE(piped->ofType("PONG").empty());

  // The front stopped: it fronts nobody, and a greeting signed for b opens nothing, at a or b.
  a.circuit.stop();
  EXPECT_TRUE(a.circuit.frontedNodes().empty());
  auto direct = greetAtA(bob, b.node.nodeId);
  EXPECT_TRUE(direct->ofType("HELLO_ACK").empty());
  EXPECT_EQ(b.gateway.connectedCitizens(), 1u);  // only the first, never opened anew
}

}  // namespace
}  // namespace mox::node::mesh
