// Hex and base64 by hand: they are small, and the decoders need exact rules (reject anything
// malformed rather than skip it) that are easier to state here than to configure elsewhere.

#include <array>

#include "common/crypto/crypto.h"

namespace mox::crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Accepts both cases, though toHex writes lower case only; -1 marks any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using DecodeTable = std::array<int, 256>;

constexpr DecodeTable makeDecodeTable(const char* alphabet) {
  DecodeTable table{};
  // Zero cannot mean "absent", because it is the value of 'A'.
  for (auto& v : table) v = -1;
  // The cast keeps characters above 127 from becoming negative indexes.
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr DecodeTable kBase64Table = makeDecodeTable(kBase64Alphabet);
constexpr DecodeTable kBase64UrlTable = makeDecodeTable(kBase64UrlAlphabet);

std::string encode(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters. Unpadded output may use up to two
  // fewer.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, which splits into 19, 22, 5 and
    // 46, giving "TWFu".
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            data[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = data.size() - i;
  // Eight bits need two characters, the second filled up with four zero bits: "M" gives "TQ==".
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{data[i]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // Sixteen bits need three characters, the last with two zero bits: "Ma" gives "TWE=".
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Padding is optional but, when present, must complete the last quantum exactly. Unused low
// bits of the last character must be zero, so every byte string has exactly one encoding.
std::optional<Bytes> decode(std::string_view text, const DecodeTable& table) {
  // Padding is removed only from text of a full multiple of four, so "TQ==" becomes "TQ", while
  // "TQ=" keeps its '=' and fails in the loop.
  if (text.size() % 4 == 0 && !text.empty()) {
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    text.remove_suffix(padding);
  }
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;  // also catches '=' left inside or badly placed
    // For "TQ", 19 and 16 make 1232 in 12 bits; the top eight give 77, which is "M", and the low
    // four are zero.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      // Dropping the bits already written leaves at most six, so the buffer cannot overflow
      // however long the text is.
      buffer &= (1u << bits) - 1;
    }
  }
  // What remains are the unused low bits: "TR" leaves 1 here and is refused, although its first
  // eight bits equal those of "TQ".
  if (buffer != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string toHex(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

std::optional<Bytes> fromHex(std::string_view hex) {
  // An even length also guarantees that hex[i + 1] exists in the loop. Empty text gives empty
  // bytes, not a refusal.
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    const int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4d" gives 4 and 13, hence 77.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64Encode(ByteView data) {
  return encode(data, kBase64Alphabet, true);
}
std::optional<Bytes> base64Decode(std::string_view text) {
  return decode(text, kBase64Table);
}
// Written without padding, yet base64UrlDecode accepts it with or without.
std::string base64UrlEncode(ByteView data) {
  return encode(data, kBase64UrlAlphabet, false);
}
// Each decoder knows its own alphabet only: '+' and '/' are refused here, '-' and '_' by
// base64Decode.
std::optional<Bytes> base64UrlDecode(std::string_view text) {
  return decode(text, kBase64UrlTable);
}

}  // namespace mox::crypto
