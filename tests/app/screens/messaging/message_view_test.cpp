// The rules a conversation draws messages by: ages, short IDs, ticks, file names, chips, the
// lock text, and where a picture comes from.

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "common/crypto/crypto.h"
#include "messaging/message_view.h"
#include "support/widget_test.h"

namespace mox::screens::chat {
namespace {

using sdk::LocalMessage;

// The cases sit on both sides of each change of unit: 59,000 ms is still "just now" and 60,000 ms
// is "1m ago", while 86,399,000 ms, a second short of a day, stays at 23 hours. A time in the
// future also reads "just now".
TEST(MessageView, AgesAreWholeUnitsRoundedDown) {
  const qint64 now = 1'700'000'000'000;
  const struct {
    qint64 ageMs;
    const char* text;
  } cases[] = {{-5'000, "just now"},        {59'000, "just now"},      {60'000, "1m ago"},
               {59 * 60'000, "59m ago"},    {3'600'000, "1h ago"},     {86'399'000, "23h ago"},
               {86'400'000, "1d ago"},      {3 * 86'400'000 + 5, "3d ago"}};
  // The current time is passed in, so the results do not depend on the clock.
  for (const auto& c : cases) {
    EXPECT_EQ(relativeTime(now - c.ageMs, now), QString::fromUtf8(c.text)) << c.ageMs;
  }
}

TEST(MessageView, IdsShortenPastEighteenCharacters) {
  // This ID has exactly 18 characters and stays whole. The next has 20 and keeps its first 12 and
  // last 6 around an ellipsis.
  EXPECT_EQ(shortenedId(QStringLiteral("MOX-0123456789ABCD")), "MOX-0123456789ABCD");
  EXPECT_EQ(shortenedId(QStringLiteral("MOX-0123456789ABCDEF")),
            QString::fromUtf8("MOX-01234567…ABCDEF"));
  const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
  EXPECT_TRUE(hex.match(generateId()).hasMatch());
  EXPECT_NE(generateId(), generateId());
}

TEST(MessageView, TicksNamesAndChips) {
  // An unknown status gives no tick at all; the statuses below must give one, as their results are
  // dereferenced unchecked.
  EXPECT_FALSE(statusTick(QStringLiteral("unknown")).has_value());
  EXPECT_EQ(statusTick(QStringLiteral("sent"))->icon, statusTick(QStringLiteral("relayed"))->icon);
  EXPECT_EQ(statusTick(QStringLiteral("read"))->icon, QStringLiteral("done_all"));
  // Colour must tell read from delivered, whatever their icons.
  EXPECT_NE(statusTick(QStringLiteral("read"))->color,
            statusTick(QStringLiteral("delivered"))->color);
  EXPECT_EQ(statusTick(QStringLiteral("failed"))->icon, QStringLiteral("error"));

  EXPECT_EQ(fileName(QStringLiteral("/home/a/report.pdf")), "report.pdf");
  EXPECT_EQ(fileName(QStringLiteral("report.pdf")), "report.pdf");
  EXPECT_EQ(fileName(std::nullopt), "File");

  const QString up = kReactionEmoji[0];
  // A single reaction shows the bare emoji; the number appears from two upwards.
  EXPECT_EQ(reactionLabel(up, 1), up);
  EXPECT_EQ(reactionLabel(up, 2), up + QStringLiteral(" 2"));
  sdk::Reactions reactions{{up, {QStringLiteral("MOX-A"), QStringLiteral("MOX-B")}}};
  EXPECT_TRUE(reactedWith(reactions, up, QStringLiteral("MOX-B")));
  // An emoji with no entry in the map counts as not reacted with.
  EXPECT_FALSE(reactedWith(reactions, kReactionEmoji[1], QStringLiteral("MOX-B")));

  // Path separators, dots and the empty name are refused; letters, digits, underscore and hyphen
  // pass.
  for (const char* bad : {"../x", "a/b", "a.b", ""}) EXPECT_FALSE(isPlainName(QString::fromUtf8(bad)));
  EXPECT_TRUE(isPlainName(QStringLiteral("abc_DEF-123")));
}

TEST(MessageView, AStoredEnvelopeShowsTheLockText) {
  LocalMessage m;
  m.encryptedContent = QStringLiteral(R"({"v":2,"nonce":"00","ct":"00"})");
  EXPECT_TRUE(bubbleText(m).locked);
  EXPECT_EQ(bubbleText(m).text, kLockedText);
  // Once there is decrypted text it wins, though the envelope is still stored beside it.
  m.decryptedContent = QStringLiteral("hello");
  EXPECT_FALSE(bubbleText(m).locked);
  EXPECT_EQ(bubbleText(m).text, "hello");
}

TEST(MessageView, APictureWhoseFileIsGoneComesFromItsPayload) {
  mox::testing::ensureWidgetApp();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("p.png"));
  QImage image(4, 4, QImage::Format_RGB32);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(path));
  QFile in(path);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  // The saved file's exact bytes are kept, so the payload can be compared byte for byte after the
  // file is removed.
  const QByteArray bytes = in.readAll();
  const std::string data = crypto::base64Encode(
      crypto::asBytes(std::string_view(bytes.constData(), std::size_t(bytes.size()))));

  LocalMessage m;
  m.contentType = QStringLiteral("image");
  m.decryptedContent = path;
  m.encryptedContent = QString::fromStdString(R"({"from":"MOX-A","data":")" + data + R"("})");
  // While the file exists its path is used, even though the payload holds the same picture.
  EXPECT_EQ(pictureSource(m).file, path);
  ASSERT_TRUE(QFile::remove(path));
  EXPECT_TRUE(pictureSource(m).file.isEmpty());
  EXPECT_EQ(pictureSource(m).bytes, bytes);
  // A sealed picture opened in the database: the bytes of its opened payload.
  m.decryptedContent = m.encryptedContent;
  // The envelope now has no picture data, so the bytes can only come from the decrypted content.
  // With that reset as well, no source remains.
  m.encryptedContent = QStringLiteral(R"({"v":2,"nonce":"00","ct":"00"})");
  EXPECT_EQ(pictureSource(m).bytes, bytes);
  m.decryptedContent.reset();
  EXPECT_FALSE(pictureSource(m).available());
}

}  // namespace
}  // namespace mox::screens::chat
