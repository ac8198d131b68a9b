/*
 * Writes JSON trees as compact text and turns JSON text back into trees. compact() walks a value
 * through write(), which passes strings to writeString() and doubles to formatNumber(), all
 * appending to one buffer. parse() counts brackets with nestingWithin() before it lets nlohmann's
 * parser build anything. The typed readers share find(): the opt functions turn a missing or
 * mismatched member into nullopt, and the get functions turn that nullopt into the caller's
 * fallback. No state is kept between calls.
 */
#include "common/json/json.h"
#include "common/json/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace mox::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence starting at s[i], or 0 when s[i] starts none. `consumed`
// reports how many bytes the maximal invalid prefix spans, so one U+FFFD replaces each.
std::size_t utf8Sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  // C0 and C1 could only begin overlong two-byte forms (C1 BF would be U+007F), so valid leads
  // start at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    // E0 9F BF would spell U+07FF, which fits in two bytes, so the first continuation byte must be
    // at least A0.
    need = 2, lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, hi = 0x9F;  // no UTF-16 surrogates
  } else if (lead == 0xF0) {
    // F0 8F BF BF would spell U+FFFF, which three bytes already hold, hence the raised lower
    // bound.
    need = 3, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // A stray continuation byte or an impossible lead is consumed alone, so the caller's loop
    // moves forward even on bad input.
    consumed = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char c = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) break;
  }
  // `k` stops at the first byte that does not fit. For E2 82 41 it stops at 2: two bytes become
  // one U+FFFD and 41 is read afresh as "A". Text that ends in mid-sequence leaves the loop the
  // same way.
  if (k > need) return need + 1;
  consumed = k;
  return 0;
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Most text needs no escape: a run of it goes in at once.
    std::size_t plain = i;
    while (plain < s.size()) {
      const unsigned char p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t consumed = 0;
    const std::size_t len = utf8Sequence(s, i, consumed);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += consumed;
    }
  }
  out.push_back('"');
}

// Recurses once per array or object level, so stack use follows the nesting of the value.
void write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    // nlohmann marks a failed parse as discarded; writing it as null keeps the output valid JSON.
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    // Has its own branch because values above the int64 maximum would come out negative if read as
    // signed.
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += formatNumber(v.get<double>());
      return;
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: {
      out.push_back('[');
      bool first = true;
      for (std::uint8_t b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(b);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      // The comma goes before each item but the first, so an empty array gives [] and no trailing
      // comma can appear.
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        write(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, key);
        out.push_back(':');
        write(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

// Deepest nesting of arrays and objects in a JSON text (strings skipped). Checked before
// parsing because compact() and the destructor paths recurse per level.
bool nestingWithin(std::string_view text, int limit) {
  // A flat scan with two variables, so deep text costs no stack here. Brackets are counted but not
  // matched by kind; malformed text is left for the parser to refuse.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, [[1]] passes, while [[[ stops at its third bracket without reading the rest.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string formatNumber(double value) {
  // Must come before the digit work: to_chars writes these as nan or inf, with no exponent to
  // split on.
  if (!std::isfinite(value)) return "null";
  // -0 is not below zero, so the sign step further down would miss it and to_chars would put a
  // minus among the digits.
  if (value == 0) return "0";  // also -0
  std::string out;
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e±XX".
  char buf[64];
  // No error check is needed: the shortest form of a double has at most 17 digits plus point and
  // exponent, far below 64 characters.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi needs a terminated string, hence the copy; it accepts the sign, so "+02" gives 2.
  const int exp10 = std::atoi(std::string(sci.substr(ePos + 1)).c_str());
  // value = 0.d1d2...dk × 10^n, as in JSON.stringify's number-to-string steps.
  const int k = static_cast<int>(digits.size());
  // 123.45 prints as 1.2345e+02, so digits = 12345, k = 5, exp10 = 2 and n = 3: the decimal point
  // belongs after the third digit.
  const int n = exp10 + 1;
  // Whole numbers below 1e21: 1500 has digits 15, k = 2 and n = 4, so two zeros follow. 1e21 has n
  // = 22 and takes the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.00012 has digits 12 and n = -3, so three zeros follow the point. 1e-6 (n = -5) still lands
    // here, 1e-7 (n = -6) does not.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

void appendString(std::string& out, std::string_view text) {
  writeString(out, text);
}

std::string compact(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

std::optional<Json> parse(std::string_view text) {
  if (!nestingWithin(text, kMaxParseDepth)) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into nullopt.
  Json result = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (result.is_discarded()) return std::nullopt;
  return result;
}

// The pointer refers into `obj` and is good only until that object is changed or destroyed. A
// member holding null still gives a non-null pointer.
const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> optString(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> optInt(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return std::nullopt;
  // is_number_integer() is also true for unsigned values, so they are excluded here and get the
  // range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 2^63 is the first double past the int64 range.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      // The tests must precede the cast, since converting an out-of-range double is undefined. 2.0
      // gives 2; 2.5 fails the trunc test and 1e19 the upper bound.
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

// Integers qualify too, but those beyond 2^53 may be rounded to the nearest double.
std::optional<double> optDouble(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> optBool(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string getString(const Json& obj, std::string_view key, std::string_view fallback) {
  auto v = optString(obj, key);
  // A stored empty string counts as present and is returned; only nullopt brings in the fallback.
  return v ? std::move(*v) : std::string(fallback);
}

std::int64_t getInt(const Json& obj, std::string_view key, std::int64_t fallback) {
  return optInt(obj, key).value_or(fallback);
}

double getDouble(const Json& obj, std::string_view key, double fallback) {
  return optDouble(obj, key).value_or(fallback);
}

bool getBool(const Json& obj, std::string_view key, bool fallback) {
  return optBool(obj, key).value_or(fallback);
}

}  // namespace mox::json
