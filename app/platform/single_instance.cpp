/*
 * Lets one process per key win a file lock and listen on a local socket, while later starts pass
 * it a line of text. acquire() tries the lock first: the winner sets up the server, and a loser
 * connects and waits for the answer "ok". The lock must outlive the server, since holding it is
 * what entitles a process to delete and recreate the socket file. Messages surface through
 * messageReceived once the primary's event loop runs.
 */
#include "platform/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#ifdef Q_OS_WIN
#include <QLockFile>
#else
#include <fcntl.h>
#include <sys/file.h>
#endif
#include <unistd.h>

#include <cerrno>

#include "platform/diag.h"

namespace mox::platform {
namespace {

constexpr unsigned long kRetryPauseMs = 50;

QString basePath(const QString& key) {
  return QDir::tempPath() + QStringLiteral("/") + key;
}

// Writes the message and waits for the primary's acknowledgement.
bool handOver(const QString& name, const QString& message, QDeadlineTimer deadline) {
  // Each round uses a fresh socket, so a failed attempt leaves no state behind. When connecting
  // fails at once, a 3000 ms limit allows at most about 60 rounds with the 50 ms pause.
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
      // The cut leaves room for the newline: 8191 bytes plus 1 make 8192, the most the primary
      // reads as one line.
      socket.write(message.toUtf8().left(SingleInstance::kMaxMessageBytes - 1) + '\n');
      socket.flush();
      while (!socket.canReadLine() && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(
                static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
          break;
        }
      }
      if (socket.canReadLine() && socket.readLine().trimmed() == "ok") return true;
    }
    // The primary may still be setting up its socket.
    QThread::msleep(kRetryPauseMs);
  }
  return false;
}

}  // namespace

class SingleInstance::Lock {
 public:
  enum class Taking { taken, held, unusable };

#ifdef Q_OS_WIN
  explicit Lock(const QString& path) : _file(path) { _file.setStaleLockTime(0); }
  Taking take() {
    if (_file.tryLock(0)) return Taking::taken;
    return _file.error() == QLockFile::LockFailedError ? Taking::held : Taking::unusable;
  }

 private:
  QLockFile _file;
#else
  explicit Lock(const QString& path) : _path(QFile::encodeName(path)) {}
  ~Lock() {
    if (_fd >= 0) ::close(_fd);  // closing lets the lock go
  }
  Taking take() {
    // Never through a link another user planted in the shared temporary folder.
    _fd = ::open(_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (_fd < 0) return Taking::unusable;
    if (::flock(_fd, LOCK_EX | LOCK_NB) == 0) return Taking::taken;
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(_fd);
    _fd = -1;
    return error == EWOULDBLOCK ? Taking::held : Taking::unusable;
  }

 private:
  QByteArray _path;
  int _fd = -1;
#endif
};

SingleInstance::SingleInstance(const QString& key)
    : _key(key), _lock(std::make_unique<Lock>(basePath(key) + QStringLiteral(".lock"))) {}

// Closing here removes the socket file while _lock is still held. Left to the QObject base, which
// deletes _server after the members are gone, it could remove the file a new primary has just
// made.
SingleInstance::~SingleInstance() {
  if (_server) _server->close();
}

// The user id separates users who share a temporary folder. Twelve hex digits keep the socket path
// short, as Unix limits its length: for user 1000 under /tmp it has 40 characters.
QString SingleInstance::keyForDataRoot(const QString& root) {
  const QByteArray digest =
      QCryptographicHash::hash(QDir(root).absolutePath().toUtf8(), QCryptographicHash::Sha256);
  return QStringLiteral("mox-node-gui-%1-%2")
      .arg(::getuid())
      .arg(QString::fromLatin1(digest.toHex().left(12)));
}

QString SingleInstance::serverName() const {
  return basePath(_key) + QStringLiteral(".sock");
}

SingleInstance::Result SingleInstance::acquire(const QString& key, const QString& message,
                                               std::chrono::milliseconds handOverLimit) {
  Result result;
  std::unique_ptr<SingleInstance> self(new SingleInstance(key));
  const Lock::Taking taking = self->_lock->take();
  if (taking == Lock::Taking::taken) {
    // If listening fails, the outcome stays failed and self is destroyed on return, which frees
    // the lock for another start.
    if (self->_listen()) {
      result.outcome = Outcome::primary;
      result.instance = std::move(self);
    }
    return result;
  }
  if (taking == Lock::Taking::unusable) {
    diag(QStringLiteral("INSTANCE"), QStringLiteral("lock file unusable; starting alone"));
    return result;
  }
  if (handOver(self->serverName(), message, QDeadlineTimer(handOverLimit))) {
    result.outcome = Outcome::handedOver;
  } else {
    diag(QStringLiteral("INSTANCE"), QStringLiteral("running instance did not answer"));
    result.outcome = Outcome::busy;
  }
  return result;
}

bool SingleInstance::_listen() {
  // Holding the lock means any socket file left here belongs to a primary that is gone.
  QLocalServer::removeServer(serverName());
  _server = new QLocalServer(this);
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!_server->listen(serverName())) {
    diag(QStringLiteral("INSTANCE"), QStringLiteral("cannot listen: ") + _server->errorString());
    return false;
  }
  connect(_server, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // A line can arrive in pieces, so wait for more, but drop a sender that has filled the
        // limit without a newline.
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() >= kMaxMessageBytes) socket->abort();
          return;
        }
        const QString text = QString::fromUtf8(socket->readLine(kMaxMessageBytes)).trimmed();
        // Answered before the signal is emitted, so the sender does not wait for the connected
        // slots.
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
        Q_EMIT messageReceived(text);
      });
    }
  });
  return true;
}

}  // namespace mox::platform
