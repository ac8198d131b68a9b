#pragma once
// The community value vote: the current rate with this epoch's vote count, and the citizen's
// proposal. A missing answer gives the no-response map; refusals ("Invalid fields",
// "Not enrolled") are returned as they came.

#include <QString>

#include <chrono>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

using json::Json;

class GovernanceRequests {
 public:
  GovernanceRequests() = delete;

  static constexpr std::chrono::milliseconds kWait{10'000};

  static QCoro::Task<Json> getMoxValueStatus(QString citizenId);
  static QCoro::Task<Json> submitMoxValueProposal(QString citizenId, double proposedUsd);
};

}  // namespace mox::sdk
