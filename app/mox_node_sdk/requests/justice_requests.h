#pragma once
// The justice system from the citizen's side: own cases, jury invitations, opening a dispute,
// answering a jury invitation, verdict votes and panel expansion.
//
// The app makes the case id of a dispute it opens, so the wait for the node's answer matches
// that case and no other. Votes and jury answers travel under the app's names and the node's
// (`verdict`/`vote`, `response`/`decision`). Refusals are returned as they came; a missing
// answer gives the no-response map, or an empty case list for the two lists.

#include <QString>
#include <QStringList>

#include <chrono>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

using json::Json;

class JusticeRequests {
 public:
  JusticeRequests() = delete;

  static constexpr std::chrono::milliseconds kListWait{10'000};
  static constexpr std::chrono::milliseconds kOpenWait{15'000};
  static constexpr std::chrono::milliseconds kPanelWait{10'000};
  static constexpr std::chrono::milliseconds kVoteWait{15'000};
  static constexpr std::chrono::milliseconds kRespondWait{10'000};

  // Cases where the citizen is plaintiff or defendant.
  static QCoro::Task<Json> getJusticeMyCases(QString citizenId);
  // Cases where the citizen is an invited or accepted juror.
  static QCoro::Task<Json> listOpenDisputes(QString citizenId);
  // The description travels as the case's `memo`; `evidenceImages` travel only when there are
  // some.
  static QCoro::Task<Json> openJusticeDispute(QString defendantId, QString evidenceHash,
                                              QString description, QStringList evidenceImages,
                                              QString ownId);
  static QCoro::Task<Json> expandJuryPanel(QString caseId, QString requesterId);
  // `verdict` is "uphold_plaintiff" or "dismiss".
  static QCoro::Task<Json> castJusticeVote(QString caseId, QString jurorId, QString verdict);
  // `response` is "accept" or "decline".
  static QCoro::Task<Json> respondToJuryDuty(QString caseId, QString response, QString jurorId);

  // "CASE-" + 16 random upper-case hex digits, as the node makes them.
  static QString makeCaseId();
  // The node's vote word for a verdict: "conviction", "dismissal", or the verdict itself.
  static QString voteForVerdict(const QString& verdict);
};

}  // namespace mox::sdk
