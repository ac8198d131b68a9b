#pragma once
// Whether bytes handed to the recovery screen (a file the system opened the app with, or one the
// citizen picked) are a backup the screen can restore from: an encrypted backup bundle, or a
// wallet file of the kind enrollment writes. Plain C++ over untrusted bytes, without Qt, so that
// it can be fuzzed on its own.

#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace mox::screens {

struct BackupFileCheck {
  // The file's JSON object when it is one of the accepted shapes.
  std::optional<json::Json> accepted;
  // Otherwise the text the screen shows.
  std::string error;
};

inline constexpr std::string_view kUnreadableFile =
    "Could not read the file. Please make sure it is a .mox or .moxbak MOX backup.";
inline constexpr std::string_view kNotABackup =
    "This file is not a valid MOX backup. Please open a .mox or .moxbak backup file.";

// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isUtf8(std::string_view bytes);

// Accepted: a JSON object whose `network` is "MOX Network v1", or whose `format` is
// "AES-256-CBC" with both `data` and `salt` present, or whose `format` is "DUVADI2".
BackupFileCheck checkBackupFile(std::string_view bytes);

}  // namespace mox::screens
