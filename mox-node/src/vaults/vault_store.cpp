#include "vaults/vault_store.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "common/crypto/crypto.h"
#include "storage/supply_pools.h"

namespace mox::node::vaults {

void ensureVaultSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS guardians (
  citizen_id   TEXT NOT NULL,
  guardian_id  TEXT NOT NULL,
  added_at     INTEGER NOT NULL,
  PRIMARY KEY (citizen_id, guardian_id)
);
CREATE INDEX IF NOT EXISTS guardians_by_guardian ON guardians (guardian_id);
CREATE TABLE IF NOT EXISTS recovery_sessions (
  session_id      TEXT PRIMARY KEY,
  request_id      TEXT NOT NULL UNIQUE,
  new_public_key  TEXT NOT NULL,
  citizen_id      TEXT NOT NULL DEFAULT '',
  status          TEXT NOT NULL,
  created_at      INTEGER NOT NULL,
  expires_at      INTEGER NOT NULL,
  completed_at    INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS recovery_approvals (
  session_id   TEXT NOT NULL,
  guardian_id  TEXT NOT NULL,
  approved_at  INTEGER NOT NULL,
  PRIMARY KEY (session_id, guardian_id)
);
CREATE TABLE IF NOT EXISTS allocations (
  id                          TEXT PRIMARY KEY,
  donor_id                    TEXT NOT NULL,
  beneficiary_name_hash       TEXT NOT NULL,
  beneficiary_name_encrypted  TEXT NOT NULL,
  amount_seeds                INTEGER NOT NULL CHECK (amount_seeds > 0),
  release_date                INTEGER NOT NULL,
  claim_key_hash              TEXT NOT NULL,
  family_key_1_hash           TEXT NOT NULL DEFAULT '',
  family_key_1_hint           TEXT NOT NULL DEFAULT '',
  family_key_2_hash           TEXT NOT NULL DEFAULT '',
  family_key_2_hint           TEXT NOT NULL DEFAULT '',
  family_key_3_hash           TEXT NOT NULL DEFAULT '',
  family_key_3_hint           TEXT NOT NULL DEFAULT '',
  public_statement            TEXT,
  publish_after_years         INTEGER NOT NULL DEFAULT 10,
  personal_note_encrypted     TEXT NOT NULL DEFAULT '',
  status                      TEXT NOT NULL,
  created_at                  INTEGER NOT NULL,
  cancelled_at                INTEGER,
  claimed_by                  TEXT NOT NULL DEFAULT '',
  claimed_at                  INTEGER
);
CREATE INDEX IF NOT EXISTS allocations_by_donor ON allocations (donor_id, created_at);
CREATE INDEX IF NOT EXISTS allocations_by_claim_key ON allocations (claim_key_hash);
CREATE INDEX IF NOT EXISTS allocations_by_name ON allocations (beneficiary_name_hash);
CREATE TABLE IF NOT EXISTS councils (
  id                   INTEGER PRIMARY KEY,
  allocation_id        TEXT NOT NULL,
  claimant_quendal_id  TEXT NOT NULL,
  claimant_statement   TEXT NOT NULL DEFAULT '',
  status               TEXT NOT NULL,
  created_at           INTEGER NOT NULL,
  expires_at           INTEGER NOT NULL,
  votes_approve        INTEGER NOT NULL DEFAULT 0,
  votes_reject         INTEGER NOT NULL DEFAULT 0,
  votes_abstain        INTEGER NOT NULL DEFAULT 0,
  decided_at           INTEGER
);
CREATE INDEX IF NOT EXISTS councils_by_status ON councils (status, expires_at);
CREATE INDEX IF NOT EXISTS councils_by_claimant ON councils (claimant_quendal_id);
CREATE TABLE IF NOT EXISTS council_members (
  council_id  INTEGER NOT NULL,
  member_id   TEXT NOT NULL,
  vote        TEXT NOT NULL DEFAULT '',
  voted_at    INTEGER,
  PRIMARY KEY (council_id, member_id)
);
CREATE INDEX IF NOT EXISTS council_members_by_member ON council_members (member_id);
)sql");
}

bool namesAnotherActor(const json::Json& frame, const std::string& citizenId,
                       std::initializer_list<const char*> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](const char* key) {
    const auto named = trimmedText(frame, key);
    return !named.empty() && named != citizenId;
  });
}

bool namesAnotherClaimant(const json::Json& frame, const std::string& citizenId) {
  return namesAnotherActor(frame, citizenId, {"claimant_id", "claimant_quendal_id", "quendal_id"});
}

json::Json refusal(std::string_view error, std::string_view allocationId, std::int64_t nowMs) {
  json::Json fields{{"success", false}, {"error", std::string(error)}};
  if (!allocationId.empty()) fields["allocation_id"] = std::string(allocationId);
  fields["timestamp"] = nowMs;
  return fields;
}

std::string trimmedText(const json::Json& frame, std::string_view key) {
  auto text = json::optString(frame, key).value_or("");
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string lowerCase(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string randomUpperHex(std::size_t count) {
  auto hex = crypto::randomHex(count);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string isoDate(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

bool isEnrolled(sqlite::Database& db, std::string_view citizenId) {
  return db.queryOne("SELECT 1 FROM citizens WHERE quendal_id = ?1 AND public_key != ''", citizenId)
      .has_value();
}

void checkSupply(sqlite::Database& db) {
  const auto invariant = storage::SupplyPools(db).check();
  if (!invariant.ok) storage::logSupplyInvariant(invariant);
}

}  // namespace mox::node::vaults
