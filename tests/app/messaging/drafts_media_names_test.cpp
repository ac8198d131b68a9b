// Drafts with their debounce, received media files, size texts and palm names.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "common/crypto/crypto.h"
#include "messaging/messaging_fixture.h"
#include "messaging/draft_manager.h"
#include "messaging/media_handler.h"
#include "messaging/message_encryptor.h"
#include "messaging/message_events.h"
#include "messaging/palm_name_engine.h"
#include "platform/app_paths.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"

namespace mox::sdk {
namespace {

using testing::runTask;
using testing::spin;
using testing::waitUntil;

// Drives DraftManager, MediaHandler, MessageEvents and PalmNameEngine through their static calls
// and checks what they return and what they leave in Preferences, the secure store, the documents
// folder or the diagnostic log. A draft save only arms a delayed write, so the draft tests run the
// event loop: spin shows that something has not happened, waitUntil sees the write land. The media
// tests work on real files below the fixture's root and put a scripted picker in place of the file
// dialog. The table and palm name tests need no fixture, because they only compare returned
// values.
class DraftTest : public testing::MessagingFixture {};

TEST_F(DraftTest, OnlyTheLastTextBeforeAPauseIsWritten) {
  const QString key = DraftKeys::moxSpeak("MOX-PEER");
  // The key is the name under which the text sits in Preferences, so a changed prefix would leave
  // drafts that are already stored unreachable.
  EXPECT_EQ(key, "draft_mox_speak_MOX-PEER");
  DraftManager::save(key, "a");
  DraftManager::save(key, "ab");
  DraftManager::save(key, "abc");
  // This wait has to stay shorter than the debounce, while the 700 ms waits in the tests below
  // have to be longer than it.
  spin(100);
  EXPECT_FALSE(platform::Preferences::contains(key)) << "nothing is written while typing";
  // Polling isPending ends the wait as soon as the write is done; the 2000 ms are only the limit
  // for giving up.
  ASSERT_TRUE(waitUntil([&] { return !DraftManager::isPending(key); }, 2000));
  EXPECT_EQ(DraftManager::load(key), "abc");

  // Removal goes through the same debounce as a write. load answers an empty text for a missing
  // key too, so only the contains check can tell a removed key from a stored empty one.
  DraftManager::save(key, "");
  ASSERT_TRUE(waitUntil([&] { return !DraftManager::isPending(key); }, 2000));
  EXPECT_FALSE(platform::Preferences::contains(key)) << "an empty draft removes the key";
  EXPECT_EQ(DraftManager::load(key), "");
}

TEST_F(DraftTest, ClearDropsAPendingSave) {
  // One draft is already written and the other still waits for its timer, so clearAll has to deal
  // with both states in one call.
  platform::Preferences::setString("draft_send_amount", "12");
  DraftManager::save("draft_send_note", "for lunch");
  DraftManager::clearAll({"draft_send_note", "draft_send_amount"});
  // Runs past the debounce: a timer that survived clearAll would write the note back during this
  // time.
  spin(700);
  EXPECT_EQ(DraftManager::load("draft_send_note"), "");
  EXPECT_EQ(DraftManager::load("draft_send_amount"), "");
}

TEST_F(DraftTest, SecretFieldsAreNeverDrafted) {
  // Refusing the new text is not enough. This value is planted directly in Preferences, and it
  // must be gone after the save as well.
  platform::Preferences::setString("draft_vault_family_key_1", "left by an old build");
  DraftManager::save("draft_vault_family_key_1", "correct horse");
  DraftManager::save("draft_claim_family_keyword_2", "battery");
  // This key begins with the whole of a refused key yet is drafted as usual, so the refusal cannot
  // rest on a plain prefix match.
  DraftManager::save("draft_vault_family_key_1_hint", "the horse");
  spin(700);
  EXPECT_FALSE(platform::Preferences::contains("draft_vault_family_key_1"));
  EXPECT_FALSE(platform::Preferences::contains("draft_claim_family_keyword_2"));
  EXPECT_EQ(DraftManager::load("draft_vault_family_key_1_hint"), "the horse");
}

TEST_F(DraftTest, SecretDraftsWaitInTheSecureStoreAndAFailingOneLogsOnlyTheKey) {
  const QString key = QStringLiteral("draft_vault_family_key_2");
  {
    // The inner block ends this store's scope before the failing store is installed further down.
    platform::ScopedSecureStore memory(std::make_shared<platform::MemorySecureStore>());
    DraftManager::saveSecret(key, "correct");
    DraftManager::saveSecret(key, "correct horse");
    spin(100);
    // loadSecret gives the stored value and not the pending one, which is why it is still empty
    // after two saves.
    EXPECT_EQ(runTask(DraftManager::loadSecret(key)), "") << "nothing is written while typing";
    ASSERT_TRUE(waitUntil([&] { return !DraftManager::isPending(key); }, 2000));
    EXPECT_EQ(runTask(DraftManager::loadSecret(key)), "correct horse");
    EXPECT_FALSE(platform::Preferences::contains(key));
    runTask(DraftManager::clearSecrets({key}));
    EXPECT_EQ(runTask(DraftManager::loadSecret(key)), "");
  }
  QStringList lines;
  // The sink writes into lines by reference, so lines is declared first and outlives it.
  platform::ScopedDiagSink sink([&](const QString& line) { lines << line; });
  platform::ScopedSecureStore failing(std::make_shared<platform::FailingSecureStore>());
  DraftManager::saveSecret(key, "correct horse");
  // saveSecret itself reports nothing to its caller; the failure shows up as a log line once the
  // delayed write has run.
  ASSERT_TRUE(waitUntil([&] { return !lines.isEmpty(); }, 2000));
  // A store that fails to read gives an empty draft here, not an exception.
  EXPECT_EQ(runTask(DraftManager::loadSecret(key)), "");
  EXPECT_TRUE(lines.join('\n').contains(key));
  EXPECT_FALSE(lines.join('\n').contains("horse"));
}

// ---- media ------------------------------------------------------------------------------

class MediaTest : public testing::MessagingFixture {
 protected:
  // A picker set by a test may capture that test's locals by reference, so it is taken out before
  // the next test could call it.
  void TearDown() override {
    MediaHandler::setFilePicker({});
    testing::MessagingFixture::TearDown();
  }
  static QString base64(std::string_view bytes) {
    return QString::fromStdString(crypto::base64Encode(crypto::asBytes(bytes)));
  }
};

TEST_F(MediaTest, ReceivedMediaIsStoredUnderTheMediaFolder) {
  const QString name = "0123abcd" + MediaHandler::extensionForMime("image/jpeg");
  // The first two bytes are not valid UTF-8, so the content survives only if it is handled as
  // bytes throughout. The space also ends the \xd8 escape; a hex digit in its place would be read
  // as part of it.
  const QString path = MediaHandler::saveReceivedMedia(base64("\xff\xd8 picture"), name);
  EXPECT_EQ(path, platform::AppPaths::documentsDir() + "/mox_speak_media/0123abcd.jpg");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("\xff\xd8 picture"));
  // The same QFile object is opened again below, and QFile refuses to open while it is still open.
  file.close();
  EXPECT_EQ(MediaHandler::fileToBase64(path), base64("\xff\xd8 picture"));

  // The same name again replaces the file.
  MediaHandler::saveReceivedMedia(base64("second"), name);
  // The new content has 6 bytes and the old one had 10, so a write that did not truncate would
  // leave a tail of the first picture behind.
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("second"));
}

TEST_F(MediaTest, BadDataOrNamesAreRefusedAndLogged) {
  QStringList lines;
  platform::ScopedDiagSink sink([&lines](const QString& line) { lines << line; });
  // The names cover both kinds of separator, the bare parent folder and the empty name. A name has
  // to be a single plain file name.
  for (const QString& name : {QString("../escape.jpg"), QString("a/b.jpg"), QString("a\\b.jpg"),
                              QString(".."), QString("")}) {
    EXPECT_THROW(MediaHandler::saveReceivedMedia(base64("x"), name), MediaError)
        << name.toStdString();
  }
  // Seen from mox_speak_media, "../escape.jpg" would land exactly here, one folder up.
  EXPECT_FALSE(QFileInfo::exists(platform::AppPaths::documentsDir() + "/escape.jpg"));
  EXPECT_THROW(MediaHandler::saveReceivedMedia("not base64 !!", "x.jpg"), MediaError);
  // Each refusal logs one line: five for the names and one for the bad base64. The count is taken
  // before fileToBase64 is tried, so that call cannot disturb it.
  ASSERT_EQ(lines.size(), 6);
  EXPECT_TRUE(lines.last().startsWith("[MEDIA] saveReceivedMedia error: "));
  EXPECT_THROW(MediaHandler::fileToBase64(root() + "/missing"), MediaError);
}

TEST_F(MediaTest, AFileWhoseSealedPayloadPassesTheNodeCapIsRefused) {
  const QString from = "MOX-ME";
  const crypto::X25519KeyPair me = crypto::x25519Generate();
  const std::string peerPub = crypto::toHex(crypto::asBytes(crypto::x25519Generate().publicKey));
  // Measures with a real encryption instead of a formula, which lets the test check sealedLength
  // against it.
  const auto sealedSize = [&](const std::string& payload) {
    return qint64(
        MessageEncryptor::encrypt(crypto::asBytes(me.secretKey), payload, peerPub)->size());
  };
  // Writes a file of exactly the given size. The size is part of the name, so the files of one
  // test do not overwrite each other.
  const auto fileOf = [&](qint64 size) {
    const QString path = root() + "/pick-" + QString::number(size) + ".jpg";
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QByteArray(size, 'x'));
    return MediaResult{path, "image", "image/jpeg", size};
  };
  // The limit is asked for a sender and a media result, because the sender, kind, MIME type and
  // size all travel inside the payload and use up room. An empty file is enough as the sample.
  const qint64 limit = MediaHandler::maxSendableSize(from, fileOf(0));
  // Guards against a limit that is valid but useless. Base64 turns 90,000 bytes into 120,000
  // characters, and hex doubles these to 240,000 in the envelope.
  ASSERT_GT(limit, 90'000);

  // At the limit the real envelope fits the node's cap; one byte more would not.
  const std::string payload = MediaHandler::sendablePayload(from, fileOf(limit));
  EXPECT_LE(sealedSize(payload), MediaHandler::kMaxSealedPayloadCharacters);
  EXPECT_EQ(sealedSize(payload), MediaHandler::sealedLength(qint64(payload.size())));
  const auto opened = json::parse(payload);
  ASSERT_TRUE(opened);
  // sizeBytes is the size of the raw file, not that of its longer base64 text.
  EXPECT_EQ((*opened)["sizeBytes"], limit);
  EXPECT_EQ((*opened)["from"], "MOX-ME");
  // Built with mediaPayload, since sendablePayload would throw for this size. Base64 grows by 4
  // characters per started group of 3 bytes, so a single extra byte shows only when it starts a
  // new group or adds a digit to sizeBytes.
  const std::string over = MediaHandler::mediaPayload(
      from, "image", "image/jpeg", limit + 1,
      QString::fromStdString(crypto::base64Encode(crypto::asBytes(std::string(limit + 1, 'x')))));
  EXPECT_GT(sealedSize(over), MediaHandler::kMaxSealedPayloadCharacters);

  // A try block instead of EXPECT_THROW, because the text of the exception is examined too.
  try {
    MediaHandler::sendablePayload(from, fileOf(limit + 1));
    ADD_FAILURE() << "a file over the limit was accepted";
  } catch (const MediaError& e) {
    const QString message = QString::fromUtf8(e.what());
    EXPECT_EQ(message, MediaHandler::tooLargeMessage(limit + 1, limit));
    EXPECT_TRUE(message.contains(MediaHandler::formatSize(limit))) << message.toStdString();
    // The exact byte count has to appear next to the rounded size, as a file one byte over the
    // limit would usually show the same rounded text.
    EXPECT_TRUE(message.contains(QString::number(limit))) << message.toStdString();
  }
}

TEST(MediaTableTest, ExtensionsBySubstringInTableOrder) {
  // A type without an entry gives an empty extension, not an error. audio/mpeg is such a type
  // although audio/mp3 is known, and audio/mp4 shares .mp4 with video.
  const std::vector<std::pair<QString, QString>> cases = {
      {"image/jpeg", ".jpg"},      {"image/jpg", ".jpg"},
      {"image/png", ".png"},       {"image/gif", ".gif"},
      {"image/webp", ".webp"},     {"audio/aac", ".aac"},
      {"audio/mp3", ".mp3"},       {"audio/ogg", ".ogg"},
      {"video/mp4", ".mp4"},       {"audio/mp4", ".mp4"},
      {"application/pdf", ".pdf"}, {"image/svg+xml", ""},
      {"audio/mpeg", ""},          {"", ""}};
  for (const auto& [mime, extension] : cases) {
    EXPECT_EQ(MediaHandler::extensionForMime(mime), extension) << mime.toStdString();
  }
}

TEST(MediaTableTest, SizesForDisplay) {
  // The unit is chosen before rounding: 1,073,741,823 bytes are still below 1 GB, and divided by
  // 1,048,576 they round up to "1024.0MB". Below 1024 the count is shown without a decimal.
  const std::vector<std::pair<qint64, QString>> cases = {{0, "0B"},
                                                         {1023, "1023B"},
                                                         {1024, "1.0KB"},
                                                         {1536, "1.5KB"},
                                                         {1'048'576, "1.0MB"},
                                                         {1'073'741'823, "1024.0MB"},
                                                         {1'073'741'824, "1.0GB"},
                                                         {5'368'709'120, "5.0GB"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(MediaHandler::formatSize(bytes), text) << bytes;
  }
}

// The dialog's answer. (A plain function: g++ 12 mishandles a capturing lambda coroutine that is
// called more than once through copies of its std::function.)
QCoro::Task<std::optional<QString>> answerWith(std::optional<QString> chosen) {
  // The parameter is taken by value and so lives in the coroutine frame, independent of the picker
  // call that created the task.
  co_return chosen;
}

TEST_F(MediaTest, PickingReportsKindMimeAndSize) {
  const QString photo = root() + "/holiday.png";
  // An extension that no MIME type is known for, used to reach the fallback of each pick method.
  const QString odd = root() + "/clip.unknownext";
  for (const QString& path : {photo, odd}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("12345");
  }
  std::vector<PickFilter> asked;
  QString answer = photo;
  // answer is captured by reference, so changing it between picks scripts the next reply. An empty
  // answer stands for a cancelled dialog.
  MediaHandler::setFilePicker([&](PickFilter filter) {
    asked.push_back(filter);
    return answerWith(answer.isEmpty() ? std::nullopt : std::optional<QString>(answer));
  });
  const auto image = runTask(MediaHandler::pickImage(true));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->kind, "image");
  EXPECT_EQ(image->mimeType, "image/png");
  EXPECT_EQ(image->size, 5);
  // Called without the argument this time; the list of filters at the end shows that both forms
  // ask for Images.
  runTask(MediaHandler::pickImage());
  answer = odd;
  const auto video = runTask(MediaHandler::pickVideo());
  ASSERT_TRUE(video);
  // The fallback depends on the method: the same odd file is video/mp4 for pickVideo and
  // application/octet-stream for pickFile.
  EXPECT_EQ(video->mimeType, "video/mp4");
  const auto file = runTask(MediaHandler::pickFile());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, "file");
  EXPECT_EQ(file->mimeType, "application/octet-stream");
  answer.clear();
  // A cancelled pick gives no result but has still asked the dialog, hence the second AnyFile in
  // the list below.
  EXPECT_FALSE(runTask(MediaHandler::pickFile()));
  EXPECT_EQ(asked,
            (std::vector<PickFilter>{PickFilter::Images, PickFilter::Images, PickFilter::Videos,
                                     PickFilter::AnyFile, PickFilter::AnyFile}));
}

TEST(MessageEventsTest, ListenersHearEachKindOfChange) {
  mox::testing::ensureApp();
  MessageEvents::Instance hub;  // the services' owner makes it; here the test does
  int conversations = 0, transactions = 0;
  QObject listener;
  QObject::connect(MessageEvents::onConversationChanged(), &MessageEvents::conversationChanged,
                   &listener, [&] { ++conversations; });
  QObject::connect(MessageEvents::onTransactionsChanged(), &MessageEvents::transactionsChanged,
                   &listener, [&] { ++transactions; });
  MessageEvents::notifyConversationChanged();
  MessageEvents::notifyConversationChanged();
  MessageEvents::notifyTransactionsChanged();
  // Unequal numbers of notices, two against one, would expose a signal wired to the wrong
  // notifier.
  EXPECT_EQ(conversations, 2);
  EXPECT_EQ(transactions, 1);
}

// ---- palm names ----------------------------------------------------------------------------

TEST(PalmNameEngineTest, DerivesNamesFromTheIdAlone) {
  // Fixed results pin the hash together with the order of the word lists; changing either would
  // give existing IDs other names. The empty ID has a name too.
  EXPECT_EQ(PalmNameEngine::fallbackName(""), "IronHawk");
  EXPECT_EQ(PalmNameEngine::fallbackName("abc"), "HollowForge");
  EXPECT_EQ(PalmNameEngine::fallbackName("MOX-ABC123"), PalmNameEngine::fallbackName("MOX-ABC123"));
  EXPECT_NE(PalmNameEngine::fallbackName("abc"), PalmNameEngine::fallbackName("ABC"));
  EXPECT_NE(PalmNameEngine::fallbackName("abc"), PalmNameEngine::fallbackName(" abc"))
      << "the ID is hashed untrimmed";
  for (int i = 0; i < 500; ++i) {
    const QString id = QString("MOX-%1").arg(i);
    EXPECT_TRUE(PalmNameEngine::isValidPalmName(PalmNameEngine::fallbackName(id))) << i;
  }
}

TEST(PalmNameEngineTest, AcceptsExactlyOneAdjectiveAndOneNoun) {
  // TideTide, StormStorm and AshAsh are valid because these words serve as adjective and as noun.
  // The match covers the whole text and is case-sensitive, so a stray space, a plural or a second
  // noun makes a name invalid.
  const std::vector<std::pair<QString, bool>> cases = {
      {"IronHawk", true},     {"BoldForge", true},  {"WholeHawk", true},  {"TideTide", true},
      {"StormStorm", true},   {"AshAsh", true},     {"", false},          {"ironhawk", false},
      {"Iron Hawk", false},   {" IronHawk", false}, {"IronHawk ", false}, {"IronHawks", false},
      {"HawkIron", false},    {"Iron", false},      {"Hawk", false},      {"IRONHAWK", false},
      {"IronHawkHawk", false}};
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(PalmNameEngine::isValidPalmName(text), valid) << text.toStdString();
  }
  // No adjective is a prefix of another, so a valid name splits one way only.
  for (const auto a : PalmNameEngine::adjectives) {
    // Both loops run over the full list, so each pair of different words is tested in both
    // directions.
    for (const auto b : PalmNameEngine::adjectives) {
      if (a != b) {
        EXPECT_FALSE(b.starts_with(a)) << a << " / " << b;
      }
    }
  }
}

}  // namespace
}  // namespace mox::sdk
