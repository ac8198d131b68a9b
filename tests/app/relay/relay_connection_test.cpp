// Connection, handshake, keep-alive and reconnect against the scripted node.

#include "fake_node.h"
#include "platform/background.h"
#include "relay_fixture.h"

namespace mox::relaytest {
namespace {

using platform::Preferences;

class RelayConnectionTest : public RelayFixture {};

TEST_F(RelayConnectionTest, SignedHelloAnswersTheGreetingAndPinsTheCertificate) {
  FakeNode node;
  const QString publicKey = installIdentity();
  Preferences::setString("palm_name", "IronHawk");
  pinNode(node.hostPort());
  int relayConnected = 0;
  QObject context;  // ends the subscription with the test
  QObject::connect(&RelayConnector::streams(), &sdk::RelayStreams::relayConnected, &context,
                   [&] { ++relayConnected; });

  // A true result from connect() does not mean the handshake is done. The greeting, the signed
  // HELLO and its answer travel through the event loop, so the waits below pump for them.
  ASSERT_TRUE(connect());
  EXPECT_EQ(RelayConnector::connectionScheme(), "wss");
  EXPECT_EQ(RelayConnector::getConnectionLabel(), "Connected — Quendal Relay");
  ASSERT_TRUE(pumpUntil([] { return RelayConnector::helloDone(); }));
  ASSERT_TRUE(pumpUntil([&] { return hasLine("HELLO_ACK received"); }));

  const auto hellos = node.framesNamed("HELLO");
  ASSERT_EQ(hellos.size(), 1u);
  const Json& hello = hellos[0];
  EXPECT_FALSE(hello.contains("type"));  // travels by its code
  EXPECT_EQ(hello["quendal_id"], kCitizenId.toStdString());
  EXPECT_EQ(hello["public_key"], publicKey.toStdString());
  EXPECT_EQ(hello["public_key_hex"], publicKey.toStdString());
  EXPECT_EQ(hello["palm_name"], "IronHawk");
  EXPECT_FALSE(hello.contains("target_node_id"));
  EXPECT_EQ(hello["version"], "1.0.0");
  // The signature covers "<id>:<timestamp>:<node id>" with the identity key: the node that
  // greeted.
  const std::string text = protocol::helloSignedText(
      kCitizenId.toStdString(), std::to_string(hello["timestamp"].get<qint64>()), FakeNode::kNodeId);
  const auto key = crypto::fromHex(publicKey.toStdString());
  const auto signature = crypto::fromHex(hello["signature"].get<std::string>());
  ASSERT_TRUE(key && signature);
  // The check uses the key that installIdentity() returned, not the one inside the frame, so a
  // HELLO signed with another key fails even if it is consistent in itself.
  EXPECT_TRUE(crypto::ed25519Verify(
      *key, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      *signature));
  EXPECT_EQ(relayConnected, 1);
  // Trusted from the first completed handshake on.
  EXPECT_TRUE(Preferences::getString("relay_cert_pins_v1").contains(node.fingerprint()));
}

TEST_F(RelayConnectionTest, NoIdentityMeansNoHello) {
  FakeNode node;
  Preferences::setString("quendal_id", kCitizenId);  // an ID but no key to sign with
  pinNode(node.hostPort());
  ASSERT_TRUE(connect());
  ASSERT_TRUE(pumpUntil([&] { return hasLine("HELLO not sent"); }));
  // The log line marks the decision; the extra 100 ms gives a frame sent in spite of it time to
  // reach the node.
  pump(100ms);
  EXPECT_TRUE(node.framesNamed("HELLO").empty());
  EXPECT_FALSE(RelayConnector::helloDone());
}

TEST_F(RelayConnectionTest, KeyMismatchCloseHaltsReconnecting) {
  FakeNode node;
  installIdentity();
  pinNode(node.hostPort());
  node.onFrame = [&node](QWebSocket*, const Json& frame) {
    if (frameName(frame) == "HELLO") node.closeAll(4007);
  };
  // FakeNode answers before it calls onFrame, so with ackHello on, the client would be sent a
  // HELLO_ACK ahead of the 4007 close.
  node.ackHello = false;
  std::vector<Json> events;
  QObject context;  // ends the subscription with the test
  QObject::connect(&RelayConnector::streams(), &sdk::RelayStreams::messageStream, &context,
                   [&](const Json& f) {
                     if (f.value("type", "") == "CREDENTIAL_REJECTED") events.push_back(f);
                   });
  ASSERT_TRUE(connect());
  ASSERT_TRUE(pumpUntil([] { return RelayConnector::credentialHalt().has_value(); }));
  EXPECT_EQ(*RelayConnector::credentialHalt(), "KEY_MISMATCH");
  ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
  EXPECT_EQ(events[0]["code"], "KEY_MISMATCH");
  // After twice the reconnect delay, a reconnect scheduled by the close would have reached the
  // node.
  pump(shortTimings().reconnectDelay * 2);
  EXPECT_EQ(node.connectionCount(), 1);  // no reconnect
  EXPECT_FALSE(RelayConnector::isConnected());
  EXPECT_FALSE(connect());
  EXPECT_TRUE(hasLine("connect() refused — credentials rejected (KEY_MISMATCH)"));

  // A different device key (a restore) lifts the halt.
  installIdentity(kCitizenId, '2');
  // The key changed under the same citizen id, so the key alone lifts the halt. The node goes back
  // to its built-in answers to let the new handshake through.
  node.onFrame = nullptr;
  node.ackHello = true;
  EXPECT_TRUE(connect());
  EXPECT_TRUE(hasLine("Device key changed since rejection"));
}

TEST_F(RelayConnectionTest, StaleTimestampIsHealedOnTheNextHandshake) {
  FakeNode node;
  installIdentity();
  pinNode(node.hostPort());
  // This node's clock runs 90 s ahead and refuses greetings more than 60 s off.
  node.ackHello = false;
  // The first HELLO carries the local time, about 90000 ms from nodeTime and over the 60000 limit,
  // so it gets the ERROR with node_time and a 4004 close. The client takes its offset of about
  // 90000 from that, the next timestamp lands near nodeTime, and the handler acknowledges it.
  node.onFrame = [&node](QWebSocket* client, const Json& frame) {
    if (frameName(frame) != "HELLO") return;
    const qint64 nodeTime = platform::Clock::nowMs() + 90'000;
    if (std::llabs(frame["timestamp"].get<qint64>() - nodeTime) > 60'000) {
      FakeNode::sendTo(client, protocol::nodeFrame("ERROR", Json{{"code", "HELLO_STALE_TIMESTAMP"},
                                                                 {"node_time", nodeTime}}));
      client->close(static_cast<QWebSocketProtocol::CloseCode>(4004));
    } else {
      FakeNode::sendTo(client, protocol::nodeFrame("HELLO_ACK", Json{{"node_id", "fake"}}));
    }
  };
  ASSERT_TRUE(connect());
  ASSERT_TRUE(pumpUntil([] {
    return RelayConnector::helloDone() && RelayConnector::isConnected() &&
           RelayConnector::clockOffsetMs() != 0;
  }));
  // This node acknowledges just a HELLO it accepts, so the log line belongs to the second
  // connection.
  ASSERT_TRUE(pumpUntil([&] { return hasLine("HELLO_ACK received"); }));
  // The measured offset is blurred by the time the frames take to travel, hence the 2 s of slack.
  EXPECT_NEAR(static_cast<double>(RelayConnector::clockOffsetMs()), 90'000.0, 2'000.0);
  EXPECT_TRUE(hasLine("Clock skew detected — node is "));
  EXPECT_EQ(node.connectionCount(), 2);
  // Unlike the 4007 close, a stale timestamp is no verdict on the key, so reconnecting goes on.
  EXPECT_FALSE(RelayConnector::credentialHalt().has_value());
}

TEST_F(RelayConnectionTest, HeartbeatKeepsAnAnsweringNodeAndDropsASilentOne) {
  FakeNode node;
  installIdentity();
  pinNode(node.hostPort());
  auto timings = shortTimings();
  timings.heartbeatInterval = 100ms;
  timings.heartbeatSilence = 400ms;
  RelayConnectorTestAccess::setTimings(timings);
  ASSERT_TRUE(connect());
  // Five PINGs 100 ms apart span the whole 400 ms of silence allowed, so a connection still up
  // after them shows that the node's answers keep it alive.
  ASSERT_TRUE(pumpUntil([&] { return node.framesNamed("PING").size() >= 5; }));
  EXPECT_TRUE(RelayConnector::isConnected());
  const Json ping = node.framesNamed("PING").front();
  EXPECT_FALSE(ping.contains("type"));  // HEARTBEAT travels with PING's code
  EXPECT_TRUE(ping.contains("signature"));
  EXPECT_EQ(node.connectionCount(), 1);

  // The node still records PINGs but sends nothing back, so the client has to drop the connection.
  // The next one gets a fresh greeting yet no PONG, so it may be dropped in turn, which is why two
  // connections or more are accepted below.
  node.answerPing = false;
  ASSERT_TRUE(pumpUntil([&] { return hasLine("heartbeat timeout — no inbound packet in"); }));
  // ... and the scheduled reconnect opens a new connection.
  ASSERT_TRUE(
      pumpUntil([&] { return node.connectionCount() >= 2 && RelayConnector::isConnected(); }));
}

TEST_F(RelayConnectionTest, DisconnectKeepsUrlAndReconnectsUnlessSuppressed) {
  FakeNode node;
  installIdentity();
  pinNode(node.hostPort());
  ASSERT_TRUE(connect());
  const QString url = RelayConnector::currentUrl();
  // The pinned node's id is its address; the connection names it by the id's nickname.
  EXPECT_EQ(RelayConnector::currentRelayNickname(),
            sdk::relayNickname(RelayConnector::currentRelayId()));
  EXPECT_NE(RelayConnector::currentRelayNickname(), RelayConnector::currentRelayId());
  EXPECT_TRUE(connect());  // already connected: nothing new is opened
  EXPECT_EQ(node.connectionCount(), 1);

  // disconnect() drops the connection, not the wish to be connected: the address stays, the id and
  // nickname fall back, and a reconnect follows unless suppressed.
  mox::testing::runTask(RelayConnector::disconnect());
  EXPECT_FALSE(RelayConnector::isConnected());
  EXPECT_EQ(RelayConnector::currentUrl(), url);
  EXPECT_TRUE(RelayConnector::currentRelayId().isEmpty());
  EXPECT_EQ(RelayConnector::currentRelayNickname(), "MOX Relay");
  EXPECT_EQ(RelayConnector::connectionScheme(), "none");
  ASSERT_TRUE(
      pumpUntil([&] { return node.connectionCount() == 2 && RelayConnector::isConnected(); }));

  // A loss while reconnecting is suppressed schedules nothing, and setting the flag cancels a
  // reconnect already pending.
  node.closeAll(1001);
  // The loss is seen first and the flag set afterwards, so a reconnect may be waiting by then and
  // has to be cancelled.
  ASSERT_TRUE(pumpUntil([] { return !RelayConnector::isConnected(); }));
  RelayConnector::setSuppressReconnect(true);
  pump(shortTimings().reconnectDelay * 2);
  EXPECT_EQ(node.connectionCount(), 2);
  RelayConnector::setSuppressReconnect(false);
}

TEST_F(RelayConnectionTest, PinnedCertificateThatChangesIsRefused) {
  installIdentity();
  quint16 port = 0;
  {
    FakeNode node(0);
    port = node.port();
    pinNode(node.hostPort());
    ASSERT_TRUE(connect());
    ASSERT_TRUE(pumpUntil([&] { return hasLine("HELLO_ACK received"); }));
    mox::testing::runTask(RelayConnector::disconnect());
    // Without this, the reconnect that follows disconnect() could reach the impostor before the
    // explicit connect() below.
    RelayConnector::setSuppressReconnect(true);
  }
  // Pins are kept per host and port, so the second certificate has to appear on the same port.
  // Leaving the block closed the first server and freed it.
  FakeNode impostor(1, port);
  // port() is 0 if listening failed, so this catches a port that could not be taken again.
  ASSERT_EQ(impostor.port(), port);
  RelayConnector::setSuppressReconnect(false);
  EXPECT_FALSE(connect());
  EXPECT_TRUE(hasLine("changed since it was first trusted"));
  EXPECT_EQ(RelayConnector::getConnectionLabel(), "Offline — Storing Transactions");

  // Re-pinning (forgetting the old pin) trusts the new certificate.
  RelayConnector::forgetCertificatePin("127.0.0.1", port);
  EXPECT_TRUE(connect());
}

TEST_F(RelayConnectionTest, ConcurrentConnectsShareOneRace) {
  FakeNode node;
  installIdentity();
  pinNode(node.hostPort());
  bool first = false;
  bool second = false;
  auto both = [&]() -> QCoro::Task<void> {
    // A QCoro task starts running when it is called, so both attempts are under way before the
    // first co_await and the second call finds the first unfinished.
    auto a = RelayConnector::connect();
    auto b = RelayConnector::connect();
    first = co_await std::move(a);
    second = co_await std::move(b);
  };
  mox::testing::runTask(both());
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(node.connectionCount(), 1);
}

TEST_F(RelayConnectionTest, KeyCheckRunsOnlyOnTheConnectionThatScheduledIt) {
  FakeNode node;
  installIdentity();
  // The key has to exist first: the hook returns its public half, so the check finds a match and
  // logs it.
  mox::testing::runTask(sdk::MessageKeyManager::initialise());
  const QString messagingKey = mox::testing::runTask(sdk::MessageKeyManager::getPublicKeyHex());
  auto timings = shortTimings();
  timings.keyVerifyDelay = 1s;  // well after the reconnect below
  RelayConnectorTestAccess::setTimings(timings);
  int lookups = 0;
  sdk::RelayHooks hooks;
  hooks.lookupMessagingKey = [&](QString) -> QCoro::Task<std::optional<QString>> {
    ++lookups;
    co_return messagingKey;
  };
  RelayConnector::setHooks(std::move(hooks));
  pinNode(node.hostPort());
  ASSERT_TRUE(connect());
  ASSERT_TRUE(pumpUntil([] { return RelayConnector::helloDone(); }));

  // The first connection goes before its check is due, and nothing of that check waits behind
  // it; the second connection greets and schedules its own.
  mox::testing::runTask(RelayConnector::disconnect());
  // A check that merely slept out its 1 s delay would still be counted here.
  EXPECT_EQ(platform::Background::running(), 0);
  ASSERT_TRUE(pumpUntil([&] {
    return node.connectionCount() == 2 && RelayConnector::isConnected() &&
           RelayConnector::helloDone();
  }));
  // 2 s covers the due times of both checks, so one left over from the first connection would
  // raise the count to two.
  pump(timings.keyVerifyDelay * 2);
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(countLines("Messaging key verified"), 1);
}

}  // namespace
}  // namespace mox::relaytest
