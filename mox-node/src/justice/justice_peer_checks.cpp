/*
 * Decides whether a justice record from a peer may be taken, by comparing it with the request its
 * citizen signed. Each check first has the signature and operation verified through one shared
 * helper, then compares the signed frame with the record's own fields. The answer is pass, refuse,
 * or wait when the signer's key is not here yet. The verdict check reads no signature: it works
 * from a tally, so the votes behind that tally must have been checked beforehand.
 */
#include "justice/justice_peer_checks.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "gateway/signed_requests.h"

namespace mox::node::justice {
namespace {

using json::Json;
using mesh::RecordCheck;

// An unknown key gives wait rather than refuse, since the citizen may still arrive. An empty
// `caseId` skips the case comparison; checkCase passes it so because a trade's request names an
// order instead.
RecordCheck signedBy(sqlite::Database& db, const Json& request, const std::string& citizenId,
                     std::string_view operation, std::string_view caseId) {
  switch (checkSignedRequest(db, request, citizenId, operation)) {
    case RequestCheck::Valid:
      break;
    case RequestCheck::KeyUnknown:
      return RecordCheck::wait(citizenId + " is not enrolled here yet");
    case RequestCheck::Invalid:
      return RecordCheck::refuse(fmt::format("no {} signed by {}", operation, citizenId));
  }
  if (!caseId.empty() && json::getString(requestFrame(request), "case_id") != caseId) {
    return RecordCheck::refuse(fmt::format("a {} signed for another case", operation));
  }
  return RecordCheck::pass();
}

// Reads either field name and either pair of words into the two stored vote words; an unknown word
// gives an empty view.
std::string_view voteWord(const Json& frame) {
  auto word = json::getString(frame, "vote");
  if (word.empty()) word = json::getString(frame, "verdict");
  if (word == kConviction || word == kUphold) return kConviction;
  if (word == kDismissal || word == kDismiss) return kDismissal;
  return {};
}

}  // namespace

// Doubling avoids rounding: in a panel of 4, two convictions give 4 > 4, so nothing is decided
// yet, while three decide at once. At the end, 2 to 1 upholds and 1 to 1 dismisses.
std::optional<std::string_view> verdictOf(const Tally& tally, bool atEnd) {
  if (tally.conviction * 2 > tally.panel) return kUphold;
  if (tally.dismissal * 2 > tally.panel) return kDismiss;
  if (!atEnd) return std::nullopt;
  if (tally.conviction + tally.dismissal == 0) return kNoVerdict;
  return tally.conviction > tally.dismissal ? kUphold : kDismiss;
}

RecordCheck checkCase(sqlite::Database& db, const Case& c) {
  const bool trade = c.track == "exchange";
  const auto operation = trade ? "EXCHANGE_CONFIRM_DELIVERY" : "JUSTICE_DISPUTE_OPEN";
  if (auto check = signedBy(db, c.request, c.plaintiffId, operation, ""); !check.ok()) {
    return check;
  }
  const auto& frame = requestFrame(c.request);
  if (trade ? json::getString(frame, "order_id") != c.orderId || c.orderId.empty()
            : json::getString(frame, "case_id", c.caseId) != c.caseId) {
    return RecordCheck::refuse("a case its plaintiff did not open");
  }
  const auto at = frameSignedAt(frame);
  // A frame without a time is refused; a gap of exactly 600,000 ms still passes.
  if (!at || std::llabs(*at - c.createdAt) > kSignedSkewMs) {
    return RecordCheck::refuse("a case opened far from when its plaintiff asked");
  }
  return RecordCheck::pass();
}

RecordCheck checkAnswer(sqlite::Database& db, const Case& c, const Juror& seat) {
  if (auto check = signedBy(db, seat.answer, seat.jurorId, "JUSTICE_JUROR_RESPOND", c.caseId);
      !check.ok()) {
    return check;
  }
  const auto& frame = requestFrame(seat.answer);
  auto decision = json::getString(frame, "decision");
  if (decision.empty()) decision = json::getString(frame, "response");
  // An accept must come with an accepted seat, and any other decision with a seat that is not
  // accepted.
  if ((decision == "accept") != (seat.status == kAccepted)) {
    return RecordCheck::refuse("an answer " + seat.jurorId + " did not give");
  }
  return RecordCheck::pass();
}

RecordCheck checkBallot(sqlite::Database& db, const Case& c, const Juror& seat,
                        std::string_view vote) {
  if (auto check = signedBy(db, seat.ballot, seat.jurorId, "JUSTICE_VOTE", c.caseId);
      !check.ok()) {
    return check;
  }
  if (voteWord(requestFrame(seat.ballot)) != vote) {
    return RecordCheck::refuse("a vote " + seat.jurorId + " did not cast");
  }
  return RecordCheck::pass();
}

RecordCheck checkVerdict(const Case& c, std::string_view verdict, const Tally& tally,
                         std::int64_t closedAt, std::int64_t nowMs) {
  if (closedAt > nowMs + kSignedSkewMs) return RecordCheck::refuse("a verdict in the future");
  if (verdictOf(tally, false) == verdict) return RecordCheck::pass();
  // Short of a majority, the closing time must reach the case's end, less ten minutes for
  // differing clocks.
  if (closedAt + kSignedSkewMs >= c.expiresAt && verdictOf(tally, true) == verdict) {
    return RecordCheck::pass();
  }
  return RecordCheck::refuse(
      fmt::format("a verdict of {} the signed votes ({} uphold, {} dismiss of {} seated) do not "
                  "reach",
                  verdict, tally.conviction, tally.dismissal, tally.panel));
}

}  // namespace mox::node::justice
