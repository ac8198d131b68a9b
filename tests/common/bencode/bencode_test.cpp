// Bencode: exact encodings, round trips, and refusal of malformed or hostile input.

#include <gtest/gtest.h>

#include <string>

#include "common/bencode/bencode.h"

namespace mox::bencode {
namespace {

// Each kind has one exact spelling: integers between i and e, strings behind their byte length,
// and lists and dicts closed by a bare e.
TEST(BencodeTest, EncodesEveryKindWithSortedKeys) {
  EXPECT_EQ(encode(Value(-3)), "i-3e");
  EXPECT_EQ(encode(Value(ByteString("spam"))), "4:spam");
  // The explicit lengths 3 and 5 keep the embedded NUL; built from a bare literal, both strings
  // would end at the a.
  EXPECT_EQ(encode(Value(ByteString("a\0b", 3))), std::string("3:a\0b", 5));
  EXPECT_EQ(encode(Value(List{Value("x"), Value(1)})), "l1:xi1ee");
  // Keys are written in byte order whatever order they were given in; bytes above 0x7f sort
  // after ASCII, as unsigned values.
  Dict d{{"b", Value(2)}, {"a", Value(1)}, {"\xff", Value(3)}, {"B", Value(0)}};
  // B is 0x42 and a is 0x61, so the capital comes first. After the 0xff key, i3e is its value and
  // the last e closes the dict.
  EXPECT_EQ(encode(Value(d)), "d1:Bi0e1:ai1e1:bi2e1:\xffi3ee");
}

TEST(BencodeTest, RoundTripsNestedValues) {
  Dict args{{"id", Value(std::string(20, '\x01'))},
            {"info_hash", Value(std::string("\x00\xff\x10", 3))},
            {"port", Value(7771)}};
  // The empty list and dict and the most negative 64-bit integer are edge values. The keys are
  // given as t, y, a, l, so a match after decoding can't depend on the order they were written in.
  Value message(Dict{{"t", Value(std::string("\x00\x01", 2))},
                     {"y", Value("q")},
                     {"a", Value(args)},
                     {"l", Value(List{Value(List{}), Value(Dict{}), Value(INT64_MIN)})}});
  std::string text = encode(message);
  auto back = decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, message);
  // Sorted keys give a value a single encoding, so encoding the decoded value again must yield the
  // same bytes.
  EXPECT_EQ(encode(*back), text);
}

// An expected nullopt means decode must refuse the input.
struct DecodeCase {
  const char* name;
  std::string input;
  std::optional<Value> expected;
};

// Missing end marks are tolerated for lists and dicts but not for integers. That is why the deep
// run of l characters tests the depth limit: without the limit, it would pass as unterminated
// lists.
TEST(BencodeTest, DecodesLeniencyAndRefusesMalformedInput) {
  const DecodeCase cases[] = {
      {"byte string", "4:spam", Value("spam")},
      {"negative integer", "i-3e", Value(-3)},
      {"largest integer", "i9223372036854775807e", Value(INT64_MAX)},
      {"trailing bytes ignored", "4:spamXYZ", Value("spam")},
      {"unterminated list accepted", "l4:spam", Value(List{Value("spam")})},
      {"unterminated dict accepted", "d1:ai1e", Value(Dict{{"a", Value(1)}})},
      {"unsorted keys, later repeat wins", "d1:bi1e1:ai2e1:bi3ee",
       Value(Dict{{"a", Value(2)}, {"b", Value(3)}})},
      {"empty string", "0:", Value("")},
      {"empty input", "", std::nullopt},
      {"empty integer", "ie", std::nullopt},
      {"integer without end", "i12", std::nullopt},
      {"integer with letters", "i1x2e", std::nullopt},
      {"integer past 64 bits", "i9223372036854775808e", std::nullopt},
      {"string longer than data", "3:ab", std::nullopt},
      {"non-numeric length", "x:ab", std::nullopt},
      {"negative length", "-1:a", std::nullopt},
      {"no colon", "12", std::nullopt},
      {"huge length", "99999999999999999999:a", std::nullopt},
      {"integer key", "di1ei2ee", std::nullopt},
      {"list key", "dlei2ee", std::nullopt},
      {"key without value", "d1:a", std::nullopt},
      {"bad element in list", "li1ei2xe", std::nullopt},
      {"nesting too deep", std::string(kMaxDepth + 2, 'l'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode(c.input);
    // Asserting that both sides agree on having a value makes the dereference of c.expected below
    // valid.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

TEST(BencodeTest, ByteStringsStayBytesAndAccessorsAreSafe) {
  // The literal is split because \x021 would be read as one longer hex escape. The length 17 is 1
  // for d, 4 for the id key, 5 for its value, 3 for the y key, 3 for i1e and 1 for the last e.
  auto v =
      decode(std::string("d2:id3:\x00\x01\x02"
                         "1:yi1ee",
                         17));
  ASSERT_TRUE(v && v->isDict());
  ASSERT_NE(v->find("id"), nullptr);
  EXPECT_EQ(*v->find("id")->bytes(), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(v->find("y")->bytes(), nullptr);  // an integer, not text
  EXPECT_EQ(v->find("missing"), nullptr);
  // Looking up a key in a value that isn't a dict gives null too, so a caller can't tell that from
  // a missing key.
  EXPECT_EQ(Value(1).find("id"), nullptr);
}

}  // namespace
}  // namespace mox::bencode
