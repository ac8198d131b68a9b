#pragma once
// Test support: temporary folders (the node tests' TempDir) and whole-file reads and writes.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "node/support/node_process.h"

namespace mox::test {

inline std::filesystem::path operator/(const TempDir& folder, const std::string& name) {
  return folder.path() / name;
}

inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until `done` holds, at most `limit`.
template <class Check>
bool eventually(Check done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace mox::test
