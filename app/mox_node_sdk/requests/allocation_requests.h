#pragma once
// Inheritance allocations: the citizen's own allocations and locked total, creating and
// cancelling one, the two claim stages, the councils a citizen sits on and their votes, and
// the search for matured unclaimed allocations. Refusals (readable texts such as
// "Allocation not found") are returned as they came; a missing answer gives the no-response
// map, an empty allocation list or an empty list.

#include <QString>
#include <QStringList>

#include <chrono>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

using json::Json;

class AllocationRequests {
 public:
  AllocationRequests() = delete;

  static constexpr std::chrono::milliseconds kWait{10'000};
  static constexpr std::chrono::milliseconds kMoneyWait{15'000};

  // The reply (`allocations`, `total_locked_seeds`); {allocations: [], total_locked_seeds: 0}
  // when none came.
  static QCoro::Task<Json> fetchAllocationList(QString citizenId);
  static QCoro::Task<std::vector<Json>> fetchMyCouncils(QString citizenId);
  // Sends a copy of `fields` with the request type set.
  static QCoro::Task<Json> submitAllocationCreate(Json fields);
  static QCoro::Task<Json> cancelAllocation(QString citizenId, QString allocationId);
  static QCoro::Task<Json> claimStage1(QString claimantId, QString claimKeyHash);
  static QCoro::Task<Json> claimStage2(QString claimantId, QString allocationId,
                                       QStringList familyKeyHashes, QString statement);
  static QCoro::Task<Json> castCouncilVote(QString citizenId, qint64 councilId, QString vote);
  // The matches, read from the node's `results` (or `allocations`).
  static QCoro::Task<std::vector<Json>> searchUnclaimed(QString nameHash);
};

}  // namespace mox::sdk
