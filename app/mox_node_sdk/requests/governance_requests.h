#pragma once
// Governance: the community value vote (the current rate with this epoch's vote count, and the
// citizen's proposal), the network's governance parameters, polls on the constitution's
// protocols and settings, and petitions to switch a protocol off.
//
// The value requests give the no-response map when no answer came; the others give nothing,
// so that a screen can tell silence from a refusal. Refusals are returned as they came.

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

using json::Json;

// A poll the citizen puts to the network.
struct PollProposal {
  QString citizenId;
  QString pollId;  // "poll_<ms>_<tag>"
  QString tag;
  QString title;
  QStringList options;
  int durationMinutes = 0;
  QString direction;
};

class GovernanceRequests {
 public:
  GovernanceRequests() = delete;

  static constexpr std::chrono::milliseconds kWait{10'000};
  static constexpr std::chrono::milliseconds kParamsWait{8'000};
  static constexpr std::chrono::milliseconds kCreateWait{12'000};

  static QCoro::Task<Json> getMoxValueStatus(QString citizenId);
  static QCoro::Task<Json> submitMoxValueProposal(QString citizenId, double proposedUsd);

  // POLL_LIST_RESULT for `status` "open" or "closed".
  static QCoro::Task<std::optional<Json>> listPolls(QString status, QString citizenId);
  // GOV_PARAMS_ALL: every parameter as the node holds it.
  static QCoro::Task<std::optional<Json>> governanceParams();
  static QCoro::Task<std::optional<Json>> createPoll(PollProposal proposal);
  // The answer that names this poll: two votes in flight never share one.
  static QCoro::Task<std::optional<Json>> votePoll(QString citizenId, QString pollId,
                                                   QString option);

  static QCoro::Task<std::optional<Json>> listPetitions();
  // The answer that names this petition.
  static QCoro::Task<std::optional<Json>> signPetition(QString petitionId);
  // A petition to switch `paramKey` off; asking for it is the creator's signature.
  static QCoro::Task<std::optional<Json>> createPetition(QString paramKey, QString title,
                                                         QString description);
};

}  // namespace mox::sdk
