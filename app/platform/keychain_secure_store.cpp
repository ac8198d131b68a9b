#include "platform/keychain_secure_store.h"

#include <memory>

#include <qcoro/qcorosignal.h>

namespace mox::platform {
namespace {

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
  auto job = std::make_unique<QKeychain::WritePasswordJob>(_service);
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(key);
  job->setTextData(value);
  co_await finish(*job);
  if (job->error() != QKeychain::NoError) throw KeychainError(job->error(), job->errorString());
}

QCoro::Task<void> KeychainSecureStore::remove(QString key) {
  auto job = std::make_unique<QKeychain::DeletePasswordJob>(_service);
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(key);
  co_await finish(*job);
  if (job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound) co_return;
  throw KeychainError(job->error(), job->errorString());
}

}  // namespace mox::platform
