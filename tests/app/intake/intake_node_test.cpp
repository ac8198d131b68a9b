// What the real mox-node pushes and answers, as the connection hands it on: a transfer and a
// message from a second citizen (driven by mox-probe) reaching their streams and the app's
// stores, two requests of one type in flight each getting its own reply, and the outbox
// delivering once its recipient comes online.

#ifdef MOX_NODE_EXECUTABLE

#include "messaging/contact_records.h"
#include "messaging/contacts_db.h"
#include "messaging/outbox_manager.h"
#include "intake/inbound_intake.h"
#include "relay/relay_connector_link.h"
#include "wallet/transaction_store.h"
#include "requests/wallet/requests_fixture.h"

namespace mox::requeststest {
namespace {

using sdk::ContactsDb;

class RelayNodeIntakeTest : public RequestsNodeFixture {
 protected:
  void SetUp() override {
    RequestsNodeFixture::SetUp();
    // Database handles and outbox state of earlier tests point at their own folders.
    run(ContactsDb::closeDb());
    alice = enrol();
    bob = enrol();
    signIn(alice);
    sdk::InboundIntake::attach();
    QObject::connect(&RelayConnector::streams(), &sdk::RelayStreams::incomingMessages, &_context,
                     [this](const Json& frame) { notices.push_back(frame); });
  }
  void TearDown() override {
    sdk::OutboxManager::attach(nullptr);
    sdk::InboundIntake::detach();
    RelayConnector::setSuppressReconnect(true);
    pump(300ms);  // intake work already started finishes in this test's folder
    run(ContactsDb::closeDb());
    RequestsNodeFixture::TearDown();
  }

  // A citizen registered by the probe, its wallet holding the enrollment reward.
  static Citizen enrol() {
    auto c = Citizen::make();
    const auto result = ofType(probe(c, {"--enrol"}), "PALM_EMBEDDING_RESULT");
    EXPECT_EQ(result.size(), 1u) << output();
    if (!result.empty()) {
      EXPECT_EQ(result[0]["success"], true) << result[0];
    }
    return c;
  }

  std::vector<Json> noticesOf(const std::string& type) const { return ofType(notices, type); }

  Citizen alice;  // the app's citizen
  Citizen bob;    // the probe's
  std::vector<Json> notices;
  QObject _context;
};

TEST_F(RelayNodeIntakeTest, ReceivedTransferReachesItsStreamAndTheWallet) {
  const Json pay{{"type", "MOX_TRANSFER"},         {"from_quendal_id", bob.sid()},
                 {"to_quendal_id", alice.sid()},   {"amount_seeds", 5 * kCoin},
                 {"tx_id", crypto::randomHex(16)}, {"tx_nonce", 1}};
  ProbeRun paying(
      probeCommand(bob, {"--send", json::compact(pay), "--until", "MOX_TRANSFER_RESULT"}));
  ASSERT_TRUE(pumpUntil([&] { return !noticesOf("MOX_TRANSFER_RECEIVED").empty(); }, 20s))
      << output();
  const auto results = ofType(paying.join(), "MOX_TRANSFER_RESULT");
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]["success"], true) << results[0];
  const auto notice = noticesOf("MOX_TRANSFER_RECEIVED").at(0);
  EXPECT_EQ(notice["tx_id"], pay["tx_id"]);

  std::vector<Json> records;
  ASSERT_TRUE(pumpUntil([&] {
    records = run(sdk::TransactionStore::load());
    return !records.empty();
  }));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["tx_hash"], results[0]["tx_hash"]);
  EXPECT_EQ(records[0]["amount_seeds"], 5 * kCoin);
  EXPECT_EQ(records[0]["counterparty_id"], bob.sid());
  EXPECT_EQ(run(sdk::WalletEngine::getBalance()), static_cast<double>(5 * kCoin));
}

TEST_F(RelayNodeIntakeTest, IncomingMessageReachesItsStreamAndTheContacts) {
  const Json message{{"type", "MESSAGE_SEND"},
                     {"to_quendal_id", alice.sid()},
                     {"encrypted_payload", "hello alice"},
                     {"message_type", "text"},
                     {"message_id", "msg-to-alice-0001"}};
  ProbeRun writing(
      probeCommand(bob, {"--send", json::compact(message), "--until", "MESSAGE_SEND_RESULT"}));
  ASSERT_TRUE(pumpUntil([&] { return !noticesOf("MESSAGE_INCOMING").empty(); }, 20s)) << output();
  EXPECT_EQ(noticesOf("MESSAGE_INCOMING").at(0)["message_id"], "msg-to-alice-0001");
  writing.join();

  const QString conversation = sdk::ConversationUtils::conversationId(bob.id, alice.id);
  std::vector<sdk::LocalMessage> messages;
  ASSERT_TRUE(pumpUntil([&] {
    messages = run(ContactsDb::getMessages(conversation));
    return !messages.empty();
  }));
  EXPECT_EQ(messages[0].id, "msg-to-alice-0001");
  EXPECT_EQ(messages[0].fromQuendalId, bob.id);
  EXPECT_EQ(messages[0].decryptedContent.value_or(""), "hello alice");
  EXPECT_TRUE(run(ContactsDb::getContact(bob.id)).has_value());
}

TEST_F(RelayNodeIntakeTest, ConcurrentRequestsOfOneTypeEachGetTheirOwnReply) {
  Json first{{"type", "MESSAGE_SEND"},
             {"to_quendal_id", bob.sid()},
             {"encrypted_payload", "one"},
             {"message_type", "text"},
             {"message_id", "msg-concurrent-0001"}};
  Json second = first;
  second["encrypted_payload"] = "two";
  second["message_id"] = "msg-concurrent-0002";
  // Both are written before either reply arrives; the later request is awaited first, so a
  // wait that took any reply of the type would end with the other request's.
  auto firstWait = RelayConnector::sendAndWait(first, "MESSAGE_SEND_RESULT", 10s);
  auto secondWait = RelayConnector::sendAndWait(second, "MESSAGE_SEND_RESULT", 10s);
  const auto secondReply = run(std::move(secondWait));
  const auto firstReply = run(std::move(firstWait));
  ASSERT_TRUE(firstReply.has_value()) << output();
  ASSERT_TRUE(secondReply.has_value()) << output();
  EXPECT_EQ((*firstReply)["message_id"], "msg-concurrent-0001");
  EXPECT_EQ((*secondReply)["message_id"], "msg-concurrent-0002");
}

TEST_F(RelayNodeIntakeTest, QueuedMessageIsDeliveredWhenTheRecipientComesOnline) {
  sdk::OutboxManager::attach(std::make_shared<sdk::RelayConnectorLink>());
  run(sdk::OutboxManager::queueMessage(QStringLiteral("text"), QStringLiteral("sealed for bob"),
                                       QStringLiteral("msg-outbox-0001"), bob.id));
  pump(500ms);  // the watch reaches the node while Bob is still away
  ASSERT_EQ(run(ContactsDb::getOutboxForRecipient(bob.id)).size(), 1u);

  ProbeRun bobOnline(probeCommand(bob, {"--wait", "15000", "--until", "MESSAGE_INCOMING"}));
  ASSERT_TRUE(pumpUntil([&] { return bobOnline.has("MESSAGE_INCOMING"); }, 20s)) << output();
  EXPECT_EQ(noticesOf("CITIZEN_ONLINE").at(0)["quendal_id"], bob.sid());
  const auto incoming = ofType(bobOnline.join(), "MESSAGE_INCOMING");
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0]["message_id"], "msg-outbox-0001");
  EXPECT_EQ(incoming[0]["encrypted_payload"], "sealed for bob");
  EXPECT_EQ(incoming[0]["from_quendal_id"], alice.sid());
  EXPECT_TRUE(pumpUntil([&] { return run(ContactsDb::getOutboxForRecipient(bob.id)).empty(); }));
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
