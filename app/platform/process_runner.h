#pragma once
// Starting other programs. A process is always a program path plus an argument list, never a
// command line for a shell, so no text from outside can turn into a second command.
// QProcessRunner does it for real; FakeProcessRunner answers from a handler in tests.
// `processRunner()` is the runner the services use; tests swap it with ScopedProcessRunner.
//
// Three ways to run one: `run` to completion, `start` as a watched child whose output arrives
// as it is written, `startDetached` as a process that outlives this one. A process started
// earlier (by this or another run of the app) can be looked up and signalled by its id.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/seat.h"

namespace mox::platform {

struct ProcessRequest {
  ProcessRequest() = default;
  ProcessRequest(QString command, QStringList args = {},
                 std::optional<QByteArray> input = std::nullopt,
                 std::chrono::milliseconds limit = std::chrono::milliseconds{25'000},
                 QString directory = {})
      : program(std::move(command)),
        arguments(std::move(args)),
        standardInput(std::move(input)),
        timeout(limit),
        workingDirectory(std::move(directory)) {}

  QString program;  // a path, or a name looked up on the search path by the OS loader
  QStringList arguments;
  std::optional<QByteArray> standardInput;  // written, then the channel is closed
  std::chrono::milliseconds timeout{25'000};
  QString workingDirectory;                        // empty: inherit
  std::optional<QProcessEnvironment> environment;  // nothing: inherit this process's
  // Detached processes only: standard output and standard error are appended to this file
  // (empty: discarded).
  QString outputFile;
};

struct ProcessResult {
  bool started = false;   // false: the program could not be started at all
  bool timedOut = false;  // killed after the time limit
  bool crashed = false;   // ended by a signal
  int exitCode = -1;      // -1 unless the program ended normally
  QByteArray standardOutput;
  QByteArray standardError;
  QString errorText;  // why it did not start or finish
};

// A program running beside us, started by ProcessRunner::start. Its output arrives as it is
// written, in order per stream; `finished` comes once, after the last output.
class ChildProcess : public QObject {
  Q_OBJECT
 public:
  virtual qint64 pid() const = 0;
  // Asks the program to end (SIGTERM); it may take its time.
  virtual void terminate() = 0;
  // Ends it at once.
  virtual void kill() = 0;
  // Blocks until the program has ended or `limit` has passed (the event loop does not run);
  // true when it has ended. For shutdown, where no loop runs any more.
  virtual bool waitForFinished(std::chrono::milliseconds limit) = 0;

 Q_SIGNALS:
  void output(QByteArray bytes, bool standardError);
  // `exitCode` is -1 when a signal ended it (`crashed`).
  void finished(int exitCode, bool crashed);
};

enum class ProcessSignal { Terminate, Kill };

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs to completion (or the time limit, after which the process is killed).
  virtual QCoro::Task<ProcessResult> run(ProcessRequest request) = 0;
  // Starts a watched child (standard input closed). Returns once it runs; throws
  // std::runtime_error with the platform's reason when it cannot be started.
  virtual std::unique_ptr<ChildProcess> start(const ProcessRequest& request) = 0;
  // Starts a process that outlives this one; its PID, or nothing when it did not start.
  virtual std::optional<qint64> startDetached(const ProcessRequest& request) = 0;
  // The executable file of a running process, or nothing when no such process runs or it
  // cannot be inspected.
  virtual std::optional<QString> executableOf(qint64 pid) const = 0;
  // False when there is no such process (or it may not be signalled).
  virtual bool signal(qint64 pid, ProcessSignal signal) = 0;
};

class QProcessRunner : public ProcessRunner {
 public:
  QCoro::Task<ProcessResult> run(ProcessRequest request) override;
  std::unique_ptr<ChildProcess> start(const ProcessRequest& request) override;
  std::optional<qint64> startDetached(const ProcessRequest& request) override;
  std::optional<QString> executableOf(qint64 pid) const override;
  bool signal(qint64 pid, ProcessSignal signal) override;
};

// A child that a test drives: it "writes" with emitOutput and "ends" with finish.
class FakeChildProcess : public ChildProcess {
  Q_OBJECT
 public:
  explicit FakeChildProcess(qint64 pid) : _pid(pid) {}
  qint64 pid() const override { return _pid; }
  void terminate() override { ++_terminations; }
  void kill() override { ++_kills; }
  // Has ended once killed, or once asked to end unless it ignores that.
  bool waitForFinished(std::chrono::milliseconds) override {
    return _kills > 0 || (_terminations > 0 && !ignoresTerminate);
  }
  bool ignoresTerminate = false;

  void emitOutput(const QByteArray& bytes, bool standardError = false) {
    Q_EMIT output(bytes, standardError);
  }
  void finish(int exitCode = 0) { Q_EMIT finished(exitCode, false); }
  int terminations() const { return _terminations; }
  int kills() const { return _kills; }

 private:
  qint64 _pid;
  int _terminations = 0;
  int _kills = 0;
};

// Records every request and answers through `handler` (default: "not started"). `start` and
// `startDetached` ask the handler too: a result with `started` false refuses with its
// errorText. Started children stay reachable through children() while they live.
class FakeProcessRunner : public ProcessRunner {
 public:
  using Handler = std::function<ProcessResult(const ProcessRequest&)>;
  explicit FakeProcessRunner(Handler handler = {}) : _handler(std::move(handler)) {}

  QCoro::Task<ProcessResult> run(ProcessRequest request) override;
  std::unique_ptr<ChildProcess> start(const ProcessRequest& request) override;
  std::optional<qint64> startDetached(const ProcessRequest& request) override;
  std::optional<QString> executableOf(qint64) const override { return std::nullopt; }
  bool signal(qint64, ProcessSignal) override { return false; }

  void setHandler(Handler handler) { _handler = std::move(handler); }
  const std::vector<ProcessRequest>& requests() const { return _requests; }
  const std::vector<QPointer<FakeChildProcess>>& children() const { return _children; }

 private:
  ProcessResult _answer(const ProcessRequest& request);

  Handler _handler;
  std::vector<ProcessRequest> _requests;
  std::vector<QPointer<FakeChildProcess>> _children;
};

// The runner in the seat (platform/seat.h): a QProcessRunner, which the services' owner puts
// there, or a test's.
std::shared_ptr<ProcessRunner> processRunner();

using ScopedProcessRunner = Seated<ProcessRunner>;

}  // namespace mox::platform
