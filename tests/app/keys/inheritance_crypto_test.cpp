// Claim keys, hashes, masking and sealing of inheritance texts, release dates.

#include <QDateTime>
#include <QRegularExpression>

#include "common/crypto/crypto.h"
#include "keys/inheritance_crypto.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace mox::sdk {
namespace {

TEST(InheritanceCryptoTest, GeneratedClaimKeysUseTheAlphabetAndPassTheCheck) {
  const QRegularExpression shape("^MOXW-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$");
  QSet<QString> seen;
  for (int i = 0; i < 50; ++i) {
    const QString key = InheritanceCrypto::generateClaimKey();
    EXPECT_TRUE(shape.match(key).hasMatch()) << key.toStdString();
    EXPECT_TRUE(InheritanceCrypto::validateClaimKeyFormat(key));
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50);
}

TEST(InheritanceCryptoTest, FormatCheckLooksAtShapeOnly) {
  // Spaces around the key and lower case are accepted, and so are characters the generator never
  // uses. The ABCDE-FGH case has the right total length of 19 and fails on its group sizes alone.
  const std::vector<std::pair<QString, bool>> cases{{"  moxw-abcd-efgh-jkmn  ", true},
                                                    {"MOXW-0101-IIII-OOOO", true},
                                                    {"MOXW-ABCD-EFGH", false},
                                                    {"MOXW-ABCD-EFGH-JKMN-PQRS", false},
                                                    {"MOXW-ABCDE-FGH-JKMN", false},
                                                    {"MOXX-ABCD-EFGH-JKMN", false},
                                                    {"", false}};
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(InheritanceCrypto::validateClaimKeyFormat(text), valid) << text.toStdString();
  }
}

TEST(InheritanceCryptoTest, HashesTrimAndOnlyTheNameIsLowerCased) {
  EXPECT_EQ(InheritanceCrypto::hashClaimKey(" MOXW-ABCD-EFGH-JKMN\n"),
            QString::fromStdString(crypto::sha256Hex(std::string_view("MOXW-ABCD-EFGH-JKMN"))));
  // Case counts here, although the format check accepts both spellings. A key typed in lower case
  // must be brought to upper case before it is hashed, or it will not match.
  EXPECT_NE(InheritanceCrypto::hashClaimKey("MOXW-ABCD-EFGH-JKMN"),
            InheritanceCrypto::hashClaimKey("moxw-abcd-efgh-jkmn"));
  EXPECT_EQ(InheritanceCrypto::hashFamilyKey("k"), InheritanceCrypto::hashClaimKey("k"));
  EXPECT_EQ(InheritanceCrypto::hashBeneficiaryName("  Anna Müller "),
            InheritanceCrypto::hashBeneficiaryName("anna müller"));
  EXPECT_EQ(InheritanceCrypto::hashBeneficiaryName("anna"),
            QString::fromStdString(crypto::sha256Hex(std::string_view("anna"))));
}

TEST(InheritanceCryptoTest, MaskingXorsWithTheRepeatedKey) {
  EXPECT_EQ(InheritanceCrypto::encryptWithKey("hello", ""), "aGVsbG8=");
  // 'a' ^ ' ' = 'A': a one-character key applies to every byte.
  EXPECT_EQ(InheritanceCrypto::encryptWithKey("aaa", " "), QString(QByteArray("AAA").toBase64()));
  // The key repeats byte by byte: 0x61 ^ 0x01 = 0x60, 0x62 ^ 0x02 = 0x60, then 0x63 ^ 0x01 = 0x62.
  const QByteArray masked =
      QByteArray::fromBase64(InheritanceCrypto::encryptWithKey("abc", "\x01\x02").toLatin1());
  EXPECT_EQ(masked, QByteArray("\x60\x60\x62"));
  // Masking works on UTF-8 bytes: the text has 7 of them and the key 6, so the last byte uses the
  // first key character again. Without a "v2:" prefix openWithKey undoes the masking.
  EXPECT_EQ(InheritanceCrypto::openWithKey(InheritanceCrypto::encryptWithKey("Grüße", "MOXW-K"),
                                           "MOXW-K"),
            QString("Grüße"));
}

TEST(InheritanceCryptoTest, SealedTextsOpenOnlyWithTheirClaimKey) {
  const QString key = "MOXW-ABCD-EFGH-JKMN";
  const QString sealed = InheritanceCrypto::encryptBeneficiaryName("  Anna  ", key);
  ASSERT_TRUE(sealed.startsWith("v2:"));
  const auto payload = crypto::base64Decode(sealed.mid(3).toStdString());
  ASSERT_TRUE(payload);
  // The name is trimmed before sealing, so 4 bytes of text remain; the other 56 bytes are the same
  // for any length.
  EXPECT_EQ(payload->size(), 16u + 24u + 4u + 16u);
  EXPECT_EQ(InheritanceCrypto::openWithKey(sealed, key), QString("Anna"));
  // A key that differs in its last character gives nothing at all, not a garbled name.
  EXPECT_EQ(InheritanceCrypto::openWithKey(sealed, "MOXW-ABCD-EFGH-JKMP"), std::nullopt);
  // Each sealing is randomised, so sealed texts cannot be compared to find equal notes.
  EXPECT_NE(InheritanceCrypto::sealWithKey("note", key),
            InheritanceCrypto::sealWithKey("note", key));
}

TEST(InheritanceCryptoTest, ReleaseDateIsLocalMidnightYearsLater) {
  {
    platform::ScopedFakeClock clock(
        QDateTime(QDate(2027, 5, 17), QTime(15, 30)).toMSecsSinceEpoch());
    // The clock runs in milliseconds and the result is in seconds. With 0 years the release lies
    // before the current time, at the midnight that began the same day.
    EXPECT_EQ(InheritanceCrypto::releaseYearsToTimestamp(0),
              QDateTime(QDate(2027, 5, 17), QTime(0, 0)).toSecsSinceEpoch());
    EXPECT_EQ(InheritanceCrypto::releaseYearsToTimestamp(5),
              QDateTime(QDate(2032, 5, 17), QTime(0, 0)).toSecsSinceEpoch());
  }
  // The block above has ended its own fake clock before this one starts. 2029 has no 29 February,
  // and the release moves forward to 1 March; QDate::addYears alone would go back to 28 February.
  platform::ScopedFakeClock leap(QDateTime(QDate(2028, 2, 29), QTime(9, 0)).toMSecsSinceEpoch());
  EXPECT_EQ(InheritanceCrypto::releaseYearsToTimestamp(1),
            QDateTime(QDate(2029, 3, 1), QTime(0, 0)).toSecsSinceEpoch());
}

}  // namespace
}  // namespace mox::sdk
