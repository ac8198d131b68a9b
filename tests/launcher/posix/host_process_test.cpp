// The app's own start-up rules, run as a user would start it: one console-mode test (the first
// argument is exactly "--cli"), and a windowed start without a reachable display ends with a
// message and code 1 instead of Qt's abort.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/support/child_process.h"
#include "launcher/support/files.h"

namespace mox::host {
namespace {

TEST(AppHostStart, ConsoleModeAndAMissingDisplay) {
  struct Case {
    std::vector<std::string> arguments;
    const char* display;  // "" for none
    int exitCode;
    const char* expected;  // in standard output (code 0) or standard error
  };
  const char* noDisplay = "MoxNode: no display found for the window; use the command line";
  for (const Case& c : {
           Case{{"--cli", "--help"}, "", 0, "USAGE"},
           Case{{"--help"}, "", 0, "usage: MoxNode"},
           Case{{"status", "--cli"}, "", 1, noDisplay},
           Case{{"--CLI", "--help"}, "", 1, noDisplay},
           Case{{}, "", 1, noDisplay},
           // A display that no server answers: Qt's own start would abort.
           Case{{}, ":65000", 1, noDisplay},
       }) {
    std::string shown;
    for (const auto& a : c.arguments) shown += " " + a;
    shown += c.display[0] ? std::string(" on ") + c.display : std::string(" without display");
    test::TempDir home;
    const auto result =
        test::runChild(MOX_APP_EXECUTABLE, c.arguments,
                       test::environmentWith({{"HOME", home.path().string()},
                                              {"XDG_DATA_HOME", (home / "data").string()},
                                              {"XDG_CONFIG_HOME", (home / "config").string()},
                                              {"XDG_CACHE_HOME", (home / "cache").string()},
                                              {"XDG_RUNTIME_DIR", ""},
                                              {"MOX_APP_DATA_DIR", (home / "app").string()},
                                              {"QT_QPA_PLATFORM", ""},
                                              {"WAYLAND_DISPLAY", ""},
                                              {"XDG_SESSION_TYPE", ""},
                                              {"DISPLAY", c.display}}));
    EXPECT_EQ(result.exitCode, c.exitCode) << shown << "\n" << result.err;
    const std::string& text = c.exitCode == 0 ? result.out : result.err;
    EXPECT_NE(text.find(c.expected), std::string::npos) << shown << "\n" << text;
  }
}

}  // namespace
}  // namespace mox::host
