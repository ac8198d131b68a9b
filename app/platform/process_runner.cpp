#include "platform/process_runner.h"

#include <QProcess>

#include <qcoro/qcoroprocess.h>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace mox::platform {
namespace {

// Time a killed process gets to be reaped before we stop waiting for it.
constexpr std::chrono::milliseconds kReapTimeout{5'000};

void prepare(QProcess& process, const ProcessRequest& request) {
  process.setProgram(request.program);
  process.setArguments(request.arguments);
  if (!request.workingDirectory.isEmpty()) process.setWorkingDirectory(request.workingDirectory);
  if (request.environment) process.setProcessEnvironment(*request.environment);
}

class QChildProcess final : public ChildProcess {
 public:
  explicit QChildProcess(QProcess* process) : _process(process) {
    connect(process, &QProcess::readyReadStandardOutput, this,
            [this] { Q_EMIT output(_process->readAllStandardOutput(), false); });
    connect(process, &QProcess::readyReadStandardError, this,
            [this] { Q_EMIT output(_process->readAllStandardError(), true); });
    connect(process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
      // Whatever is still buffered belongs before the end.
      if (const auto rest = _process->readAllStandardOutput(); !rest.isEmpty()) {
        Q_EMIT output(rest, false);
      }
      if (const auto rest = _process->readAllStandardError(); !rest.isEmpty()) {
        Q_EMIT output(rest, true);
      }
      const bool crashed = status == QProcess::CrashExit;
      Q_EMIT finished(crashed ? -1 : code, crashed);
    });
  }
  ~QChildProcess() override {
    // Destroying a QProcess kills its program. A child asked to stop gets the time it needs:
    // the QProcess goes once the program has ended (or never, when this process ends first).
    if (_process->state() == QProcess::NotRunning) {
      delete _process;
      return;
    }
    _process->disconnect(this);
    connect(_process, &QProcess::finished, _process, &QObject::deleteLater);
  }

  qint64 pid() const override { return _process->processId(); }
  void terminate() override { _process->terminate(); }
  void kill() override { _process->kill(); }
  bool waitForFinished(std::chrono::milliseconds limit) override {
    return _process->state() == QProcess::NotRunning ||
           _process->waitForFinished(static_cast<int>(limit.count()));
  }

 private:
  QProcess* _process;
};

}  // namespace

QCoro::Task<ProcessResult> QProcessRunner::run(ProcessRequest request) {
  ProcessResult result;
  QProcess process;
  prepare(process, request);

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

std::unique_ptr<ChildProcess> QProcessRunner::start(const ProcessRequest& request) {
  auto* process = new QProcess;
  prepare(*process, request);
  process->start();
  process->closeWriteChannel();
  // As in run(): this blocks only until exec has happened or failed.
  if (!process->waitForStarted(static_cast<int>(request.timeout.count()))) {
    const QString error = process->errorString();
    delete process;
    throw std::runtime_error(error.toStdString());
  }
  return std::make_unique<QChildProcess>(process);
}

std::optional<qint64> QProcessRunner::startDetached(const ProcessRequest& request) {
  QProcess process;
  prepare(process, request);
  // Nothing of ours is handed on: a detached program that kept our output open would hold
  // whoever reads it until the program ends.
  process.setStandardInputFile(QProcess::nullDevice());
  const QString output = request.outputFile.isEmpty() ? QProcess::nullDevice() : request.outputFile;
  process.setStandardOutputFile(output, QIODevice::Append);
  process.setStandardErrorFile(output, QIODevice::Append);
  qint64 pid = 0;
  if (!process.startDetached(&pid)) return std::nullopt;
  return pid;
}

std::optional<QString> QProcessRunner::executableOf(qint64 pid) const {
#ifdef Q_OS_LINUX
  if (pid <= 0) return std::nullopt;
  const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
  char target[4096];
  const auto n = ::readlink(link.constData(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;  // no such process, a zombie, or not ours to inspect
  QString path = QString::fromLocal8Bit(target, static_cast<qsizetype>(n));
  // A program whose file was replaced while it ran (a rebuild, an update) is still that program.
  constexpr QLatin1String kDeleted(" (deleted)");
  if (path.endsWith(kDeleted)) path.chop(kDeleted.size());
  return path;
#else
  Q_UNUSED(pid);
  return std::nullopt;
#endif
}

bool QProcessRunner::signal(qint64 pid, ProcessSignal signal) {
#ifdef Q_OS_UNIX
  // 0 and negative ids name process groups: never those.
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), signal == ProcessSignal::Kill ? SIGKILL : SIGTERM) == 0;
#else
  Q_UNUSED(pid);
  Q_UNUSED(signal);
  return false;
#endif
}

QCoro::Task<ProcessResult> FakeProcessRunner::run(ProcessRequest request) {
  co_return _answer(request);
}

ProcessResult FakeProcessRunner::_answer(const ProcessRequest& request) {
  _requests.push_back(request);
  if (!_handler) {
    ProcessResult refused;
    refused.errorText = QStringLiteral("no such program");
    return refused;
  }
  return _handler(request);
}

std::unique_ptr<ChildProcess> FakeProcessRunner::start(const ProcessRequest& request) {
  const auto result = _answer(request);
  if (!result.started) throw std::runtime_error(result.errorText.toStdString());
  auto child = std::make_unique<FakeChildProcess>(static_cast<qint64>(_requests.size()));
  _children.emplace_back(child.get());
  return child;
}

std::optional<qint64> FakeProcessRunner::startDetached(const ProcessRequest& request) {
  if (!_answer(request).started) return std::nullopt;
  return static_cast<qint64>(_requests.size());
}

std::shared_ptr<ProcessRunner> processRunner() {
  return Seat<ProcessRunner>::get();
}

}  // namespace mox::platform
