/*
 * Pins SHA-1, SHA-2, HMAC and HKDF to published results, so that a change of backend or argument
 * order shows up at once. The tests also fix the edge cases: empty input is accepted throughout,
 * and a request for too much HKDF output throws.
 */
#include <gtest/gtest.h>

#include "common/crypto/crypto.h"
#include "hex_literal.h"

namespace mox::crypto {
namespace {

using testing::hex;

TEST(Hash, ShaFamilyOfAbc) {
  EXPECT_EQ(toHex(sha1(asBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(toHex(sha256(asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The text and byte overloads must agree. The explicit string_view selects the text one.
  EXPECT_EQ(sha256Hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(asBytes("abc")), sha256Hex(std::string_view("abc")));
  EXPECT_EQ(toHex(sha512(asBytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(sha256Hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// RFC 4231 test cases 1 and 2.
TEST(Hmac, Rfc4231Vectors) {
  // Parentheses make 20 copies of 0x0b; braces would make a two-byte key.
  const Bytes key1(20, 0x0b);
  EXPECT_EQ(toHex(hmacSha256(key1, asBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(toHex(hmacSha512(key1, asBytes("Hi There"))),
            "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
            "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854");
  EXPECT_EQ(toHex(hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hmac, EmptyKeyAndMessageAreAccepted) {
  // HMAC-SHA256("", "") is a well-known constant.
  EXPECT_EQ(toHex(hmacSha256(Bytes{}, Bytes{})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Salt, info and okm are hex text; the 84 digits of okm are 42 bytes.
struct HkdfCase {
  const char* name;
  std::string_view salt;
  std::string_view info;
  std::string_view okm;
};

// RFC 5869 test cases 1 and 3 (same input key of 22 bytes 0x0b, 42 bytes out).
constexpr HkdfCase kHkdfCases[] = {
    {"case1", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"case3", "", "",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

TEST(Hkdf, Rfc5869Vectors) {
  const Bytes ikm(22, 0x0b);
  for (const auto& c : kHkdfCases) {
    // Case 3 has an empty salt, which must act like the RFC's default of 32 zero bytes; HMAC pads
    // both to the same key block.
    EXPECT_EQ(toHex(hkdfSha256(ikm, hex(c.salt), hex(c.info), 42)), c.okm) << c.name;
  }
}

TEST(Hkdf, ShorterOutputIsAPrefix) {
  const Bytes ikm(22, 0x0b);
  const Bytes full = hkdfSha256(ikm, asBytes("salt"), asBytes("info"), 64);
  const Bytes part = hkdfSha256(ikm, asBytes("salt"), asBytes("info"), 10);
  // Output is made in 32-byte blocks and then cut, so the requested length doesn't influence the
  // bytes. Two keys drawn with the same salt and info therefore overlap; use a different info for
  // independent keys.
  EXPECT_EQ(part, Bytes(full.begin(), full.begin() + 10));
  EXPECT_EQ(hkdfSha256(Bytes{}, Bytes{}, Bytes{}, 32).size(), 32u);  // empty input key is legal
  // HKDF numbers its blocks with one byte, so 255 * 32 = 8160 bytes is the limit, and 8161 throws.
  EXPECT_THROW(hkdfSha256(ikm, {}, {}, 255 * 32 + 1), CryptoError);
}

}  // namespace
}  // namespace mox::crypto
