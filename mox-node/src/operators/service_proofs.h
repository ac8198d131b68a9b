#pragma once
// Proof of service: every node challenges each verified peer every probe interval (a random
// nonce the peer signs with its node key) and counts, per peer and service period, the
// challenges sent and the signed answers. Besides the counts it keeps, over the period's
// qualifying window (its last days), the first and last answer and the longest silence between
// answers: a node qualifies for the period when it answered from the window's start to the
// period's end with no silence longer than the allowed gap.
//
// Each node reports its counts to its peers, so a node's proof score is what the others
// measured of it: answered ÷ sent over their reports.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"

namespace mox::node::operators {

// A service period, its qualifying window (the period's last days), how often peers are
// challenged and the longest silence a qualifying node may have.
inline constexpr std::int64_t kServicePeriodMs = 30LL * 24 * 3600 * 1000;
inline constexpr std::int64_t kQualifyingWindowMs = 21LL * 24 * 3600 * 1000;
inline constexpr std::int64_t kChallengeIntervalMs = 10LL * 60 * 1000;
inline constexpr std::int64_t kMaxServiceGapMs = 60LL * 60 * 1000;

struct ServiceTimings {
  std::int64_t periodMs = kServicePeriodMs;
  std::int64_t windowMs = kQualifyingWindowMs;
  std::int64_t challengeMs = kChallengeIntervalMs;
  std::int64_t maxGapMs = kMaxServiceGapMs;

  // A shorter period for tests: the window keeps its share of the period, challenges and the
  // allowed gap shrink with it but stay long enough for a busy machine.
  static ServiceTimings forPeriod(std::int64_t periodMs);

  std::int64_t periodOf(std::int64_t ms) const { return ms / periodMs; }
  std::int64_t periodEnd(std::int64_t period) const { return (period + 1) * periodMs; }
  std::int64_t windowStart(std::int64_t period) const { return periodEnd(period) - windowMs; }
};

void ensureProofSchema(sqlite::Database& db);

// One prober's measure of one node in one period.
struct ServiceMeasure {
  std::string prober;
  std::string nodeId;
  std::int64_t periodId = 0;
  std::int64_t sent = 0;
  std::int64_t answered = 0;
  std::int64_t windowFirst = 0;  // 0: no answer inside the window yet
  std::int64_t windowLast = 0;
  std::int64_t maxGap = 0;

  json::Json toJson() const;
  static std::optional<ServiceMeasure> fromJson(const json::Json& row, std::string prober);
  bool qualifies(const ServiceTimings& timings) const;
};

// Counts a challenge sent by `prober` to `nodeId` at `atMs`.
void countChallenge(sqlite::Database& db, std::string_view prober, std::string_view nodeId,
                    std::int64_t atMs, const ServiceTimings& timings);
// Counts the signed answer to a challenge of the period `periodId`, arrived at `atMs`.
void countAnswer(sqlite::Database& db, std::string_view prober, std::string_view nodeId,
                 std::int64_t periodId, std::int64_t atMs, const ServiceTimings& timings);
// Keeps a peer's report of its own measures (replacing its earlier report of the same node and
// period).
void storeReport(sqlite::Database& db, const ServiceMeasure& measure);

std::vector<ServiceMeasure> measuresBy(sqlite::Database& db, std::string_view prober,
                                       std::int64_t periodId);
// answered ÷ sent of what the others measured of `nodeId` in the latest period they reported;
// 0 when nobody did.
double proofScore(sqlite::Database& db, std::string_view nodeId);

// The text a challenged node signs.
std::string challengeText(std::string_view challenger, std::string_view nonce);

}  // namespace mox::node::operators
