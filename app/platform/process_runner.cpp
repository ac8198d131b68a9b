#include "platform/process_runner.h"

#include <QProcess>

#include <qcoro/qcoroprocess.h>

namespace mox::platform {
namespace {

// Time a killed process gets to be reaped before we stop waiting for it.
constexpr std::chrono::milliseconds kReapTimeout{5'000};

std::shared_ptr<ProcessRunner>& current() {
  static std::shared_ptr<ProcessRunner> runner;
  return runner;
}

}  // namespace

QCoro::Task<ProcessResult> QProcessRunner::run(ProcessRequest request) {
  ProcessResult result;
  QProcess process;
  process.setProgram(request.program);
  process.setArguments(request.arguments);
  if (!request.workingDirectory.isEmpty()) process.setWorkingDirectory(request.workingDirectory);

  process.start();
  // Waiting for the start blocks only until exec has happened or failed (milliseconds); the
  // awaitable form would sit out the whole limit when the program does not exist.
  if (!process.waitForStarted(static_cast<int>(request.timeout.count()))) {
    result.errorText = process.errorString();
    co_return result;
  }
  result.started = true;
  if (request.standardInput) process.write(*request.standardInput);
  process.closeWriteChannel();

  if (!co_await qCoro(process).waitForFinished(request.timeout)) {
    result.timedOut = true;
    result.errorText = QStringLiteral("timed out");
    process.kill();
    co_await qCoro(process).waitForFinished(kReapTimeout);
  }
  result.standardOutput = process.readAllStandardOutput();
  result.standardError = process.readAllStandardError();
  if (!result.timedOut) {
    if (process.exitStatus() == QProcess::CrashExit) {
      result.crashed = true;
      result.errorText = process.errorString();
    } else {
      result.exitCode = process.exitCode();
    }
  }
  co_return result;
}

std::optional<qint64> QProcessRunner::startDetached(const QString& program,
                                                    const QStringList& arguments,
                                                    const QString& workingDirectory) {
  qint64 pid = 0;
  if (!QProcess::startDetached(program, arguments, workingDirectory, &pid)) return std::nullopt;
  return pid;
}

QCoro::Task<ProcessResult> FakeProcessRunner::run(ProcessRequest request) {
  _requests.push_back(request);
  if (!_handler) {
    ProcessResult result;
    result.errorText = QStringLiteral("no such program");
    co_return result;
  }
  co_return _handler(request);
}

std::optional<qint64> FakeProcessRunner::startDetached(const QString& program,
                                                       const QStringList& arguments,
                                                       const QString& workingDirectory) {
  ProcessRequest request{program, arguments, std::nullopt, {}, workingDirectory};
  _requests.push_back(request);
  if (!_handler) return std::nullopt;
  const auto result = _handler(request);
  if (!result.started) return std::nullopt;
  return static_cast<qint64>(_requests.size());
}

std::shared_ptr<ProcessRunner> processRunner() {
  auto& runner = current();
  if (!runner) runner = std::make_shared<QProcessRunner>();
  return runner;
}

std::shared_ptr<ProcessRunner> setProcessRunner(std::shared_ptr<ProcessRunner> runner) {
  return std::exchange(current(), std::move(runner));
}

}  // namespace mox::platform
