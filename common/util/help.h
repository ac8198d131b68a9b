#pragma once
// Every program of the tree answers `--help` (or `-h`) with its usage on standard output and
// exit code 0 before it starts any work, so that asking never runs a benchmark or a server.

#include <cstdio>
#include <string_view>

namespace mox::util {

inline bool asksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

// Prints `usage` when the arguments ask for it; true when it did.
inline bool answerHelp(int argc, char** argv, std::string_view usage) {
  if (!asksForHelp(argc, argv)) return false;
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace mox::util
