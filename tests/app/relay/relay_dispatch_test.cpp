// The envelope on the wire, inbound dispatch onto the streams, and request/reply, against the
// scripted node.

#include <utility>

#include "fake_node.h"
#include "platform/background.h"
#include "relay/relay_connector_link.h"
#include "relay_fixture.h"

namespace mox::relaytest {
namespace {

using platform::Preferences;
using sdk::RelayStreams;

class RelayDispatchTest : public RelayFixture {
 protected:
  // Connected to `node` with an identity; returns the identity public key.
  QString connectTo(FakeNode& node) {
    const QString key = installIdentity();
    pinNode(node.hostPort());
    EXPECT_TRUE(connect());
    EXPECT_TRUE(pumpUntil([] { return RelayConnector::helloDone(); }));
    return key;
  }

  // Records which streams a frame reached, in delivery order.
  struct Recorder {
    std::vector<std::string> seen;
    std::vector<QMetaObject::Connection> connections;
    Recorder() {
      auto& s = RelayConnector::streams();
      auto add = [this, &s](auto signal, std::string name) {
        connections.push_back(
            QObject::connect(&s, signal, [this, name](const Json&) { seen.push_back(name); }));
      };
      add(&RelayStreams::messageStream, "message");
      add(&RelayStreams::incomingMessages, "notices");
      add(&RelayStreams::readReceipts, "readReceipts");
      add(&RelayStreams::jurorInviteStream, "juror");
      add(&RelayStreams::justiceCaseUpdateStream, "case");
      add(&RelayStreams::exchangeStateStream, "exchangeState");
      add(&RelayStreams::groupInviteStream, "groupInvite");
      add(&RelayStreams::paymentRequestPaid, "paid");
    }
    ~Recorder() {
      for (auto& c : connections) QObject::disconnect(c);
    }
  };
};

TEST_F(RelayDispatchTest, EnvelopeOnTheWire) {
  FakeNode node;
  const QString publicKey = connectTo(node);
  const auto key = crypto::fromHex(publicKey.toStdString());

  // Coded frame: signed with an empty type part; the node's check reproduces the digest.
  Json stats{{"type", "NETWORK_STATS"}, {"detail", "ü"}};
  ASSERT_TRUE(mox::testing::runTask(RelayConnector::send(stats)));
  EXPECT_EQ(stats["op"], std::string(*protocol::encode("NODE_STATS")));
  EXPECT_FALSE(stats.contains("type"));
  EXPECT_EQ(stats["node_id"], kCitizenId.toStdString());
  EXPECT_TRUE(protocol::verifyFrameSignature(stats, kCitizenId.toStdString(), *key));

  // A frame with no code keeps its type.
  Json liveness{{"type", "LIVENESS_CHECK"}};
  ASSERT_TRUE(mox::testing::runTask(RelayConnector::send(liveness)));
  EXPECT_EQ(liveness["type"], "LIVENESS_CHECK");
  EXPECT_FALSE(liveness.contains("op"));

  // A transfer's own nonce is overwritten in place, and the transfer check accepts it.
  Json transfer{{"type", "MOX_TRANSFER"}, {"nonce", 77}, {"tx_nonce", 77}, {"amount", 1}};
  ASSERT_TRUE(mox::testing::runTask(RelayConnector::send(transfer)));
  EXPECT_EQ(transfer.begin().key(), "nonce");
  EXPECT_NE(transfer["nonce"], 77);
  EXPECT_TRUE(protocol::verifyTransferSignature(transfer, kCitizenId.toStdString(), *key));

  // A retried frame is signed afresh and still verifies.
  const Json firstNonce = transfer["nonce"];
  ASSERT_TRUE(mox::testing::runTask(RelayConnector::send(transfer)));
  EXPECT_NE(transfer["nonce"], firstNonce);
  EXPECT_TRUE(protocol::verifyTransferSignature(transfer, kCitizenId.toStdString(), *key));

  // A request with its own proof keeps its signature and timestamp.
  Json own{{"type", "PLATFORM_REGISTER"}, {"timestamp", 5}, {"signature", "cafe"}};
  ASSERT_TRUE(mox::testing::runTask(RelayConnector::send(own)));
  EXPECT_EQ(own["signature"], "cafe");
  EXPECT_EQ(own["timestamp"], 5);
  EXPECT_TRUE(own.contains("nonce"));

  ASSERT_TRUE(pumpUntil([&] { return node.frames().size() >= 6; }));
  EXPECT_EQ(node.frames().back()["signature"], "cafe");
}

TEST_F(RelayDispatchTest, ClockOffsetReachesTheEnvelope) {
  FakeNode node;
  connectTo(node);
  RelayConnector::handleIncomingMessage(Json{{"type", "ERROR"},
                                             {"code", "HELLO_STALE_TIMESTAMP"},
                                             {"node_time", platform::Clock::nowMs() + 90'000}});
  platform::ScopedFakeClock clock(1'700'000'000'000);
  Json frame{{"type", "NODE_STATS"}};
  ASSERT_TRUE(mox::testing::runTask(RelayConnector::send(frame)));
  EXPECT_NEAR(static_cast<double>(frame["timestamp"].get<qint64>()), 1'700'000'090'000.0, 2'000.0);
}

TEST_F(RelayDispatchTest, WithoutConnectionNothingIsWritten) {
  Json frame{{"type", "NODE_STATS"}};
  EXPECT_FALSE(mox::testing::runTask(RelayConnector::send(frame)));
  EXPECT_FALSE(frame.contains("node_id"));
  EXPECT_FALSE(RelayConnector::sendRaw(Json{{"type", "WATCH_ADD"}}));
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(mox::testing::runTask(
                   RelayConnector::sendAndWait(frame, "NODE_STATS_RESULT", std::chrono::seconds(5)))
                   .has_value());
  EXPECT_LT(timer.elapsed(), 1000);
}

TEST_F(RelayDispatchTest, RoutingTable) {
  struct Case {
    Json frame;
    std::vector<std::string> streams;
  };
  const std::vector<Case> cases = {
      {{{"op", std::string(*protocol::codeForReply("HELLO_ACK"))}}, {"message"}},
      {{{"type", "JUSTICE_JUROR_INVITE"}, {"case_id", "c"}}, {"notices", "juror", "message"}},
      {{{"type", "JUSTICE_CASE_UPDATE"}}, {"case", "notices", "message"}},
      {{{"type", "EXCHANGE_STATE"}}, {"exchangeState"}},
      {{{"type", "CALL_ANSWERED"}}, {"message"}},
      {{{"type", "GROUP_UPDATE"}}, {"message"}},
      {{{"type", "GROUP_INVITE"}}, {"groupInvite", "notices", "message"}},
      {{{"type", "MOX_REQUEST_PAID_NOTIFY"}}, {"paid", "notices", "message"}},
      {{{"type", "MESSAGE_READ_RECEIPT"}}, {"readReceipts", "message"}},
      {{{"type", "PONG"}}, {}},
      {{{"op", "~~"}}, {"message"}},  // unknown code: message stream, untyped
      {{{"type", 5}}, {}},            // a type of the wrong kind goes nowhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::compact(c.frame));
    Recorder recorder;
    RelayConnector::handleIncomingMessage(c.frame);
    pump(30ms);
    EXPECT_EQ(recorder.seen, c.streams);
  }
  EXPECT_TRUE(RelayConnector::helloDone());  // the coded HELLO_ACK was named and handled
  EXPECT_EQ(countLines("[RELAY RX] PONG"), 0);
}

TEST_F(RelayDispatchTest, FrameWithBothOpAndTypeKeepsItsType) {
  std::optional<Json> seen;
  QObject context;  // ends the subscription with the test
  QObject::connect(&RelayConnector::streams(), &RelayStreams::messageStream, &context,
                   [&](const Json& f) { seen = f; });
  RelayConnector::handleIncomingMessage(
      Json{{"op", std::string(*protocol::codeForReply("HELLO_ACK"))}, {"type", "SOMETHING_ELSE"}});
  pump(30ms);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["type"], "SOMETHING_ELSE");
  EXPECT_FALSE(RelayConnector::helloDone());
}

TEST_F(RelayDispatchTest, IncomingMessageIsAcknowledgedBeforeItIsDelivered) {
  FakeNode node;
  connectTo(node);
  std::vector<std::string> notices;
  QObject context;  // ends the subscription with the test
  QObject::connect(&RelayConnector::streams(), &RelayStreams::incomingMessages, &context,
                   [&](const Json& f) { notices.push_back(f.value("type", "")); });
  node.push(protocol::nodeFrame("MESSAGE_INCOMING", Json{{"message_id", "m-1"}}));
  node.push(protocol::nodeFrame("MESSAGE_INCOMING", Json{{"from_quendal_id", "x"}}));
  node.push(
      protocol::nodeFrame("MOX_TRANSFER_RECEIVED", Json{{"tx_id", "t"}, {"amount_seeds", 5}}));
  ASSERT_TRUE(pumpUntil([&] { return notices.size() == 3; }));
  ASSERT_TRUE(pumpUntil([&] { return !node.framesNamed("MESSAGE_DELIVERY_RECEIPT").empty(); }));
  pump(50ms);
  const auto receipts = node.framesNamed("MESSAGE_DELIVERY_RECEIPT");
  ASSERT_EQ(receipts.size(), 1u);  // the message without an id gets none
  EXPECT_EQ(receipts[0]["message_id"], "m-1");
  EXPECT_FALSE(receipts[0].contains("signature"));  // raw
}

// A receipt counts against the node's frame limit like any frame: one that comes while the
// window is full waits its turn behind the frames already waiting, instead of taking the
// node over its limit.
TEST_F(RelayDispatchTest, ReceiptsAndWatchesWaitForRoomUnderTheFrameLimit) {
  auto timings = shortTimings();
  timings.framesPerWindow = 3;
  timings.frameWindow = 800ms;
  RelayConnectorTestAccess::setTimings(timings);
  FakeNode node;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  bool pushed = false;
  node.onFrame = [&](QWebSocket*, const Json& frame) {
    arrivals.push_back(std::chrono::steady_clock::now());
    // The message arrives while the burst below fills the window.
    if (frameName(frame) == "PROBE" && !std::exchange(pushed, true)) {
      node.push(protocol::nodeFrame("MESSAGE_INCOMING", Json{{"message_id", "m-1"}}));
    }
  };
  connectTo(node);  // the greeting counts too
  for (int i = 0; i < 5; ++i) {
    platform::Background::detach(
        []() -> QCoro::Task<void> {
          Json probe{{"type", "PROBE"}};
          co_await RelayConnector::send(probe);
        }(),
        "TEST");
  }
  // The messaging services' watches, a burst of their own, wait their turn too.
  sdk::RelayConnectorLink link;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(link.sendRaw(Json{{"type", "WATCH_ADD"}}));
  ASSERT_TRUE(pumpUntil([&] {
    return node.framesNamed("PROBE").size() == 5 && node.framesNamed("WATCH_ADD").size() == 3 &&
           !node.framesNamed("MESSAGE_DELIVERY_RECEIPT").empty();
  }));
  // No more than three frames reached the node within any window (a little slack for the
  // loopback).
  for (std::size_t i = 0; i + 3 < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i + 3] - arrivals[i], timings.frameWindow - 150ms) << "frame " << i;
  }
}

TEST_F(RelayDispatchTest, CitizenOnlineReachesListenersWithItsId) {
  QStringList online;
  QObject context;  // ends the subscription with the test
  QObject::connect(&RelayConnector::streams(), &RelayStreams::citizenOnline, &context,
                   [&](const QString& id) { online << id; });
  RelayConnector::handleIncomingMessage(Json{{"type", "CITIZEN_ONLINE"}, {"quendal_id", "MOX-1"}});
  RelayConnector::handleIncomingMessage(Json{{"type", "CITIZEN_ONLINE"}});
  RelayConnector::handleIncomingMessage(Json{{"type", "CITIZEN_ONLINE"}, {"quendal_id", 7}});
  pump(30ms);
  EXPECT_EQ(online, (QStringList{"MOX-1", ""}));
}

TEST_F(RelayDispatchTest, RepliesAreMatchedToTheirOwnRequest) {
  FakeNode node;
  connectTo(node);
  // The node answers two requests of one type in reverse order, each echoing its request_id;
  // a reply for a third request arrives first.
  std::vector<Json> pending;
  node.onFrame = [&](QWebSocket* client, const Json& frame) {
    if (frame.value("kind", "") != "probe") return;
    pending.push_back(frame);
    if (pending.size() < 2) return;
    FakeNode::sendTo(client, protocol::nodeFrame("PROBE_RESULT", Json{{"request_id", "other"}}));
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      FakeNode::sendTo(client,
                       protocol::nodeFrame("PROBE_RESULT", Json{{"request_id", (*it)["request_id"]},
                                                                {"answer", (*it)["request_id"]}}));
    }
  };
  std::optional<Json> a;
  std::optional<Json> b;
  auto both = [&]() -> QCoro::Task<void> {
    Json first{{"type", "PROBE"}, {"kind", "probe"}, {"request_id", "r-1"}};
    Json second{{"type", "PROBE"}, {"kind", "probe"}, {"request_id", "r-2"}};
    auto ta = RelayConnector::sendAndWait(first, "PROBE_RESULT", std::chrono::seconds(5));
    auto tb = RelayConnector::sendAndWait(second, "PROBE_RESULT", std::chrono::seconds(5));
    a = co_await std::move(ta);
    b = co_await std::move(tb);
  };
  mox::testing::runTask(both());
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["answer"], "r-1");
  EXPECT_EQ((*b)["answer"], "r-2");
}

TEST_F(RelayDispatchTest, ARefusalEndsTheWaitOfTheRequestItNames) {
  FakeNode node;
  connectTo(node);
  // r-2 is refused by name; r-1 meets a refusal that names nothing, then its reply; the in-turn
  // request is refused by name although its reply would have named nothing of it.
  node.onFrame = [&](QWebSocket* client, const Json& frame) {
    if (frame.value("kind", "") != "probe") return;
    const auto id = frame.value("request_id", "");
    if (id == "r-2") {
      FakeNode::sendTo(client, protocol::nodeFrame("ERROR", Json{{"code", "RATE_LIMITED"},
                                                                 {"msg", "Slow down"},
                                                                 {"request", "PROBE"},
                                                                 {"request_id", "r-2"}}));
    } else if (id == "r-1") {
      FakeNode::sendTo(client, protocol::nodeFrame("ERROR", Json{{"code", "RATE_LIMITED"}}));
      FakeNode::sendTo(client, protocol::nodeFrame("PROBE_RESULT",
                                                   Json{{"request_id", "r-1"}, {"success", true}}));
    } else {
      FakeNode::sendTo(client, protocol::nodeFrame("ERROR", Json{{"code", "STORAGE_FAULT"},
                                                                 {"request", "TURN_PROBE"}}));
    }
  };
  std::optional<Json> a;
  std::optional<Json> b;
  std::optional<Json> c;
  auto all = [&]() -> QCoro::Task<void> {
    Json first{{"type", "PROBE"}, {"kind", "probe"}, {"request_id", "r-1"}};
    Json second{{"type", "PROBE"}, {"kind", "probe"}, {"request_id", "r-2"}};
    Json third{{"type", "TURN_PROBE"}, {"kind", "probe"}};
    auto ta = RelayConnector::sendAndWait(first, "PROBE_RESULT", std::chrono::seconds(20));
    auto tb = RelayConnector::sendAndWait(second, "PROBE_RESULT", std::chrono::seconds(20));
    auto tc = RelayConnector::sendAndWaitInTurn(third, "TURN_RESULT", std::chrono::seconds(20));
    a = co_await std::move(ta);
    b = co_await std::move(tb);
    c = co_await std::move(tc);
  };
  mox::testing::runTask(all());
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)["success"], true);
  EXPECT_EQ((*b)["type"], "PROBE_RESULT");
  EXPECT_EQ((*b)["success"], false);
  EXPECT_EQ((*b)["error"], "RATE_LIMITED");
  EXPECT_EQ((*c)["type"], "TURN_RESULT");
  EXPECT_EQ((*c)["error"], "STORAGE_FAULT");
  EXPECT_TRUE(hasLine("PROBE refused by the node: RATE_LIMITED"));
}

TEST_F(RelayDispatchTest, MatchFieldsCompareAsTextAndPoolFramesStayOut) {
  FakeNode node;
  connectTo(node);
  node.onFrame = [&](QWebSocket* client, const Json& frame) {
    if (frame.value("kind", "") != "probe") return;
    // A pool socket's frame, a frame with another id, then the answer (id as a number).
    RelayConnector::handlePoolFrame(
        protocol::nodeFrame("PROBE_RESULT", Json{{"id", 42}, {"from", "pool"}}));
    FakeNode::sendTo(client, protocol::nodeFrame("PROBE_RESULT", Json{{"id", 41}}));
    FakeNode::sendTo(client,
                     protocol::nodeFrame("PROBE_RESULT", Json{{"id", 42}, {"from", "main"}}));
  };
  Json frame{{"type", "PROBE"}, {"kind", "probe"}};
  auto reply = mox::testing::runTask(RelayConnector::sendAndWait(
      frame, "PROBE_RESULT", std::chrono::seconds(5), QString("id"), QString("42")));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["from"], "main");

  // Only a different id comes: the wait ends empty at its limit.
  node.onFrame = [&](QWebSocket* client, const Json& f) {
    if (f.value("kind", "") == "probe") {
      FakeNode::sendTo(client, protocol::nodeFrame("PROBE_RESULT", Json{{"id", 41}}));
    }
  };
  Json again{{"type", "PROBE"}, {"kind", "probe"}};
  EXPECT_FALSE(mox::testing::runTask(RelayConnector::sendAndWait(again, "PROBE_RESULT", 300ms,
                                                                 QString("id"), QString("42")))
                   .has_value());
}

TEST_F(RelayDispatchTest, ResilientSendReconnectsAndRetries) {
  FakeNode node;
  installIdentity();
  pinNode(node.hostPort());
  // The node ignores the first request and answers the second, on a new connection.
  int seen = 0;
  std::vector<qint64> nonces;
  node.onFrame = [&](QWebSocket* client, const Json& frame) {
    if (frame.value("kind", "") != "enroll") return;
    nonces.push_back(frame["nonce"].get<qint64>());
    if (++seen == 2) FakeNode::sendTo(client, protocol::nodeFrame("ENROLL_RESULT", Json::object()));
  };
  QStringList statuses;
  Json frame{{"type", "ENROLL_REQUEST"}, {"kind", "enroll"}};
  auto reply = mox::testing::runTask(RelayConnector::sendWithResilience(
      frame, "ENROLL_RESULT", [&](const QString& s) { statuses << s; }, 500ms));
  ASSERT_TRUE(reply);
  EXPECT_EQ(statuses, (QStringList{"Connecting to MOX Network...", "Connected. Processing...",
                                   "No response from relay. Trying another relay...",
                                   "Reconnecting to network (attempt 2 of 3)...",
                                   "Connected. Processing..."}));
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_EQ(node.connectionCount(), 2);
}

TEST_F(RelayDispatchTest, ResilientSendGivesUpAfterThreeFailedConnects) {
  pinNode("127.0.0.1:1");
  QStringList statuses;
  Json frame{{"type", "ENROLL_REQUEST"}};
  EXPECT_FALSE(mox::testing::runTask(
                   RelayConnector::sendWithResilience(
                       frame, "ENROLL_RESULT", [&](const QString& s) { statuses << s; }, 500ms),
                   std::chrono::seconds(60))
                   .has_value());
  EXPECT_EQ(statuses, (QStringList{"Connecting to MOX Network...",
                                   "Connection failed. Trying another relay...",
                                   "Reconnecting to network (attempt 2 of 3)...",
                                   "Connection failed. Trying another relay...",
                                   "Reconnecting to network (attempt 3 of 3)..."}));
  EXPECT_TRUE(hasLine("My node unreachable after 3 tries — falling back to pool (0)"));
}

}  // namespace
}  // namespace mox::relaytest
