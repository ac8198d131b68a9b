#pragma once
// Guardians, guardian recovery, inheritance vaults and their councils as one start-up
// component. They register their operations with the citizen gateway when made; at start they
// create their tables, return the vaults whose councils expired while the node was down and
// arm the expiry timer again (after the ledger engines, before the gateway opens its port).

#include <string_view>

#include "gateway/citizen_gateway.h"
#include "startup/component.h"
#include "vaults/guardian_engine.h"
#include "vaults/guardian_recovery.h"
#include "vaults/vault_councils.h"
#include "vaults/vault_engine.h"
#include "vaults/vault_store.h"

namespace mox::node {

class VaultEngines final : public Component {
 public:
  VaultEngines(CitizenGateway& gateway, vaults::DatabaseSource db, CouncilRules rules = {});

  std::string_view name() const override { return "vault engines"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  GuardianEngine& guardians() { return _guardians; }
  VaultEngine& vaults() { return _vaults; }
  VaultCouncils& councils() { return _councils; }

 private:
  vaults::DatabaseSource _db;
  GuardianEngine _guardians;
  GuardianRecovery _recovery;
  VaultEngine _vaults;
  VaultCouncils _councils;
};

}  // namespace mox::node
