/*
 * Decides whether raw bytes can go on to a restore by putting them through three gates in order:
 * well-formed UTF-8, a JSON object, and one of three recognised markers. The first gate that fails
 * sets the error text and ends the check. A result therefore carries either the parsed object or
 * an error, not both.
 */
#include "recovery/backup_file_check.h"

#include <cstdint>

namespace mox::screens {

// Gathers payload bits from the lead byte, then six from each continuation byte. E2 82 AC starts
// as 2, becomes 0x82, then 0x20AC. Empty input passes.
bool isUtf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return false;  // a continuation byte, an overlong lead (C0, C1) or beyond F4
    }
    // Refuses a sequence cut off by the end before its bytes are read; i < n keeps the subtraction
    // from wrapping.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(bytes[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Two-byte forms need no check here, as lead C2 already yields at least 0x80.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

namespace {

bool textIs(const json::Json& object, std::string_view key, std::string_view expected) {
  const json::Json* value = json::find(object, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

BackupFileCheck checkBackupFile(std::string_view bytes) {
  BackupFileCheck out;
  if (!isUtf8(bytes)) {
    out.error = kUnreadableFile;
    return out;
  }
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) {
    out.error = kNotABackup;
    return out;
  }
  const json::Json& object = *parsed;
  const bool legacy = textIs(object, "network", "MOX Network v1");
  const bool namedCipher =
      textIs(object, "format", "AES-256-CBC") && object.contains("data") && object.contains("salt");
  const bool bundle = textIs(object, "format", "DUVADI2");
  if (!legacy && !namedCipher && !bundle) {
    out.error = kNotABackup;
    return out;
  }
  // The markers are tested first because this move empties what object refers to.
  out.accepted = std::move(*parsed);
  return out;
}

}  // namespace mox::screens
