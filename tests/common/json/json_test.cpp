#include "common/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using mox::json::compact;
using mox::json::formatNumber;
using mox::json::Json;

struct NumberCase {
  double value;
  const char* text;  // what JSON.stringify writes
};

TEST(JsonCompact, DoublesMatchTheStandardSerialiser) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {100.0, "100"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {12345678.9, "12345678.9"},
      {4.35, "4.35"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.2e21, "1.2e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1.25e-5, "0.0000125"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatNumber(c.value), c.text) << "value " << c.value;
    EXPECT_EQ(compact(Json(c.value)), c.text) << "value " << c.value;
  }
}

TEST(JsonCompact, IntegersAreDigits) {
  EXPECT_EQ(compact(Json(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(compact(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(compact(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(compact(Json(0)), "0");
  EXPECT_EQ(compact(Json(-42)), "-42");
}

TEST(JsonCompact, StringsEscapeLikeTheStandardSerialiser) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain / text", R"("plain / text")"},
      {"ab\"cd\\e\nf", R"("ab\"cd\\e\nf")"},  // plain runs between escapes
      {"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},  // é日😀
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 stays raw
      // Invalid UTF-8: one U+FFFD per maximal invalid sequence, never a throw.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE6\x97x", "\"\xEF\xBF\xBDx\""},                            // truncated 3-byte sequence
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},                          // truncated at the end
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // UTF-16 surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(Json(c.in)), c.out);
  }
}

TEST(JsonCompact, ContainersKeepInsertionOrderWithoutWhitespace) {
  Json record = Json::object();
  record["zeta"] = 1;
  record["alpha"] = {{"y", 2.0}, {"b", Json::array({1, 2.5, "x", nullptr, true})}};
  record["empty"] = {{"o", Json::object()}, {"a", Json::array()}};
  record["k\"ey"] = false;
  EXPECT_EQ(compact(record), R"({"zeta":1,"alpha":{"y":2,"b":[1,2.5,"x",null,true]},)"
                             R"("empty":{"o":{},"a":[]},"k\"ey":false})");

  // Parsed text keeps its order too, so a received record re-serialises to the same bytes.
  const std::string text = R"({"to":"b","amount":1.5,"from":"a","meta":{"z":[],"a":-0.25}})";
  const auto parsed = mox::json::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(compact(*parsed), text);
}

TEST(JsonParse, BadTextGivesNullopt) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string bad[] = {
      "",        "   ",      "{",    R"({"a":1,})", "[1 2]",    "nul",         "1 2",
      "{'a':1}", "\"\xFF\"", "[1]x", "01",          R"({"a"})", "\"\\ud800\"", deep,
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(mox::json::parse(text).has_value()) << text.substr(0, 20);
  }
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(mox::json::parse(nested).has_value());
  EXPECT_EQ(mox::json::parse(" [\"\xC3\xA9\", 1e2] \n").value(),
            Json::parse("[\"\xC3\xA9\", 100.0]"));
}

TEST(JsonReaders, TypedReadersFallBackOnMissingOrWrongType) {
  const Json obj = Json::parse(R"({"s":"text","i":42,"neg":-7,"f":2.0,"half":2.5,"big":1e30,
      "u":18446744073709551615,"b":true,"n":null,"is":"42"})");
  using namespace mox::json;
  EXPECT_EQ(getString(obj, "s"), "text");
  EXPECT_EQ(getString(obj, "i", "dflt"), "dflt");
  EXPECT_EQ(getString(obj, "missing", "dflt"), "dflt");
  EXPECT_EQ(getInt(obj, "i"), 42);
  EXPECT_EQ(getInt(obj, "neg"), -7);
  EXPECT_EQ(getInt(obj, "f"), 2);  // integral double
  EXPECT_EQ(getInt(obj, "half", -1), -1);
  EXPECT_EQ(getInt(obj, "big", -1), -1);
  EXPECT_EQ(getInt(obj, "u", -1), -1);   // past int64
  EXPECT_EQ(getInt(obj, "is", -1), -1);  // no string coercion
  EXPECT_EQ(optInt(obj, "n"), std::nullopt);
  EXPECT_DOUBLE_EQ(getDouble(obj, "half"), 2.5);
  EXPECT_DOUBLE_EQ(getDouble(obj, "i"), 42.0);
  EXPECT_TRUE(getBool(obj, "b"));
  EXPECT_FALSE(getBool(obj, "i"));
  EXPECT_EQ(optBool(obj, "s"), std::nullopt);
  EXPECT_EQ(find(obj, "n")->type(), Json::value_t::null);
  EXPECT_EQ(find(Json::array({1}), "s"), nullptr);
  EXPECT_EQ(getString(Json("not an object"), "s", "x"), "x");
}

}  // namespace
