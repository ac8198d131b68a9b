#pragma once
// Guardians: the citizens another citizen trusts to move the account to a new device. A
// citizen names them one at a time (GUARDIAN_ADD; naming one again changes nothing) up to the
// governance limit, and lists both directions (GUARDIAN_LIST): whom the caller named, and who
// named the caller. Each addition travels to every node as a ledger event ("guardian_add",
// with the citizen's signed request in a kGuardianRecords record), and a completed recovery as
// one too ("key_change", in a kKeyChangeRecords record with the guardians' signed approvals):
// every node then greets only the new key.

#include <string>
#include <string_view>
#include <vector>

#include "gateway/citizen_gateway.h"
#include "vaults/vault_store.h"

namespace mox::node {

inline constexpr std::int64_t kDefaultGuardianMaxCount = 5;
inline constexpr std::string_view kGuardianRecords = "guardians";
inline constexpr std::string_view kKeyChangeRecords = "citizen_key";

class GuardianEngine {
 public:
  GuardianEngine(CitizenGateway& gateway, vaults::DatabaseSource db);
  void registerHandlers();

  bool isGuardian(std::string_view citizenId, std::string_view guardianId);
  // The citizen's guardians, in the order they were named.
  std::vector<std::string> guardiansOf(std::string_view citizenId);

 private:
  void _add(const GatewayCall& call);
  void _list(const GatewayCall& call);

  CitizenGateway& _gateway;
  vaults::DatabaseSource _db;
};

}  // namespace mox::node
