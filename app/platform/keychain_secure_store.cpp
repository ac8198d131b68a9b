#include "platform/keychain_secure_store.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <memory>

#include <qcoro/qcorosignal.h>

namespace mox::platform {
namespace {

// On Linux and the BSDs every backend of the OS store is reached over the desktop session's
// message bus. Without a bus to reach the answer is known at once, and asking would only load
// the keyring client libraries to learn it.
void requireSessionBus() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return;
  // Where the client library looks for the bus's socket: the runtime folder, or the cache
  // folder when the session has no runtime folder.
  QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (folder.isEmpty()) folder = qEnvironmentVariable("XDG_CACHE_HOME");
  if (folder.isEmpty()) folder = QDir::homePath() + QStringLiteral("/.cache");
  if (QFileInfo::exists(folder + QStringLiteral("/bus"))) return;
  // An X session may start its bus on first use.
  if (!qEnvironmentVariableIsEmpty("DISPLAY") &&
      !QStandardPaths::findExecutable(QStringLiteral("dbus-launch")).isEmpty()) {
    return;
  }
  throw KeychainError(QKeychain::NoBackendAvailable,
                      QStringLiteral("no desktop session bus to reach it"));
#endif
}

// Runs one prepared job to its end; a job that never answers counts as an error.
QCoro::Task<void> finish(QKeychain::Job& job) {
  auto finished = qCoro(&job, &QKeychain::Job::finished, KeychainSecureStore::kOperationTimeout);
  job.start();
  const auto result = co_await std::move(finished);
  if (!result.has_value()) {
    throw KeychainError(QKeychain::OtherError, QStringLiteral("secure store did not answer"));
  }
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : _service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key) {
  requireSessionBus();
  auto job = std::make_unique<QKeychain::ReadPasswordJob>(_service);
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(key);
  co_await finish(*job);
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) throw KeychainError(job->error(), job->errorString());
  co_return job->textData();
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value) {
  requireSessionBus();
  auto job = std::make_unique<QKeychain::WritePasswordJob>(_service);
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(key);
  job->setTextData(value);
  co_await finish(*job);
  if (job->error() != QKeychain::NoError) throw KeychainError(job->error(), job->errorString());
}

QCoro::Task<void> KeychainSecureStore::remove(QString key) {
  requireSessionBus();
  auto job = std::make_unique<QKeychain::DeletePasswordJob>(_service);
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(key);
  co_await finish(*job);
  if (job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound) co_return;
  throw KeychainError(job->error(), job->errorString());
}

}  // namespace mox::platform
