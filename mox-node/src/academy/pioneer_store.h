#pragma once
// The certification programme as the node keeps it: each certified citizen's record (pioneer
// code, rank, when each track was certified, referrals and earnings), the question bank, and
// every assessment attempt with its result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite/sqlite.h"

namespace mox::node::academy {

// The three tracks, in the order the app lists them.
inline constexpr std::string_view kTracks[] = {"relay_engineer", "enrollment_agent",
                                               "protocol_specialist"};
inline constexpr std::string_view kDefaultRank = "apprentice";
// The supply pool that pays the programme's rewards.
inline constexpr std::string_view kPioneerPool = "pioneer";
// Failed attempts count against a citizen over this window.
inline constexpr std::int64_t kAttemptWindowMs = 48LL * 3600 * 1000;

struct PioneerRecord {
  std::string citizenId;
  std::string pioneerCode;
  std::string rank{kDefaultRank};
  // Certification times in ms, one per track of kTracks, in that order; 0: not certified.
  std::int64_t certifiedAt[3] = {0, 0, 0};
  std::int64_t referralCount = 0;
  std::int64_t totalEarnedSeeds = 0;

  bool certified() const { return certifiedAt[0] > 0 || certifiedAt[1] > 0 || certifiedAt[2] > 0; }
};

struct TrackAttempts {
  std::int64_t failedCount = 0;  // within kAttemptWindowMs
  std::int64_t lastAttempt = 0;  // ms; 0: never
};

class PioneerStore {
 public:
  explicit PioneerStore(sqlite::Database& db) : _db(db) {}
  static void ensureSchema(sqlite::Database& db);

  std::optional<PioneerRecord> pioneer(std::string_view citizenId);
  TrackAttempts attempts(std::string_view citizenId, std::string_view track, std::int64_t nowMs);

 private:
  sqlite::Database& _db;
};

}  // namespace mox::node::academy
