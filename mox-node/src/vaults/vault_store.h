#pragma once
// What the guardian and vault engines keep in the node database, and the small rules they
// share. Vault times (release date, creation, cancellation, council expiry) are whole seconds,
// as the app reads them; everything else is milliseconds.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "ledger/ledger_events.h"
#include "storage/database_source.h"

namespace mox::node::vaults {

using node::DatabaseSource;

// The engine name under which vault locks are kept in the holds table.
inline constexpr std::string_view kHoldEngine = "vaults";

// Creates the tables of guardians, recoveries, vaults and councils when missing.
void ensureVaultSchema(sqlite::Database& db);

// True when a claim names somebody other than the connection's citizen as its claimant, under
// any of its three keys (see namesAnotherActor).
bool namesAnotherClaimant(const json::Json& frame, const std::string& citizenId);

// A vault refusal as the app reads it: `success` false, the readable `error`, the vault it
// concerns (when known) and the node's `timestamp`.
json::Json refusal(std::string_view error, std::string_view allocationId, std::int64_t nowMs);

// A trimmed text field ("" when absent or not a text).
std::string trimmedText(const json::Json& frame, std::string_view key);
std::string lowerCase(std::string text);
// `count` random bytes as upper-case hex.
std::string randomUpperHex(std::size_t count);
// "YYYY-MM-DD" of a time in seconds, in UTC.
std::string isoDate(std::int64_t seconds);

// True when the node holds an enrollment (a key) for the citizen.
bool isEnrolled(sqlite::Database& db, std::string_view citizenId);

// Logs the supply invariant when it no longer holds (after coins moved).
void checkSupply(sqlite::Database& db);

// A vault's claim key and family keys are checked by their hashes, which the claimant presents:
// whoever holds a hash can claim with it. So a hash stays on the node where the vault was made;
// the other nodes get a verifier of it ("v1:" + hex SHA-256 under a tag), which checks a
// presented hash but cannot be presented itself. "" for "".
std::string keyVerifier(std::string_view keyHash);
// Whether `presented` (a key hash, lower-case hex) opens `stored` (a hash, or its verifier).
bool keyMatches(std::string_view stored, std::string_view presented);

// Every node holds every vault: the vault as it now stands goes with the ledger event that
// locked, released or paid it, saved here in the caller's transaction, with verifiers in place
// of its key hashes.
void saveVaultEvent(ledger::EventCapture& event, sqlite::Database& db,
                    std::string_view allocationId, std::int64_t nowMs, std::string_view sourceNode);
// Stores a vault as another node sent it: new here, or a later status than the one held
// (locked, then under council review, then claimed or cancelled). False when it is not a whole
// vault or contradicts the one held here (another donor or amount).
bool putVault(sqlite::Database& db, const json::Json& row);

}  // namespace mox::node::vaults
