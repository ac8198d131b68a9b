/*
 * Judges governance records that came from a peer: each check passes, waits or refuses, and the
 * first comparison that fails decides. For polls, votes, proposals and signatures, the citizen's
 * signed request is verified first, and only then are the frame's fields and signing time compared
 * with the record built around it. A close carries no request of its own, so it is held against
 * the open poll and a recount that the caller has already made from stored votes.
 */
#include "governance/governance_peer_checks.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/protocol/envelope.h"
#include "gateway/signed_requests.h"
#include "governance/governance_rules.h"

namespace mox::node::governance {
namespace {

using json::Json;
using mesh::RecordCheck;

// An unknown key gives a wait instead of a refusal, because the citizen's enrolment may still
// reach this node. A request that fails verification is refused for good.
RecordCheck checkRequest(sqlite::Database& db, const Json& request, const std::string& citizenId,
                         std::string_view operation) {
  switch (checkSignedRequest(db, request, citizenId, operation)) {
    case RequestCheck::Valid:
      return RecordCheck::pass();
    case RequestCheck::KeyUnknown:
      return RecordCheck::wait(citizenId + " is not enrolled here yet");
    case RequestCheck::Invalid:
      break;
  }
  return RecordCheck::refuse(fmt::format("no {} signed by {}", operation, citizenId));
}

}  // namespace

RecordCheck checkPollCreation(sqlite::Database& db, const Poll& poll) {
  const auto request = json::parse(poll.request).value_or(Json());
  if (auto check = checkRequest(db, request, poll.createdBy, "POLL_CREATE"); !check.ok()) {
    return check;
  }
  const auto& frame = requestFrame(request);
  if (json::getString(frame, "tag") != poll.tag) {
    return RecordCheck::refuse("a poll its creator asked on another topic");
  }
  // The distance counts in both directions: a poll created at minute 100 needs a request signed
  // between minutes 90 and 110. Without this an old request could carry a newly dated poll.
  if (const auto at = frameSignedAt(frame); !at || std::llabs(*at - poll.createdAt) > kSignedSkewMs) {
    return RecordCheck::refuse("a poll opened far from when its creator asked");
  }
  return RecordCheck::pass();
}

RecordCheck checkVote(sqlite::Database& db, const Poll& poll, const Vote& vote,
                      const Json& request) {
  if (auto check = checkRequest(db, request, vote.citizenId, "POLL_VOTE"); !check.ok()) {
    return check;
  }
  const auto& frame = requestFrame(request);
  if (json::getString(frame, "poll_id") != vote.pollId) {
    return RecordCheck::refuse("a vote signed for another poll");
  }
  // The record names the option by index and the frame by text, so both must meet in this poll's
  // option list. The range tests come first because the subscript after them relies on a valid
  // index.
  if (vote.optionIndex < 0 || static_cast<std::size_t>(vote.optionIndex) >= poll.options.size() ||
      json::getString(frame, "option") != poll.options[static_cast<std::size_t>(vote.optionIndex)]) {
    return RecordCheck::refuse("a vote for another option than " + vote.citizenId + " chose");
  }
  // Only lateness is bounded here; a frame without a readable signing time is refused as well.
  if (const auto at = frameSignedAt(frame); !at || *at > poll.closesAt + kSignedSkewMs) {
    return RecordCheck::refuse("a vote signed after the poll closed");
  }
  return RecordCheck::pass();
}

RecordCheck checkProposal(sqlite::Database& db, const std::string& citizenId, std::int64_t epoch,
                          double usd, const Json& request) {
  if (auto check = checkRequest(db, request, citizenId, "MOX_VALUE_SUBMIT"); !check.ok()) {
    return check;
  }
  const auto& frame = requestFrame(request);
  const auto* proposed = json::find(frame, "proposed_usd");
  // The signed number is clamped before the comparison, so a signed 80 matches a record of 50. The
  // equality is exact, which means the record must hold the clamped value unrounded.
  if (!proposed || !proposed->is_number() ||
      std::clamp(proposed->get<double>(), kMinProposalUsd, kMaxProposalUsd) != usd) {
    return RecordCheck::refuse("a value other than " + citizenId + " proposed");
  }
  // The epoch the node that took it was in: near the time it was signed.
  const auto at = frameSignedAt(frame);
  // The allowed distance is 600,000 / 60,000 = 10 epochs: a proposal signed in epoch 100 is taken
  // for epochs 90 to 110.
  if (!at || std::llabs(valueEpochOf(*at) - epoch) > kSignedSkewMs / kValueEpochMs) {
    return RecordCheck::refuse("a proposal for an epoch far from when it was signed");
  }
  return RecordCheck::pass();
}

RecordCheck checkSignature(sqlite::Database& db, const Petition& petition,
                           const Signature& signature, const Json& request) {
  // The creator signs by asking for the petition.
  const auto* given = request.is_object() ? json::find(request, "frame") : nullptr;
  // The frame is read before it is verified, but only to choose which operation to demand;
  // checkRequest then has to confirm that operation. A creator who sends a PETITION_SIGN is
  // checked like any other signer.
  const bool creator = signature.citizenId == petition.createdBy && given &&
                       protocol::dispatchName(*given).value_or("") == "PETITION_CREATE";
  const auto operation = creator ? "PETITION_CREATE" : "PETITION_SIGN";
  if (auto check = checkRequest(db, request, signature.citizenId, operation); !check.ok()) {
    return check;
  }
  const auto& frame = requestFrame(request);
  // A creation request is matched by the switch it names, a signing request by the petition's id.
  if (creator ? json::getString(frame, "param_key") != petition.paramKey
              : json::getString(frame, "petition_id") != petition.petitionId) {
    return RecordCheck::refuse("a signature given to another petition");
  }
  if (const auto at = frameSignedAt(frame); !at || *at > petition.expiresAt + kSignedSkewMs) {
    return RecordCheck::refuse("a signature given after the petition ended");
  }
  return RecordCheck::pass();
}

RecordCheck checkClose(const Poll& open, const Poll& claimed,
                       const std::vector<std::int64_t>& recount, std::int64_t quorumHere,
                       std::int64_t nowMs) {
  // Such a close names no winner and writes nothing, which is the one kind accepted before
  // closesAt, and then only for a petition's poll.
  const bool withoutEffect = claimed.result.empty() && !claimed.applied;
  // Only a petition that passed closes its poll early, and that writes nothing.
  if (claimed.closedAt < open.closesAt && !(withoutEffect && !open.petitionId.empty())) {
    return RecordCheck::refuse("a poll closed before its time");
  }
  if (claimed.closedAt > nowMs + kSignedSkewMs) return RecordCheck::refuse("a close in the future");
  if (withoutEffect) return RecordCheck::pass();
  // Length and order count too: {3, 1} does not equal {3, 1, 0}, so the recount needs one slot per
  // option.
  if (claimed.finalTally != recount) {
    return RecordCheck::refuse(fmt::format("a tally of {} where the signed votes give {}",
                                           Json(claimed.finalTally).dump(), Json(recount).dump()));
  }
  // A recount of {2, 2} has no single top option, so a claim naming either option is refused.
  if (claimed.result != topOption(open, recount).value_or("")) {
    return RecordCheck::refuse("a result the signed votes do not give");
  }
  // A higher quorum than this node's is accepted, since enrolment counts may differ: where 7 are
  // needed here, a claim of 9 passes and 5 does not.
  if (claimed.quorumNeeded < quorumHere) {
    return RecordCheck::refuse(
        fmt::format("a quorum of {} where this node needs {}", claimed.quorumNeeded, quorumHere));
  }
  return RecordCheck::pass();
}

}  // namespace mox::node::governance
