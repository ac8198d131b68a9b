#include "platform/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <unistd.h>

#include "platform/diag.h"

namespace mox::platform {
namespace {

constexpr unsigned long kRetryPauseMs = 50;

QString basePath(const QString& key) {
  return QDir::tempPath() + QStringLiteral("/") + key;
}

// Writes the message and waits for the primary's acknowledgement.
bool handOver(const QString& name, const QString& message, QDeadlineTimer deadline) {
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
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

SingleInstance::SingleInstance(const QString& key)
    : _key(key), _lock(basePath(key) + QStringLiteral(".lock")) {
  _lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
  if (_server) _server->close();
  _lock.unlock();
}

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
  if (self->_lock.tryLock(0)) {
    if (self->_listen()) {
      result.outcome = Outcome::primary;
      result.instance = std::move(self);
    }
    return result;
  }
  if (self->_lock.error() != QLockFile::LockFailedError) {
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
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() >= kMaxMessageBytes) socket->abort();
          return;
        }
        const QString text = QString::fromUtf8(socket->readLine(kMaxMessageBytes)).trimmed();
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
