/*
 * Wipes the wallet from the device as an ordered list of named steps. resetDevice builds the list
 * and hands it to a runner that awaits one step after another and turns each exception into a line
 * of the report. Steps signal failure by throwing, so helpers that return leftover paths are
 * wrapped to throw when the list is not empty. Order matters: databases are closed before their
 * files are deleted, the node is asked to stop before its folder goes, and the preferences come
 * last.
 */
#include "device/wallet_reset_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <exception>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotimer.h>

#include "biometrics/palm_local_store.h"
#include "messaging/contacts_db.h"
#include "wallet/dtn_store.h"
#include "keys/key_manager.h"
#include "messaging/message_key_manager.h"
#include "node_control/node_controller.h"
#include "keys/mox_checkpoint.h"
#include "wallet/wallet_engine.h"
#include "platform/app_paths.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/owned_state_impl.h"
#include "platform/secure_store.h"

namespace mox::sdk::wallet_reset_detail {
struct State {
  std::function<QCoro::Task<void>()> nodeStopper;
};
}  // namespace mox::sdk::wallet_reset_detail

// The one instantiation that the header's extern template declaration refers to; it has to follow
// the full definition of State.
template class mox::platform::Owned<mox::sdk::wallet_reset_detail::State>;

namespace mox::sdk {
namespace {

using mox::platform::AppPaths;

const QString kTag = QStringLiteral("RESET");

// Returns a reference into the current instance, so setNodeStopper can assign through it and
// stopLocalNode can read it.
std::function<QCoro::Task<void>()>& nodeStopper() {
  return WalletResetService::Instance::current().nodeStopper;
}

// The installation's node, through the stopper the start-up joined (its node controller); none
// when the services run without one.
QCoro::Task<void> stopLocalNode() {
  // Works on a copy of the function, so replacing the stopper while the stop is suspended does not
  // destroy the callable being run.
  if (const auto stop = nodeStopper()) co_await stop();
}

// A step that deletes one database's files and fails when any of them stayed.
ResetStep removeFilesStep(QString fileName) {
  return {QStringLiteral("remove ") + fileName, [fileName]() -> QCoro::Task<void> {
            const QStringList left = WalletResetService::removeDatabaseFiles(fileName);
            if (!left.isEmpty()) {
              throw std::runtime_error(
                  ("could not delete " + left.join(QStringLiteral(", "))).toStdString());
            }
            co_return;
          }};
}

// Suspends the coroutine without blocking the thread; the event loop goes on running, and the
// timer lives in the coroutine frame until it fires.
QCoro::Task<void> sleepMs(int ms) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(ms);
  co_await timer;
}

}  // namespace

void WalletResetService::setNodeStopper(std::function<QCoro::Task<void>()> stop) {
  nodeStopper() = std::move(stop);
}

QString WalletResetService::nodeDataDir() {
  return NodeController::resolveDataDir();
}

QStringList WalletResetService::removeDatabaseFiles(const QString& fileName) {
  QStringList left;
  const QString base = AppPaths::moxDatabasesDir() + QLatin1Char('/') + fileName;
  // SQLite keeps side files next to the database, so mox_node.db may come with mox_node.db-wal,
  // mox_node.db-shm and mox_node.db-journal. Left behind, they could still hold data of the
  // deleted database.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const QString path = base + QLatin1String(suffix);
    const QFileInfo info(path);
    // exists() follows links and is false for a link whose target is gone; the second test makes
    // sure such a link is still deleted. A path that is not there counts as no failure.
    if (!info.exists() && !info.isSymLink()) continue;
    if (!QFile::remove(path)) left << path;
  }
  return left;
}

QCoro::Task<QStringList> WalletResetService::_clearNodeData() {
  QStringList failed;
  try {
    try {
      // Has its own try block, so a stop that fails is merely logged and the folder is still
      // deleted. The result then depends on what is left on disk, not on the stop.
      co_await stopLocalNode();
    } catch (const std::exception& error) {
      mox::platform::diag(kTag,
                          QStringLiteral("node stop failed: ") + QString::fromUtf8(error.what()));
    }
    co_await sleepMs(kNodeReleaseWaitMs);
    const QString folder = nodeDataDir();
    // No folder means there is nothing to delete, and the step succeeds.
    if (!QFileInfo(folder).isDir()) co_return failed;
    // Links are deleted as links: nothing outside the folder is ever followed.
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    // Files are deleted one by one first so that each stubborn one is reported by its path; the
    // recursive removal below then takes the directories and reports just the folder.
    while (files.hasNext()) {
      const QString path = files.next();
      if (!QFile::remove(path)) failed << path;
    }
    if (!QDir(folder).removeRecursively() && QFileInfo::exists(folder)) failed << folder;
  } catch (const std::exception& error) {
    // Anything thrown outside the inner try becomes an entry in the list, so the caller has one
    // form of failure to handle.
    failed << QStringLiteral("node data: ") + QString::fromUtf8(error.what());
  }
  co_return failed;
}

namespace {
QStringList palmSecretKeys() {
  return {QStringLiteral("pending_key_hash"), QStringLiteral("pending_helper_data"),
          QStringLiteral("left_key_hash"), QStringLiteral("left_helper_data")};
}
}  // namespace

std::vector<ResetStep> WalletResetService::_steps() {
  std::vector<ResetStep> steps;
  steps.push_back({QStringLiteral("identity keys"), [] { return KeyManager::wipeKeys(); }});
  steps.push_back({QStringLiteral("messaging keys"), [] { return MessageKeyManager::wipeKeys(); }});
  // The four close steps stand before the removals, because an open handle can block deletion on
  // Windows and elsewhere keeps the deleted file alive.
  steps.push_back(
      {QStringLiteral("close contacts database"), [] { return ContactsDb::closeDb(); }});
  steps.push_back(
      {QStringLiteral("close wallet database"), [] { return WalletEngine::closeDb(); }});
  steps.push_back({QStringLiteral("close packet database"), [] { return DTNStore::closeDb(); }});
  steps.push_back(
      {QStringLiteral("close palm database"), [] { return PalmLocalStore::closeDb(); }});
  steps.push_back(removeFilesStep(QString::fromLatin1(ContactsDb::kFileName)));
  steps.push_back(removeFilesStep(QString::fromLatin1(PalmLocalStore::kFileName)));
  steps.push_back(removeFilesStep(QString::fromLatin1(WalletEngine::kFileName)));
  steps.push_back(removeFilesStep(QString::fromLatin1(DTNStore::kFileName)));
  steps.push_back({QStringLiteral("checkpoint"), [] { return MoxCheckpoint::clear(); }});
  // The checkpoint's device secret serves nothing once its file is gone; a removed wallet
  // leaves no secret behind.
  steps.push_back({QStringLiteral("checkpoint secret"), [] {
                     return platform::secureStore()->remove(MoxCheckpoint::kSecretKey);
                   }});
  // The palm's secrets an enrollment keeps, pending or final.
  steps.push_back({QStringLiteral("palm secrets"), []() -> QCoro::Task<void> {
                     auto store = platform::secureStore();
                     for (const QString& key : palmSecretKeys()) co_await store->remove(key);
                   }});
  steps.push_back({QStringLiteral("node data"), []() -> QCoro::Task<void> {
                     const QStringList left = co_await _clearNodeData();
                     // Throwing is how the leftovers reach the report; a returned list would be
                     // lost, as steps return nothing.
                     if (!left.isEmpty()) {
                       throw std::runtime_error(
                           ("could not delete " + left.join(QStringLiteral(", "))).toStdString());
                     }
                   }});
  steps.push_back({QStringLiteral("preferences"), []() -> QCoro::Task<void> {
                     mox::platform::Preferences::clear();
                     // Reads the keys back, so a clear that did not take effect shows up as a
                     // failed step.
                     if (!mox::platform::Preferences::keys().isEmpty()) {
                       throw std::runtime_error("preferences still hold keys");
                     }
                     co_return;
                   }});
  return steps;
}

QCoro::Task<DeviceResetReport> WalletResetService::_runSteps(std::vector<ResetStep> steps) {
  DeviceResetReport report;
  for (auto& step : steps) {
    std::optional<QString> failure;
    try {
      // The closure being run stays in the steps vector, which this coroutine owns. That matters
      // for lambdas that are coroutines themselves: their captures, such as fileName, live in the
      // closure and must outlast the await.
      co_await step.run();
    } catch (const std::exception& error) {
      failure = QString::fromUtf8(error.what());
    } catch (...) {
      failure = QStringLiteral("unknown error");
    }
    if (failure) {
      const QString line = step.name + QStringLiteral(": ") + *failure;
      mox::platform::diag(kTag, QStringLiteral("step failed: ") + line);
      // A removal that fails gives, for example, "remove mox_node.db: could not delete" followed
      // by the paths. The loop then goes on with the next step.
      report.failures << line;
    }
  }
  co_return report;
}

QCoro::Task<DeviceResetReport> WalletResetService::resetDevice() {
  co_return co_await _runSteps(_steps());
}

}  // namespace mox::sdk
