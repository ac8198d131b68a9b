// Running programs for real: argument lists, standard input, time limits, missing programs,
// watched and detached children, and processes looked up by id; and the app's own end when a
// signal asks for it.

#include <signal.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include "platform/process_runner.h"
#include "platform/program_finder.h"
#include "platform/quit_on_signal.h"
#include "support/qt_coro_test.h"

namespace mox::platform {
namespace {

using mox::testing::runTask;

// The two programs show the two directions: cat returns what it is fed, printf what it is given as
// an argument.
TEST(ProcessRunnerTest, PassesArgumentsVerbatimAndFeedsStandardInput) {
  mox::testing::ensureApp();
  SystemProgramFinder finder;
  const auto cat = finder.find("cat");
  const auto printf = finder.find("printf");
  ASSERT_TRUE(cat && printf);
  QProcessRunner runner;

  // cat copies standard input until it ends, so it can exit with 0 inside the 10 s limit just if
  // the runner closes the pipe after writing these bytes.
  auto echoed = runTask(runner.run({*cat, {}, QByteArray("line one\n"), std::chrono::seconds(10)}));
  EXPECT_TRUE(echoed.started);
  EXPECT_EQ(echoed.exitCode, 0);
  EXPECT_EQ(echoed.standardOutput, "line one\n");

  // Shell metacharacters arrive as plain text: nothing interprets them.
  auto literal = runTask(runner.run({*printf, {"%s", "$(id); rm -rf x"}}));
  // The "%s" format adds no newline, so the output has to equal the second argument byte for byte;
  // a shell would have run id and split at the semicolon.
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
  // A killed process shares -1 with one that could not start, so a caller tells the two apart by
  // started and timedOut.
  EXPECT_EQ(result.exitCode, -1);
}

TEST(ProcessRunnerTest, MissingProgramIsReportedNotStarted) {
  mox::testing::ensureApp();
  EXPECT_EQ(SystemProgramFinder().find("mox-no-such-program"), std::nullopt);
  QProcessRunner runner;
  // The absolute path goes straight to the runner, past the finder, so the failure to start
  // happens in run() itself and comes back as a result, not an exception.
  auto result = runTask(runner.run({"/nonexistent/mox-no-such-program", {}}));
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_FALSE(result.errorText.isEmpty());
}

// Runs the event loop in short rounds until done() holds or 20 s pass. The condition is tested
// before the deadline, so one that already holds returns true without processing an event.
// processEvents() comes back once nothing is pending, so this polls, and 20 ms just caps one
// round.
bool waitUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(std::chrono::seconds(20));
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

TEST(ProcessRunnerTest, WatchedChildStreamsItsOutputInItsOwnEnvironment) {
  mox::testing::ensureApp();
  const auto env = SystemProgramFinder().find("env");
  ASSERT_TRUE(env);
  ProcessRequest request(*env);
  QProcessEnvironment environment;
  environment.insert("MOX_PROBE", "one two");
  request.environment = environment;
  auto child = QProcessRunner().start(request);
  QByteArray output;
  std::optional<int> exitCode;
  QObject::connect(child.get(), &ChildProcess::output,
                   [&](const QByteArray& bytes, bool) { output += bytes; });
  QObject::connect(child.get(), &ChildProcess::finished, [&](int code, bool) { exitCode = code; });
  // The exit code is the sole thing waited for, so all output has to be delivered before finished.
  ASSERT_TRUE(waitUntil([&] { return exitCode.has_value(); }));
  EXPECT_EQ(*exitCode, 0);
  EXPECT_EQ(output, "MOX_PROBE=one two\n");  // nothing inherited beyond what was given

  // start() throws where run() returns a result with started false, as there is no child to hand
  // back.
  EXPECT_THROW(QProcessRunner().start({"/nonexistent/mox-no-such-program"}), std::runtime_error);
}

TEST(ProcessRunnerTest, DetachedProcessIsFoundByItsIdAndEndsWhenSignalled) {
  mox::testing::ensureApp();
  QTemporaryDir dir;
  const auto sleep = SystemProgramFinder().find("sleep");
  const auto printf = SystemProgramFinder().find("printf");
  ASSERT_TRUE(sleep && printf);
  QProcessRunner runner;

  ProcessRequest writing(*printf, {"%s", "to the file"});
  writing.outputFile = dir.filePath("out.log");
  ASSERT_TRUE(runner.startDetached(writing));
  // startDetached() does not wait for the child: until printf has written the whole text the file
  // may be absent or short, and both count as not yet.
  ASSERT_TRUE(waitUntil([&] {
    QFile file(writing.outputFile);
    return file.open(QIODevice::ReadOnly) && file.readAll() == "to the file";
  }));

  const auto pid = runner.startDetached({*sleep, {"30"}});
  ASSERT_TRUE(pid);
  const auto executable = runner.executableOf(*pid);
  ASSERT_TRUE(executable);
  // Either path may lead through a symbolic link, so both are resolved before they are compared.
  EXPECT_EQ(QFileInfo(*executable).canonicalFilePath(), QFileInfo(*sleep).canonicalFilePath());
  EXPECT_TRUE(runner.signal(*pid, ProcessSignal::Terminate));
  EXPECT_TRUE(waitUntil([&] { return !runner.executableOf(*pid); }));
  // Ids that name process groups, or nothing, are never signalled.
  EXPECT_FALSE(runner.signal(0, ProcessSignal::Kill));
  // To POSIX kill(), 0 means the caller's own process group and -1 every process it may signal, so
  // passing either through would take down the test run itself.
  EXPECT_FALSE(runner.signal(-1, ProcessSignal::Kill));
  EXPECT_FALSE(runner.executableOf(0));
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

// A signal that asks the app to end ends its event loop as Quit does; one ignored at start
// (a start under nohup ignores the hang-up) stays ignored, and leaving restores the defaults.
TEST(QuitOnSignalTest, EndsTheLoopButKeepsWhatWasIgnored) {
  mox::testing::ensureApp();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGHUP, &ignore, nullptr);
  const auto handlerOf = [](int number) {
    struct sigaction current {};
    ::sigaction(number, nullptr, &current);
    return current.sa_handler;
  };
  {
    QuitOnSignal quitOnSignal;
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
    EXPECT_NE(handlerOf(SIGTERM), SIG_DFL);
    // The zero timer fires once exec() is running; an exit asked for before that would be lost.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    // Should the signal not end the loop, this 10 s timer does, with code 1, so the test fails
    // instead of hanging.
    QTimer never;
    bool ranOut = false;
    QObject::connect(&never, &QTimer::timeout, [&] {
      ranOut = true;
      QCoreApplication::exit(1);
    });
    never.start(10'000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(ranOut);
  }
  EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  // Signal dispositions belong to the whole process, so the ignored SIGHUP is put back to its
  // default for whatever runs next.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGHUP, &fallback, nullptr);
}

}  // namespace
}  // namespace mox::platform
