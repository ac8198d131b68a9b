/*
 * Builds the ledger's engines as one component: construction wires them to the gateway, start
 * creates their tables, and stop settles the last transfers.
 */
#include "ledger/ledger_engines.h"

#include <spdlog/spdlog.h>

namespace mox::node {

// The transfer engine is built from the policy and the requests, so both must stay declared before
// it in the class.
LedgerEngines::LedgerEngines(CitizenGateway& gateway, DatabaseSource db,
                             std::function<storage::WalSync*()> durability)
    : _db(db),
      _automation(gateway, db),
      _requests(gateway, db),
      _transfers(gateway, db, _automation, _requests),
      _issuance(gateway, db) {
  _transfers.setDurability(std::move(durability));
  _automation.registerHandlers();
  _requests.registerHandlers();
  _transfers.registerHandlers();
  _issuance.registerHandlers();
}

asio::awaitable<void> LedgerEngines::start() {
  ledger::ensureLedgerSchema(_db());
  co_return;
}

void LedgerEngines::stop() noexcept {
  // An exception leaving a noexcept function would end the process.
  try {
    _transfers.stop();
  } catch (const std::exception& e) {
    spdlog::error("[TRANSFER] settling the last transfers failed: {}", e.what());
  }
}

}  // namespace mox::node
