#pragma once
// One windowed app per user and data folder. The first start becomes the primary instance and
// listens on a local socket; a later start hands its message (a link it was opened with, or a
// plain request to show the window) to the primary and ends. A lock on a file, not the socket,
// decides who is primary, so two starts at the same moment cannot both win, and a crashed
// primary's leftovers are taken over. The lock is the system's own on POSIX (it ends with the
// process, and taking it writes nothing to the disk, which kept a busy disk from delaying the
// window); elsewhere a lock file.

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QLocalServer;

namespace mox::platform {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // What a later start sends when it has no link.
  static inline const QString kActivate = QStringLiteral("activate");
  static constexpr int kMaxMessageBytes = 8 * 1024;

  ~SingleInstance() override;

  // busy: another start holds the lock but took no message (hung or still starting); this
  // start must not run beside it.
  enum class Outcome { primary, handedOver, busy, failed };
  struct Result {
    Outcome outcome = Outcome::failed;
    // Set for the primary.
    std::unique_ptr<SingleInstance> instance;
  };

  // Becomes the primary for `key`, or hands `message` to the running primary. `failed`: the lock
  // itself is unusable (the caller goes on alone, without hand-over).
  static Result acquire(const QString& key, const QString& message,
                        std::chrono::milliseconds handOverLimit = std::chrono::seconds(3));
  // The key for the app's current data folder.
  static QString keyForDataRoot(const QString& root);

  QString serverName() const;

 Q_SIGNALS:
  // A later start's message.
  void messageReceived(const QString& message);

 private:
  SingleInstance(const QString& key);
  bool _listen();

  class Lock;
  QString _key;
  std::unique_ptr<Lock> _lock;
  QLocalServer* _server = nullptr;
};

}  // namespace mox::platform
