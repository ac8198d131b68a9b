#include "replication/ledger_peers.h"

namespace mox::node {

void connectLedgerToMesh(LedgerEngines& engines, EnrollmentEngine& enrollment,
                         replication::LedgerReplication& replication, CitizenGateway& gateway) {
  replication.setClock([&gateway] { return gateway.nowMs(); });
  replication.onArrival([&gateway](const std::string& citizenId, const json::Json& entry) {
    if (json::getString(entry, "kind") != "transfer") return;
    ledger::LedgerEntry arrived;
    arrived.txId = json::getString(entry, "tx_id");
    arrived.txHash = json::getString(entry, "tx_hash");
    arrived.fromId = json::getString(entry, "from_id");
    arrived.amountSeeds = json::getInt(entry, "amount_seeds");
    arrived.memo = json::getString(entry, "memo");
    arrived.confirmedAt = json::getInt(entry, "confirmed_at");
    gateway.push(citizenId, gateway.makeFrame("MOX_TRANSFER_RECEIVED",
                                              ledger::transferReceivedFields(arrived)));
  });
  engines.transfers().setPeers(&replication,
                               [&replication](const std::string& txId, std::function<void()> then) {
                                 replication.replicate(txId, std::move(then));
                               });
  enrollment.setOnRewarded(
      [&replication](const std::string& txId) { replication.replicate(txId); });
}

}  // namespace mox::node
