#include "academy/pioneer_store.h"

namespace mox::node::academy {

void PioneerStore::ensureSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS pioneers (
  quendal_id               TEXT PRIMARY KEY,
  pioneer_code             TEXT NOT NULL DEFAULT '',
  rank                     TEXT NOT NULL DEFAULT 'apprentice',
  relay_engineer_at        INTEGER NOT NULL DEFAULT 0,
  enrollment_agent_at      INTEGER NOT NULL DEFAULT 0,
  protocol_specialist_at   INTEGER NOT NULL DEFAULT 0,
  referral_count           INTEGER NOT NULL DEFAULT 0,
  total_earned_seeds       INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS pioneer_questions (
  id              INTEGER PRIMARY KEY,
  specialisation  TEXT NOT NULL,
  question        TEXT NOT NULL,
  option_a        TEXT NOT NULL,
  option_b        TEXT NOT NULL,
  option_c        TEXT NOT NULL,
  option_d        TEXT NOT NULL,
  correct         TEXT NOT NULL CHECK (correct IN ('A', 'B', 'C', 'D')),
  active          INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS pioneer_attempts (
  assessment_id   INTEGER PRIMARY KEY AUTOINCREMENT,
  quendal_id      TEXT NOT NULL,
  specialisation  TEXT NOT NULL,
  question_ids    TEXT NOT NULL DEFAULT '[]',
  started_at      INTEGER NOT NULL,
  submitted_at    INTEGER NOT NULL DEFAULT 0,
  score           INTEGER NOT NULL DEFAULT 0,
  passed          INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS pioneer_attempts_by_citizen
  ON pioneer_attempts (quendal_id, specialisation, started_at);
)sql");
}

std::optional<PioneerRecord> PioneerStore::pioneer(std::string_view citizenId) {
  auto row = _db.queryOne(
      "SELECT quendal_id, pioneer_code, rank, relay_engineer_at, enrollment_agent_at, "
      "protocol_specialist_at, referral_count, total_earned_seeds FROM pioneers "
      "WHERE quendal_id = ?1",
      citizenId);
  if (!row) return std::nullopt;
  PioneerRecord p;
  p.citizenId = json::getString(*row, "quendal_id");
  p.pioneerCode = json::getString(*row, "pioneer_code");
  p.rank = json::getString(*row, "rank", kDefaultRank);
  p.certifiedAt[0] = json::getInt(*row, "relay_engineer_at");
  p.certifiedAt[1] = json::getInt(*row, "enrollment_agent_at");
  p.certifiedAt[2] = json::getInt(*row, "protocol_specialist_at");
  p.referralCount = json::getInt(*row, "referral_count");
  p.totalEarnedSeeds = json::getInt(*row, "total_earned_seeds");
  return p;
}

TrackAttempts PioneerStore::attempts(std::string_view citizenId, std::string_view track,
                                     std::int64_t nowMs) {
  auto row = _db.queryOne(
      "SELECT COALESCE(SUM(CASE WHEN submitted_at > 0 AND passed = 0 AND started_at > ?3 "
      "THEN 1 ELSE 0 END), 0) AS failed, COALESCE(MAX(started_at), 0) AS last "
      "FROM pioneer_attempts WHERE quendal_id = ?1 AND specialisation = ?2",
      citizenId, track, nowMs - kAttemptWindowMs);
  if (!row) return {};
  return {json::getInt(*row, "failed"), json::getInt(*row, "last")};
}

}  // namespace mox::node::academy
