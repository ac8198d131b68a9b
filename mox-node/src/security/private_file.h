#pragma once
// Small files in the data folder that only the node's user may read (keys, the dashboard
// password): written to a temporary sibling with mode 0600, synced, then renamed over the
// target, so a crash leaves either the old file or the new one, never half of one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mox::node {

// Throws std::system_error when the file cannot be written.
void writePrivateFile(const std::filesystem::path& path, std::string_view content);

// The whole file, or nullopt when it does not exist; throws std::system_error on other errors.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// True when group or others may read or write the file.
bool isSharedWithOthers(const std::filesystem::path& path);

}  // namespace mox::node
