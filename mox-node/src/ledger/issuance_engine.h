#pragma once
// Issuance: each epoch every enrolled citizen may claim the governance rate of new coins out of
// the issuance pool. After a handshake the citizen hears which recent epochs are unclaimed
// (ISSUANCE_AVAILABLE); ISSUANCE_CLAIM credits them, each epoch at most once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "gateway/citizen_gateway.h"
#include "ledger/ledger_store.h"
#include "storage/database_source.h"

namespace mox::node {

inline constexpr std::int64_t kDefaultIssuanceEpochHours = 24;
inline constexpr std::int64_t kDefaultIssuanceBacklog = 7;
// The engine name of the claims that travel with an issuance's ledger event.
inline constexpr std::string_view kIssuanceRecords = "issuance";

// Stores the epochs another node credited to a citizen; false when one was claimed here already.
bool storeIssuanceClaims(sqlite::Database& db, const json::Json& record);

class IssuanceEngine {
 public:
  IssuanceEngine(CitizenGateway& gateway, DatabaseSource db);
  // ISSUANCE_CLAIM, and the ISSUANCE_AVAILABLE notice after each handshake.
  void registerHandlers();

  // Epochs the citizen may claim now, oldest first (none while issuance is off).
  std::vector<std::int64_t> unclaimedEpochs(std::string_view citizenId, std::int64_t nowMs);

 private:
  struct Settings {
    std::int64_t rateSeeds = 0;
    std::int64_t epochMs = 0;
    std::int64_t backlog = 0;
  };
  // Read once and kept until a governance parameter is written: every handshake asks for them.
  Settings _settings();
  void _announce(const SessionPtr& session);
  void _claim(const GatewayCall& call);

  CitizenGateway& _gateway;
  DatabaseSource _db;
  std::optional<Settings> _kept;
  std::uint64_t _keptAtWrites = 0;
  const sqlite::Database* _keptFrom = nullptr;
};

}  // namespace mox::node
