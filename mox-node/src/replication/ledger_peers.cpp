/*
 * Joins the replication to the engines through callbacks, in both directions. The replication
 * calls out for the time, for entries it has applied and for the engine records they carry;
 * transfers and enrollment call into it to send what they recorded. The callbacks hold references,
 * so the engines, gateway and replication must outlive them. Connect before the replication
 * starts: its start already applies parked entries and runs the arrival hooks.
 */
#include "replication/ledger_peers.h"

#include "ledger/issuance_engine.h"
#include "vaults/vault_councils.h"
#include "vaults/vault_store.h"

namespace mox::node {

void connectLedgerToMesh(LedgerEngines& engines, EnrollmentEngine& enrollment,
                         replication::LedgerReplication& replication, CitizenGateway& gateway) {
  replication.setClock([&gateway] { return gateway.nowMs(); });
  replication.onArrival([&gateway](const std::string& citizenId, const json::Json& entry) {
    // The hook runs for entries of other kinds too, such as enrollment rewards.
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
                               [&replication](const ledger::LedgerEntry& entry,
                                              std::string_view signedFrame,
                                              std::function<void()> then) {
                                 // The recorded entry is sent without being read back. The
                                 // continuation runs at the first peer's "applied" or "known",
                                 // when the wait times out, or at once if no peer was sent it.
                                 replication.replicate(entry, signedFrame, std::move(then));
                               });
  // Only the id is given, so the reward must already be readable in the ledger; nothing waits for
  // an acknowledgement.
  enrollment.setOnRewarded(
      [&replication](const std::string& txId) { replication.replicate(txId); });
}

}  // namespace mox::node

namespace mox::node {

void connectEngineRecords(replication::LedgerReplication& replication, ExchangeEngine& exchange) {
  using replication::ApplyResult;
  auto taken = [](bool ok) { return ok ? ApplyResult::Applied : ApplyResult::Refused; };
  replication.onRecord(std::string(exchange::kHoldEngine),
                       [&exchange, taken](sqlite::Database& db, const json::Json& record) {
                         return taken(exchange.takeChange(db, record));
                       });
  // Written through the database handed in, so a failed entry's savepoint takes the record back
  // with it.
  replication.onRecord(std::string(vaults::kHoldEngine),
                       [taken](sqlite::Database& db, const json::Json& record) {
                         return taken(vaults::putVault(db, record));
                       });
  replication.onRecord(std::string(vaults::kCouncilRecords),
                       [taken](sqlite::Database& db, const json::Json& record) {
                         return taken(vaults::putCouncil(db, record));
                       });
  replication.onRecord(std::string(kIssuanceRecords),
                       [taken](sqlite::Database& db, const json::Json& record) {
                         return taken(storeIssuanceClaims(db, record));
                       });
}

}  // namespace mox::node
