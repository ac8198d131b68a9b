#pragma once
// Starting other programs. A process is always a program path plus an argument list, never a
// command line for a shell, so no text from outside can turn into a second command.
// QProcessRunner does it for real; FakeProcessRunner answers from a handler in tests.
// `processRunner()` is the runner the services use; tests swap it with ScopedProcessRunner.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace mox::platform {

struct ProcessRequest {
  ProcessRequest() = default;
  ProcessRequest(QString program, QStringList arguments = {},
                 std::optional<QByteArray> standardInput = std::nullopt,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds{25'000},
                 QString workingDirectory = {})
      : program(std::move(program)),
        arguments(std::move(arguments)),
        standardInput(std::move(standardInput)),
        timeout(timeout),
        workingDirectory(std::move(workingDirectory)) {}

  QString program;  // a path, or a name looked up on the search path by the OS loader
  QStringList arguments;
  std::optional<QByteArray> standardInput;  // written, then the channel is closed
  std::chrono::milliseconds timeout{25'000};
  QString workingDirectory;  // empty: inherit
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

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs to completion (or the time limit, after which the process is killed).
  virtual QCoro::Task<ProcessResult> run(ProcessRequest request) = 0;
  // Starts a process that outlives this call; its PID, or nothing when it did not start.
  virtual std::optional<qint64> startDetached(const QString& program, const QStringList& arguments,
                                              const QString& workingDirectory = {}) = 0;
};

class QProcessRunner : public ProcessRunner {
 public:
  QCoro::Task<ProcessResult> run(ProcessRequest request) override;
  std::optional<qint64> startDetached(const QString& program, const QStringList& arguments,
                                      const QString& workingDirectory = {}) override;
};

// Records every request and answers through `handler` (default: "not started").
class FakeProcessRunner : public ProcessRunner {
 public:
  using Handler = std::function<ProcessResult(const ProcessRequest&)>;
  explicit FakeProcessRunner(Handler handler = {}) : _handler(std::move(handler)) {}

  QCoro::Task<ProcessResult> run(ProcessRequest request) override;
  std::optional<qint64> startDetached(const QString& program, const QStringList& arguments,
                                      const QString& workingDirectory = {}) override;

  void setHandler(Handler handler) { _handler = std::move(handler); }
  const std::vector<ProcessRequest>& requests() const { return _requests; }

 private:
  Handler _handler;
  std::vector<ProcessRequest> _requests;
};

std::shared_ptr<ProcessRunner> processRunner();
std::shared_ptr<ProcessRunner> setProcessRunner(std::shared_ptr<ProcessRunner> runner);

class ScopedProcessRunner {
 public:
  explicit ScopedProcessRunner(std::shared_ptr<ProcessRunner> runner)
      : _previous(setProcessRunner(std::move(runner))) {}
  ~ScopedProcessRunner() { setProcessRunner(std::move(_previous)); }
  ScopedProcessRunner(const ScopedProcessRunner&) = delete;
  ScopedProcessRunner& operator=(const ScopedProcessRunner&) = delete;

 private:
  std::shared_ptr<ProcessRunner> _previous;
};

}  // namespace mox::platform
