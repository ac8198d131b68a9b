// Citizen frames between two nodes in memory, each with its real gateway over SQLite: what the
// general delivery reports in each case, and which frames a peer may not hand our citizens.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "mesh/citizen_relay.h"
#include "mesh/memory_mesh.h"
#include "support/node_process.h"

namespace mox::node::mesh {
namespace {

using json::Json;
using Outcome = CitizenRelay::Outcome;
using Mode = CitizenRelay::Mode;
using namespace std::chrono_literals;
using test::settle;

// A citizen's connection to a gateway: records what the gateway sends.
class CitizenLink final : public ws::Link {
 public:
  explicit CitizenLink(std::uint64_t id) : _id(id) {}
  std::uint64_t id() const override { return _id; }
  const std::string& remoteAddress() const override { return _address; }
  void sendText(std::string text) override { sent.push_back(*json::parse(text)); }
  void close(std::uint16_t, std::string) override { _open = false; }
  void ping() override {}
  bool isOpen() const override { return _open; }
  std::vector<Json> ofType(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& f : sent) {
      if (json::getString(f, "type") == type) out.push_back(f);
    }
    return out;
  }
  std::vector<Json> sent;

 private:
  std::uint64_t _id;
  std::string _address = "10.0.0.1";
  bool _open = true;
};

struct Citizen {
  std::string id;
  crypto::Ed25519KeyPair keys = crypto::ed25519Generate();
};

// One node: a mesh in memory, a gateway over its own database, the relay between them.
struct RelayNode {
  RelayNode(asio::io_context& io, test::MemoryNetwork& net, std::uint16_t port,
            const std::filesystem::path& dir, std::vector<std::string> bootstrap = {})
      : io(io),
        node(io, port, std::move(bootstrap)),
        db(sqlite::Database::open(dir / (std::to_string(port) + ".db"))),
        store(db),
        gateway(io),
        relay(gateway, *node.mesh) {
    store.ensureSchema();
    gateway.setStore(&store);
    gateway.setNodeId([id = node.nodeId] { return id; });
    gateway.setClocks([this] { return node.steady; }, [this] { return node.wallMs; });
    relay.setAckTimeout(200ms);
    net.attach(node, port);
  }

  std::shared_ptr<CitizenLink> connect(const Citizen& c) {
    auto link = std::make_shared<CitizenLink>(++nextLink);
    gateway.linkOpened(link);
    const auto ts = node.wallMs;
    const auto signature =
        crypto::ed25519Sign(c.keys.seed, crypto::asBytes(c.id + ":" + std::to_string(ts)));
    gateway.linkFrame(link, Json{{"type", "HELLO"},
                                 {"quendal_id", c.id},
                                 {"public_key", crypto::toHex(c.keys.publicKey)},
                                 {"timestamp", ts},
                                 {"signature", crypto::toHex(*signature)}});
    settle(io);
    return link;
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
  std::uint64_t nextLink = 0;
};

class CitizenRelayTest : public ::testing::Test {
 protected:
  CitizenRelayTest()
      : net(io), a(io, net, 7101, dir.path()), b(io, net, 7103, dir.path(), {"127.0.0.1:7101"}) {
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
  Json incoming(const Citizen& from) const {
    return Json{{"type", "MESSAGE_INCOMING"},
                {"message_id", "MSG-" + crypto::randomHex(8)},
                {"from_quendal_id", from.id},
                {"encrypted_payload", "sealed"}};
  }

  ::mox::test::TempDir dir;
  asio::io_context io;
  test::MemoryNetwork net;
  RelayNode a;
  RelayNode b;
  Citizen alice{"MOX-A11CE00000000001"};
  Citizen bob{"MOX-B0B0000000000001"};
};

TEST_F(CitizenRelayTest, DeliveryReportsWhereTheFrameWent) {
  ASSERT_TRUE(a.node.mesh->peer(b.node.nodeId));
  auto aliceOnA = a.connect(alice);
  auto bobOnB = b.connect(bob);
  settle(io);  // presence gossip

  EXPECT_EQ(run(a.relay.deliver(bob.id, incoming(alice), Mode::PushOnly)), Outcome::DeliveredThere);
  EXPECT_EQ(bobOnB->ofType("MESSAGE_INCOMING").size(), 1u);
  EXPECT_EQ(run(b.relay.deliver(bob.id, incoming(alice), Mode::PushOnly)), Outcome::DeliveredHere);

  b.disconnect(bobOnB);
  settle(io);
  const auto invite =
      Json{{"type", "GROUP_INVITE"}, {"group_id", "GRP-1"}, {"invited_by", alice.id}};
  EXPECT_EQ(run(a.relay.deliver(bob.id, incoming(alice), Mode::PushOnly)), Outcome::Forwarded);
  EXPECT_EQ(run(a.relay.deliver(bob.id, invite, Mode::OrQueue)), Outcome::QueuedThere);
  const Citizen stranger{"MOX-5700000000000001"};
  EXPECT_EQ(run(a.relay.deliver(stranger.id, invite, Mode::OrQueue)), Outcome::QueuedHere);
  EXPECT_EQ(run(a.relay.deliver(stranger.id, incoming(alice), Mode::PushOnly)), Outcome::Offline);
  // A frame that may not travel stays with this node.
  const auto notice = Json{{"type", "MOX_TRANSFER_RECEIVED"}, {"tx_id", "t1"}};
  EXPECT_EQ(run(a.relay.deliver(bob.id, notice, Mode::OrQueue)), Outcome::QueuedHere);

  // Back on b, Bob finds the invitation (only) in b's queue.
  bobOnB = b.connect(bob);
  EXPECT_EQ(bobOnB->ofType("GROUP_INVITE").size(), 1u);
  EXPECT_TRUE(bobOnB->ofType("MOX_TRANSFER_RECEIVED").empty());
  EXPECT_TRUE(bobOnB->ofType("MESSAGE_INCOMING").empty());  // direct messages are never kept
  EXPECT_EQ(a.store.queuedFor(bob.id, a.node.wallMs).size(), 1u);
  aliceOnA.reset();
}

TEST_F(CitizenRelayTest, APeerCannotSpeakForCitizensWhoAreNotItsOwn) {
  auto aliceOnA = a.connect(alice);
  auto bobOnB = b.connect(bob);
  const Citizen mallory{"MOX-3A1100000000001"};
  auto malloryOnB = b.connect(mallory);
  settle(io);

  struct Case {
    const char* name;
    Json frame;
    const char* outcome;
  };
  auto asking = [&](const Json& frame) {
    return a.node.mesh->request(b.node.nodeId, "CITIZEN_DELIVER",
                                Json{{"quendal_id", bob.id}, {"frame", frame}, {"queue", true}},
                                1s);
  };
  const std::vector<Case> cases{
      {"written by a citizen of the sending node", incoming(alice), "delivered"},
      {"claiming a citizen of the receiving node", incoming(mallory), "refused"},
      {"claiming a citizen nobody knows", incoming(Citizen{"MOX-0000000000000009"}), "refused"},
      {"a frame peers do not deliver",
       Json{{"type", "MOX_TRANSFER_RECEIVED"}, {"from_quendal_id", alice.id}}, "refused"},
      {"no frame", Json("text"), "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = bobOnB->sent.size();
    const auto answer = run(asking(c.frame));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, "CITIZEN_DELIVER_RESULT");
    EXPECT_EQ(answer->body["outcome"], c.outcome);
    EXPECT_EQ(bobOnB->sent.size(), before + (std::string(c.outcome) == "delivered" ? 1 : 0));
  }
  EXPECT_TRUE(b.store.queuedFor(bob.id, b.node.wallMs).empty());
}

TEST_F(CitizenRelayTest, PresenceFollowsCitizensAndTheirNodes) {
  auto bobOnB = b.connect(bob);
  settle(io);
  auto where = a.store.presentElsewhere(bob.id, a.node.nodeId);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->nodeId, b.node.nodeId);
  EXPECT_EQ(where->address, "127.0.0.1:7104");  // b's citizen port

  b.disconnect(bobOnB);
  settle(io);
  EXPECT_FALSE(a.store.presentElsewhere(bob.id, a.node.nodeId));
  EXPECT_EQ(a.store.lastSeenElsewhere(bob.id, a.node.nodeId)->nodeId, b.node.nodeId);

  // b goes away with Bob on it: nobody is present there any more; when they meet again, b's
  // full list puts him back.
  bobOnB = b.connect(bob);
  settle(io);
  auto link = net.linksBetween(a.node, b.node).at(0);
  link->drop();
  settle(io);
  EXPECT_FALSE(a.store.presentElsewhere(bob.id, a.node.nodeId));
  a.node.advance(2s);
  b.node.advance(2s);
  a.node.mesh->tick();
  b.node.mesh->tick();
  settle(io);
  ASSERT_TRUE(a.node.mesh->peer(b.node.nodeId));
  EXPECT_TRUE(a.store.presentElsewhere(bob.id, a.node.nodeId));
}

}  // namespace
}  // namespace mox::node::mesh
