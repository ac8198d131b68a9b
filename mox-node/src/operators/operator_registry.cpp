/*
 * Vets, signs, checks and stores the records that say which operator a node serves. A voter runs
 * checkCandidate on its own database and signs the outcome with signVerdict; signRecord gathers
 * the verdicts and takes its status from tally. On arrival, storeRecord puts a record through
 * checkedRecord, which repeats the signature checks and the tally, then compares it with the held
 * row before writing. Signing and checking both build their text in signedText. The database
 * functions share the operator_registry table, which ensureRegistrySchema must have created.
 */
#include "operators/operator_registry.h"

#include <set>

#include <spdlog/spdlog.h>

#include "mesh/peer_messages.h"
#include "startup/operator_id.h"
#include "storage/governance_params.h"

namespace mox::node::operators {
namespace {

using json::Json;

// Each kind of object has its own tag, so a signature over a verdict cannot pass as one over a
// record. Changing a tag voids the signatures already made under it.
constexpr std::string_view kVerdictTag = "mox-operator-verdict-v1\n";
constexpr std::string_view kRecordTag = "mox-operator-record-v1\n";
constexpr std::int64_t kDefaultMaxNodes = 10;

// Drops `sig` from a copy, so the signer, who has no signature yet, and the checker, who has one,
// reach the same bytes. All other fields are covered: one changed or added later breaks the
// signature.
std::string signedText(std::string_view tag, const Json& object) {
  Json withoutSig = object;
  withoutSig.erase("sig");
  return std::string(tag) + json::compact(withoutSig);
}

std::string signHex(std::string_view tag, const Json& object, const Signer& sign) {
  return crypto::toHex(sign(crypto::asBytes(signedText(tag, object))));
}

// Whether `keyHex` is the key of `nodeId` and signed `object`.
bool signedBy(std::string_view tag, const Json& object, std::string_view nodeId,
              std::string_view keyHex) {
  const auto key = crypto::fromHex(keyHex);
  const auto sig = crypto::fromHex(json::getString(object, "sig"));
  // The node ID must be the SHA-256 hex of the public key. This ties the key carried in the object
  // to the node it names; without it a node could be signed for with any key.
  if (!key || key->size() != crypto::kEd25519PublicKeySize || !sig ||
      sig->size() != crypto::kEd25519SignatureSize ||
      crypto::sha256Hex(crypto::asBytes(*key)) != nodeId) {
    return false;
  }
  return crypto::ed25519Verify(*key, crypto::asBytes(signedText(tag, object)), *sig);
}

std::optional<std::int64_t> intField(const Json& object, std::string_view key) {
  const auto* value = json::find(object, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<std::int64_t>();
}

}  // namespace

void ensureRegistrySchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS operator_registry (
  node_id      TEXT PRIMARY KEY,
  public_key   TEXT NOT NULL,
  operator_id  TEXT NOT NULL,
  status       TEXT NOT NULL,
  asked        INTEGER NOT NULL,
  decided_at   INTEGER NOT NULL,
  record       TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS operator_registry_operator ON operator_registry (operator_id, status);
)sql");
}

VetCheck checkCandidate(sqlite::Database& db, std::string_view candidate,
                        std::string_view operatorId) {
  if (!isWellFormedOperatorId(operatorId)) return {false, "operator ID is not well formed"};
  const bool enrolled =
      db.queryOne("SELECT 1 AS k FROM citizens WHERE quendal_id = ?1", operatorId).has_value();
  // The second query runs only for an ID that was not found, and tells an empty citizens table
  // from one that lacks this operator.
  if (!enrolled && db.queryOne("SELECT 1 AS k FROM citizens LIMIT 1")) {
    return {false, "operator is not enrolled"};
  }
  const auto maxNodes =
      storage::GovernanceParams(db).getInt("operator_max_nodes", kDefaultMaxNodes);
  // The candidate is left out, so vetting a node again does not count it against its own operator.
  // With the default limit of 10, nine other registered nodes pass and ten are refused.
  const auto others = json::getInt(
      *db.queryOne("SELECT COUNT(*) AS n FROM operator_registry WHERE operator_id = ?1 AND "
                   "status = ?2 AND node_id <> ?3",
                   operatorId, kRegistered, candidate),
      "n");
  if (others >= maxNodes) return {false, "operator runs the most nodes allowed"};
  return {true, ""};
}

Json signVerdict(std::string_view candidate, std::string_view operatorId, const VetCheck& check,
                 std::string_view voterId, std::string_view voterKey, std::int64_t nowMs,
                 const Signer& sign) {
  Json verdict{{"candidate", std::string(candidate)},
               {"operator_id", std::string(operatorId)},
               {"voter", std::string(voterId)},
               {"voter_key", std::string(voterKey)},
               {"approve", check.approve},
               {"reason", check.reason},
               {"ts", nowMs}};
  verdict["sig"] = signHex(kVerdictTag, verdict, sign);
  return verdict;
}

bool verdictValid(const Json& verdict, std::string_view candidate, std::string_view operatorId) {
  if (!verdict.is_object()) return false;
  const auto* approve = json::find(verdict, "approve");
  const auto voter = json::getString(verdict, "voter");
  // A verdict is bound to one candidate and one operator, so it cannot be reused for another
  // pairing, and a candidate cannot vote for itself.
  return approve && approve->is_boolean() && json::getString(verdict, "candidate") == candidate &&
         json::getString(verdict, "operator_id") == operatorId && voter != candidate &&
         intField(verdict, "ts") &&
         signedBy(kVerdictTag, verdict, voter, json::getString(verdict, "voter_key"));
}

// Majorities are strict and taken of the peers asked, not of those who answered, so silence helps
// neither side. Of 5 asked, 3 approvals register (6 > 5) and 2 do not; of 4 asked, a split of 2 to
// 2 stays pending.
std::string_view tally(std::size_t asked, std::size_t approvals, std::size_t refusals) {
  if (asked == 0) return kRegistered;  // alone on its network
  if (approvals * 2 > asked) return kRegistered;
  if (refusals * 2 > asked) return kRevoked;
  return kPending;
}

Json signRecord(std::string_view nodeId, std::string_view publicKeyHex,
                std::string_view operatorId, std::size_t asked, const std::vector<Json>& verdicts,
                std::int64_t nowMs, const Signer& sign) {
  std::size_t approvals = 0;
  for (const auto& v : verdicts) approvals += json::getBool(v, "approve");
  Json record{{"node_id", std::string(nodeId)},
              {"public_key", std::string(publicKeyHex)},
              {"operator_id", std::string(operatorId)},
              {"status", std::string(tally(asked, approvals, verdicts.size() - approvals))},
              {"asked", static_cast<std::int64_t>(asked)},
              {"decided_at", nowMs},
              {"verdicts", Json(verdicts)}};
  record["sig"] = signHex(kRecordTag, record, sign);
  return record;
}

std::optional<Json> checkedRecord(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto nodeId = json::getString(record, "node_id");
  const auto operatorId = json::getString(record, "operator_id");
  const auto asked = intField(record, "asked");
  const auto* verdicts = json::find(record, "verdicts");
  // The shape checks come before the costlier signature check. With no more verdicts than peers
  // asked, approvals plus refusals stay within `asked`, so at most one side can have a majority.
  if (!mesh::isNodeId(nodeId) || !isWellFormedOperatorId(operatorId) || !asked || *asked < 0 ||
      *asked > static_cast<std::int64_t>(kVetPanel) || !intField(record, "decided_at") ||
      !verdicts || !verdicts->is_array() ||
      verdicts->size() > static_cast<std::size_t>(*asked) ||
      !signedBy(kRecordTag, record, nodeId, json::getString(record, "public_key"))) {
    return std::nullopt;
  }
  std::set<std::string> voters;
  std::size_t approvals = 0;
  for (const auto& verdict : *verdicts) {
    if (!verdictValid(verdict, nodeId, operatorId)) return std::nullopt;
    // One voter counts once, and a repeat voids the whole record; otherwise one approval copied
    // three times would carry a panel of five.
    if (!voters.insert(json::getString(verdict, "voter")).second) return std::nullopt;
    approvals += json::getBool(verdict, "approve");
  }
  // The status is worked out again rather than believed, so a node cannot sign `registered` over
  // verdicts that do not add up to it.
  if (json::getString(record, "status") !=
      tally(static_cast<std::size_t>(*asked), approvals, verdicts->size() - approvals)) {
    return std::nullopt;
  }
  return record;
}

std::optional<RegistryEntry> findEntry(sqlite::Database& db, std::string_view nodeId) {
  const auto row = db.queryOne(
      "SELECT node_id, public_key, operator_id, status, asked, decided_at, record "
      "FROM operator_registry WHERE node_id = ?1",
      nodeId);
  if (!row) return std::nullopt;
  // A stored text that does not parse gives an empty object; the other fields still come from
  // their own columns.
  auto record = json::parse(json::getString(*row, "record"));
  return RegistryEntry{json::getString(*row, "node_id"),
                       json::getString(*row, "public_key"),
                       json::getString(*row, "operator_id"),
                       json::getString(*row, "status"),
                       json::getInt(*row, "asked"),
                       json::getInt(*row, "decided_at"),
                       record ? std::move(*record) : Json::object()};
}

StoreOutcome storeRecord(sqlite::Database& db, const Json& record, RecordSource source,
                         std::string* why) {
  const auto refused = [why](std::string_view reason) {
    if (why) *why = reason;
    return StoreOutcome::Refused;
  };
  // Nothing is read from the record until this passes, so the plain getters below meet fields
  // already checked.
  if (!checkedRecord(record)) return refused("its signatures or its tally do not hold");
  const auto nodeId = json::getString(record, "node_id");
  const auto decidedAt = json::getInt(record, "decided_at");
  const auto asked = json::getInt(record, "asked");
  const auto held = findEntry(db, nodeId);
  // An equal time counts as already held, so a record that comes round again is not written twice.
  if (held && held->decidedAt >= decidedAt) return StoreOutcome::Unchanged;
  if (asked == 0 && source == RecordSource::Peer) {
    return refused("registered alone, without the verdict of any peer");
  }
  if (asked == 0 && held && held->asked > 0) return refused("alone over its peers' decision");
  // node_id is the primary key, so REPLACE leaves one row per node, its latest accepted decision.
  db.execute(
      "INSERT OR REPLACE INTO operator_registry "
      "(node_id, public_key, operator_id, status, asked, decided_at, record) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      nodeId, json::getString(record, "public_key"), json::getString(record, "operator_id"),
      json::getString(record, "status"), asked, decidedAt, json::compact(record));
  return StoreOutcome::Stored;
}

std::vector<Json> allRecords(sqlite::Database& db) {
  std::vector<Json> records;
  // Rows that do not parse are skipped. node_id settles the order of equal times.
  for (const auto& row :
       db.query("SELECT record FROM operator_registry ORDER BY decided_at, node_id")) {
    if (auto record = json::parse(json::getString(row, "record"))) {
      records.push_back(std::move(*record));
    }
  }
  return records;
}

std::int64_t operatorsRegistered(sqlite::Database& db) {
  // DISTINCT counts an operator once however many nodes it runs. COUNT gives a row even for an
  // empty table, so the result can be dereferenced.
  return json::getInt(*db.queryOne("SELECT COUNT(DISTINCT operator_id) AS n FROM "
                                   "operator_registry WHERE status = ?1",
                                   kRegistered),
                      "n");
}

std::vector<std::string> registeredNodesOf(sqlite::Database& db, std::string_view operatorId) {
  std::vector<std::string> nodes;
  for (const auto& row : db.query("SELECT node_id FROM operator_registry WHERE operator_id = ?1 "
                                  "AND status = ?2 ORDER BY decided_at, node_id",
                                  operatorId, kRegistered)) {
    nodes.push_back(json::getString(row, "node_id"));
  }
  return nodes;
}

}  // namespace mox::node::operators
