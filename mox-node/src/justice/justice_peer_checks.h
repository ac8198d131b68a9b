#pragma once
// What this node checks before it takes a justice record from a peer, all here: a case comes
// with the plaintiff's signed request, a juror's answer and vote with the juror's own signed
// request, and a verdict only when the signed votes held here reach it. A node's word on a
// vote or a verdict is never enough, so one hostile peer cannot close a case or move its bond
// or escrow.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/sqlite/sqlite.h"
#include "justice/justice_store.h"
#include "mesh/peer_refusals.h"

namespace mox::node::justice {

// How far a signature may lie from the moment it was made for (clocks differ).
inline constexpr std::int64_t kSignedSkewMs = 10 * 60'000;

// The verdict the votes reach now (`atEnd`: the case's time is up), or nothing yet: more than
// half of the panel on one side decides at once; at the end the larger side wins, a tie
// dismisses, and no vote at all is no verdict.
std::optional<std::string_view> verdictOf(const Tally& tally, bool atEnd);

// A case this node does not hold: the plaintiff's signed request opened it (JUSTICE_DISPUTE_OPEN
// of this case, or the dispute of this trade), near when it was made.
mesh::RecordCheck checkCase(sqlite::Database& db, const Case& c);

// A seat's answer (accepted or declined) with the juror's signed JUSTICE_JUROR_RESPOND.
mesh::RecordCheck checkAnswer(sqlite::Database& db, const Case& c, const Juror& seat);

// A vote with the juror's signed JUSTICE_VOTE of this case and this side.
mesh::RecordCheck checkBallot(sqlite::Database& db, const Case& c, const Juror& seat,
                              std::string_view vote);

// A verdict as a peer tells it, against the votes held here: the one they reach now, or at
// the case's end once `closedAt` is past it.
mesh::RecordCheck checkVerdict(const Case& c, std::string_view verdict, const Tally& tally,
                               std::int64_t closedAt, std::int64_t nowMs);

}  // namespace mox::node::justice
