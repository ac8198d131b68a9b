/*
 * Checks AES-256 in GCM and CBC mode and XChaCha20-Poly1305 against published vectors, by round
 * trips on random data, and by altering one input at a time and expecting a refusal. The functions
 * under test return a result that holds a value only on success: where success is expected the
 * tests unwrap it with value(), which fails the test by throwing, and where a refusal is expected
 * they check has_value(). Fixed vectors are kept as hex text and turned into bytes by hex() at the
 * point of use. A last test compares the XChaCha output with a direct libsodium call.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "common/crypto/crypto.h"
#include "hex_literal.h"

namespace mox::crypto {
namespace {

using testing::hex;

// The fields other than the name hold hex text. Ciphertext and tag are kept apart as the source
// prints them, while the code under test returns them joined.
struct GcmCase {
  const char* name;
  std::string_view key;
  std::string_view iv;
  std::string_view plaintext;
  std::string_view aad;
  std::string_view ciphertext;
  std::string_view tag;
};

// McGrew and Viega, "The Galois/Counter Mode of Operation", AES-256 test cases 13, 14 and 16.
constexpr GcmCase kGcmCases[] = {
    {"13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
     "56828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, PublishedVectors) {
  for (const auto& c : kGcmCases) {
    SCOPED_TRACE(c.name);
    const Bytes sealed = aesGcmEncrypt(hex(c.key), hex(c.iv), hex(c.plaintext), hex(c.aad)).value();
    // The tag follows the ciphertext, so case 13, with no plaintext, seals to the 16 tag bytes
    // alone, and case 14 to 16 + 16 = 32 bytes.
    EXPECT_EQ(toHex(sealed), std::string(c.ciphertext) + std::string(c.tag));
    EXPECT_EQ(aesGcmDecrypt(hex(c.key), hex(c.iv), sealed, hex(c.aad)), hex(c.plaintext));
  }
}

TEST(AesGcm, ForgeriesAreRejected) {
  // Index 2 is case 16, the one vector with associated data; with the others, dropping the data
  // below would change nothing and decryption would rightly succeed.
  const auto& c = kGcmCases[2];
  const Bytes key = hex(c.key), iv = hex(c.iv), aad = hex(c.aad);
  const Bytes sealed = aesGcmEncrypt(key, iv, hex(c.plaintext), aad).value();

  Bytes badTag = sealed;
  // Flipping the top bit of the very last byte catches a tag comparison that stops short of the
  // full 16 bytes.
  badTag.back() ^= 0x80;
  EXPECT_FALSE(aesGcmDecrypt(key, iv, badTag, aad).has_value());
  Bytes badCipher = sealed;
  badCipher[0] ^= 1;
  EXPECT_FALSE(aesGcmDecrypt(key, iv, badCipher, aad).has_value());
  // The ciphertext and tag are intact here; leaving out the associated data must be enough to
  // fail.
  EXPECT_FALSE(aesGcmDecrypt(key, iv, sealed, Bytes{}).has_value());
  EXPECT_FALSE(aesGcmDecrypt(key, iv, Bytes(sealed.begin(), sealed.end() - 1), aad).has_value());
  // 15 bytes can't even hold a tag, so the length has to be checked before the input is split;
  // otherwise the ciphertext length, 15 - 16, would wrap around.
  EXPECT_FALSE(aesGcmDecrypt(key, iv, Bytes(15), aad).has_value());
  EXPECT_FALSE(aesGcmEncrypt(Bytes(16), iv, Bytes{1}).has_value());  // AES-128 key refused
  // A 16-byte IV is refused as well; the vectors above use 12 bytes.
  EXPECT_FALSE(aesGcmEncrypt(key, Bytes(16), Bytes{1}).has_value());
}

// NIST SP 800-38A F.2.5 (CBC-AES256.Encrypt).
TEST(AesCbc, Sp80038aVectorWithPaddingBlock) {
  const Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  // 64 bytes are exactly four AES blocks, the case in which PKCS#7 has to add a full block so that
  // the padding can be told from data.
  const Bytes plaintext =
      hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string expected =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

  const Bytes sealed = aesCbcEncrypt(key, iv, plaintext).value();
  ASSERT_EQ(sealed.size(), plaintext.size() + 16);  // a whole block of padding
  // The published vector has no padding, so just the first 64 of the 80 sealed bytes can be
  // compared with it.
  EXPECT_EQ(toHex(ByteView(sealed).first(plaintext.size())), expected);
  EXPECT_EQ(aesCbcDecrypt(key, iv, sealed), plaintext);
}

TEST(AesCbc, RoundTripsEveryLengthAndRejectsBadPadding) {
  const Bytes key = randomBytes(32);
  const Bytes iv = randomBytes(16);
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
    const Bytes plaintext = randomBytes(length);
    const Bytes sealed = aesCbcEncrypt(key, iv, plaintext).value();
    // Integer division makes padding always add 1 to 16 bytes: lengths 0, 1 and 15 give 16,
    // lengths 16 and 17 give 32, and 100 gives (6 + 1) * 16 = 112.
    EXPECT_EQ(sealed.size(), (length / 16 + 1) * 16);
    EXPECT_EQ(aesCbcDecrypt(key, iv, sealed), plaintext) << length;
  }

  // Decrypting one block whose plaintext ends in 0x00 can never be valid PKCS#7 padding.
  const Bytes zeroBlock(16, 0);
  // Sealing 16 zero bytes gives two blocks, the data and then the padding. Cutting off the second
  // leaves a ciphertext of valid length whose plaintext ends in 0x00, so the refusal can come from
  // the padding check alone.
  const Bytes noPadding = aesCbcEncrypt(key, iv, zeroBlock).value();
  EXPECT_FALSE(aesCbcDecrypt(key, iv, ByteView(noPadding).first(16)).has_value());
  // Empty input is refused because even an empty plaintext seals to one block; 17 bytes are
  // refused because they aren't a whole number of blocks.
  EXPECT_FALSE(aesCbcDecrypt(key, iv, Bytes{}).has_value());
  EXPECT_FALSE(aesCbcDecrypt(key, iv, Bytes(17)).has_value());
  EXPECT_FALSE(aesCbcEncrypt(key, Bytes(12), zeroBlock).has_value());
}

// Opening needs the same key, nonce and associated data as sealing. The checks below vary the
// data, the ciphertext and the key one by one against the same sealed message.
TEST(XChaCha, RoundTripAndAssociatedDataBound) {
  const Bytes key = randomBytes(kXChaChaKeySize);
  const Bytes nonce = randomBytes(kXChaChaNonceSize);
  const Bytes plaintext{'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  const Bytes ad{'h', 'd', 'r'};

  const Bytes sealed = xchachaEncrypt(key, nonce, plaintext, ad).value();
  EXPECT_EQ(sealed.size(), plaintext.size() + kAeadTagSize);
  EXPECT_EQ(xchachaDecrypt(key, nonce, sealed, ad), plaintext);
  EXPECT_FALSE(xchachaDecrypt(key, nonce, sealed, Bytes{'h', 'd', 'R'}).has_value());
  // Associated data left out counts as empty, which doesn't match the three bytes it was sealed
  // with.
  EXPECT_FALSE(xchachaDecrypt(key, nonce, sealed).has_value());
  Bytes tampered = sealed;
  // Byte 2 lies in the seven ciphertext bytes, not in the tag, so this shows that the tag covers
  // the ciphertext.
  tampered[2] ^= 1;
  EXPECT_FALSE(xchachaDecrypt(key, nonce, tampered, ad).has_value());
  EXPECT_FALSE(xchachaDecrypt(randomBytes(32), nonce, sealed, ad).has_value());
  EXPECT_FALSE(xchachaDecrypt(key, nonce, Bytes(15), ad).has_value());
  EXPECT_FALSE(xchachaEncrypt(key, Bytes(12), plaintext).has_value());  // IETF nonce refused

  // An empty message must open to an empty value, which is different from the missing value that
  // reports a failure.
  const Bytes empty = xchachaEncrypt(key, nonce, Bytes{}).value();
  EXPECT_EQ(xchachaDecrypt(key, nonce, empty), Bytes{});
}

// draft-irtf-cfrg-xchacha, appendix A.3.1.
TEST(XChaCha, DraftVector) {
  const std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const Bytes sealed =
      xchachaEncrypt(hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"),
                     hex("404142434445464748494a4b4c4d4e4f5051525354555657"), asBytes(text),
                     hex("50515253c0c1c2c3c4c5c6c7"))
          .value();
  // The first four lines are the ciphertext, 3 * 32 + 18 = 114 bytes, as long as the text; the
  // last line is the 16-byte tag.
  EXPECT_EQ(toHex(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
            "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
            "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
}

// Input and output are the same buffer, and the tag travels separately, so the ciphertext is
// exactly as long as the plaintext.
TEST(XChaCha, DetachedWorksInPlace) {
  const Bytes key = randomBytes(kXChaChaKeySize);
  const Bytes nonce = randomBytes(kXChaChaNonceSize);
  const Bytes original = randomBytes(1000);
  Bytes buffer = original;
  std::uint8_t tag[kAeadTagSize];
  ASSERT_TRUE(xchachaEncryptDetached(key, nonce, buffer, asBytes("ad"), buffer.data(), tag));
  EXPECT_NE(buffer, original);
  // Same result as the combined form.
  Bytes combined = buffer;
  // Appending the tag rebuilds the layout of the combined form, so data sealed by either form can
  // be opened by the other.
  combined.insert(combined.end(), tag, tag + kAeadTagSize);
  EXPECT_EQ(xchachaEncrypt(key, nonce, original, asBytes("ad")), combined);

  Bytes badTag(tag, tag + kAeadTagSize);
  badTag[0] ^= 1;
  // A forged tag yields no plaintext, not even in the output buffer.
  Bytes attempt = buffer;
  // The forged attempt runs on a copy, because buffer must still hold the ciphertext for the
  // genuine decryption that follows.
  EXPECT_FALSE(xchachaDecryptDetached(key, nonce, attempt, badTag, asBytes("ad"), attempt.data()));
  EXPECT_NE(attempt, original);
  ASSERT_TRUE(xchachaDecryptDetached(key, nonce, buffer, ByteView(tag, kAeadTagSize), asBytes("ad"),
                                     buffer.data()));
  EXPECT_EQ(buffer, original);
}

// Pages and messages sealed before by libsodium must open, and what is sealed now must open
// there: the same bytes, whatever the lengths (a ChaCha block is 64 bytes; a page is 4,056).
TEST(XChaCha, SameBytesAsLibsodium) {
  const Bytes key = randomBytes(kXChaChaKeySize);
  // 63, 64 and 65 fall on both sides of a block boundary, and 0 checks a message that consists of
  // the tag alone.
  for (const std::size_t length : {0, 1, 63, 64, 65, 4056, 10000}) {
    for (const std::size_t adLength : {0, 12}) {
      SCOPED_TRACE(::testing::Message() << length << " bytes, " << adLength << " of data");
      const Bytes nonce = randomBytes(kXChaChaNonceSize);
      const Bytes plain = randomBytes(length);
      const Bytes ad = randomBytes(adLength);
      Bytes reference(length + kAeadTagSize);
      unsigned long long size = 0;
      // The nullptr is the secret nonce argument, which this construction doesn't use. Key and
      // nonce fix the output completely, so a byte-for-byte comparison is possible.
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(reference.data(), &size, plain.data(),
                                                           plain.size(), ad.data(), ad.size(),
                                                           nullptr, nonce.data(), key.data()),
                0);
      EXPECT_EQ(xchachaEncrypt(key, nonce, plain, ad), reference);
      // Opening libsodium's own output checks the other direction without relying on our
      // encryption.
      EXPECT_EQ(xchachaDecrypt(key, nonce, reference, ad), plain);
    }
  }
}

}  // namespace
}  // namespace mox::crypto
