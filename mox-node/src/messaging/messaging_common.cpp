/*
 * Small helpers shared by the messaging code for checking and making record ids, reading optional
 * frame fields, and measuring or cutting UTF-8 text.
 */
#include "messaging/messaging_common.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/crypto/crypto.h"

namespace mox::node {

// Accepts 8 to 64 characters; the cast is needed because isalnum is undefined for negative char
// values.
bool isValidRecordId(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// The order of keys is their priority, and an empty text counts as missing.
std::optional<std::string> firstText(const json::Json& frame,
                                     std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    auto value = json::optString(frame, key);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> firstMillis(const json::Json& frame,
                                        std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    if (auto value = json::optInt(frame, key)) return value;
    if (auto value = json::optDouble(frame, key)) {
      // Below this bound a double holds whole numbers exactly and the cast cannot overflow;
      // fractions are dropped, so 12.9 gives 12.
      if (std::isfinite(*value) && std::fabs(*value) < 9.0e15) {
        return static_cast<std::int64_t>(*value);
      }
    }
  }
  return std::nullopt;
}

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

// Counts code points and cuts only before a lead byte, so no character is split: "aéb" with limit
// 2 gives "aé", three bytes.
std::string cutToCharacters(std::string_view utf8, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
    if (characters == limit) return std::string(utf8.substr(0, i));
    ++characters;
  }
  return std::string(utf8);
}

std::string makeRecordId(std::string_view prefix) {
  // Eight random bytes give 16 hex digits.
  auto hex = crypto::toHex(crypto::randomBytes(8));
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::string(prefix) + "-" + hex;
}

}  // namespace mox::node
