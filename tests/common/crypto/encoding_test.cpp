/*
 * Checks the hex and base64 codecs, the random source, and the helpers that compare, wipe and hold
 * secret bytes. The decoders are strict: malformed text gives no value at all, never a partial
 * result, while empty text decodes to empty bytes.
 */
#include <gtest/gtest.h>

#include "common/crypto/crypto.h"

namespace mox::crypto {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(fromHex("0aFF"), (Bytes{10, 255}));
  EXPECT_EQ(toHex(Bytes{10, 255}), "0aff");
  EXPECT_EQ(fromHex(""), Bytes{});
  EXPECT_EQ(toHex(Bytes{}), "");
}

TEST(Hex, RejectsMalformedInput) {
  // An odd digit count, a letter past f, surrounding spaces and a 0x prefix are refused; nothing
  // is trimmed or skipped.
  for (const std::string_view bad : {"a", "0aF", "0g", "zz", " 0a", "0a ", "0x0a"}) {
    EXPECT_FALSE(fromHex(bad).has_value()) << bad;
  }
}

struct Base64Case {
  std::string_view plain;
  std::string_view encoded;
};

// RFC 4648 section 10.
constexpr Base64Case kBase64Cases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, StandardVectorsRoundTrip) {
  for (const auto& c : kBase64Cases) {
    EXPECT_EQ(base64Encode(asBytes(c.plain)), c.encoded);
    EXPECT_EQ(base64Decode(c.encoded), Bytes(c.plain.begin(), c.plain.end())) << c.encoded;
    // Padding is optional on input.
    std::string_view unpadded = c.encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    // Zg without its two signs still decodes to f.
    EXPECT_EQ(base64Decode(unpadded), Bytes(c.plain.begin(), c.plain.end())) << unpadded;
  }
}

TEST(Base64, RejectsMalformedInput) {
  // Zh== is refused because its last character leaves spare bits set: h is 33, binary 100001, and
  // the low four bits must be zero, as in g, 32. Padding may be left out completely but not in
  // part, so Zg= fails.
  for (const std::string_view bad : {"Z", "Zg=", "Zg===", "Zh==", "Zm9=", "Zg==Zg==", "====",
                                     "Zm9v!", "Zm 9v", "-_8=", "Zm9vYg==="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

TEST(Base64Url, UsesUrlAlphabetWithoutPadding) {
  // The bits split into 62, 63 and 60. The first two are the values on which the alphabets differ,
  // + and / against - and _.
  const Bytes data{0xfb, 0xff};
  EXPECT_EQ(base64Encode(data), "+/8=");
  EXPECT_EQ(base64UrlEncode(data), "-_8");
  EXPECT_EQ(base64UrlDecode("-_8"), data);
  EXPECT_FALSE(base64UrlDecode("+/8").has_value());
  for (const auto& c : kBase64Cases) {
    const Bytes plain(c.plain.begin(), c.plain.end());
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(plain)), plain);
    EXPECT_EQ(base64UrlEncode(plain).find('='), std::string::npos);
  }
}

TEST(Random, SizesAndBounds) {
  EXPECT_EQ(randomBytes(0).size(), 0u);
  EXPECT_EQ(randomBytes(33).size(), 33u);
  EXPECT_NE(randomBytes(32), randomBytes(32));
  const std::string h = randomHex(16);
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  bool seen[7] = {};
  for (int i = 0; i < 500; ++i) {
    const auto v = randomUniform(7);
    // Asserted, because v is used as an index into seen on the next line.
    ASSERT_LT(v, 7u);
    seen[v] = true;
  }
  // After 500 draws, the chance that one of seven values is still missing is about 7 * (6/7)^500,
  // below 1 in 10^32.
  for (const bool s : seen) EXPECT_TRUE(s);
}

TEST(Memory, ConstantTimeCompareAndWipe) {
  EXPECT_TRUE(equalConstantTime(asBytes("abc"), asBytes("abc")));
  EXPECT_TRUE(equalConstantTime(Bytes{}, Bytes{}));
  EXPECT_FALSE(equalConstantTime(asBytes("abc"), asBytes("abd")));
  EXPECT_FALSE(equalConstantTime(asBytes("abc"), asBytes("abcd")));
  Bytes secret{1, 2, 3};
  // Wiping also empties the buffer, so its old length is gone too.
  wipe(secret);
  EXPECT_TRUE(secret.empty());
}

TEST(Memory, SecretBytesHoldTheirValueAndMoveOnce) {
  auto secret = SecretBytes::fromHex("00aBff");
  ASSERT_TRUE(secret);
  EXPECT_EQ(asString(secret->view()), std::string("\x00\xab\xff", 3));
  for (const char* bad : {"abc", "zz", "0g"}) EXPECT_FALSE(SecretBytes::fromHex(bad)) << bad;
  EXPECT_TRUE(SecretBytes::fromHex("")->empty());

  SecretBytes moved = std::move(*secret);
  // Reading the moved-from object is intended: a move must leave no second copy of the secret
  // behind.
  EXPECT_TRUE(secret->empty());
  EXPECT_EQ(moved.size(), 3u);
  moved = SecretBytes::copyOf(asBytes("seed"));
  EXPECT_EQ(asString(moved.view()), "seed");
}

}  // namespace
}  // namespace mox::crypto
