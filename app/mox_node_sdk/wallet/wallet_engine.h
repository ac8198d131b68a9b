#pragma once
// The app's own record of the citizen's wallet, in `mox_wallet.db`: the last balance the app
// learned (in seeds), so the shell can show it before the node answers, and the transfers that
// reached the app as a light node. The node's ledger stays the authority; this is a cache that
// the balance query, ledger sync, send and receive paths write through.
//
// A pushed transfer only moves the balance when the node vouched for it: it came over the node
// connection carrying the node's `tx_id`. Anything else (the nearby mesh, a push without a
// node id) is recorded as pending and credited only when confirmTransaction confirms it.
//
// Every operation runs on the SqliteWorker; the handle is opened on first use and kept until
// closeDb (the device reset closes it before deleting the file).

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace wallet_engine_detail {
struct State;
}  // namespace wallet_engine_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::wallet_engine_detail::State>;

namespace mox::sdk {

enum class TransferSource { NodeConnection, NearbyMesh };

// A transfer pushed to this app, as the in-app node core hands it over.
struct IncomingTransfer {
  QString fromId;
  QString signedPayload;  // empty when the message carried none
  QString txHash;
  qint64 amountSeeds = 0;
  TransferSource source = TransferSource::NearbyMesh;
  QString nodeTxId;  // the id the node gave the transfer; empty when none

  bool nodeConfirmed() const {
    return source == TransferSource::NodeConnection && !nodeTxId.isEmpty();
  }

  // From a MOX_TRANSFER message: sender `from_id` (the mesh writes `from`), `signed_payload`,
  // `tx_hash`, `tx_id`, and the amount in seeds (`amount_seeds`, else `amount` coins × 10^6
  // rounded). Throws std::invalid_argument for a wrongly typed field or an amount below one
  // seed.
  static IncomingTransfer fromMessage(const mox::json::Json& message, TransferSource source);
};

class WalletEngine {
 public:
  // The state behind these functions (the open file); the start-up owns one.
  using Instance = platform::Owned<wallet_engine_detail::State>;

  static constexpr int kSchemaVersion = 1;
  static constexpr const char* kFileName = "mox_wallet.db";

  static QString path();

  // Creates the own ID's balance row (0 seeds) unless it exists. Throws std::runtime_error
  // "KeyManager not initialised" without an own ID.
  static QCoro::Task<void> initialise();
  // The own ID's last known balance in seeds; 0 without an ID or a row.
  static QCoro::Task<double> getBalance();
  // Stores the balance on the own ID's row; without an ID or a row nothing is written.
  static QCoro::Task<void> updateBalance(double balanceSeeds);
  // Records a pushed transfer once per tx_hash (a repeat changes nothing). A node-confirmed
  // transfer is stored "confirmed" and credited at once, in the same database transaction;
  // any other is stored "pending" and leaves the balance alone. A node-confirmed repeat of a
  // pending row confirms and credits that row. Throws without an own ID.
  static QCoro::Task<void> receiveMOX(IncomingTransfer transfer);
  // Marks every row of the hash confirmed; a received transfer that was pending is credited
  // now. An unknown hash changes nothing.
  static QCoro::Task<void> confirmTransaction(QString txHash);
  // The recorded transfers in insertion order, as rows of the `transactions` table.
  static QCoro::Task<std::vector<mox::json::Json>> getTransactions();

  // Lets go of the database handle; the next call reopens (or recreates) the file.
  static QCoro::Task<void> closeDb();
};

}  // namespace mox::sdk
