/*
 * Applies two kinds of replicated record to this node's database: a guardian named by a citizen,
 * and a citizen's new key after a recovery. connectKeyChanges registers both appliers with the
 * ledger replication. Each checks the signed requests inside the record against keys read from the
 * citizens table, so the sending node's word is not enough. Refused marks a record that fails a
 * check, Parked one that waits for a citizen, a guardian or enough approvals. A separate arrival
 * hook has the gateway close connections on a replaced key.
 */
#include "replication/key_changes.h"

#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "common/crypto/crypto.h"
#include "common/protocol/envelope.h"
#include "storage/governance_params.h"
#include "vaults/guardian_engine.h"
#include "vaults/guardian_recovery.h"

namespace mox::node::replication {
namespace {

using json::Json;

// Nothing is returned both for an unknown citizen and for a stored key that is not valid hex;
// callers treat the two alike.
std::optional<crypto::Bytes> keyOf(sqlite::Database& db, const std::string& citizenId) {
  const auto row = db.queryOne("SELECT public_key FROM citizens WHERE quendal_id = ?1", citizenId);
  if (!row) return std::nullopt;
  return crypto::fromHex(json::getString(*row, "public_key"));
}

// A request of `operation` that `signer` signed with the key held here, naming `fields`.
bool signedRequest(sqlite::Database& db, const Json& frame, const std::string& signer,
                   std::string_view operation) {
  const auto key = keyOf(db, signer);
  // The operation name is compared too, so a frame the citizen signed for some other request does
  // not count here.
  return key && frame.is_object() && protocol::dispatchName(frame).value_or("") == operation &&
         protocol::verifyFrameSignature(frame, signer, *key);
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

ApplyResult applyGuardianAdded(sqlite::Database& db, const Json& record) {
  const auto citizenId = json::getString(record, "citizen_id");
  const auto guardianId = json::getString(record, "guardian_id");
  const auto* frame = json::find(record, "frame");
  if (citizenId.empty() || guardianId.empty() || guardianId == citizenId || !frame) {
    return ApplyResult::Refused;
  }
  if (!keyOf(db, citizenId)) return ApplyResult::Parked;
  // The signature covers the frame, not the record around it, so the guardian in the record must
  // also be the one the frame names.
  if (!signedRequest(db, *frame, citizenId, "GUARDIAN_ADD") ||
      json::getString(*frame, "guardian_id") != guardianId) {
    return ApplyResult::Refused;
  }
  db.execute(
      "INSERT OR IGNORE INTO guardians (citizen_id, guardian_id, added_at) VALUES (?1, ?2, ?3)",
      citizenId, guardianId, json::getInt(record, "added_at"));
  return ApplyResult::Applied;
}

ApplyResult applyKeyChange(sqlite::Database& db, const Json& record) {
  const auto citizenId = json::getString(record, "quendal_id");
  // Keys are compared as hex text below, so both are brought to lower case first; the new key is
  // also stored that way.
  const auto oldKey = lower(json::getString(record, "old_public_key"));
  const auto newKey = lower(json::getString(record, "new_public_key"));
  const auto sessionId = json::getString(record, "recovery_session_id");
  const auto* approvals = json::find(record, "approvals");
  const auto newBytes = crypto::fromHex(newKey);
  if (citizenId.empty() || sessionId.empty() || !approvals || !approvals->is_array() ||
      !newBytes || newBytes->size() != crypto::kEd25519PublicKeySize) {
    return ApplyResult::Refused;
  }
  const auto held = db.queryOne("SELECT public_key FROM citizens WHERE quendal_id = ?1", citizenId);
  if (!held) return ApplyResult::Parked;
  const auto current = lower(json::getString(*held, "public_key"));
  if (current == newKey) return ApplyResult::Applied;  // it came another way already
  if (current != oldKey) {
    spdlog::warn("[GUARDIAN] A recovery of {} replaces a key this node does not hold", citizenId);
    return ApplyResult::Refused;
  }
  // A set, so a guardian counts once: approvals from A, A and B make two, which does not reach a
  // threshold of three.
  std::set<std::string> approvedBy;
  for (const auto& approval : *approvals) {
    const auto guardianId = json::getString(approval, "guardian_id");
    const auto frame = json::parse(json::getString(approval, "frame"));
    // An approval given for another recovery session or another citizen is skipped, and the
    // remaining approvals still count.
    if (!frame || json::getString(*frame, "recovery_session_id") != sessionId ||
        json::getString(*frame, "citizen_id") != citizenId) {
      continue;
    }
    if (!db.queryOne("SELECT 1 AS k FROM guardians WHERE citizen_id = ?1 AND guardian_id = ?2",
                     citizenId, guardianId)) {
      continue;
    }
    if (signedRequest(db, *frame, guardianId, "GUARDIAN_APPROVE")) approvedBy.insert(guardianId);
  }
  // At least one approval is needed even if the governed value is 0 or negative; otherwise an
  // empty approvals list would replace a key.
  const auto threshold = std::max<std::int64_t>(
      1, storage::GovernanceParams(db).getInt("guardian_approval_threshold",
                                              kDefaultApprovalThreshold));
  // Guardians named on another node may still be on their way.
  if (static_cast<std::int64_t>(approvedBy.size()) < threshold) return ApplyResult::Parked;
  db.execute("UPDATE citizens SET public_key = ?2 WHERE quendal_id = ?1", citizenId, newKey);
  // The presence row holds its own copy of the key and has to change together with the citizens
  // row.
  db.execute("UPDATE presence SET public_key = ?2 WHERE quendal_id = ?1", citizenId, newKey);
  return ApplyResult::Applied;
}

void connectKeyChanges(LedgerReplication& replication, CitizenGateway& gateway) {
  replication.onRecord(std::string(kGuardianRecords), applyGuardianAdded);
  replication.onRecord(std::string(kKeyChangeRecords), applyKeyChange);
  // The hook keeps a reference to the gateway, so the gateway must outlive the replication's use
  // of it.
  replication.onArrival([&gateway](const std::string&, const Json& entry) {
    const auto* records = json::find(entry, "records");
    if (!records || !records->is_array()) return;
    for (const auto& item : *records) {
      const auto* record = json::find(item, "record");
      // One event can carry records of several engines; those of other kinds are passed over here.
      if (json::getString(item, "engine") != kKeyChangeRecords || !record) continue;
      const auto citizenId = json::getString(*record, "quendal_id");
      if (const auto key = crypto::fromHex(json::getString(*record, "new_public_key"))) {
        const auto closed = gateway.closeStaleKey(citizenId, *key);
        spdlog::info("[GUARDIAN] {} recovered on {}: its old key's {} connections here closed",
                     citizenId, json::getString(entry, "source_node").substr(0, 12), closed);
      }
    }
  });
}

}  // namespace mox::node::replication
