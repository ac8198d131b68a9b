#include "host/host_start.h"

#include <gtest/gtest.h>

namespace mox::host {
namespace {

// The host and the app decide alike, so no start is windowed for one and console for the other.
TEST(HostRules, ConsoleModeIsAFirstArgumentOfExactlyCli) {
  struct Case {
    std::vector<std::string> arguments;
    bool console;
  };
  for (const Case& c : {Case{{"--cli"}, true}, Case{{"--cli", "status"}, true},
                        Case{{"status", "--cli"}, false}, Case{{"--CLI", "status"}, false},
                        Case{{"--client"}, false}, Case{{" --cli"}, false}, Case{{}, false}}) {
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    EXPECT_EQ(isConsoleMode(c.arguments), c.console) << shown;
    const HostStart start(c.arguments);
    EXPECT_EQ(start.consoleMode(), c.console) << shown;
    EXPECT_FALSE(start.anotherInstanceRuns()) << "Linux leaves one instance to the app";
    EXPECT_FALSE(start.endNow());
  }
}

}  // namespace
}  // namespace mox::host
