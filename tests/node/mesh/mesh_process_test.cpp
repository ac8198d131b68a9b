// Real mox-node processes on loopback forming a mesh: they find each other from one bootstrap
// peer, list each other in their pools, carry citizens' messages, groups, reactions and
// exchange chat from node to node, send a citizen at the wrong node to the right one, refuse forged
// and replayed peer messages, and take a killed node back when it returns.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/envelope.h"
#include "common/util/time.h"
#include "gateway/tls_certificate.h"
#include "gateway/ws_server.h"
#include "mesh/peer_messages.h"
#include "support/http_client.h"
#include "support/mesh_node.h"
#include "support/node_process.h"
#include "support/probe_citizen.h"
#include "support/probe_run.h"
#include "support/scripted_peer.h"

namespace mox::node::mesh {
namespace {

using json::Json;
using ::mox::test::ofType;
using ::mox::test::ProbeCitizen;
using ::mox::test::ProbeRun;
using namespace std::chrono_literals;
using ::mox::test::eventually;
using ::mox::test::MeshNode;
using ::mox::test::ScriptedPeer;
using ::mox::test::ThreeNodes;

Json directMessage(const ProbeCitizen& to, const std::string& payload) {
  return Json{{"type", "MESSAGE_SEND"},
              {"to_quendal_id", to.id},
              {"encrypted_payload", payload},
              {"message_type", "text"},
              {"message_id", "MSG-" + crypto::randomHex(8)}};
}

// Sends fresh copies until the answer's status is no longer "offline" (presence gossip may be a
// moment behind the recipient's handshake); returns that answer.
Json sendOnceKnown(const MeshNode& node, const ProbeCitizen& from, const ProbeCitizen& to,
                   const std::string& payload) {
  Json result;
  eventually(
      [&] {
        result = node.send(from, directMessage(to, payload), "MESSAGE_SEND_RESULT");
        return json::getString(result, "status") != "offline";
      },
      20s);
  return result;
}

TEST(MeshProcessTest, ThreeNodesFormAMeshThatCarriesCitizensMessages) {
  ThreeNodes mesh;
  auto& [b, a, c] = mesh;
  EXPECT_THAT(a.poolNodeIds(), ::testing::UnorderedElementsAre(b.nodeId, c.nodeId));

  const auto alice = ProbeCitizen::make();
  const auto bob = ProbeCitizen::make();
  const auto carol = ProbeCitizen::make();
  const auto enrolled = b.probe(bob, {"--enrol"});
  ASSERT_EQ(ofType(enrolled, "PALM_EMBEDDING_RESULT").at(0)["success"], true);

  // Alice on a writes to Bob on b: b hands it over and says so in time.
  auto bobOnB = b.session(bob, "", 6'000);
  const auto payload = "sealed:" + crypto::randomHex(16);
  const auto sent = sendOnceKnown(a, alice, bob, payload);
  EXPECT_EQ(sent["status"], "delivered") << sent;
  EXPECT_EQ(sent["success"], true);

  // Dave, connected at b but enrolled nowhere (an enrolled citizen's enrollment travels to
  // every node, which then greets them), is sent back from a with b's address.
  const auto dave = ProbeCitizen::make();
  auto daveOnB = b.session(dave, "", 6'000);
  std::vector<Json> atWrongNode;
  eventually(
      [&] {
        atWrongNode = a.probe(dave, {"--wait", "5000"});
        return !ofType(atWrongNode, "ERROR").empty();
      },
      20s);
  const auto refusal = ofType(atWrongNode, "ERROR");
  ASSERT_EQ(refusal.size(), 1u) << Json(atWrongNode);
  EXPECT_EQ(refusal[0]["code"], "CITIZEN_ON_OTHER_NODE");
  EXPECT_EQ(refusal[0]["node_id"], b.nodeId);
  EXPECT_EQ(refusal[0]["address"], "127.0.0.1:" + std::to_string(b.ports.moxPort));
  EXPECT_EQ(atWrongNode.back()["code"], 4006);

  // Bob reacts on b; Alice hears of it on a.
  auto aliceOnA = a.session(alice, "MESSAGE_REACTION_UPDATE", 10'000);
  const std::string thumbsUp = "\xF0\x9F\x91\x8D";
  b.probe(bob, {"--wait", "1000", "--send",
                json::compact(Json{{"type", "MESSAGE_REACT"},
                                   {"message_id", sent["message_id"]},
                                   {"emoji", thumbsUp}})});
  const auto reaction = ofType(aliceOnA->join(), "MESSAGE_REACTION_UPDATE");
  ASSERT_EQ(reaction.size(), 1u);
  EXPECT_EQ(reaction[0]["message_id"], sent["message_id"]);
  EXPECT_EQ(reaction[0]["reactions"][thumbsUp], Json::array({bob.id}));

  const auto bobLines = bobOnB->join();
  const auto incoming = ofType(bobLines, "MESSAGE_INCOMING");
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0]["encrypted_payload"], payload);
  EXPECT_EQ(incoming[0]["from_quendal_id"], alice.id);

  // Bob has left b: a group invitation and message wait for him in b's queue.
  const auto groupId = "GRP-" + crypto::randomHex(8);
  const auto created = a.send(alice,
                              Json{{"type", "GROUP_CREATE"},
                                   {"group_id", groupId},
                                   {"name", "Across nodes"},
                                   {"member_ids", Json::array({bob.id})}},
                              "GROUP_CREATED");
  ASSERT_EQ(created["success"], true) << created;
  const auto ack = a.send(alice,
                          Json{{"type", "GROUP_SEND"},
                               {"msg_id", "GMSG-" + crypto::randomHex(8)},
                               {"group_id", groupId},
                               {"envelopes", Json{{bob.id, "sealed-for-bob"}}}},
                          "MESSAGE_ACK");
  EXPECT_EQ(ack["status"], "sent");
  std::vector<Json> queued;
  eventually(
      [&] {
        const auto lines = b.probe(bob, {"--wait", "1500", "--until", "GROUP_MESSAGE_INCOMING"});
        queued.insert(queued.end(), lines.begin(), lines.end());
        return !ofType(queued, "GROUP_MESSAGE_INCOMING").empty();
      },
      15s);
  ASSERT_EQ(ofType(queued, "GROUP_INVITE").size(), 1u) << Json(queued);
  EXPECT_EQ(ofType(queued, "GROUP_INVITE")[0]["invited_by"], alice.id);
  const auto groupMessage = ofType(queued, "GROUP_MESSAGE_INCOMING").at(0);
  EXPECT_EQ(groupMessage["group_id"], groupId);
  EXPECT_EQ(groupMessage["content"], "sealed-for-bob");

  // Carol was on b and left: a message to her is handed to b, which cannot deliver it now.
  b.probe(carol, {"--wait", "300"});
  const auto forwarded = sendOnceKnown(a, alice, carol, "sealed:for-carol");
  EXPECT_EQ(forwarded["status"], "forwarded") << forwarded;
  EXPECT_EQ(forwarded["success"], true);

  // A seller on a answers Bob about an order; Bob, on b, reads it there.
  const auto sam = ProbeCitizen::make();
  ASSERT_EQ(ofType(a.probe(sam, {"--enrol"}), "PALM_EMBEDDING_RESULT").at(0)["success"], true);
  auto bobReading = b.session(bob, "EXCHANGE_CHAT_INCOMING", 15'000);
  const auto orderId = "ORD-" + crypto::randomHex(8);
  const auto listed = a.send(sam,
                             Json{{"type", "EXCHANGE_LIST_ORDER"},
                                  {"order_id", orderId},
                                  {"mox_amount", 5'000'000},
                                  {"price_per_mox", 0},
                                  {"currency_code", "OTC"}},
                             "EXCHANGE_ORDER_LISTED");
  ASSERT_EQ(listed["success"], true) << listed;
  const auto chat = a.send(sam,
                           Json{{"type", "EXCHANGE_CHAT_SEND"},
                                {"order_id", orderId},
                                {"to_id", bob.id},
                                {"content", "Still interested?"}},
                           "EXCHANGE_CHAT_SEND_RESULT");
  EXPECT_EQ(chat["success"], true) << chat;
  const auto chatIncoming = ofType(bobReading->join(), "EXCHANGE_CHAT_INCOMING");
  ASSERT_EQ(chatIncoming.size(), 1u);
  EXPECT_EQ(chatIncoming[0]["from_id"], sam.id);
  EXPECT_EQ(chatIncoming[0]["order_id"], orderId);
  EXPECT_EQ(chatIncoming[0]["content"], "Still interested?");
}

TEST(MeshProcessTest, AKilledNodeRejoinsAndIsAnnouncedToCitizens) {
  ThreeNodes mesh;
  auto& [b, a, c] = mesh;
  const auto eve = ProbeCitizen::make();
  const auto frank = ProbeCitizen::make();
  // Eve stays on b while a goes down and comes back.
  auto eveOnB = b.session(eve, "MESSAGE_INCOMING", 60'000);

  const auto prefix = a.nodeId.substr(0, 12);
  a.kill();
  EXPECT_TRUE(eventually([&] { return b.linesWith("[MESH] Peer " + prefix) >= 2; }, 20s))
      << b.output();  // verified, then left
  a.start();
  EXPECT_TRUE(a.meets({&b, &c}, 30s)) << a.output();
  EXPECT_TRUE(eventually([&] { return b.linesWith("Peer " + prefix + " verified") >= 2; }, 30s));
  EXPECT_TRUE(eventually([&] { return c.linesWith("Peer " + prefix + " verified") >= 2; }, 30s));
  EXPECT_THAT(a.poolNodeIds(), ::testing::UnorderedElementsAre(b.nodeId, c.nodeId));

  // The restarted node learns who is on b, so a message to Eve is delivered at once.
  const auto sent = sendOnceKnown(a, frank, eve, "sealed:after-restart");
  EXPECT_EQ(sent["status"], "delivered") << sent;

  const auto lines = eveOnB->join();
  const auto announced = ofType(lines, "RELAY_ANNOUNCE");
  ASSERT_FALSE(announced.empty()) << Json(lines);
  EXPECT_EQ(announced[0]["relay_id"], "node_" + prefix);
  EXPECT_EQ(announced[0]["ip"], "127.0.0.1");
  EXPECT_EQ(announced[0]["port"], a.ports.syncPort);
  EXPECT_EQ(announced[0]["name"], "MOX Node");
  EXPECT_EQ(announced[0]["nickname"], "MOX Node");
  EXPECT_EQ(ofType(lines, "MESSAGE_INCOMING").size(), 1u);
}

TEST(MeshProcessTest, ForgedStaleAndReplayedPeerMessagesAreRefused) {
  MeshNode node;
  node.start();
  const auto dave = ProbeCitizen::make();
  const auto x = ProbeCitizen::make();  // enrolled: the node can check x's greetings
  ASSERT_EQ(ofType(node.probe(x, {"--enrol"}), "PALM_EMBEDDING_RESULT").at(0)["success"], true);
  const auto y = ProbeCitizen::make();
  const auto z = ProbeCitizen::make();
  const auto watch = [](const ProbeCitizen& who) {
    return json::compact(Json{{"type", "WATCH_ADD"}, {"watching_quendal_id", who.id}});
  };
  ProbeRun watcher(
      node.probeCommand(dave, {"--wait", "4000", "--send", watch(x), "--send", watch(y), "--send",
                               watch(z), "--send", json::compact(Json{{"type", "PING"}})}));
  ASSERT_TRUE(watcher.waitFor("PONG", 20s));  // the watches are in place

  ScriptedPeer peer;
  const auto target = peer.join(node.ports.syncPort, "mox-network-mainnet-v1");
  ASSERT_EQ(target, node.nodeId) << node.output();
  auto presence = [&](const ProbeCitizen& who, std::int64_t ts) {
    PeerMessage m;
    m.type = "PRESENCE";
    m.from = peer.nodeId;
    m.to = target;
    m.id = newMessageId();
    m.ts = ts;
    // The citizen's own greeting to the peer: without it no claim holds.
    const auto at = std::to_string(ts);
    const auto signature = crypto::ed25519Sign(
        who.seed, crypto::asBytes(protocol::helloSignedText(who.id, at, peer.nodeId)));
    m.body = Json{{"online", Json::array({who.id})},
                  {"offline", Json::array()},
                  {"full", false},
                  {"greetings", Json::array({Json{{"quendal_id", who.id},
                                                  {"timestamp", at},
                                                  {"signature", crypto::toHex(*signature)}}})}};
    return peer.seal(m);
  };
  const auto genuine = presence(x, util::nowMs());
  auto forged = presence(y, util::nowMs());
  forged["body"]["greetings"][0]["quendal_id"] = z.id;  // changed after signing
  peer.send(genuine);
  peer.send(forged);
  peer.send(presence(y, util::nowMs() - 5 * 60'000));
  peer.send(genuine);  // the very same message again

  const auto who = "Refused PRESENCE from " + peer.nodeId.substr(0, 12) + ": ";
  EXPECT_TRUE(eventually([&] { return node.linesWith(who + "replayed message id") == 1; }, 10s))
      << node.output();
  EXPECT_EQ(node.linesWith(who + "bad signature"), 1u);
  EXPECT_EQ(node.linesWith(who + "stale or future timestamp"), 1u);
  // Only the genuine message took effect, once.
  const auto notices = ofType(watcher.join(), "CITIZEN_ONLINE");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["quendal_id"], x.id);
}

}  // namespace
}  // namespace mox::node::mesh
