/*
 * Builds the guardian, recovery, vault and council engines over one database source and registers
 * their handlers at construction, leaving the schema and the council timer to start.
 */
#include "vaults/vault_engines.h"

namespace mox::node {

VaultEngines::VaultEngines(CitizenGateway& gateway, vaults::DatabaseSource db, CouncilRules rules)
    : _db(db),
      _guardians(gateway, db),
      _recovery(gateway, db, _guardians),
      _vaults(gateway, db),
      _councils(gateway, db, _vaults, rules) {
  _guardians.registerHandlers();
  _recovery.registerHandlers();
  _vaults.registerHandlers();
  _councils.registerHandlers();
}

asio::awaitable<void> VaultEngines::start() {
  // The holds table comes with the ledger's schema, made before.
  vaults::ensureVaultSchema(_db());
  // The sweep works on the vault tables, so the schema has to exist first.
  _councils.start();
  co_return;
}

void VaultEngines::stop() noexcept {
  _councils.stop();
}

}  // namespace mox::node
