// The conversation offscreen against the real mox-node, the peer played by the mox-probe tool
// with a messaging key of its own: text both ways sealed end to end with delivered and read
// ticks, a picture and a voice note sealed like text, reactions seen on both sides, blocking and
// clearing.

#ifdef MOX_NODE_EXECUTABLE

#include <QDir>
#include <QFile>
#include <QImage>

#include "intake/inbound_intake.h"
#include "platform/background.h"
#include "messaging/contacts_db.h"
#include "messaging/conversation_screen.h"
#include "messaging/message_bubble.h"
#include "messaging/message_view.h"
#include "requests/wallet/requests_fixture.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"

namespace mox::requeststest {
namespace {

using screens::MoxLinkScreen;

// Plays one long conversation between two citizens through a running node, each stage building on
// the messages left by the one before. Alice's half lives in this process: her screen, its logic
// and the contacts database, moved forward by pumping the event loop. Bob's half is a probe
// command that sends a list of frames and stays until a named frame type arrives; what he received
// is read back from join(). The test itself seals and opens Bob's envelopes with bobKeys, and asks
// the app's key manager for Alice's public key.
class ConversationNodeTest : public RequestsNodeFixture {
 protected:
  // This static function hides the base fixture's one of the same name, so the base version has to
  // be called by hand. The widget application is made first and so already exists when the base
  // set-up runs.
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
  }
  // Both citizens are enrolled, but only Alice is signed in to the app; Bob acts through the probe
  // alone. His messaging keys are made anew for each test, and the intake that takes in arriving
  // messages is attached once Alice is signed in.
  void SetUp() override {
    RequestsNodeFixture::SetUp();
    alice = enrolled();
    bob = enrolled();
    bobKeys = crypto::x25519Generate();
    signIn(alice);
    sdk::InboundIntake::attach();
  }
  // Undoes the set-up from the top down: the screen goes before the intake and the database it
  // shows. Reconnecting is suppressed before the pump, so work still queued can finish without a
  // new connection being started, and the database is closed after that.
  void TearDown() override {
    screen.reset();
    sdk::InboundIntake::detach();
    RelayConnector::setSuppressReconnect(true);
    pump(300ms);
    run(sdk::ContactsDb::closeDb());
    RequestsNodeFixture::TearDown();
  }

  // Bob online with his messaging key, sending `frames`, until `until` arrives.
  std::string bobCommand(const std::vector<Json>& frames, const std::string& until) {
    // Only the public half of Bob's key goes to the probe; the secret half stays in the test,
    // which does his sealing and opening.
    std::vector<std::string> args{"--messaging-key", crypto::toHex(bobKeys.publicKey), "--wait",
                                  "20000", "--until", until};
    // Each frame becomes its own --send pair, in the order of the vector, so four frames add eight
    // arguments.
    for (const auto& f : frames) {
      args.push_back("--send");
      args.push_back(json::compact(f));
    }
    return probeCommand(bob, args);
  }
  // Asked of the app on each call, so the test seals for the key in use and not for a copy taken
  // during set-up.
  QString alicePublic() { return run(sdk::MessageKeyManager::getPublicKeyHex()); }
  std::string sealForAlice(const std::string& text) {
    return *sdk::MessageEncryptor::encrypt(crypto::asBytes(bobKeys.secretKey), text,
                                           alicePublic().toStdString());
  }
  // The counterpart of sealForAlice(): the same two keys, used in the other direction. An envelope
  // that does not open gives an empty optional, which compares unequal to the expected text and so
  // fails the check.
  std::optional<std::string> openAsBob(const std::string& envelope) {
    return sdk::MessageEncryptor::decryptEnvelope(envelope, crypto::asBytes(bobKeys.secretKey),
                                                  alicePublic().toStdString());
  }
  // The payload must be sealed already; only the routing fields and the message type stay
  // readable. The caller picks the id, so that shown() can find the message by it later.
  Json bobSends(const std::string& id, const std::string& type, const std::string& payload) {
    return Json{{"type", "MESSAGE_SEND"},
                {"to_quendal_id", alice.sid()},
                {"encrypted_payload", payload},
                {"message_type", type},
                {"message_id", id}};
  }
  // Gives null while the message has not arrived. The pointer leads into the logic's own list, so
  // look it up again after the event loop has run instead of keeping it.
  const sdk::LocalMessage* shown(const QString& id) {
    for (const auto& m : screen->logic()->messages()) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }
  void shoot(const QString& name) {
    mox::testing::saveAtWindowSizes(screen.get(), QStringLiteral("chat_node_") + name, 100ms);
  }

  Citizen alice;  // the app's citizen
  Citizen bob;    // the probe's
  crypto::X25519KeyPair bobKeys;
  std::unique_ptr<MoxLinkScreen> screen;
};

// The order of the stages matters: the reactions need messages sent earlier, and blocking comes
// after the last message of Bob's that has to be shown.
TEST_F(ConversationNodeTest, TwoCitizensTalkThroughTheNode) {
  screen = std::make_unique<MoxLinkScreen>(alice.id, bob.id);
  ui::setModalHost(screen.get());
  screen->resize(1040, 720);
  screen->show();
  auto* logic = screen->logic();
  // The first load has to end before anything is sent, so that the size check below counts from a
  // settled, empty list.
  ASSERT_TRUE(pumpUntil([&] { return !logic->loading(); }));

  // Alice writes while Bob is online: sealed for his key, delivered.
  ProbeRun bobListens(bobCommand({}, "MESSAGE_INCOMING"));
  // Bob must be connected before Alice writes, or the node has nobody to deliver to and the wait
  // for "delivered" runs out.
  ASSERT_TRUE(pumpUntil([&] { return bobListens.has("HELLO_ACK"); }, 15s)) << output();
  logic->setComposeText(QStringLiteral("Hello Bob, the seed trays are ready."));
  platform::Background::detach(logic->send(), "TEST");
  // The size is tested first because the list is still empty while the detached send is at work,
  // and reading its first element then would be out of bounds.
  ASSERT_TRUE(pumpUntil([&] {
    return logic->messages().size() == 1 && logic->messages()[0].status == "delivered";
  }, 20s)) << output();
  const QString mine = logic->messages()[0].id;
  const auto toBob = ofType(bobListens.join(), "MESSAGE_INCOMING");
  ASSERT_EQ(toBob.size(), 1u);
  EXPECT_EQ(openAsBob(toBob[0]["encrypted_payload"]), "Hello Bob, the seed trays are ready.");

  // Bob reads it, answers, sends a picture and reacts; Alice's screen shows all of it and
  // acknowledges what arrived.
  QImage picture(64, 48, QImage::Format_RGB32);
  picture.fill(QColor(200, 120, 40));
  const QString picturePath = root() + QStringLiteral("/tray.png");
  ASSERT_TRUE(picture.save(picturePath));
  QFile pictureFile(picturePath);
  ASSERT_TRUE(pictureFile.open(QIODevice::ReadOnly));
  const QByteArray pictureBytes = pictureFile.readAll();
  const std::string pictureData = crypto::base64Encode(crypto::asBytes(
      std::string_view(pictureBytes.constData(), std::size_t(pictureBytes.size()))));
  // The whole JSON is sealed, so the MIME type, the size and the base64 data travel inside the
  // envelope. The message type is also given outside it, in the frame.
  const std::string picturePayload = json::compact(Json{{"from", bob.sid()},
                                                        {"contentType", "image"},
                                                        {"mimeType", "image/png"},
                                                        {"sizeBytes", pictureBytes.size()},
                                                        {"data", pictureData}});
  const QString up = screens::chat::kReactionEmoji[0];
  // The probe leaves only when a read receipt comes back, which keeps Bob online until Alice's
  // side has acknowledged something he sent.
  ProbeRun bobAnswers(bobCommand(
      {Json{{"type", "MESSAGE_READ"},
            {"from_quendal_id", alice.sid()},
            {"message_id", mine.toStdString()},
            {"read_at", 1'700'000'000'000}},
       bobSends("bob-text-0001", "text", sealForAlice("Thanks! Coming by at noon.")),
       bobSends("bob-pict-0001", "image", sealForAlice(picturePayload)),
       Json{{"type", "MESSAGE_REACT"},
            {"message_id", mine.toStdString()},
            {"reactor_id", bob.sid()},
            {"emoji", up.toStdString()},
            {"other_quendal_id", alice.sid()},
            {"conversation_id", logic->conversationId().toStdString()}}},
      "MESSAGE_READ_RECEIPT"));
  // The frames take effect at different moments, so one wait covers them together, testing the
  // pointers before using them. For a picture decryptedContent holds a file path, not the bytes,
  // hence the check that the file exists.
  ASSERT_TRUE(pumpUntil([&] {
    const auto* text = shown(QStringLiteral("bob-text-0001"));
    const auto* image = shown(QStringLiteral("bob-pict-0001"));
    const auto* own = shown(mine);
    return text && image && own && own->status == "read" && !own->reactions.isEmpty() &&
           image->decryptedContent && QFile::exists(*image->decryptedContent);
  }, 20s)) << output();
  EXPECT_EQ(shown(QStringLiteral("bob-text-0001"))->decryptedContent, "Thanks! Coming by at noon.");
  EXPECT_EQ(shown(mine)->reactions.value(up), QStringList{bob.id});
  const auto bobSaw = bobAnswers.join();
  EXPECT_FALSE(ofType(bobSaw, "MESSAGE_READ_RECEIPT").empty()) << Json(bobSaw) << output();
  QFile saved(*shown(QStringLiteral("bob-pict-0001"))->decryptedContent);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), pictureBytes);
  // Stored opened, so the next load shows the picture from its file.
  run(logic->loadThread());
  ASSERT_NE(shown(QStringLiteral("bob-pict-0001")), nullptr);
  EXPECT_TRUE(QFile::exists(*shown(QStringLiteral("bob-pict-0001"))->decryptedContent));

  // Alice reacts to Bob's answer: the node's update reaches her screen.
  platform::Background::detach(logic->toggleReaction(QStringLiteral("bob-text-0001"),
                                           screens::chat::kReactionEmoji[5]),
                     "TEST");
  ASSERT_TRUE(pumpUntil([&] {
    return !shown(QStringLiteral("bob-text-0001"))->reactions.isEmpty();
  }, 15s)) << output();

  // A voice note, sealed: Bob's copy opens to the file's bytes; nothing travels in clear.
  const QString clip = root() + QStringLiteral("/note.aac");
  QFile clipFile(clip);
  ASSERT_TRUE(clipFile.open(QIODevice::WriteOnly));
  // Plain text is enough, as the test compares bytes and plays nothing: 22 bytes repeated 40 times
  // make 880, which become 1176 base64 characters.
  const QByteArray clipBytes = QByteArray("ADTS voice note bytes ").repeated(40);
  clipFile.write(clipBytes);
  clipFile.close();
  ProbeRun bobHears(bobCommand({}, "MESSAGE_INCOMING"));
  ASSERT_TRUE(pumpUntil([&] { return bobHears.has("HELLO_ACK"); }, 15s)) << output();
  platform::Background::detach(logic->sendMedia({clip, QStringLiteral("voice"), QStringLiteral("audio/aac"),
                                       clipBytes.size()}),
                     "TEST");
  // The app's socket writes on the event loop: keep it running while Bob waits.
  ASSERT_TRUE(pumpUntil([&] { return bobHears.has("MESSAGE_INCOMING"); }, 20s)) << output();
  const auto voice = ofType(bobHears.join(), "MESSAGE_INCOMING");
  ASSERT_EQ(voice.size(), 1u) << output();
  EXPECT_EQ(voice[0]["message_type"], "voice");
  const std::string sealedVoice = voice[0]["encrypted_payload"];
  const std::string clipBase64 = crypto::base64Encode(
      crypto::asBytes(std::string_view(clipBytes.constData(), std::size_t(clipBytes.size()))));
  // The first 24 base64 characters stand for exactly 18 bytes of the clip, so finding them in the
  // envelope would mean that the data was not sealed.
  EXPECT_EQ(sealedVoice.find(clipBase64.substr(0, 24)), std::string::npos);
  const auto opened = json::parse(*openAsBob(sealedVoice));
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["contentType"], "voice");
  EXPECT_EQ((*opened)["data"], clipBase64);
  // Bob can receive the note before Alice hears the result of her send, so her status needs a wait
  // of its own.
  ASSERT_TRUE(pumpUntil([&] { return logic->messages().back().status == "delivered"; }, 15s));
  shoot(QStringLiteral("talk"));

  // Blocked: what Bob sends is neither shown nor acknowledged.
  screen->choose(QStringLiteral("block"));
  ASSERT_TRUE(pumpUntil([&] { return logic->blocked(); }));
  const auto before = logic->messages().size();
  // Bob waits for the answer to his own send, which shows that the message went through the node
  // and was not merely slow to leave.
  ProbeRun blocked(bobCommand(
      {bobSends("bob-text-0002", "text", sealForAlice("Are you there?"))}, "MESSAGE_SEND_RESULT"));
  ASSERT_TRUE(pumpUntil([&] { return blocked.has("MESSAGE_SEND_RESULT"); }, 20s));
  blocked.join();
  // That something does not appear cannot be waited for, so a fixed second gives a wrongly
  // accepted message time to show up.
  pump(1s);
  EXPECT_EQ(logic->messages().size(), before);
  shoot(QStringLiteral("blocked"));

  // Cleared: the thread is empty, here and in the database.
  run(logic->clearConversation());
  EXPECT_TRUE(logic->messages().empty());
  // The table is read as well, since an empty list on the screen could hide rows that the next
  // load would bring back.
  EXPECT_TRUE(run(sdk::ContactsDb::getMessages(logic->conversationId())).empty());
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
