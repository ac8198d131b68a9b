// Every program the build puts in its bin folder answers --help with its usage, at once, and
// starts nothing: a benchmark asked for its usage used to run, the node to serve on 443.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/support/child_process.h"
#include "launcher/support/files.h"

namespace mox::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool isProgram(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  if ((fs::status(path, ec).permissions() & fs::perms::owner_exec) == fs::perms::none) return false;
  std::ifstream file(path, std::ios::binary);
  char magic[4] = {};
  file.read(magic, sizeof magic);
  return file && std::string(magic, 4) == "\x7f" "ELF";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST(ProgramHelp, EveryProgramAnswersHelpWithItsUsage) {
  std::vector<fs::path> programs;
  for (const auto& entry : fs::directory_iterator(MOX_BIN_DIR)) {
    if (isProgram(entry.path())) programs.push_back(entry.path());
  }
  std::sort(programs.begin(), programs.end());
  // The node and the app are among them: the folder is the one the build writes.
  ASSERT_TRUE(std::count(programs.begin(), programs.end(), fs::path(MOX_BIN_DIR) / "mox-node"));

  TempDir home;
  // Whatever a program would make, it makes here, away from the user's own folders.
  const auto environment = environmentWith({{"HOME", home.path().string()},
                                            {"XDG_CACHE_HOME", (home / "cache").string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"XDG_DATA_HOME", (home / "data").string()},
                                            {"MOX_APP_DATA_DIR", (home / "app").string()},
                                            {"MOX_DATA_DIR", (home / "node").string()},
                                            {"QT_QPA_PLATFORM", "offscreen"}});
  for (const auto& program : programs) {
    SCOPED_TRACE(program.filename().string());
    const auto result = runChild(program.string(), {"--help"}, environment, 30s);
    EXPECT_FALSE(result.timedOut) << "still running after 30 s: --help started its work";
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // Ours say "usage"; the test suites answer with Google Test's own help.
    const auto text = lower(result.out);
    EXPECT_TRUE(text.find("usage") != std::string::npos ||
                text.find("google test") != std::string::npos)
        << result.out << result.err;
  }
  EXPECT_FALSE(fs::exists(home / "node")) << "a node made its data folder";
}

}  // namespace
}  // namespace mox::test
