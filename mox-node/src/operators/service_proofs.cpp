/*
 * Keeps the counts behind proof of service, one row per prober, node and period. countChallenge
 * creates the row and countAnswer then updates it; measuresBy reads one prober's rows, toJson and
 * fromJson carry them between nodes, and storeReport files a received one in the same table.
 * qualifies judges a single measure, while proofScore sums those of the other probers.
 */
#include "operators/service_proofs.h"

#include <algorithm>

#include "mesh/peer_messages.h"

namespace mox::node::operators {
namespace {

using json::Json;

// Floors for short periods, where scaling alone would give a few milliseconds or 0.
constexpr std::int64_t kShortestChallengeMs = 250;
constexpr std::int64_t kGapInChallenges = 8;

ServiceMeasure fromRow(const Json& row) {
  return {json::getString(row, "prober"),      json::getString(row, "node_id"),
          json::getInt(row, "period_id"),      json::getInt(row, "sent"),
          json::getInt(row, "answered"),       json::getInt(row, "window_first"),
          json::getInt(row, "window_last"),    json::getInt(row, "max_gap")};
}

}  // namespace

ServiceTimings ServiceTimings::forPeriod(std::int64_t periodMs) {
  ServiceTimings t;
  t.periodMs = periodMs;
  // Multiplying before dividing keeps precision; for 30 days the product is about 4.7e18, within
  // the int64 limit of about 9.2e18. A period of 60,000 ms gives a window of 42,000, challenges
  // every 250 (13 before the floor) and a gap of 2,000 (83 before it).
  t.windowMs = periodMs * kQualifyingWindowMs / kServicePeriodMs;
  t.challengeMs =
      std::max(periodMs * kChallengeIntervalMs / kServicePeriodMs, kShortestChallengeMs);
  t.maxGapMs = std::max(periodMs * kMaxServiceGapMs / kServicePeriodMs,
                        kGapInChallenges * t.challengeMs);
  return t;
}

void ensureProofSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS operator_proofs (
  prober        TEXT NOT NULL,
  node_id       TEXT NOT NULL,
  period_id     INTEGER NOT NULL,
  sent          INTEGER NOT NULL DEFAULT 0,
  answered      INTEGER NOT NULL DEFAULT 0,
  window_first  INTEGER NOT NULL DEFAULT 0,
  window_last   INTEGER NOT NULL DEFAULT 0,
  max_gap       INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (prober, node_id, period_id)
);
CREATE INDEX IF NOT EXISTS operator_proofs_node ON operator_proofs (node_id, period_id);
)sql");
}

Json ServiceMeasure::toJson() const {
  return Json{{"node_id", nodeId},          {"period_id", periodId},
              {"sent", sent},               {"answered", answered},
              {"window_first", windowFirst}, {"window_last", windowLast},
              {"max_gap", maxGap}};
}

std::optional<ServiceMeasure> ServiceMeasure::fromJson(const Json& row, std::string prober) {
  if (!row.is_object()) return std::nullopt;
  for (const char* key :
       {"period_id", "sent", "answered", "window_first", "window_last", "max_gap"}) {
    const auto* value = json::find(row, key);
    if (!value || !value->is_number_integer() || value->get<std::int64_t>() < 0) {
      return std::nullopt;
    }
  }
  auto m = fromRow(row);
  // The prober comes from the caller, not from the row, so a report cannot name another node as
  // its author.
  m.prober = std::move(prober);
  if (!mesh::isNodeId(m.nodeId) || m.answered > m.sent) return std::nullopt;
  return m;
}

// The first and last answers bound the silence at the window's edges, maxGap the silence between
// them. Without the edge tests a node with a single answer, whose maxGap is 0, would pass.
bool ServiceMeasure::qualifies(const ServiceTimings& t) const {
  return answered > 0 && windowFirst > 0 && windowFirst <= t.windowStart(periodId) + t.maxGapMs &&
         windowLast >= t.periodEnd(periodId) - t.maxGapMs && maxGap <= t.maxGapMs;
}

// The time of sending picks the period. The first challenge inserts the row, later ones add to it.
void countChallenge(sqlite::Database& db, std::string_view prober, std::string_view nodeId,
                    std::int64_t atMs, const ServiceTimings& timings) {
  db.execute(
      "INSERT INTO operator_proofs (prober, node_id, period_id, sent) VALUES (?1, ?2, ?3, 1) "
      "ON CONFLICT (prober, node_id, period_id) DO UPDATE SET sent = sent + 1",
      prober, nodeId, timings.periodOf(atMs));
}

void countAnswer(sqlite::Database& db, std::string_view prober, std::string_view nodeId,
                 std::int64_t periodId, std::int64_t atMs, const ServiceTimings& timings) {
  // The period is that of the challenge, so an answer arriving just after the period's end still
  // counts in it.
  const bool inWindow = atMs >= timings.windowStart(periodId);
  // SQLite reads the old row on the right of each SET, so max_gap uses the previous window_last:
  // last 1,000 and now 1,500 give 500. `answered` cannot pass `sent`, and without a row from
  // countChallenge nothing is written.
  db.execute(
      "UPDATE operator_proofs SET answered = MIN(sent, answered + 1), "
      "max_gap = CASE WHEN ?4 AND window_first > 0 THEN MAX(max_gap, ?5 - window_last) "
      "ELSE max_gap END, "
      "window_first = CASE WHEN ?4 AND window_first = 0 THEN ?5 ELSE window_first END, "
      "window_last = CASE WHEN ?4 THEN ?5 ELSE window_last END "
      "WHERE prober = ?1 AND node_id = ?2 AND period_id = ?3",
      prober, nodeId, periodId, inWindow ? 1 : 0, atMs);
}

void storeReport(sqlite::Database& db, const ServiceMeasure& m) {
  db.execute(
      "INSERT OR REPLACE INTO operator_proofs (prober, node_id, period_id, sent, answered, "
      "window_first, window_last, max_gap) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      m.prober, m.nodeId, m.periodId, m.sent, m.answered, m.windowFirst, m.windowLast, m.maxGap);
}

std::vector<ServiceMeasure> measuresBy(sqlite::Database& db, std::string_view prober,
                                       std::int64_t periodId) {
  std::vector<ServiceMeasure> out;
  for (const auto& row : db.query("SELECT * FROM operator_proofs WHERE prober = ?1 AND "
                                  "period_id = ?2 ORDER BY node_id",
                                  prober, periodId)) {
    out.push_back(fromRow(row));
  }
  return out;
}

double proofScore(sqlite::Database& db, std::string_view nodeId) {
  // The node's own rows are left out of both the sums and the choice of period. Summing first
  // weighs probers by the challenges they sent: 90 of 100 and 10 of 50 give 100/150, about 0.67.
  const auto row = db.queryOne(
      "SELECT COALESCE(SUM(sent), 0) AS sent, COALESCE(SUM(answered), 0) AS answered "
      "FROM operator_proofs WHERE node_id = ?1 AND prober <> ?1 AND period_id = "
      "(SELECT MAX(period_id) FROM operator_proofs WHERE node_id = ?1 AND prober <> ?1)",
      nodeId);
  const auto sent = json::getInt(*row, "sent");
  return sent > 0 ? static_cast<double>(json::getInt(*row, "answered")) /
                        static_cast<double>(sent)
                  : 0.0;
}

// Naming the challenger makes an answer signed for one peer useless to another; the nonce ties it
// to one challenge.
std::string challengeText(std::string_view challenger, std::string_view nonce) {
  return "mox-operator-proof-v1|" + std::string(challenger) + "|" + std::string(nonce);
}

}  // namespace mox::node::operators
