#pragma once
// What the app writes down about the node processes it starts: the node log (every start's
// settings and everything the node printed) and the record of the running node's process, by
// which a later run of the app, or the command line, can stop exactly that process and no
// other.

#include <QFile>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace mox::sdk {

class NodeLog {
 public:
  static constexpr const char* kFileName = "mox-app-node.log";

  // mox-app-node.log in $TEMP, or in the system's temporary folder when TEMP is not set.
  static QString path();

  struct Start {
    QString dataDir;
    QString publicHost;  // empty: the node detects its own address
    QString reachMode;   // "ReachMode.auto", ...
    QString executable;
  };
  // Opens the log for appending and writes the start block; nothing when it cannot be opened
  // (the node then runs without a log).
  static std::unique_ptr<QFile> open(const Start& start);
  // Appends one line; errors are ignored.
  static void append(QFile* log, const QString& line);
  // Appends the exit line and closes the log; errors are ignored.
  static void close(std::unique_ptr<QFile> log, int exitCode);

  // The last `count` non-blank lines written to the log at `from` (a size taken earlier) or
  // later.
  static QStringList tail(qint64 from, int count);
};

struct RecordedNode {
  qint64 pid = 0;
  QString executable;  // absolute path of the program that was started
  QString dataDir;
  qint64 startedAtMs = 0;
};

// The record of the node process this installation started last, kept in the app-support
// folder. A record only names a live node while that process id still runs that executable:
// an id that the system has since given to another program is never trusted.
class NodeProcessRecord {
 public:
  static constexpr const char* kFileName = "mox-node.pid";
  static constexpr std::chrono::milliseconds kStopGrace{10'000};  // for a clean shutdown
  static constexpr std::chrono::milliseconds kKillWait{3'000};
  static constexpr std::chrono::milliseconds kPoll{100};

  static QString path();
  static void write(const RecordedNode& node);
  static std::optional<RecordedNode> read();
  static void remove();
  // Removes the record only when it names `pid` (a newer start has not replaced it).
  static void removeIf(qint64 pid);

  // The recorded node when its process still runs the recorded executable; a stale record
  // is removed.
  static std::optional<RecordedNode> running();
  static bool isRunning(const RecordedNode& node);

  struct StopResult {
    std::optional<qint64> stopped;  // the id of the process that was stopped
    QString error;                  // why it could not be signalled
  };
  // Asks the recorded node to end, and kills it when it has not ended after kStopGrace.
  // Stops nothing but the recorded process, and that only after checking that its id still
  // runs the recorded executable.
  static QCoro::Task<StopResult> stop();
};

}  // namespace mox::sdk
