// Pushed notices reaching the wallet and message stores, and the outbox delivering through the
// connection, against the scripted node (the real node's engines for these come later).

#include "relay/fake_node.h"
#include "messaging/contact_records.h"
#include "messaging/contacts_db.h"
#include "messaging/outbox_manager.h"
#include "intake/inbound_intake.h"
#include "relay/pool_sockets.h"
#include "relay/relay_connector_link.h"
#include "wallet/transaction_store.h"
#include "wallet/wallet_engine.h"
#include "relay/relay_fixture.h"

namespace mox::relaytest {
namespace {

using mox::testing::runTask;
using sdk::ContactsDb;

// Drives the app's intake, wallet, contact and outbox code end to end by pushing node frames over
// a live connection and then reading back the stores and the frames the node recorded. Each test
// starts connected, with an identity installed and the handshake done, so a push can be sent
// straight away. The work behind a push runs on the event loop, so tests pump until a store or the
// node's frame list shows the expected result before they check counts. Two of the tests send the
// same notice twice, once in sequence and once over two sockets, to check that it takes effect
// only once.
class RelayIntakeTest : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    // Database handles and outbox state of earlier tests point at their own folders.
    mox::testing::runTask(ContactsDb::closeDb());
    mox::testing::runTask(sdk::WalletEngine::closeDb());
    _node = std::make_unique<FakeNode>();  // needs the application object of SetUp
    // Attached before the connection is made, so intake is in place for the first frame the node
    // pushes.
    sdk::InboundIntake::attach();
    installIdentity();
    pinNode(_node->hostPort());
    ASSERT_TRUE(connect());
    // A successful connect is not yet a finished handshake, so the tests wait for this separately.
    ASSERT_TRUE(pumpUntil([] { return RelayConnector::helloDone(); }));
  }
  void TearDown() override {
    // Outbox and intake are detached before the pump, and the databases close only after it, so
    // that work still running finds them open.
    sdk::OutboxManager::attach(nullptr);
    sdk::InboundIntake::detach();
    pump(300ms);  // intake work already started finishes in this test's folder
    mox::testing::runTask(ContactsDb::closeDb());
    mox::testing::runTask(sdk::WalletEngine::closeDb());
    _node.reset();
    RelayFixture::TearDown();
  }

  FakeNode& node() { return *_node; }
  std::unique_ptr<FakeNode> _node;
};

TEST_F(RelayIntakeTest, ReceivedTransferIsRecordedOnce) {
  // The amount is given twice, as 1.5 and as 1'500'000 seeds; the record and the balance below are
  // checked in seeds.
  const Json notice{{"from_id", "MOX-SENDER"},       {"amount", 1.5},
                    {"amount_seeds", 1'500'000},     {"tx_id", "tx-1"},
                    {"tx_hash", "hash-1"},           {"source", "transfer"},
                    {"timestamp", 1'700'000'000'000}};
  node().push(protocol::nodeFrame("MOX_TRANSFER_RECEIVED", notice));
  ASSERT_TRUE(
      pumpUntil([] { return !mox::testing::runTask(sdk::TransactionStore::load()).empty(); }));
  node().push(protocol::nodeFrame("MOX_TRANSFER_RECEIVED", notice));  // the same transfer again
  // A duplicate that is dropped gives no signal to wait for, so the test allows a fixed time for a
  // second record to appear.
  pump(300ms);
  const auto records = mox::testing::runTask(sdk::TransactionStore::load());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["tx_hash"], "hash-1");
  EXPECT_EQ(records[0]["amount_seeds"], 1'500'000);
  EXPECT_EQ(records[0]["counterparty_id"], "MOX-SENDER");
  EXPECT_EQ(records[0]["source"], "transfer");
  EXPECT_EQ(mox::testing::runTask(sdk::WalletEngine::getTransactions()).size(), 1u);
  // Counting the repeated notice again would give 3'000'000 here.
  EXPECT_DOUBLE_EQ(mox::testing::runTask(sdk::WalletEngine::getBalance()), 1'500'000.0);
}

TEST_F(RelayIntakeTest, IncomingMessageIsStoredInItsConversation) {
  // The sender is named only inside the payload, so the message can land in the conversation
  // looked up below only if intake reads it from there.
  const Json payload{{"from", "MOX-FRIEND"}, {"text", "hello there"}};
  node().push(
      protocol::nodeFrame("MESSAGE_INCOMING", Json{{"message_id", "m-7"},
                                                   {"encrypted_payload", json::compact(payload)},
                                                   {"sent_at", 1'700'000'000'000}}));
  const QString conversation = sdk::ConversationUtils::conversationId("MOX-FRIEND", kCitizenId);
  std::vector<sdk::LocalMessage> messages;
  ASSERT_TRUE(pumpUntil([&] {
    messages = mox::testing::runTask(ContactsDb::getMessages(conversation));
    return !messages.empty();
  }));
  EXPECT_EQ(messages[0].id, "m-7");
  EXPECT_EQ(messages[0].decryptedContent.value_or(""), "hello there");
  EXPECT_EQ(messages[0].status, sdk::MessageStatus::delivered);
  EXPECT_EQ(node().framesNamed("MESSAGE_DELIVERY_RECEIPT").size(), 1u);
}

TEST_F(RelayIntakeTest, QueuedMessageIsDeliveredWhenTheRecipientComesOnline) {
  sdk::OutboxManager::attach(std::make_shared<sdk::RelayConnectorLink>());
  // Confirms each MESSAGE_SEND under its own message_id and leaves other frames to the node.
  node().onFrame = [](QWebSocket* client, const Json& frame) {
    if (frameName(frame) != "MESSAGE_SEND") return;
    FakeNode::sendTo(
        client, protocol::nodeFrame("MESSAGE_SEND_RESULT",
                                    Json{{"message_id", frame["message_id"]}, {"success", true}}));
  };
  mox::testing::runTask(
      sdk::OutboxManager::queueMessage("text", "sealed-payload", "m-out", "MOX-PEER"));
  ASSERT_TRUE(pumpUntil([&] { return !node().framesNamed("WATCH_ADD").empty(); }));
  // The watch has reached the node but the recipient has not been announced, so nothing may have
  // been sent yet.
  EXPECT_TRUE(node().framesNamed("MESSAGE_SEND").empty());

  node().push(protocol::nodeFrame("CITIZEN_ONLINE", Json{{"quendal_id", "MOX-PEER"}}));
  // The watch being dropped marks the end of the delivery, so the sends can be counted without a
  // further wait.
  ASSERT_TRUE(pumpUntil([&] { return !node().framesNamed("WATCH_REMOVE").empty(); }));
  const auto sends = node().framesNamed("MESSAGE_SEND");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["message_id"], "m-out");
  EXPECT_EQ(sends[0]["to_quendal_id"], "MOX-PEER");
  // The queued message was given no signature, so it is added on the way out.
  EXPECT_TRUE(sends[0].contains("signature"));
}

TEST_F(RelayIntakeTest, ANoticeOnTwoSocketsCountsOnce) {
  // A pool socket to the same node joins the main connection, so one push arrives twice.
  runTask(sdk::PoolSockets::connectToPool({QStringLiteral("wss://%1").arg(node().hostPort())}));
  ASSERT_EQ(sdk::PoolSockets::openCount(), 1);
  int banners = 0;
  int onMessageStream = 0;
  // Declared after the counters and so destroyed before them, which ends the connections while the
  // captured references are still valid.
  QObject context;
  QObject::connect(&RelayConnector::streams(), &sdk::RelayStreams::incomingMessages, &context,
                   [&](const Json&) { ++banners; });
  QObject::connect(&RelayConnector::streams(), &sdk::RelayStreams::messageStream, &context,
                   [&](const Json& frame) {
                     // Adds 1 for a matching frame and 0 for any other.
                     onMessageStream += frameName(frame) == "MESSAGE_INCOMING";
                   });

  const Json payload{{"from", "MOX-FRIEND"}, {"text", "once"}};
  node().push(protocol::nodeFrame("MESSAGE_INCOMING",
                                  Json{{"message_id", "m-twice"},
                                       {"encrypted_payload", json::compact(payload)},
                                       {"sent_at", 1'700'000'000'000}}));
  // Both copies have been through the connection once they are on the message stream.
  ASSERT_TRUE(pumpUntil([&] { return onMessageStream == 2; }));
  // The message stream passes both copies, while this one drops the repeat.
  EXPECT_EQ(banners, 1);
  const QString conversation = sdk::ConversationUtils::conversationId("MOX-FRIEND", kCitizenId);
  // Gives 0 while the conversation does not exist yet, so it can be polled before the message is
  // stored.
  auto unread = [&] {
    for (const auto& c : runTask(ContactsDb::getConversations())) {
      if (c.id == conversation) return c.unreadCount;
    }
    return qint64{0};
  };
  ASSERT_TRUE(pumpUntil([&] { return unread() > 0; }));
  EXPECT_EQ(unread(), 1);
  EXPECT_EQ(node().framesNamed("MESSAGE_DELIVERY_RECEIPT").size(), 1u);
}

}  // namespace
}  // namespace mox::relaytest
