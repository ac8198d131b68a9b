#pragma once
// Requests about the node and the citizen's standing: the in-app node core's announcement, the
// connected node's statistics, the periodic proof of life, and the network's economy snapshot,
// which is read over plain HTTP from the node's public HTTP port instead of the WebSocket.

#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

class NodeRequests {
 public:
  static constexpr std::chrono::milliseconds kStatsWait{10'000};
  static constexpr std::chrono::milliseconds kLivenessWait{10'000};
  static constexpr std::chrono::milliseconds kSnapshotConnectTimeout{5'000};
  static constexpr std::chrono::milliseconds kSnapshotResponseTimeout{8'000};
  // A snapshot is a few kilobytes; anything far larger is not one.
  static constexpr qint64 kMaxSnapshotBytes = 1024 * 1024;

  NodeRequests() = delete;

  // NODE_REGISTER, the hop-bridge registration, then LEDGER_SYNC_REQUEST (answered through the
  // ledger-sync handler). Waits only until each is written.
  static QCoro::Task<void> registerNode();
  // The node's NODE_STATS_RESULT, or nothing.
  static QCoro::Task<std::optional<json::Json>> getNodeStats();
  // The next proof-of-life deadline (ms since the epoch, as decimal text; empty text when the
  // node accepted without one). Nothing when no answer came or the node refused.
  static QCoro::Task<std::optional<QString>> submitLivenessCheck(QString citizenId,
                                                                 QString proofHash);
  // GET /economy/snapshot from the current node's host (else the first discovered node) on the
  // public HTTP port (80 in the field, NodeDiscovery's setting). Never throws.
  static QCoro::Task<std::optional<json::Json>> getEconomySnapshot();

 private:
  friend struct NodeRequestsTestAccess;
  // The host the snapshot is fetched from; empty when none is known.
  static QString _snapshotHost();
};

}  // namespace mox::sdk
