#pragma once
// The automated-wallet policy: limits a citizen puts on transfers made without them at hand (a
// per-transfer cap, a daily cap, a list of allowed destinations). Making the policy stricter
// applies at once; loosening it waits a cool-down, during which the citizen can cancel it from
// any device, so a stolen session cannot quietly lift the limits and drain the wallet.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "ledger/ledger_store.h"
#include "storage/database_source.h"

namespace mox::node {

inline constexpr std::int64_t kDefaultAutomationCooldownHours = 48;

struct AutomationRules {
  bool enabled = false;
  std::int64_t perTxCap = 0;           // seeds; 0 = no cap
  std::int64_t dailyCap = 0;           // seeds; 0 = no cap
  std::vector<std::string> allowlist;  // empty = any destination

  json::Json toJson() const;
  static AutomationRules fromJson(const json::Json& value);
  bool operator==(const AutomationRules&) const = default;
};

// True when `next` allows nothing that `current` forbids.
bool isTightening(const AutomationRules& current, const AutomationRules& next);

struct AutomationRefusal {
  std::string error;  // DEST_NOT_ALLOWLISTED, OVER_PER_TX_CAP, OVER_DAILY_CAP
  json::Json details = json::Json::object();
};

class AutomationPolicy {
 public:
  AutomationPolicy(CitizenGateway& gateway, DatabaseSource db);

  // Registers AUTOMATION_POLICY_GET, _SET and _CANCEL with the gateway.
  void registerHandlers();

  // The guard of the transfer engine: a refusal when the sender's policy forbids the transfer.
  std::optional<AutomationRefusal> check(std::string_view senderId, std::string_view recipientId,
                                         std::int64_t amountSeeds, std::int64_t nowMs);

  // Whether any citizen has a policy stored; when none has, check() refuses nothing.
  bool anyStored();
  // The citizen's policy in force at `nowMs` (a loosening whose cool-down has passed applies).
  AutomationRules rulesOf(std::string_view citizenId, std::int64_t nowMs);
  std::int64_t spentLast24h(std::string_view citizenId, std::int64_t nowMs);
  std::int64_t cooldownHours();

 private:
  struct Stored {
    AutomationRules rules;
    std::optional<AutomationRules> pending;
    std::int64_t pendingAt = 0;
  };
  std::optional<Stored> _load(std::string_view citizenId, std::int64_t nowMs);
  void _save(std::string_view citizenId, const Stored& stored, std::int64_t nowMs);
  json::Json _state(std::string_view citizenId, std::int64_t nowMs);
  void _handle(const GatewayCall& call);

  CitizenGateway& _gateway;
  DatabaseSource _db;
};

}  // namespace mox::node
