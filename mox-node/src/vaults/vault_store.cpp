/*
 * Creates the tables behind guardians, recoveries, vaults and councils, and carries a vault from
 * the node that made it to the others. On the way out, saveVaultEvent reads the row from
 * allocations, swaps its key hashes for verifiers and saves it with a ledger event. On the way in,
 * putVault checks such a row, then inserts it or moves the status of the one held. keyMatches
 * accepts both stored forms, so a claim is checked alike on either kind of node. The tables must
 * exist before saveVaultEvent or putVault runs.
 */
#include "vaults/vault_store.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "common/crypto/crypto.h"
#include "gateway/engine_kit.h"
#include "ledger/ledger_events.h"
#include "storage/supply_pools.h"

namespace mox::node::vaults {

// Can be run again on a database that has these tables. CREATE TABLE IF NOT EXISTS leaves an
// existing table as it is, so a column added to the text below would not reach an older database;
// that is what addColumnIfMissing is for.
void ensureVaultSchema(sqlite::Database& db) {
  // The two-column primary keys allow one row per pair: a guardian counts once for a citizen and
  // once for a recovery session, and a member has one vote per council. The check on amount_seeds
  // makes a zero or negative amount fail at the insert.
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
  // Councils convened on another node are kept with that node's id ('' for this node's own).
  sqlite::addColumnIfMissing(db, "councils", "home_node", "TEXT NOT NULL DEFAULT ''");
  // Each approval keeps the guardian's signed request: a completed recovery carries them.
  sqlite::addColumnIfMissing(db, "recovery_approvals", "frame", "TEXT NOT NULL DEFAULT ''");
  ledger::ensureEventsSchema(db);  // guardians and key changes travel as events
}

bool namesAnotherClaimant(const json::Json& frame, const std::string& citizenId) {
  return namesAnotherActor(frame, citizenId, {"claimant_id", "claimant_quendal_id", "quendal_id"});
}

json::Json refusal(std::string_view error, std::string_view allocationId, std::int64_t nowMs) {
  json::Json fields = node::refusal(error);
  // The member is left out, not sent empty, when no vault is known.
  if (!allocationId.empty()) fields["allocation_id"] = std::string(allocationId);
  fields["timestamp"] = nowMs;
  return fields;
}

std::string trimmedText(const json::Json& frame, std::string_view key) {
  auto text = json::optString(frame, key).value_or("");
  const auto first = text.find_first_not_of(" \t\r\n");
  // An empty or all-blank text ends here; substr with npos as its start would throw
  // std::out_of_range.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string lowerCase(std::string text) {
  // The cast is needed because std::tolower is undefined for negative values, which bytes from
  // 0x80 up become where char is signed.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The result is twice as long as `count`: 4 bytes give 8 characters.
std::string randomUpperHex(std::size_t count) {
  auto hex = crypto::randomHex(count);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// The machine's time zone plays no part: 86400 gives 1970-01-02 on any node.
std::string isoDate(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// A citizens row whose public_key is empty does not count as enrolled.
bool isEnrolled(sqlite::Database& db, std::string_view citizenId) {
  return db.queryOne("SELECT 1 FROM citizens WHERE quendal_id = ?1 AND public_key != ''", citizenId)
      .has_value();
}

// A broken invariant is logged and no more: nothing is thrown or rolled back, and the caller goes
// on.
void checkSupply(sqlite::Database& db) {
  const auto invariant = storage::SupplyPools(db).check();
  if (!invariant.ok) storage::logSupplyInvariant(invariant);
}

namespace {

// Orders the statuses so that putVault can tell an older state from a newer one. The two final
// statuses share rank 2, and -1 marks a status that putVault refuses.
int statusRank(std::string_view status) {
  if (status == "locked") return 0;
  if (status == "pending_council") return 1;
  if (status == "claimed" || status == "cancelled") return 2;
  return -1;
}

// Keeps a NULL apart from an empty text, so a vault without a public statement is stored with NULL
// here too.
std::optional<std::string> optText(const json::Json& row, std::string_view key) {
  const auto* value = json::find(row, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

namespace {

// A hex hash contains neither "v" nor ":", so the prefix alone tells a verifier from a hash.
constexpr std::string_view kVerifierPrefix = "v1:";

std::string wrapped(std::string_view keyHash) {
  return std::string(kVerifierPrefix) +
         crypto::sha256Hex(crypto::asBytes("mox-vault-key-verifier\n" + std::string(keyHash)));
}

}  // namespace

// Applying it twice changes nothing: a node that received a vault already holds verifiers and
// passes them on as they are. An empty hash stays empty, so an unset family key does not turn into
// something that looks set.
std::string keyVerifier(std::string_view keyHash) {
  if (keyHash.empty() || keyHash.starts_with(kVerifierPrefix)) return std::string(keyHash);
  return wrapped(keyHash);
}

bool keyMatches(std::string_view stored, std::string_view presented) {
  // An unset family key is stored as ''; without this test an empty presented key would equal it
  // and open the vault.
  if (stored.empty() || presented.empty()) return false;
  // Whatever is presented is taken for a hash: a verifier presented is wrapped once more.
  const auto expected =
      stored.starts_with(kVerifierPrefix) ? wrapped(presented) : std::string(presented);
  // The comparison takes no less time when the first characters differ, so its duration does not
  // tell how much of a guess was right.
  return crypto::equalConstantTime(crypto::asBytes(stored), crypto::asBytes(expected));
}

// Call it after the row has been changed and in the same transaction, since it sends what the
// table holds at that moment. A missing row throws, which leaves it to the caller to abandon the
// transaction.
void saveVaultEvent(ledger::EventCapture& event, sqlite::Database& db,
                    std::string_view allocationId, std::int64_t nowMs,
                    std::string_view sourceNode) {
  auto row = db.queryOne("SELECT * FROM allocations WHERE id = ?1", allocationId);
  if (!row) throw std::runtime_error("vault " + std::string(allocationId) + " is gone");
  for (const char* key :
       {"claim_key_hash", "family_key_1_hash", "family_key_2_hash", "family_key_3_hash"}) {
    // Only the copy in `row` is changed. The table on this node keeps the hashes it had.
    if (auto hash = row->find(key); hash != row->end() && hash->is_string()) {
      *hash = keyVerifier(hash->get<std::string>());
    }
  }
  event.addRecord(kHoldEngine, std::move(*row));
  event.save(db, nowMs, sourceNode);
}

bool putVault(sqlite::Database& db, const json::Json& row) {
  const auto id = json::getString(row, "id");
  const auto donor = json::getString(row, "donor_id");
  const auto amount = json::getInt(row, "amount_seeds");
  const auto status = json::getString(row, "status");
  // Refused here with false, because an amount of 0 or less would otherwise break the table's
  // check and fail at the insert.
  if (id.empty() || donor.empty() || amount <= 0 || statusRank(status) < 0) return false;
  const auto held =
      db.queryOne("SELECT donor_id, amount_seeds, status FROM allocations WHERE id = ?1", id);
  if (held) {
    // Donor and amount are fixed once a vault exists; a difference means another vault under the
    // same id, and the held row stays untouched.
    if (json::getString(*held, "donor_id") != donor ||
        json::getInt(*held, "amount_seeds") != amount) {
      return false;
    }
    // Events can arrive out of order: "locked" (0) after "claimed" (2) is old news, so the row
    // stays as it is, yet the vault is consistent and the answer is true.
    if (statusRank(status) < statusRank(json::getString(*held, "status"))) return true;
    // Only the status and its details are written. The key hashes are left alone on purpose: the
    // incoming row carries verifiers, which must not replace the plain hashes on the node that
    // made the vault.
    db.execute(
        "UPDATE allocations SET status = ?2, cancelled_at = ?3, claimed_by = ?4, claimed_at = ?5 "
        "WHERE id = ?1",
        id, status, json::optInt(row, "cancelled_at"), json::getString(row, "claimed_by"),
        json::optInt(row, "claimed_at"));
    return true;
  }
  auto insert = db.cached(
      "INSERT INTO allocations (id, donor_id, beneficiary_name_hash, beneficiary_name_encrypted, "
      "amount_seeds, release_date, claim_key_hash, family_key_1_hash, family_key_1_hint, "
      "family_key_2_hash, family_key_2_hint, family_key_3_hash, family_key_3_hint, "
      "public_statement, publish_after_years, personal_note_encrypted, status, created_at, "
      "cancelled_at, claimed_by, claimed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)");
  // The values are bound by position, so their order must match the column list above. Absent
  // cancelled_at, claimed_at and public_statement are bound as empty optionals, not as 0 or "".
  insert.bindAll(
      id, donor, json::getString(row, "beneficiary_name_hash"),
      json::getString(row, "beneficiary_name_encrypted"), amount, json::getInt(row, "release_date"),
      json::getString(row, "claim_key_hash"), json::getString(row, "family_key_1_hash"),
      json::getString(row, "family_key_1_hint"), json::getString(row, "family_key_2_hash"),
      json::getString(row, "family_key_2_hint"), json::getString(row, "family_key_3_hash"),
      json::getString(row, "family_key_3_hint"), optText(row, "public_statement"),
      json::getInt(row, "publish_after_years"), json::getString(row, "personal_note_encrypted"),
      status, json::getInt(row, "created_at"), json::optInt(row, "cancelled_at"),
      json::getString(row, "claimed_by"), json::optInt(row, "claimed_at"));
  insert.step();
  return true;
}

}  // namespace mox::node::vaults
