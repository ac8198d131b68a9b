#pragma once
// JSON for every record that crosses a layer. `Json` keeps keys in insertion order because the
// compact text of a record is what gets hashed and signed: both ends must produce the very same
// bytes that a standard compact serialiser (JSON.stringify) gives for the same object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mox::json {

using Json = nlohmann::ordered_json;

// Compact text: insertion order, no whitespace, integers as plain digits, doubles in the
// shortest round-trip form with JSON.stringify's exponent rules (1.0 → "1", 1e21 → "1e+21",
// 1e-7 → "1e-7", -0.0 → "0", NaN and infinities → "null"), the usual short escapes, other
// control characters as \u00xx, non-ASCII passed through. Invalid UTF-8 never throws: each
// maximal invalid sequence becomes U+FFFD. Binary values are written as arrays of byte values.
std::string compact(const Json& value);

// The JSON.stringify text of one double (see compact).
std::string formatNumber(double value);

// Parses one JSON text (surrounding whitespace allowed). Anything else — bad syntax, trailing
// text, invalid UTF-8, nesting deeper than kMaxParseDepth — gives nullopt; never throws.
inline constexpr int kMaxParseDepth = 512;
std::optional<Json> parse(std::string_view text);

// Typed readers of one member of an object. A missing key, a non-object `obj` or a value of
// another type gives the fallback (or nullopt). Integers accept integral doubles (2.0) that
// fit in 64 bits, since other serialisers may write counters that way; booleans are only
// true/false.
const Json* find(const Json& obj, std::string_view key);
std::optional<std::string> optString(const Json& obj, std::string_view key);
std::optional<std::int64_t> optInt(const Json& obj, std::string_view key);
std::optional<double> optDouble(const Json& obj, std::string_view key);  // any number
std::optional<bool> optBool(const Json& obj, std::string_view key);

std::string getString(const Json& obj, std::string_view key, std::string_view fallback = "");
std::int64_t getInt(const Json& obj, std::string_view key, std::int64_t fallback = 0);
double getDouble(const Json& obj, std::string_view key, double fallback = 0.0);
bool getBool(const Json& obj, std::string_view key, bool fallback = false);

}  // namespace mox::json
