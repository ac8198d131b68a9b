/*
 * Keeps two traces of a node process on disk: a text log that grows with each start, and a small
 * JSON record naming the process started last. The log functions work on a file that the caller
 * holds from open to close, while tail reads the same path through a handle of its own. The record
 * functions share no memory and go back to the file, so running is the gate stop has to pass: read
 * the record, compare the live executable with the recorded one, then signal. Once the process is
 * seen gone, stop deletes the record.
 */
#include "node_control/node_records.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <qcoro/qcorotimer.h>

#include "common/json/json.h"
#include "platform/app_paths.h"
#include "platform/process_runner.h"
#include "platform/qt_text.h"

namespace mox::sdk {
namespace {

using platform::toQ;
using platform::toStd;

// Both sides of the comparison name the file the same way, even through links.
QString canonical(const QString& path) {
  // canonicalFilePath is empty for a file that does not exist, so a program deleted since its
  // start is still compared, by its absolute path.
  const QString resolved = QFileInfo(path).canonicalFilePath();
  return resolved.isEmpty() ? QFileInfo(path).absoluteFilePath() : resolved;
}

// Polls by process id instead of waiting on a child handle, since an earlier run of the app may
// have started the node. It also returns true once the id belongs to another program, because
// isRunning compares executables. The task keeps a reference to `node`, which must outlive it.
QCoro::Task<bool> waitGone(const RecordedNode& node, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (NodeProcessRecord::isRunning(node)) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await QCoro::sleepFor(NodeProcessRecord::kPoll);
  }
  co_return true;
}

}  // namespace

QString NodeLog::path() {
  QString folder = qEnvironmentVariable("TEMP");
  if (folder.isEmpty()) folder = QDir::tempPath();
  return QDir(folder).filePath(QString::fromLatin1(kFileName));
}

std::unique_ptr<QFile> NodeLog::open(const Start& start) {
  auto log = std::make_unique<QFile>(path());
  // Append keeps the blocks of earlier starts, which is why tail needs an offset to single out one
  // start.
  if (!log->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) return nullptr;
  const QString now =
      QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  const QString host =
      start.publicHost.isEmpty() ? QStringLiteral("(none — self-detect)") : start.publicHost;
  const QStringList block{
      QString(),
      QStringLiteral("=== node start %1 ===").arg(now),
      QStringLiteral("  MOX_DATA_DIR   : ") + start.dataDir,
      QStringLiteral("  MOX_PUBLIC_HOST: ") + host,
      QStringLiteral("  reach mode     : ") + start.reachMode,
      QStringLiteral("  nodeBin        : ") + start.executable,
  };
  for (const QString& line : block) append(log.get(), line);
  return log;
}

void NodeLog::append(QFile* log, const QString& line) {
  // A null log is accepted because open returns one on failure and callers may go on without it.
  if (!log || !log->isOpen()) return;
  log->write((line + QLatin1Char('\n')).toUtf8());
  // Pushes the line out of QFile's buffer, so that tail, reading through another handle, can see
  // it at once.
  log->flush();
}

void NodeLog::close(std::unique_ptr<QFile> log, int exitCode) {
  if (!log) return;
  append(log.get(), QStringLiteral("=== node exited, code %1 ===").arg(exitCode));
  log->close();
}

QStringList NodeLog::tail(qint64 from, int count) {
  QFile log(path());
  if (!log.open(QIODevice::ReadOnly) || !log.seek(std::max<qint64>(0, from))) return {};
  QStringList lines;
  for (const QString& line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'))) {
    if (!line.trimmed().isEmpty()) lines << line;
  }
  // With 5 lines and a count of 3, mid(2) gives the last three; with 2 lines the difference is -1,
  // raised to 0, and both are returned.
  return lines.mid(std::max<qsizetype>(0, lines.size() - count));
}

QString NodeProcessRecord::path() {
  return platform::AppPaths::appSupportDir() + QLatin1Char('/') + QString::fromLatin1(kFileName);
}

void NodeProcessRecord::write(const RecordedNode& node) {
  json::Json record{{"pid", node.pid},
                    {"executable", toStd(canonical(node.executable))},
                    {"data_dir", toStd(node.dataDir)},
                    {"started_at_ms", node.startedAtMs}};
  // QSaveFile writes to a temporary file and puts it in place on commit, so a reader does not meet
  // a half-written record and a failed write leaves the old one.
  QSaveFile file(path());
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(QByteArray::fromStdString(json::compact(record) + "\n"));
  file.commit();
}

std::optional<RecordedNode> NodeProcessRecord::read() {
  QFile file(path());
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const auto parsed = json::parse(file.readAll().toStdString());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  RecordedNode node;
  node.pid = json::getInt(*parsed, "pid", 0);
  node.executable = toQ(json::getString(*parsed, "executable"));
  node.dataDir = toQ(json::getString(*parsed, "data_dir"));
  node.startedAtMs = json::getInt(*parsed, "started_at_ms", 0);
  // A missing pid reads as 0. Without a positive id and an executable there is nothing to check a
  // live process against, so the whole record counts as absent.
  if (node.pid <= 0 || node.executable.isEmpty()) return std::nullopt;
  return node;
}

void NodeProcessRecord::remove() {
  QFile::remove(path());
}

void NodeProcessRecord::removeIf(qint64 pid) {
  const auto recorded = read();
  if (recorded && recorded->pid == pid) remove();
}

bool NodeProcessRecord::isRunning(const RecordedNode& node) {
  const auto executable = platform::processRunner()->executableOf(node.pid);
  // No executable for the id means no such process could be identified, which counts as not
  // running.
  return executable && canonical(*executable) == canonical(node.executable);
}

std::optional<RecordedNode> NodeProcessRecord::running() {
  auto recorded = read();
  if (!recorded) return std::nullopt;
  if (isRunning(*recorded)) return recorded;
  remove();
  return std::nullopt;
}

QCoro::Task<NodeProcessRecord::StopResult> NodeProcessRecord::stop() {
  // Returned unchanged when no recorded node runs: neither `stopped` nor `error` is set, so that
  // case is not a failure.
  StopResult result;
  const auto node = running();
  if (!node) co_return result;
  const auto runner = platform::processRunner();
  if (!runner->signal(node->pid, platform::ProcessSignal::Terminate)) {
    result.error = QStringLiteral("process %1 could not be signalled").arg(node->pid);
    co_return result;
  }
  auto ending = waitGone(*node, kStopGrace);
  bool gone = co_await std::move(ending);
  // Checked again just before: the id must still be our node's when the kill goes out.
  if (!gone && isRunning(*node)) {
    runner->signal(node->pid, platform::ProcessSignal::Kill);
    auto dying = waitGone(*node, kKillWait);
    // Ending after a kill is not immediate either, so it is polled too. In all the waits take
    // about 10 s plus 3 s at worst.
    gone = co_await std::move(dying);
  }
  // The record stays in place here, so a later stop can find the same process again.
  if (!gone) {
    result.error = QStringLiteral("process %1 did not end").arg(node->pid);
    co_return result;
  }
  // A new node may have been recorded during the waits; comparing the id keeps that newer record.
  removeIf(node->pid);
  result.stopped = node->pid;
  co_return result;
}

}  // namespace mox::sdk
