#pragma once
// Inheritance vaults ("allocations" on the wire): a citizen locks part of the balance for a
// beneficiary. Creating one moves the amount from spendable to locked in the owner's own
// wallet row (a hold of this engine); cancelling moves it back. The beneficiary claims with
// the claim key once the release date has come (stage 1, paid at once from the owner's locked
// seeds), or without it through a council (stage 2, vault_councils.h). A vault that has been
// published (its creation plus `publish_after_years`) can be found by the beneficiary's name
// hash or a family-key hash.
//
// Replies carry the readable texts the app shows as they come ("Allocation not found").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/json.h"
#include "gateway/citizen_gateway.h"
#include "vaults/vault_store.h"

namespace mox::node {

inline constexpr std::int64_t kDefaultPublishAfterYears = 10;
// Longer than any vault can matter, and short enough that its publication time in seconds
// cannot overflow.
inline constexpr std::int64_t kMaxPublishAfterYears = 1000;
inline constexpr std::int64_t kSecondsPerPublishYear = 31'557'600;  // 365.25 days

class VaultEngine {
 public:
  VaultEngine(CitizenGateway& gateway, vaults::DatabaseSource db);
  void registerHandlers();

  // A vault's row as stored, or nullopt.
  std::optional<json::Json> allocation(std::string_view allocationId);
  // Pays a vault to `claimantId` out of the owner's locked seeds and marks it claimed, inside
  // the caller's transaction. Returns the claimant's MOX_TRANSFER_RECEIVED fields, or the
  // refusal text. The notice goes out with announceClaim once the transaction is committed.
  struct Paid {
    json::Json notice;
  };
  std::variant<Paid, std::string> payClaim(sqlite::Database& db, const json::Json& allocation,
                                           const std::string& claimantId, std::int64_t nowMs);
  void announceClaim(const std::string& claimantId, const Paid& paid);

 private:
  void _create(const GatewayCall& call);
  void _list(const GatewayCall& call);
  void _cancel(const GatewayCall& call);
  void _claimStage1(const GatewayCall& call);
  void _search(const GatewayCall& call);

  CitizenGateway& _gateway;
  vaults::DatabaseSource _db;
};

}  // namespace mox::node
