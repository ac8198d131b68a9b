#pragma once
// What this node checks before it takes a governance record from a peer, all here: a vote or a
// petition signature counts only with the citizen's own signed request for it, and a poll's
// close only when the signed votes this node holds give the result it claims. A node's word
// on a count is never enough, so one hostile peer cannot change a parameter.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "governance/governance_store.h"
#include "mesh/peer_refusals.h"

namespace mox::node::governance {

// How far a citizen's signature may lie after the deadline it was made for (clocks differ).
inline constexpr std::int64_t kSignedSkewMs = 10 * 60'000;

// A poll from a peer: its creator's signed POLL_CREATE of its topic, near when it was made. A
// petition's poll has none: its petition's signatures opened it.
mesh::RecordCheck checkPollCreation(sqlite::Database& db, const Poll& poll);

// A vote from a peer: the citizen's signed POLL_VOTE for this poll and this option, made
// before the poll closed. `request` is {quendal_id, frame}.
mesh::RecordCheck checkVote(sqlite::Database& db, const Poll& poll, const Vote& vote,
                            const json::Json& request);

// A value proposal from a peer: the citizen's signed MOX_VALUE_SUBMIT of this value, in this
// epoch.
mesh::RecordCheck checkProposal(sqlite::Database& db, const std::string& citizenId,
                                std::int64_t epoch, double usd, const json::Json& request);

// A petition signature from a peer: the citizen's signed PETITION_SIGN of this petition, or
// the creator's PETITION_CREATE of its switch.
mesh::RecordCheck checkSignature(sqlite::Database& db, const Petition& petition,
                                 const Signature& signature, const json::Json& request);

// A poll's close as a peer tells it, against the open poll held here: not before its time
// (unless its petition ended it), a tally equal to `recount` (the signed votes held here), the
// one top option of that recount as its result, and a quorum no lower than `quorumHere`.
mesh::RecordCheck checkClose(const Poll& open, const Poll& claimed,
                             const std::vector<std::int64_t>& recount, std::int64_t quorumHere,
                             std::int64_t nowMs);

}  // namespace mox::node::governance
