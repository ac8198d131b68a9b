#pragma once
// Moves a poll's closing time in a stopped node's database, so that a test sees it close while
// the governance tab is open instead of after the week a poll runs. Kept apart from the screen
// tests' sources: it opens the node's encrypted database with the node's own code.

#include <cstdint>
#include <filesystem>
#include <string>

namespace mox::screens::testing {

void setPollClosesAt(const std::filesystem::path& dataDir, const std::string& pollId,
                     std::int64_t closesAtMs);

}  // namespace mox::screens::testing
