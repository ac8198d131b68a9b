// The conversation's logic against the real messaging database and real sealing, with the
// node's side scripted: how a send ends for each reply the node can give, what arrives and
// whether it is shown, receipts and reactions, blocking and clearing.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <qcoro/qcorotimer.h>

#include "common/crypto/crypto.h"
#include "messaging/contacts_db.h"
#include "messaging/conversation_logic.h"
#include "screens/messaging/scripted_net.h"
#include "messaging/draft_manager.h"
#include "messaging/message_encryptor.h"
#include "messaging/message_events.h"
#include "messaging/message_key_manager.h"
#include "messaging/message_view.h"
#include "messaging/outbox_manager.h"
#include "messaging/palm_name_engine.h"
#include "platform/background.h"
#include "platform/preferences.h"
#include "support/oversized_picture.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using mox::testing::waitUntil;
using sdk::ContactsDb;
using sdk::LocalMessage;
using namespace mox::screens::testing;

// A send result as the node words it, with at most one extra field. The value is read when a key
// is given, so the two must be passed together.
Json reply(bool success, const char* key = nullptr, const char* value = nullptr) {
  Json r{{"type", "MESSAGE_SEND_RESULT"}, {"success", success}};
  if (key) r[key] = value;
  return r;
}

// Runs the conversation between kOwn and kPeer. The own keys and the database are real, while the
// node's answers come from the scripted node. The fixture also holds the peer's key pair, which
// lets a test seal a message as the peer would and open what the logic sent.
class ConversationLogicTest : public mox::testing::WidgetFixture {
 protected:
  void SetUp() override {
    WidgetFixture::SetUp();
    platform::Preferences::setString(QStringLiteral("quendal_id"), kOwn);
    runTask(sdk::MessageKeyManager::initialise());
    // The peer's secret stays with the fixture and the node publishes the public half as hex. A
    // test that resets node.peerKey gets a peer who has published no key.
    peerKeys = crypto::x25519Generate();
    node.peerKey = QString::fromStdString(crypto::toHex(peerKeys.publicKey));
  }
  void TearDown() override {
    // Destroying the logic can leave work behind, such as a draft still being saved, so background
    // tasks are settled after it and before the database closes.
    logic.reset();
    platform::Background::settle(std::chrono::seconds(5));
    runTask(ContactsDb::closeDb());
    WidgetFixture::TearDown();
  }

  // Returns once the stored messages are loaded, so a test can count messages from a known start.
  // The fixture keeps ownership, and the reference is good until logic is reset or open() is
  // called again.
  ConversationLogic& open() {
    logic = std::make_unique<ConversationLogic>(kOwn, kPeer, node.net());
    logic->start();
    EXPECT_TRUE(waitUntil([&] { return !logic->loading(); }));
    return *logic;
  }

  // An envelope from the peer to the own key.
  QString sealFromPeer(const std::string& text) {
    // The envelope is made from the peer's secret key and the own public key; the logic opens it
    // with the opposite halves.
    const QString ownPublic = runTask(sdk::MessageKeyManager::getPublicKeyHex());
    return QString::fromStdString(*sdk::MessageEncryptor::encrypt(
        crypto::asBytes(peerKeys.secretKey), text, ownPublic.toStdString()));
  }
  // Opens what the logic sent, with the peer's secret key and the own public key, which is the
  // sender's this time. The result is empty if the envelope does not open, so comparing it with
  // the expected text fails cleanly.
  std::optional<std::string> openAsPeer(const QString& envelope) {
    const QString ownPublic = runTask(sdk::MessageKeyManager::getPublicKeyHex());
    return sdk::MessageEncryptor::decryptEnvelope(
        envelope.toStdString(), crypto::asBytes(peerKeys.secretKey), ownPublic.toStdString());
  }
  // A message notice as the node delivers it. The sender given here is the one on the frame and is
  // independent of any name inside the payload. The default id is the same on each call, so a
  // second message in one test needs its own. The fractional sent_at checks that a time which is
  // not a whole number is accepted.
  static Json incoming(const QString& payload, const QString& from = kPeer,
                       const char* type = "text", const char* id = "m-1") {
    return Json{{"type", "MESSAGE_INCOMING"},
                {"message_id", id},
                {"from_quendal_id", from.toStdString()},
                {"encrypted_payload", payload.toStdString()},
                {"message_type", type},
                {"sent_at", 1'700'000'000'123.7}};
  }
  // An unsealed payload that names its own sender. Paired with another sender in incoming(), it
  // gives a message whose two names disagree.
  static QString plain(const QString& from, const QString& text) {
    return QString::fromStdString(
        json::compact(Json{{"from", from.toStdString()}, {"text", text.toStdString()}}));
  }
  std::vector<Json> outbox() { return runTask(ContactsDb::getAllOutboxQueued()); }
  // Reads the rows from the database and not the logic's list, so a test can check that both
  // agree. It also works when no conversation is open, by deriving the id from the two citizens.
  std::vector<LocalMessage> stored() {
    return runTask(ContactsDb::getMessages(logic ? logic->conversationId()
                                                 : sdk::ConversationUtils::conversationId(kOwn, kPeer)));
  }

  ScriptedNode node;
  crypto::X25519KeyPair peerKeys;
  std::unique_ptr<ConversationLogic> logic;
};

TEST_F(ConversationLogicTest, EachReplyOfTheNodeEndsTheSendAsItShould) {
  // Each row lists the node's replies in order, an empty one standing for silence, and then how
  // the send must end. Relayed, offline and queued messages keep an outbox row so that they can be
  // tried again; delivered and failed ones keep none. SIGNATURE_REQUIRED makes the logic drop the
  // connection and send once more, and a second refusal is final.
  const struct {
    const char* name;
    std::vector<std::optional<Json>> replies;
    const char* status;
    size_t outboxRows;
    int reconnects;
  } cases[] = {
      {"delivered", {reply(true, "status", "delivered")}, "delivered", 0, 0},
      {"forwarded", {reply(true, "status", "forwarded")}, "relayed", 1, 0},
      {"offline", {reply(false, "error", "RECIPIENT_OFFLINE")}, "offline", 1, 0},
      {"no receipt", {reply(false, "reason", "no_receipt")}, "offline", 1, 0},
      {"no reply", {std::nullopt}, "queued", 1, 0},
      {"over the frame limit", {reply(false, "error", "RATE_LIMITED")}, "queued", 1, 0},
      {"too large", {reply(false, "error", "MESSAGE_TOO_LARGE")}, "failed", 0, 0},
      {"signature then delivered",
       {reply(false, "error", "SIGNATURE_REQUIRED"), reply(true, "status", "delivered")},
       "delivered", 0, 1},
      {"signature twice",
       {reply(false, "error", "SIGNATURE_REQUIRED"), reply(false, "error", "SIGNATURE_REQUIRED")},
       "failed", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so the previous case's messages and outbox rows are cleared
    // first. Otherwise the counts below would add up from case to case.
    runTask(ContactsDb::deleteConversation(sdk::ConversationUtils::conversationId(kOwn, kPeer)));
    for (const auto& row : outbox()) {
      runTask(ContactsDb::markOutboxDelivered(QString::fromStdString(row["id"].get<std::string>())));
    }
    const auto peerKey = node.peerKey;
    // A new node starts with empty records and zero counters. The peer's key is carried over
    // because it must still match the fixture's peerKeys.
    node = ScriptedNode{};
    node.peerKey = peerKey;
    node.replies = c.replies;
    auto& l = open();
    l.setComposeText(QStringLiteral("  seeds are in  "));
    runTask(l.send(), std::chrono::seconds(10));
    // One message even where two frames were sent: a repeat after SIGNATURE_REQUIRED reuses the
    // message already shown.
    ASSERT_EQ(l.messages().size(), 1u);
    EXPECT_EQ(l.messages()[0].status, QString::fromUtf8(c.status));
    EXPECT_EQ(stored().at(0).status, QString::fromUtf8(c.status));
    EXPECT_EQ(outbox().size(), c.outboxRows);
    EXPECT_EQ(node.disconnects, c.reconnects);
    EXPECT_FALSE(l.sending());
    EXPECT_TRUE(l.composeText().isEmpty());
    // Only the envelope travels, and it opens to the trimmed text.
    const Json& frame = node.sent.at(0);
    EXPECT_EQ(frame["to_quendal_id"], kPeer.toStdString());
    EXPECT_EQ(frame["message_type"], "text");
    EXPECT_EQ(openAsPeer(QString::fromStdString(frame["encrypted_payload"])), "seeds are in");
    EXPECT_EQ(frame["message_id"].get<std::string>().size(), 32u);
    // Released here so that the next case clears the database and the node with no logic using
    // them. open() alone would build the new logic before destroying the old one.
    logic.reset();
  }
}

TEST_F(ConversationLogicTest, WhatCannotBeSentNowIsKeptOrQueued) {
  auto& l = open();
  QSignalSpy notices(&l, &ConversationLogic::notice);
  // Spaces only: nothing happens.
  l.setComposeText(QStringLiteral("   "));
  // The input is left as typed, spaces included; it is cleared when a message is actually taken.
  runTask(l.send());
  EXPECT_TRUE(node.sent.empty());
  EXPECT_EQ(l.composeText(), "   ");

  // No published key: stored "queued" in clear, waiting in the outbox for the key.
  node.peerKey.reset();
  l.setComposeText(QStringLiteral("when you can"));
  runTask(l.send());
  ASSERT_EQ(l.messages().size(), 1u);
  EXPECT_EQ(l.messages()[0].status, "queued");
  ASSERT_EQ(outbox().size(), 1u);
  // Without the peer's key there is no envelope yet, so despite its name this field holds marked
  // content. The marker at its start is what tells such a row from a sealed one.
  EXPECT_TRUE(QString::fromStdString(outbox()[0]["encrypted_content"])
                  .startsWith(sdk::OutboxManager::kAwaitingKeyMarker));
  EXPECT_TRUE(node.sent.empty());
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices[0][0].toString(),
            "Queued — will be encrypted and sent when they open the MOX app.");

  // Blocked: refused, and the text stays in the input.
  runTask(l.blockContact());
  l.setComposeText(QStringLiteral("still here"));
  runTask(l.send());
  EXPECT_EQ(l.composeText(), "still here");
  EXPECT_EQ(notices.last()[0].toString(), ConversationLogic::kBlockedText);
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  file.write("bytes");
  // The file is opened again by its name, so the bytes must have left this object's buffer first.
  file.flush();
  runTask(l.sendMedia({file.fileName(), QStringLiteral("file"), QStringLiteral("text/plain"), 5}));
  EXPECT_EQ(notices.last()[0].toString(), ConversationLogic::kBlockedText);
  // Still the one queued message: neither the refused text nor the refused file was added to the
  // conversation.
  EXPECT_EQ(l.messages().size(), 1u);
}

TEST_F(ConversationLogicTest, AnAttachmentIsPickedInASystemDialogAndSentLikeAnyFile) {
  auto& l = open();
  runTask(l.attach(MediaSource::video));  // cancelled
  // A picker that fails must end like a cancelled one, with nothing sent and no message shown.
  node.pickerFails = true;
  runTask(l.attach(MediaSource::file));
  node.pickerFails = false;
  EXPECT_TRUE(node.sent.empty());
  EXPECT_TRUE(l.messages().empty());

  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  file.write("bytes");
  file.flush();
  node.picked = sdk::MediaResult{file.fileName(), QStringLiteral("file"),
                                 QStringLiteral("text/plain"), 5};
  node.replies = {reply(true, "status", "delivered")};
  runTask(l.attach(MediaSource::gallery), std::chrono::seconds(10));
  EXPECT_EQ(node.pickedFrom,
            (std::vector{MediaSource::video, MediaSource::file, MediaSource::gallery}));
  // The dialog closes however the picker ended.
  EXPECT_EQ(node.dialogs, (std::vector<bool>{true, false, true, false, true, false}));
  ASSERT_EQ(node.sent.size(), 1u);
  // The message type comes from what the picker returned, "file", and not from the gallery it was
  // asked to open.
  EXPECT_EQ(node.sent[0]["message_type"], "file");
}

TEST_F(ConversationLogicTest, WithoutTheOwnKeyTheTextStaysInTheInput) {
  auto& l = open();
  // The key is removed after the conversation has opened, so send() has to notice its absence
  // itself.
  runTask(sdk::MessageKeyManager::wipeKeys());
  QSignalSpy notices(&l, &ConversationLogic::notice);
  l.setComposeText(QStringLiteral("sealed or nothing"));
  runTask(l.send());
  EXPECT_EQ(l.composeText(), "sealed or nothing");
  // Unlike a missing peer key, a missing own key queues nothing. The text is kept in the input and
  // nowhere else.
  EXPECT_TRUE(l.messages().empty());
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices[0][0].toString(), "Your encryption key is not initialised. Restart the app.");
}

TEST_F(ConversationLogicTest, FilesAreSealedAndLimitedByWhatTheNodeCarries) {
  auto& l = open();
  node.replies = {reply(true, "status", "delivered")};
  QSignalSpy refused(&l, &ConversationLogic::mediaRefused);
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("clip.aac"));
  QFile out(path);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(QByteArray(1000, 'v'));
  out.close();
  runTask(l.sendMedia({path, QStringLiteral("voice"), QStringLiteral("audio/aac"), 1000}),
          std::chrono::seconds(10));
  ASSERT_EQ(l.messages().size(), 1u);
  EXPECT_EQ(l.messages()[0].contentType, "voice");
  // The sender's own copy keeps the path of the file as its content, while the peer gets the bytes
  // inside the envelope.
  EXPECT_EQ(l.messages()[0].decryptedContent, QFileInfo(path).absoluteFilePath());
  EXPECT_EQ(l.messages()[0].status, "delivered");
  const Json& frame = node.sent.at(0);
  EXPECT_EQ(frame["message_type"], "voice");
  // Once opened, a file's envelope holds JSON that repeats the type and adds the MIME type and
  // size. The type also stands on the frame outside the envelope.
  const auto opened = json::parse(*openAsPeer(QString::fromStdString(frame["encrypted_payload"])));
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["contentType"], "voice");
  EXPECT_EQ((*opened)["mimeType"], "audio/aac");
  EXPECT_EQ((*opened)["sizeBytes"], 1000);
  EXPECT_EQ(runTask(ContactsDb::getConversations()).at(0).lastMessagePreview, "[voice]");

  // One byte over the limit is refused before anything is stored or sent.
  const sdk::MediaResult probe{path, QStringLiteral("image"), QStringLiteral("image/png"), 0};
  // The limit is asked of the logic and not written down here, for the same path, type and MIME
  // type as the two sends that follow.
  const qint64 limit = l.mediaLimit(probe);
  // Opening for writing alone empties the file first, so it ends up exactly one byte over the
  // limit.
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(QByteArray(limit + 1, 'x'));
  out.close();
  runTask(l.sendMedia({path, QStringLiteral("image"), QStringLiteral("image/png"), limit + 1}));
  ASSERT_EQ(refused.count(), 1);
  EXPECT_TRUE(refused[0][0].toString().contains(QString::number(limit))) << refused[0][0].toString().toStdString();
  EXPECT_EQ(l.messages().size(), 1u);
  EXPECT_EQ(node.sent.size(), 1u);
  // Exactly at the limit it goes, and its sealed payload fits the node's cap.
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(QByteArray(limit, 'x'));
  out.close();
  node.replies = {reply(true, "status", "delivered")};
  runTask(l.sendMedia({path, QStringLiteral("image"), QStringLiteral("image/png"), limit}),
          std::chrono::seconds(10));
  ASSERT_EQ(node.sent.size(), 2u);
  // The cap applies to the sealed payload, which is longer than the file, so it is the length of
  // the text on the frame that is measured.
  EXPECT_LE(qint64(node.sent[1]["encrypted_payload"].get<std::string>().size()),
            sdk::MediaHandler::kMaxSealedPayloadCharacters);

  // A small file whose header claims more pixels than an app takes in is not sent at all.
  QSignalSpy notices(&l, &ConversationLogic::notice);
  const QString huge = dir.filePath(QStringLiteral("huge.png"));
  QFile hugeFile(huge);
  ASSERT_TRUE(hugeFile.open(QIODevice::WriteOnly));
  // The true size of the small file is passed on, so the byte limit has no reason to refuse it and
  // the size in pixels is what decides.
  const qint64 hugeSize = hugeFile.write(mox::testing::oversizedPng(20000, 20000));
  hugeFile.close();
  runTask(l.sendMedia({huge, QStringLiteral("image"), QStringLiteral("image/png"), hugeSize}));
  EXPECT_EQ(node.sent.size(), 2u);
  ASSERT_EQ(notices.count(), 1);
  EXPECT_TRUE(notices[0][0].toString().startsWith(QStringLiteral("This picture is too large")))
      << notices[0][0].toString().toStdString();
}

TEST_F(ConversationLogicTest, OnlyThePeersOwnMessagesAreShownAndAcknowledged) {
  auto& l = open();
  // A plain payload naming the peer, carried for another citizen: not shown.
  runTask(l.handleIncomingMessage(incoming(plain(kPeer, QStringLiteral("x")), kOther)));
  // Another citizen's message: not this conversation.
  runTask(l.handleIncomingMessage(incoming(plain(kOther, QStringLiteral("x")), kOther)));
  // The sender on the frame decides whose message it is. Both came from another citizen, so naming
  // the peer inside the payload did not help the first.
  EXPECT_TRUE(l.messages().empty());
  EXPECT_TRUE(node.receipts.empty());

  // A sealed message from the peer: opened, shown, stored opened, acknowledged.
  auto sealed = incoming(sealFromPeer("hello there"));
  runTask(l.handleIncomingMessage(sealed));
  ASSERT_EQ(l.messages().size(), 1u);
  EXPECT_EQ(l.messages()[0].decryptedContent, "hello there");
  EXPECT_EQ(l.messages()[0].sentAt, 1'700'000'000'123);
  EXPECT_EQ(l.messages()[0].status, "delivered");
  ASSERT_EQ(node.receipts.size(), 1u);
  EXPECT_EQ(node.receipts[0]["message_id"], "m-1");
  // The receipt names the author of the message being acknowledged, not the reader.
  EXPECT_EQ(node.receipts[0]["from_quendal_id"], kPeer.toStdString());

  // Receipts switched off: shown, not acknowledged. No id: a fresh one.
  platform::Preferences::setBool(QStringLiteral("read_receipts_enabled"), false);
  auto noId = incoming(plain(kPeer, QStringLiteral("plain hello")));
  noId.erase("message_id");
  runTask(l.handleIncomingMessage(noId));
  ASSERT_EQ(l.messages().size(), 2u);
  EXPECT_EQ(l.messages()[1].decryptedContent, "plain hello");
  // The made-up id has the same 32 characters as the ids of sent messages.
  EXPECT_EQ(l.messages()[1].id.size(), 32);
  EXPECT_EQ(node.receipts.size(), 1u);

  // Blocked: neither shown nor acknowledged.
  platform::Preferences::setBool(QStringLiteral("read_receipts_enabled"), true);
  // Receipts are on again at this point, so the missing one below is due to the block and not to
  // the setting.
  runTask(l.blockContact());
  runTask(l.handleIncomingMessage(incoming(plain(kPeer, QStringLiteral("blocked")), kPeer,
                                           "text", "m-3")));
  EXPECT_EQ(l.messages().size(), 2u);
  EXPECT_EQ(node.receipts.size(), 1u);
}

TEST_F(ConversationLogicTest, ReceivedFilesAreWrittenOnlyUnderPlainNames) {
  auto& l = open();
  const std::string data = crypto::base64Encode(crypto::asBytes(std::string_view("picture")));
  const std::string payload = json::compact(Json{{"from", kPeer.toStdString()},
                                                 {"contentType", "image"},
                                                 {"mimeType", "image/png"},
                                                 {"sizeBytes", 7},
                                                 {"data", data}});
  runTask(l.handleIncomingMessage(
      incoming(sealFromPeer(payload), kPeer, "image", "img-0001")));
  ASSERT_EQ(l.messages().size(), 1u);
  // The file name is the message id plus an ending that fits the MIME type: "img-0001" and
  // image/png give "img-0001.png".
  const QString saved = sdk::MediaHandler::mediaFolder() + QStringLiteral("/img-0001.png");
  EXPECT_EQ(l.messages()[0].decryptedContent, saved);
  EXPECT_TRUE(QFile::exists(saved));
  EXPECT_EQ(l.messages()[0].contentType, "image");

  // The id arrives with the message and would become part of a path. Ids with a slash, dots or a
  // percent sign must not lead to a file, inside the media folder or out of it.
  for (const char* id : {"../escape", "a/b", "..%2F"}) {
    runTask(l.handleIncomingMessage(incoming(sealFromPeer(payload), kPeer, "image", id)));
  }
  // The one file is the picture saved above.
  EXPECT_EQ(QDir(sdk::MediaHandler::mediaFolder()).entryList(QDir::Files).size(), 1);
  EXPECT_FALSE(QFile::exists(sdk::MediaHandler::mediaFolder() + QStringLiteral("/../escape.png")));
}

TEST_F(ConversationLogicTest, ASealedMessageOpensOnRetryOnceTheKeyIsKnown) {
  const auto key = node.peerKey;
  node.peerKey.reset();
  auto& l = open();
  // The peer can seal without having published a key, because sealFromPeer() uses the fixture's
  // key pair. The logic cannot open the envelope yet, so it shows a locked bubble instead of
  // dropping the message.
  runTask(l.handleIncomingMessage(incoming(sealFromPeer("late key"))));
  ASSERT_EQ(l.messages().size(), 1u);
  EXPECT_TRUE(chat::bubbleText(l.messages()[0]).locked);
  node.peerKey = key;  // published before the first retry
  // Nothing here asks for a retry: the logic makes it by itself, and the wait is long enough to
  // let it come round.
  ASSERT_TRUE(waitUntil([&] { return l.messages()[0].decryptedContent.has_value(); }, 8000));
  EXPECT_EQ(l.messages()[0].decryptedContent, "late key");
}

TEST_F(ConversationLogicTest, ReceiptsReactionsAndTheStatusOnlyMovesForward) {
  // No reply leaves the own message queued, so the receipt below has a status to move forward.
  node.replies = {std::nullopt};
  auto& l = open();
  l.setComposeText(QStringLiteral("mine"));
  runTask(l.send());
  const QString id = l.messages()[0].id;
  runTask(l.handleIncomingMessage(incoming(plain(kPeer, QStringLiteral("theirs")))));
  ASSERT_EQ(l.messages().size(), 2u);
  runTask(ContactsDb::saveMessage(l.messages()[1]));  // as the app's intake files it
  // A receipt for the peer's own message changes nothing; one for ours marks it read.
  l.onReadReceipt(Json{{"message_id", "m-1"}, {"read_at", 5}});
  EXPECT_EQ(l.messages()[1].status, "delivered");
  l.onReadReceipt(Json{{"message_id", id.toStdString()}, {"read_at", 1234}});
  EXPECT_EQ(l.messages()[0].status, "read");
  EXPECT_EQ(l.messages()[0].readAt, 1234);
  // A late outcome never takes it back.
  runTask(ContactsDb::updateMessageStatus(id, QStringLiteral("queued")));
  // Gives an empty text when the row is not there, so the wait that uses it goes on instead of
  // stopping on a missing message.
  const auto storedStatus = [&](const QString& which) {
    for (const auto& m : stored()) {
      if (m.id == which) return m.status;
    }
    return QString();
  };
  // onReadReceipt() returns before its database write is done, so the stored status is waited for.
  // It must settle on "read" although "queued" was written after the receipt came in.
  ASSERT_TRUE(waitUntil([&] { return storedStatus(id) == "read"; }));

  const QString up = chat::kReactionEmoji[0];
  // An update maps each emoji to the citizens who chose it. Putting the own ID under the first
  // emoji makes it ours, which decides what the next toggle does.
  l.onReactionUpdate(Json{{"message_id", "m-1"}, {"reactions", {{up.toStdString(), {kOwn.toStdString()}}}}});
  EXPECT_EQ(l.messages()[1].reactions.value(up), QStringList{kOwn});
  runTask(l.toggleReaction(QStringLiteral("m-1"), up));                    // mine: removed
  runTask(l.toggleReaction(QStringLiteral("m-1"), chat::kReactionEmoji[5]));  // added
  EXPECT_EQ(node.reactions, QStringList({QStringLiteral("-") + up,
                                         QStringLiteral("+") + chat::kReactionEmoji[5]}));
  // The row has to be in the database for this to hold, which is why the peer's message was saved
  // by hand earlier.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& m : stored()) {
      if (m.id == "m-1") return !m.reactions.isEmpty();
    }
    return false;
  }));
}

TEST_F(ConversationLogicTest, BlockingClearingAndTheDraft) {
  {
    auto& l = open();
    // Opening a conversation registers its peer as the one on screen; destroying the logic must
    // clear that again, as checked after this block.
    EXPECT_EQ(sdk::MessageEvents::openConversationPeerId(), kPeer);
    // Blocking a stranger makes their contact row.
    runTask(l.blockContact());
    EXPECT_TRUE(l.blocked());
    const auto contact = runTask(ContactsDb::getContact(kPeer));
    ASSERT_TRUE(contact);
    // No name is known for a stranger, so the new contact gets the fallback made from the ID.
    EXPECT_EQ(contact->nickname, sdk::PalmNameEngine::fallbackName(kPeer));
    EXPECT_TRUE(runTask(ContactsDb::isContactBlocked(kPeer)));
    runTask(l.unblockContact());
    EXPECT_FALSE(runTask(ContactsDb::isContactBlocked(kPeer)));

    runTask(l.handleIncomingMessage(incoming(plain(kPeer, QStringLiteral("to be cleared")))));
    // handleIncomingMessage() shows the message without filing it, so it is saved here to give
    // clearing a stored row to remove.
    runTask(ContactsDb::saveMessage(l.messages()[0]));
    runTask(l.clearConversation());
    EXPECT_TRUE(l.messages().empty());
    EXPECT_TRUE(stored().empty());
    // Clearing must empty three places: the messages on screen, the stored rows and the entry in
    // the conversation list.
    EXPECT_TRUE(runTask(ContactsDb::getConversations()).empty());
    l.setComposeText(QStringLiteral("half a thought"));
    // Closing straight after typing leaves no pause in which a delayed save could run, so the
    // draft must survive the destruction itself.
    logic.reset();
  }
  EXPECT_TRUE(sdk::MessageEvents::openConversationPeerId().isEmpty());
  // The draft is written in the background. Opening again before that has finished could read the
  // old state.
  ASSERT_TRUE(waitUntil([] {
    return !sdk::DraftManager::isPending(sdk::DraftKeys::moxSpeak(kPeer));
  }));
  auto& again = open();
  // The draft may arrive after the messages have loaded, so open() returning is not enough to
  // expect it in the input.
  ASSERT_TRUE(waitUntil([&] { return again.composeText() == "half a thought"; }));
}

}  // namespace
}  // namespace mox::screens
