// The outbox against a scripted connection: watches, presence notices, sealing rows that were
// waiting for a key, reconnections and overlapping notices.

#include "common/crypto/crypto.h"
#include "messaging/fake_relay_link.h"
#include "messaging/messaging_fixture.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"

namespace mox::sdk {
namespace {

using json::Json;
using testing::FakeRelayLink;
using testing::runTask;
using testing::waitUntil;

// Follows queued messages from OutboxManager through the outbox table to the link, where
// FakeRelayLink records the frames and scripts the replies. Queueing stores a row and asks the
// node with WATCH_ADD to report the recipient. A citizenOnline notice then sends that recipient's
// rows as MESSAGE_SEND requests, and the reply decides whether a row becomes delivered or stays
// queued. A row queued before the recipient's key is known holds marked plain text until a key
// lookup succeeds. Watches are read from link->raw, messages from link->requests and row states
// from the database.
const QString kPeer = QStringLiteral("MOX-PEER");

class OutboxTest : public testing::MessagingFixture {
 protected:
  // The base set-up comes first because it provides the fresh data root that the ID and the keys
  // are written to. The link is attached last, once the own ID and key pair exist.
  void SetUp() override {
    testing::MessagingFixture::SetUp();
    platform::Preferences::setString("quendal_id", "MOX-ME");
    runTask(MessageKeyManager::initialise());
    OutboxManager::attach(link);
  }

  // Lists message IDs in the order in which they were sent. Requests refused for lack of a
  // connection are not recorded by the fake and so do not appear.
  static std::vector<std::string> sentIds(const FakeRelayLink& fake) {
    std::vector<std::string> ids;
    for (const Json& r : fake.requests) ids.push_back(r["message_id"]);
    return ids;
  }
  // Reads the table directly, because getOutboxForRecipient no longer lists delivered rows. A
  // missing row gives an empty text.
  static QString rowStatus(const QString& id) {
    return ContactsDbTestAccess::run<QString>([id](sqlite::Database& d) {
      const auto row = d.queryOne("SELECT status FROM outbox WHERE id = ?1", id.toStdString());
      return row ? QString::fromStdString((*row)["status"].get<std::string>()) : QString();
    });
  }

  // Members are built before SetUp runs and destroyed after TearDown, so the memory store is
  // already in place when initialise creates the key pair.
  platform::ScopedSecureStore store{std::make_shared<platform::MemorySecureStore>()};
  std::shared_ptr<FakeRelayLink> link = std::make_shared<FakeRelayLink>();
};

TEST_F(OutboxTest, QueuedWhileOfflineAndSentWhenTheRecipientComesOnline) {
  link->connected = false;
  // Both flags are needed: with canConnect left true, ensureConnected would bring the fake online
  // during queueing.
  link->canConnect = false;
  for (const char* id : {"m1", "m2", "m3"}) {
    runTask(OutboxManager::queueMessage("text", QString("payload-") + id, id, kPeer));
  }
  // The watch could not be written either, but the rows are stored all the same.
  EXPECT_TRUE(link->raw.empty());
  EXPECT_EQ(runTask(ContactsDb::getOutboxForRecipient(kPeer)).size(), 3u);

  // The connection comes up: its handshake registers the watch that could not be written.
  link->connected = true;
  Q_EMIT link->handshakeCompleted();
  // The handshake is handled asynchronously, hence the wait. Three rows for one recipient need a
  // single watch.
  ASSERT_TRUE(waitUntil([&] { return link->rawOfType("WATCH_ADD").size() == 1; }));
  const Json watch = link->rawOfType("WATCH_ADD")[0];
  EXPECT_EQ(watch["watching_quendal_id"], "MOX-PEER");
  EXPECT_EQ(watch["watcher_quendal_id"], "MOX-ME");

  int online = 0;
  QObject listener;
  QObject::connect(OutboxManager::citizenOnlineStream(), &OutboxEvents::citizenOnline, &listener,
                   [&online](const QString& id) { online += id == kPeer ? 1 : 0; });
  Q_EMIT link->citizenOnline(kPeer);
  // One notice plus three deliveries make 4, so reaching that number also means that the third row
  // is done.
  ASSERT_TRUE(waitUntil([&] { return online == 4; })) << "once for the notice, once per delivery";
  EXPECT_EQ(sentIds(*link), (std::vector<std::string>{"m1", "m2", "m3"}));
  const Json first = link->requests[0];
  EXPECT_EQ(first["type"], "MESSAGE_SEND");
  EXPECT_EQ(first["to_quendal_id"], "MOX-PEER");
  EXPECT_EQ(first["encrypted_payload"], "payload-m1");
  EXPECT_EQ(first["message_type"], "text");
  // Each delivery sends its own WATCH_REMOVE, even though the three rows shared one watch.
  EXPECT_EQ(link->rawOfType("WATCH_REMOVE").size(), 3u);
  EXPECT_TRUE(runTask(ContactsDb::getOutboxForRecipient(kPeer)).empty());
}

TEST_F(OutboxTest, OneWatchPerRecipientUntilItsNotice) {
  runTask(OutboxManager::queueMessage("text", "a", "m1", kPeer));
  runTask(OutboxManager::queueMessage("text", "b", "m2", kPeer));
  // The recipient's watch is still registered, so re-arming has nothing to write.
  runTask(OutboxManager::retryAll());
  EXPECT_EQ(link->rawOfType("WATCH_ADD").size(), 1u);
  EXPECT_TRUE(link->requests.empty()) << "re-arming sends no message";
}

TEST_F(OutboxTest, AFailedAttemptKeepsTheRowAndWatchesAgain) {
  // Type and message_id match the request, so this counts as a real answer that reports failure.
  link->responder = [](const Json& request) -> std::optional<Json> {
    return Json{{"type", "MESSAGE_SEND_RESULT"},
                {"message_id", request["message_id"]},
                {"success", false},
                {"error", "RECIPIENT_OFFLINE"}};
  };
  runTask(OutboxManager::queueMessage("text", "a", "m1", kPeer));
  runTask(OutboxManager::onCitizenOnline(kPeer));
  EXPECT_EQ(rowStatus("m1"), "queued");
  // One watch from queueing and one after the failed attempt. The notice uses up the first, and
  // without a second one the row would wait for a notice that nobody asked for.
  EXPECT_EQ(link->rawOfType("WATCH_ADD").size(), 2u);

  // A reply for another message is not this message's answer.
  link->responder = [](const Json&) -> std::optional<Json> {
    return Json{{"type", "MESSAGE_SEND_RESULT"}, {"message_id", "other"}, {"success", true}};
  };
  runTask(OutboxManager::onCitizenOnline(kPeer));
  // The reply claims success, so only its foreign message_id can keep the row queued.
  EXPECT_EQ(rowStatus("m1"), "queued");
  runTask(OutboxManager::onCitizenOnline(""));
  // The two requests come from the two earlier notices; the empty ID adds none.
  EXPECT_EQ(link->requests.size(), 2u) << "a notice without an ID finds no rows";
}

TEST_F(OutboxTest, AwaitingKeyRowsAreSealedOnceTheKeyAppears) {
  const crypto::X25519KeyPair peer = crypto::x25519Generate();
  const QString peerPub = QString::fromStdString(crypto::toHex(crypto::asBytes(peer.publicKey)));
  LocalMessage stored;
  stored.id = "m1";
  stored.conversationId = ConversationUtils::conversationId("MOX-ME", kPeer);
  stored.fromQuendalId = "MOX-ME";
  stored.toQuendalId = kPeer;
  stored.contentType = "text";
  // Despite the field's name this is plain text, since there was no key to seal it with.
  stored.encryptedContent = "see you at noon";
  stored.status = MessageStatus::queued;
  stored.sentAt = 1;
  runTask(ContactsDb::saveMessage(stored));
  // The outbox row has the same ID as the stored message, which is how the delivery later reaches
  // both records.
  runTask(OutboxManager::queueAwaitingKey("m1", "see you at noon", kPeer));

  // Still no key: nothing is sent and the recipient is watched again.
  runTask(OutboxManager::onCitizenOnline(kPeer));
  EXPECT_TRUE(link->requests.empty());
  // Queueing armed the first watch, the failed key lookup the second.
  EXPECT_EQ(link->rawOfType("WATCH_ADD").size(), 2u);
  EXPECT_TRUE(runTask(ContactsDb::getOutboxForRecipient(kPeer))[0]["encrypted_content"]
                  .get<std::string>()
                  .starts_with("__AWAITING_KEY__:"));

  link->messagingKeys[kPeer] = peerPub;
  runTask(OutboxManager::onCitizenOnline(kPeer));
  ASSERT_EQ(link->requests.size(), 1u);
  const std::string payload = link->requests[0]["encrypted_payload"];
  const QString ownPub = runTask(MessageKeyManager::getPublicKeyHex());
  // The peer opens it with its own secret key and our public key, which proves that the payload
  // was sealed for the key just looked up.
  EXPECT_EQ(MessageEncryptor::decryptEnvelope(payload, crypto::asBytes(peer.secretKey),
                                              ownPub.toStdString()),
            "see you at noon");
  EXPECT_EQ(rowStatus("m1"), "delivered");
  const auto message = runTask(ContactsDb::getMessages(stored.conversationId))[0];
  EXPECT_EQ(message.status, "delivered");
  // The delivery is carried over to the conversation's message too, with its time.
  EXPECT_TRUE(message.deliveredAt.has_value());
  // The row stays in the table after delivery, so its content can be compared with the payload
  // that was sent.
  const auto row = ContactsDbTestAccess::run<std::optional<Json>>([](sqlite::Database& d) {
    return d.queryOne("SELECT encrypted_content FROM outbox WHERE id = 'm1'");
  });
  EXPECT_EQ((*row)["encrypted_content"], payload) << "the sealed envelope replaced the marker";
}

TEST_F(OutboxTest, WithoutTheOwnKeyAMarkerRowIsLeftAlone) {
  // The recipient's key is available here, so the own key is the only thing missing.
  link->messagingKeys[kPeer] =
      QString::fromStdString(crypto::toHex(crypto::asBytes(crypto::x25519Generate().publicKey)));
  runTask(OutboxManager::queueAwaitingKey("m1", "hello", kPeer));
  // Wiped only after queueing, as if the keys had been lost while the message waited.
  runTask(MessageKeyManager::wipeKeys());
  runTask(OutboxManager::onCitizenOnline(kPeer));
  EXPECT_TRUE(link->requests.empty());
  // The one watch dates from queueing. What is missing lies on this side, and another presence
  // notice would not supply it.
  EXPECT_EQ(link->rawOfType("WATCH_ADD").size(), 1u) << "no watch is re-armed";
  EXPECT_EQ(rowStatus("m1"), "queued");
}

TEST_F(OutboxTest, StoredEnvelopesAreOpenedOnceWhenTheirThreadLoads) {
  const crypto::X25519KeyPair peer = crypto::x25519Generate();
  const std::string peerPub = crypto::toHex(crypto::asBytes(peer.publicKey));
  const std::string ownPub = runTask(MessageKeyManager::getPublicKeyHex()).toStdString();
  const crypto::Bytes ownPriv = *runTask(MessageKeyManager::getPrivateKeyBytes());
  const crypto::X25519KeyPair stranger = crypto::x25519Generate();
  const QString conversation = ConversationUtils::conversationId("MOX-ME", kPeer);
  const auto store = [&](const char* id, QString from, QString to, std::string envelope) {
    LocalMessage m;
    m.id = id;
    m.conversationId = conversation;
    m.fromQuendalId = from;
    m.toQuendalId = to;
    m.contentType = "text";
    m.encryptedContent = QString::fromStdString(envelope);
    // Takes the time from the last digit of the ID, so "m2" is sent at 2 and the rows sort as m1,
    // m2, m3. The ID has to end in a digit.
    m.sentAt = m.id.back().digitValue();
    runTask(ContactsDb::saveMessage(m));
  };
  // Received and sent while no conversation was open, and one sealed with a key not ours.
  store("m1", kPeer, "MOX-ME",
        *MessageEncryptor::encrypt(crypto::asBytes(peer.secretKey), "hi", ownPub));
  // An own message is sealed with the own secret key and the peer's public key, and the same two
  // keys open it again.
  store("m2", "MOX-ME", kPeer, *MessageEncryptor::encrypt(crypto::asBytes(ownPriv), "yo", peerPub));
  store("m3", kPeer, "MOX-ME",
        *MessageEncryptor::encrypt(crypto::asBytes(stranger.secretKey), "no", ownPub));
  const auto texts = [&] {
    std::vector<std::optional<QString>> out;
    for (const auto& m : runTask(ContactsDb::getMessages(conversation))) {
      out.push_back(m.decryptedContent);
    }
    return out;
  };
  using Texts = std::vector<std::optional<QString>>;

  EXPECT_EQ(texts(), (Texts{std::nullopt, std::nullopt, std::nullopt})) << "no key known yet";

  link->messagingKeys[kPeer] = QString::fromStdString(peerPub);
  // The failed lookup of the first load does not stick: the next load asks again and finds the
  // key. The envelope from the stranger's key stays in the list, only without text.
  EXPECT_EQ(texts(), (Texts{"hi", "yo", std::nullopt}));
  // Reads the column directly, since getMessages could also have opened the envelopes on the fly
  // without storing anything.
  const auto stored = ContactsDbTestAccess::run<std::vector<Json>>([](sqlite::Database& d) {
    return d.query("SELECT decrypted_content FROM messages ORDER BY sent_at");
  });
  EXPECT_EQ(stored[0]["decrypted_content"], "hi") << "written back";
  EXPECT_EQ(stored[1]["decrypted_content"], "yo");
  EXPECT_TRUE(stored[2]["decrypted_content"].is_null());

  // Opened once: later loads read the stored text, with or without the link.
  OutboxManager::attach(nullptr);
  EXPECT_EQ(texts(), (Texts{"hi", "yo", std::nullopt}));
}

TEST_F(OutboxTest, WatchesAreSentAgainAfterEveryHandshake) {
  runTask(OutboxManager::queueMessage("text", "a", "m1", "MOX-A"));
  runTask(OutboxManager::queueMessage("text", "b", "m2", "MOX-B"));
  ASSERT_EQ(link->rawOfType("WATCH_ADD").size(), 2u);

  // Reconnected (perhaps to another node): the old watches are gone with the old connection.
  Q_EMIT link->handshakeCompleted();
  ASSERT_TRUE(waitUntil([&] { return link->rawOfType("WATCH_ADD").size() == 4; }));
  // The first two entries are the original watches, so the repeated ones start at index 2, in the
  // order of queueing.
  EXPECT_EQ(link->rawOfType("WATCH_ADD")[2]["watching_quendal_id"], "MOX-A");
  EXPECT_EQ(link->rawOfType("WATCH_ADD")[3]["watching_quendal_id"], "MOX-B");
  // Gives a surplus repetition the time to show up before the count is checked again.
  testing::spin(50);
  EXPECT_EQ(link->rawOfType("WATCH_ADD").size(), 4u);

  // A watch that could not be written does not count as registered.
  link->connected = false;
  link->canConnect = false;
  runTask(OutboxManager::queueMessage("text", "c", "m3", "MOX-C"));
  link->connected = true;
  runTask(OutboxManager::retryAll());
  EXPECT_EQ(link->rawOfType("WATCH_ADD").back()["watching_quendal_id"], "MOX-C");
  // Four watches from before plus the one for MOX-C. The watches for MOX-A and MOX-B still count
  // as registered, so retryAll does not repeat them.
  EXPECT_EQ(link->rawOfType("WATCH_ADD").size(), 5u);
}

// A QCoro task starts running when it is called, so both notices are under way before the first is
// awaited. The ID is taken by value to stay valid in the coroutine frame across the suspensions.
QCoro::Task<void> twoNoticesAtOnce(QString id) {
  auto first = OutboxManager::onCitizenOnline(id);
  auto second = OutboxManager::onCitizenOnline(id);
  co_await std::move(first);
  co_await std::move(second);
}

TEST_F(OutboxTest, OverlappingNoticesNeverSendARowTwice) {
  // Without a delay the fake would answer at once and the first notice might be finished before
  // the second begins. The 30 ms keep a request open while the other notice runs.
  link->replyDelay = std::chrono::milliseconds(30);
  runTask(OutboxManager::queueMessage("text", "a", "m1", kPeer));
  runTask(OutboxManager::queueMessage("text", "b", "m2", kPeer));
  runTask(twoNoticesAtOnce(kPeer));
  EXPECT_EQ(sentIds(*link), (std::vector<std::string>{"m1", "m2"}));
  // At most one request was ever open, so the two notices neither repeated a row nor sent
  // different rows side by side.
  EXPECT_EQ(link->maxInFlight, 1);
  EXPECT_EQ(rowStatus("m2"), "delivered");
}

}  // namespace
}  // namespace mox::sdk
