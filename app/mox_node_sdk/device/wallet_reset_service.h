#pragma once
// Removes the citizen's wallet from this computer: identity and messaging keys, the app's
// databases (contacts and messages, palm enrollments, wallet, carried packets), the checkpoint,
// the local node's data folder and every preference. Coins on the network are untouched;
// afterwards only the recovery phrase or the guardians bring the identity back.
//
// Every step runs even when an earlier one failed, and the preferences are always cleared
// last: a half-done reset must never leave the app believing it is enrolled with keys that
// are gone. What failed comes back in the report, one line per failure.

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/owned_state.h"

namespace mox::sdk {
namespace wallet_reset_detail {
struct State;
}  // namespace wallet_reset_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::wallet_reset_detail::State>;

namespace mox::sdk {

struct DeviceResetReport {
  QStringList failures;  // "<step>: <error>"
  bool succeeded() const { return failures.isEmpty(); }
};

struct ResetStep {
  QString name;
  std::function<QCoro::Task<void>()> run;
};

class WalletResetService {
 public:
  // The state behind these functions (how the node is stopped); the start-up owns one.
  using Instance = platform::Owned<wallet_reset_detail::State>;

  static constexpr int kNodeReleaseWaitMs = 600;  // time for the node process to let go of files

  static QCoro::Task<DeviceResetReport> resetDevice();

  static QString nodeDataDir();
  // Deletes a database file of the databases folder and its -wal, -shm and -journal files;
  // returns the paths that exist and could not be deleted.
  static QStringList removeDatabaseFiles(const QString& fileName);

  // How the local node service is stopped before its folder goes: the services' owner puts in
  // its node controller's stop; tests may put in their own.
  static void setNodeStopper(std::function<QCoro::Task<void>()> stop);

 private:
  friend struct WalletResetServiceTestAccess;
  // The steps of resetDevice, in order; the last one clears the preferences.
  static std::vector<ResetStep> _steps();
  // Runs every step in order, whatever the earlier ones did, and collects the failures.
  static QCoro::Task<DeviceResetReport> _runSteps(std::vector<ResetStep> steps);
  // Stops the local node, waits for it to let go, then deletes its data folder. Returns what
  // could not be removed; never throws.
  static QCoro::Task<QStringList> _clearNodeData();
};

}  // namespace mox::sdk
