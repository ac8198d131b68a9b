#pragma once
// The network's registry of operator nodes: which node serves for which operator, and whether
// its peers let it in.
//
// A node that names an operator asks a few random verified peers to vet it. Each peer checks
// the operator's citizen ID on its own ledger — well formed, enrolled, and not already running
// `operator_max_nodes` other registered nodes — and signs its verdict. The node gathers the
// verdicts into its record: registered when most of the peers asked approve, revoked when most
// refuse, pending otherwise. The record, signed by the node, goes to every node, and each one
// checks every verdict's signature and the tally before it keeps it. A node with no peer at all
// (the first node of a network) registers itself.
//
// While a ledger holds no citizen yet, nobody can be enrolled: its verdicts approve every
// well-formed ID within the limit, so the nodes that start a network can meet before its first
// citizen does.
//
// Signed texts are a tag line and the compact JSON of the object without its `sig`, keys in the
// order sent (as the peer envelope is signed).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/sqlite/sqlite.h"

namespace mox::node::operators {

// Peers asked to vet one node.
inline constexpr std::size_t kVetPanel = 5;

inline constexpr std::string_view kRegistered = "registered";
inline constexpr std::string_view kRevoked = "revoked";
inline constexpr std::string_view kPending = "pending";

using Signer = std::function<crypto::Bytes(crypto::ByteView)>;

void ensureRegistrySchema(sqlite::Database& db);

// ---- verdicts
// {candidate, operator_id, voter, voter_key, approve, reason, ts, sig}
struct VetCheck {
  bool approve = false;
  std::string reason;  // why a refusal refuses; "" when approved
};
// What this ledger says of `operatorId` running node `candidate`.
VetCheck checkCandidate(sqlite::Database& db, std::string_view candidate,
                        std::string_view operatorId);
json::Json signVerdict(std::string_view candidate, std::string_view operatorId,
                       const VetCheck& check, std::string_view voterId, std::string_view voterKey,
                       std::int64_t nowMs, const Signer& sign);
// Whether `verdict` is a sound, signed verdict on `candidate` running for `operatorId`.
bool verdictValid(const json::Json& verdict, std::string_view candidate,
                  std::string_view operatorId);

// Registered / revoked / pending from the verdicts of `asked` peers.
std::string_view tally(std::size_t asked, std::size_t approvals, std::size_t refusals);

// ---- records
// {node_id, public_key, operator_id, status, asked, decided_at, verdicts, sig}
json::Json signRecord(std::string_view nodeId, std::string_view publicKeyHex,
                      std::string_view operatorId, std::size_t asked,
                      const std::vector<json::Json>& verdicts, std::int64_t nowMs,
                      const Signer& sign);
// Nothing when the record's signature, a verdict or the tally does not check out.
std::optional<json::Json> checkedRecord(const json::Json& record);

struct RegistryEntry {
  std::string nodeId;
  std::string publicKey;
  std::string operatorId;
  std::string status;
  std::int64_t asked = 0;
  std::int64_t decidedAt = 0;
  json::Json record;
};
std::optional<RegistryEntry> findEntry(sqlite::Database& db, std::string_view nodeId);

enum class StoreOutcome { Stored, Unchanged, Refused };
// Where a record comes from: this node's own, or a peer's. A peer's record must carry the
// verdicts of the peers its node asked: one a node made alone is its own business, so that a
// fresh key cannot register itself with every other node.
enum class RecordSource { Own, Peer };
// Keeps a checked record unless this registry holds a newer one for the node; a record a node
// made alone never replaces one its peers decided. `why`, when given, says why it was refused.
StoreOutcome storeRecord(sqlite::Database& db, const json::Json& record,
                         RecordSource source = RecordSource::Own, std::string* why = nullptr);

// Every record held, oldest decision first (for a peer just met).
std::vector<json::Json> allRecords(sqlite::Database& db);
// Operators with at least one registered node.
std::int64_t operatorsRegistered(sqlite::Database& db);
// The registered nodes of `operatorId`, first registered first.
std::vector<std::string> registeredNodesOf(sqlite::Database& db, std::string_view operatorId);

}  // namespace mox::node::operators
