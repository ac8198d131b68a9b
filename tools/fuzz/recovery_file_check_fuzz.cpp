// Bytes handed to the recovery screen as a file (one the system opened the app with, or one the
// citizen picked): the check that recognises a backup must answer for anything, and accept only
// a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "recovery/backup_file_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto check =
      mox::screens::checkBackupFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (check.accepted.has_value() == !check.error.empty()) std::abort();
  if (check.accepted && !check.accepted->is_object()) std::abort();
  return 0;
}
