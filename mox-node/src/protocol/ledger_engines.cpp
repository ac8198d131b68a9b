/*
 * Builds the ledger's engines on one gateway and database source and registers their handlers at
 * construction; start() then ensures the ledger schema before enrollment loads. Transfers share
 * the automation and request engines.
 */
#include "protocol/ledger_engines.h"

namespace mox::node {

LedgerEngines::LedgerEngines(CitizenGateway& gateway, ledger::DatabaseSource db)
    : _db(db),
      _automation(gateway, db),
      _requests(gateway, db),
      _enrollment(gateway, db),
      _transfers(gateway, db, _automation, _requests),
      _issuance(gateway, db) {
  _automation.registerHandlers();
  _requests.registerHandlers();
  _enrollment.registerHandlers();
  _transfers.registerHandlers();
  _issuance.registerHandlers();
}

asio::awaitable<void> LedgerEngines::start() {
  ledger::ensureLedgerSchema(_db());
  _enrollment.load();
  co_return;
}

}  // namespace mox::node
