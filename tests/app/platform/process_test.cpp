// Running programs for real: argument lists, standard input, time limits, missing programs.

#include "platform/process_runner.h"
#include "platform/program_finder.h"
#include "support/qt_coro_test.h"

namespace mox::platform {
namespace {

using mox::testing::runTask;

TEST(ProcessRunnerTest, PassesArgumentsVerbatimAndFeedsStandardInput) {
  mox::testing::ensureApp();
  SystemProgramFinder finder;
  const auto cat = finder.find("cat");
  const auto printf = finder.find("printf");
  ASSERT_TRUE(cat && printf);
  QProcessRunner runner;

  auto echoed = runTask(runner.run({*cat, {}, QByteArray("line one\n"), std::chrono::seconds(10)}));
  EXPECT_TRUE(echoed.started);
  EXPECT_EQ(echoed.exitCode, 0);
  EXPECT_EQ(echoed.standardOutput, "line one\n");

  // Shell metacharacters arrive as plain text: nothing interprets them.
  auto literal = runTask(runner.run({*printf, {"%s", "$(id); rm -rf x"}}));
  EXPECT_EQ(literal.standardOutput, "$(id); rm -rf x");
}

TEST(ProcessRunnerTest, KillsAProcessThatOutlivesItsLimit) {
  mox::testing::ensureApp();
  const auto sleep = SystemProgramFinder().find("sleep");
  ASSERT_TRUE(sleep);
  QProcessRunner runner;
  auto result = runTask(runner.run({*sleep, {"30"}, std::nullopt, std::chrono::milliseconds(200)}));
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.exitCode, -1);
}

TEST(ProcessRunnerTest, MissingProgramIsReportedNotStarted) {
  mox::testing::ensureApp();
  EXPECT_EQ(SystemProgramFinder().find("mox-no-such-program"), std::nullopt);
  QProcessRunner runner;
  auto result = runTask(runner.run({"/nonexistent/mox-no-such-program", {}}));
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_FALSE(result.errorText.isEmpty());
}

TEST(ProcessRunnerTest, FakesRecordRequestsAndAnswerFromTheirHandler) {
  mox::testing::ensureApp();
  auto fake = std::make_shared<FakeProcessRunner>([](const ProcessRequest& request) {
    ProcessResult result;
    result.started = true;
    result.exitCode = request.arguments.size();
    return result;
  });
  ScopedProcessRunner scoped(fake);
  EXPECT_EQ(runTask(processRunner()->run({"tool", {"a", "b"}})).exitCode, 2);
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].program, "tool");

  FakeProgramFinder finder;
  finder.add("powershell", "C:/Windows/powershell.exe");
  EXPECT_EQ(finder.find("powershell"), QString("C:/Windows/powershell.exe"));
  EXPECT_EQ(finder.find("cmd"), std::nullopt);
}

}  // namespace
}  // namespace mox::platform
