#pragma once
// The certification programme as the node keeps it: each certified citizen's record (pioneer
// code, rank, when each track was certified, referrals and earnings), the question bank, and
// every assessment attempt with its result.
//
// The question bank ships with the node (pioneer_questions.json, built into the binary) and is
// written into `pioneer_questions` at start-up under each question's stable id; a question that
// leaves the file is deactivated, never deleted, so attempts that drew it can still be graded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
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
// Failed attempts within the window after which a track is closed until the oldest leaves it.
inline constexpr std::int64_t kMaxFailedAttempts = 3;
inline constexpr std::int64_t kPassMark = 85;
// An assessment draws this many questions; the bank must hold at least kMinimumQuestions.
inline constexpr std::size_t kQuestionsPerAssessment = 15;
inline constexpr std::size_t kMinimumQuestions = 10;

// The index of `track` in kTracks, or nothing for an unknown track.
std::optional<std::size_t> trackIndex(std::string_view track);

// The bank's text as it ships with the node.
std::string_view shippedQuestionBank();

struct Question {
  std::int64_t id = 0;
  std::string specialisation;
  std::string text;
  std::string options[4];  // A, B, C, D
  char correct = 'A';
};

// The questions of a bank text ({"questions": [...]}); throws std::runtime_error naming the
// first entry that is not a question with a known track, four options and a letter.
std::vector<Question> parseQuestionBank(std::string_view text);

struct Attempt {
  std::int64_t assessmentId = 0;
  std::string citizenId;
  std::string specialisation;
  std::vector<std::int64_t> questionIds;
  std::int64_t startedAt = 0;
  std::int64_t submittedAt = 0;  // 0: not graded yet
  std::int64_t score = 0;
  bool passed = false;
};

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
  std::int64_t failedCount = 0;    // within kAttemptWindowMs
  std::int64_t lastAttempt = 0;    // ms; 0: never
  std::int64_t oldestFailed = 0;   // start of the oldest failure within the window; 0: none
};

class PioneerStore {
 public:
  explicit PioneerStore(sqlite::Database& db) : _db(db) {}
  static void ensureSchema(sqlite::Database& db);

  std::optional<PioneerRecord> pioneer(std::string_view citizenId);
  TrackAttempts attempts(std::string_view citizenId, std::string_view track, std::int64_t nowMs);

  // Writes `bank` under its ids (text, options and letter replaced in place, reactivated) and
  // deactivates every other question. Returns how many questions are active afterwards.
  std::size_t syncQuestions(const std::vector<Question>& bank);
  std::vector<Question> activeQuestions(std::string_view track);
  // The questions of `ids`, active or not, in that order; unknown ids are left out.
  std::vector<Question> questions(const std::vector<std::int64_t>& ids);

  // Records a started attempt and returns its assessment id.
  std::int64_t startAttempt(std::string_view citizenId, std::string_view track,
                            const std::vector<std::int64_t>& questionIds, std::int64_t nowMs);
  std::optional<Attempt> attempt(std::int64_t assessmentId);
  void recordGrade(std::int64_t assessmentId, std::int64_t score, bool passed, std::int64_t nowMs);
  // Records `track` as certified (once: a later pass keeps the first time), gives the citizen
  // their pioneer code on the first certification and recomputes the rank. Returns the record.
  PioneerRecord certify(std::string_view citizenId, std::string_view track, std::int64_t nowMs);

 private:
  sqlite::Database& _db;
};

}  // namespace mox::node::academy
