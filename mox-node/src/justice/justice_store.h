#pragma once
// What the justice engine keeps in the node database: the cases, and per case its jurors with
// their answer to the invitation and their vote. Cases made on other nodes are kept beside this
// node's own under the id they were made with, so a record that arrives twice is kept once.
//
// Every function runs inside whatever transaction its caller holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"

namespace mox::node::justice {

using json::Json;

inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kClosed = "closed";

// Verdicts, in the words citizens see.
inline constexpr std::string_view kUphold = "uphold_plaintiff";
inline constexpr std::string_view kDismiss = "dismiss";
inline constexpr std::string_view kNoVerdict = "no_verdict";

// A juror's seat: invited until they answer; a decline or silence past the window ends it.
inline constexpr std::string_view kInvited = "invited";
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kReplaced = "replaced";

// Votes, in the node's words.
inline constexpr std::string_view kConviction = "conviction";
inline constexpr std::string_view kDismissal = "dismissal";

struct Case {
  std::string caseId;
  std::string plaintiffId;
  std::string defendantId;
  std::string track;    // "transaction", or "exchange" for a disputed trade
  std::string txId;     // the transaction the claim is about, or empty
  std::string orderId;  // the disputed exchange order, or empty
  std::int64_t claimSeeds = 0;
  std::string memo;
  std::string evidenceHash;
  Json evidenceImages = Json::array();  // base64 texts
  std::int64_t bondSeeds = 0;
  std::string status{kOpen};
  std::string verdict;  // empty while open
  std::string originNode;
  std::int64_t createdAt = 0;
  std::int64_t expiresAt = 0;
  std::int64_t closedAt = 0;
  // The plaintiff's signed request that opened it ({quendal_id, frame}), which peers check.
  Json request;

  bool open() const { return status == kOpen; }
};

struct Juror {
  std::string caseId;
  std::string jurorId;
  std::string status{kInvited};
  std::int64_t invitedAt = 0;
  std::int64_t respondBy = 0;
  std::string vote;  // empty until cast
  std::int64_t votedAt = 0;
  // The juror's signed answer to the invitation and signed vote, which peers check.
  Json answer;
  Json ballot;

  // Counts toward the panel: not declined or replaced.
  bool seated() const { return status == kInvited || status == kAccepted; }
};

struct Tally {
  std::int64_t conviction = 0;
  std::int64_t dismissal = 0;
  std::int64_t panel = 0;  // seated jurors
};

// The peer forms of the records.
Json caseJson(const Case& c);
std::optional<Case> caseFromJson(const Json& record);
Json jurorJson(const Juror& j);
std::optional<Juror> jurorFromJson(const Json& record);

class JusticeStore {
 public:
  explicit JusticeStore(sqlite::Database& db) : _db(db) {}
  static void ensureSchema(sqlite::Database& db);

  bool insertCase(const Case& c);  // false when the id is taken
  std::optional<Case> findCase(std::string_view caseId);
  std::vector<Case> openCases();
  // Cases closed at `sinceMs` or later, in the order they closed.
  std::vector<Case> closedSince(std::int64_t sinceMs);
  // The citizen's cases as a party, and those where they hold a seat of `jurorStatuses`;
  // newest first.
  std::vector<Case> casesOf(std::string_view citizenId, bool asParty,
                            const std::vector<std::string_view>& jurorStatuses,
                            std::string_view status, std::int64_t limit);
  // Records the verdict of an open case; false when it had closed already.
  bool closeCase(std::string_view caseId, std::string_view verdict, std::int64_t nowMs);

  // Adds the seat, or moves an invited one on to `juror.status`; false when nothing changed.
  bool putJuror(const Juror& juror);
  std::optional<Juror> juror(std::string_view caseId, std::string_view jurorId);
  std::vector<Juror> jurors(std::string_view caseId);
  // Unanswered invitations of open cases: one citizen's, and those whose window ends by `dueBy`.
  std::vector<Juror> invitationsOf(std::string_view jurorId);
  std::vector<Juror> unansweredDue(std::int64_t dueBy);
  std::optional<std::int64_t> nextResponseDeadline();
  // False when the juror has voted already.
  bool recordVote(std::string_view caseId, std::string_view jurorId, std::string_view vote,
                  std::int64_t nowMs, const Json& ballot = Json());
  Tally tally(std::string_view caseId);

  // Enrolled citizens who could sit on the case: not a party, never seated on it.
  std::vector<std::string> candidates(const Case& c);

 private:
  sqlite::Database& _db;
};

}  // namespace mox::node::justice
