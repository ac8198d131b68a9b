#include "recovery/backup_file_check.h"

#include <cstdint>

#include "backup/backup_file_codec.h"

namespace mox::screens {

namespace {

bool textIs(const json::Json& object, std::string_view key, std::string_view expected) {
  const json::Json* value = json::find(object, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

BackupFileCheck checkBackupFile(std::string_view bytes) {
  BackupFileCheck out;
  if (!sdk::backup::isUtf8(bytes)) {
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
  out.accepted = std::move(*parsed);
  return out;
}

}  // namespace mox::screens
