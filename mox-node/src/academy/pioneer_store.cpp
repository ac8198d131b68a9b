/*
 * Keeps the certification programme in three SQLite tables and converts between their rows and the
 * structs of the header. Bank text goes through parseQuestionBank into syncQuestions, which
 * decides what activeQuestions can offer for a draw. An attempt row then ties the steps of an
 * assessment together: startAttempt saves the drawn ids, attempt and questions bring them back for
 * grading, recordGrade closes the row, and certify turns a pass into a dated track and a new rank.
 * ensureSchema has to run on the database first, as the other members assume its tables.
 */
#include "academy/pioneer_store.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/crypto/crypto.h"

namespace mox::node::academy {
namespace {

// Keys inside a bank entry's options object; position i fills Question::options[i], so A lands at
// 0 and D at 3.
constexpr const char* kLetters[] = {"A", "B", "C", "D"};
// Certification column of each track, in the order of kTracks and PioneerRecord::certifiedAt. One
// index from trackIndex is used on all three, so reordering just one of them would date the wrong
// track.
constexpr const char* kTrackColumns[] = {"relay_engineer_at", "enrollment_agent_at",
                                         "protocol_specialist_at"};

// Writes the ids as a JSON array such as [12,5,40], keeping the order given; attempt() parses the
// same form back.
std::string idList(const std::vector<std::int64_t>& ids) {
  json::Json list = json::Json::array();
  for (const auto id : ids) list.push_back(id);
  return list.dump();
}

// The first rule that fits wins, so the tests run from the highest rank down. Three certificates
// give master even without referrals; otherwise 100 referrals give master, 25 to 99 senior and 1
// to 24 pioneer. One certificate and no referral leaves a citizen at kDefaultRank.
std::string rankFor(const PioneerRecord& record) {
  const bool allThree = std::all_of(std::begin(record.certifiedAt), std::end(record.certifiedAt),
                                    [](std::int64_t at) { return at > 0; });
  if (allThree || record.referralCount >= 100) return "master";
  if (record.referralCount >= 25) return "senior";
  if (record.referralCount >= 1) return "pioneer";
  return std::string(kDefaultRank);
}

}  // namespace

std::optional<std::size_t> trackIndex(std::string_view track) {
  for (std::size_t i = 0; i < std::size(kTracks); ++i) {
    if (kTracks[i] == track) return i;
  }
  return std::nullopt;
}

// All or nothing: the first bad entry throws and no partial bank is returned. Repeated ids are not
// refused here; in syncQuestions the later entry then overwrites the earlier one.
std::vector<Question> parseQuestionBank(std::string_view text) {
  const auto doc = json::parse(text);
  if (!doc) throw std::runtime_error("question bank: not JSON");
  const auto* list = json::find(*doc, "questions");
  if (!list || !list->is_array()) throw std::runtime_error("question bank: no questions list");
  std::vector<Question> bank;
  for (const auto& entry : *list) {
    Question q;
    // bank holds the entries accepted so far, so its size plus one is the position of the current
    // entry: after two good entries, a fault in the next is reported as entry 3.
    const auto where = [&] { return "question bank: entry " + std::to_string(bank.size() + 1); };
    const auto* id = json::find(entry, "id");
    if (!id || !id->is_number_integer() || id->get<std::int64_t>() <= 0) {
      throw std::runtime_error(where() + ": no positive id");
    }
    q.id = id->get<std::int64_t>();
    q.specialisation = json::getString(entry, "specialisation");
    if (!trackIndex(q.specialisation)) throw std::runtime_error(where() + ": unknown track");
    q.text = json::getString(entry, "question");
    const auto* options = json::find(entry, "options");
    for (std::size_t i = 0; i < 4; ++i) {
      q.options[i] = options ? json::getString(*options, kLetters[i]) : std::string();
      if (q.options[i].empty()) throw std::runtime_error(where() + ": an option is missing");
    }
    const auto letter = json::getString(entry, "correct");
    // Exactly one capital letter passes: C is accepted, c and AB are not. The CHECK on the correct
    // column demands the same, so a parsed bank cannot break it in syncQuestions.
    if (q.text.empty() || letter.size() != 1 || letter[0] < 'A' || letter[0] > 'D') {
      throw std::runtime_error(where() + ": no question text or no valid letter");
    }
    q.correct = letter[0];
    bank.push_back(std::move(q));
  }
  return bank;
}

// Can be run again on an existing database, but IF NOT EXISTS leaves a table that is already there
// as it is: a column added to this text would not reach it. AUTOINCREMENT keeps assessment ids
// from being reused, and the index serves the citizen and track filter of attempts().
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

// Failures are placed in the window by their start, not their submission, and an attempt that was
// never submitted is no failure. With now at hour 200 the window opens after hour 152, so failures
// started at hours 150, 160 and 170 give a count of 2 and an oldest of hour 160. The last attempt
// is taken over all rows of the track, whatever their result or age. Without any rows SUM, MAX and
// MIN are null, which COALESCE turns into 0.
TrackAttempts PioneerStore::attempts(std::string_view citizenId, std::string_view track,
                                     std::int64_t nowMs) {
  auto row = _db.queryOne(
      "SELECT COALESCE(SUM(CASE WHEN submitted_at > 0 AND passed = 0 AND started_at > ?3 "
      "THEN 1 ELSE 0 END), 0) AS failed, COALESCE(MAX(started_at), 0) AS last, "
      "COALESCE(MIN(CASE WHEN submitted_at > 0 AND passed = 0 AND started_at > ?3 "
      "THEN started_at END), 0) AS oldest "
      "FROM pioneer_attempts WHERE quendal_id = ?1 AND specialisation = ?2",
      citizenId, track, nowMs - kAttemptWindowMs);
  if (!row) return {};
  return {json::getInt(*row, "failed"), json::getInt(*row, "last"), json::getInt(*row, "oldest")};
}

std::size_t PioneerStore::syncQuestions(const std::vector<Question>& bank) {
  // Everything is switched off first and the bank's questions switched on again, so one
  // transaction has to cover both; stopping in between would leave questions inactive that are
  // still in the bank. With 1, 2 and 3 stored and a bank of 2, 3 and 4, question 1 ends up
  // inactive.
  sqlite::Transaction tx(_db);
  _db.execute("UPDATE pioneer_questions SET active = 0");
  for (const auto& q : bank) {
    _db.execute(
        "INSERT INTO pioneer_questions (id, specialisation, question, option_a, option_b, "
        "option_c, option_d, correct, active) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1) "
        "ON CONFLICT (id) DO UPDATE SET specialisation = excluded.specialisation, "
        "question = excluded.question, option_a = excluded.option_a, "
        "option_b = excluded.option_b, option_c = excluded.option_c, "
        "option_d = excluded.option_d, correct = excluded.correct, active = 1",
        q.id, q.specialisation, q.text, q.options[0], q.options[1], q.options[2], q.options[3],
        std::string(1, q.correct));
  }
  tx.commit();
  // Counted from the table rather than taken from bank.size(), so an id that occurs twice in the
  // bank counts once.
  const auto row = _db.queryOne("SELECT COUNT(*) AS n FROM pioneer_questions WHERE active = 1");
  return row ? static_cast<std::size_t>(json::getInt(*row, "n")) : 0;
}

namespace {

Question questionOf(const json::Json& row) {
  Question q;
  q.id = json::getInt(row, "id");
  q.specialisation = json::getString(row, "specialisation");
  q.text = json::getString(row, "question");
  q.options[0] = json::getString(row, "option_a");
  q.options[1] = json::getString(row, "option_b");
  q.options[2] = json::getString(row, "option_c");
  q.options[3] = json::getString(row, "option_d");
  const auto letter = json::getString(row, "correct", "A");
  q.correct = letter.empty() ? 'A' : letter[0];
  return q;
}

constexpr const char* kQuestionColumns =
    "SELECT id, specialisation, question, option_a, option_b, option_c, option_d, correct "
    "FROM pioneer_questions ";

}  // namespace

std::vector<Question> PioneerStore::activeQuestions(std::string_view track) {
  std::vector<Question> out;
  for (const auto& row : _db.query(std::string(kQuestionColumns) +
                                       "WHERE specialisation = ?1 AND active = 1 ORDER BY id",
                                   track)) {
    out.push_back(questionOf(row));
  }
  return out;
}

// One lookup per id keeps the order of ids, which a single query over the whole set would not
// promise. The result can be shorter than ids, so match questions by their id and not by position.
std::vector<Question> PioneerStore::questions(const std::vector<std::int64_t>& ids) {
  std::vector<Question> out;
  for (const auto id : ids) {
    if (auto row = _db.queryOne(std::string(kQuestionColumns) + "WHERE id = ?1", id)) {
      out.push_back(questionOf(*row));
    }
  }
  return out;
}

// Leaves submitted_at, score and passed at their default of 0, which is what marks the attempt as
// not graded yet.
std::int64_t PioneerStore::startAttempt(std::string_view citizenId, std::string_view track,
                                        const std::vector<std::int64_t>& questionIds,
                                        std::int64_t nowMs) {
  _db.execute(
      "INSERT INTO pioneer_attempts (quendal_id, specialisation, question_ids, started_at) "
      "VALUES (?1, ?2, ?3, ?4)",
      citizenId, track, idList(questionIds), nowMs);
  // assessment_id is the table's rowid, so this is the new attempt's id, provided no other insert
  // runs on the connection in between.
  return _db.lastInsertRowId();
}

// Looks the attempt up by its id alone, whoever started it; a caller acting for one citizen has to
// compare citizenId itself.
std::optional<Attempt> PioneerStore::attempt(std::int64_t assessmentId) {
  auto row = _db.queryOne(
      "SELECT assessment_id, quendal_id, specialisation, question_ids, started_at, "
      "submitted_at, score, passed FROM pioneer_attempts WHERE assessment_id = ?1",
      assessmentId);
  if (!row) return std::nullopt;
  Attempt a;
  a.assessmentId = json::getInt(*row, "assessment_id");
  a.citizenId = json::getString(*row, "quendal_id");
  a.specialisation = json::getString(*row, "specialisation");
  // A list that does not parse gives an attempt without questions rather than an error, and
  // elements that are not integers are skipped.
  const auto ids = json::parse(json::getString(*row, "question_ids", "[]"));
  if (ids && ids->is_array()) {
    for (const auto& id : *ids) {
      if (id.is_number_integer()) a.questionIds.push_back(id.get<std::int64_t>());
    }
  }
  a.startedAt = json::getInt(*row, "started_at");
  a.submittedAt = json::getInt(*row, "submitted_at");
  a.score = json::getInt(*row, "score");
  a.passed = json::getInt(*row, "passed") != 0;
  return a;
}

// Overwrites whatever grade the row holds, so the caller has to see submittedAt at 0 before
// grading. nowMs must be above 0, or the attempt would still read as ungraded.
void PioneerStore::recordGrade(std::int64_t assessmentId, std::int64_t score, bool passed,
                               std::int64_t nowMs) {
  _db.execute(
      "UPDATE pioneer_attempts SET submitted_at = ?2, score = ?3, passed = ?4 "
      "WHERE assessment_id = ?1",
      assessmentId, nowMs, score, passed ? 1 : 0);
}

PioneerRecord PioneerStore::certify(std::string_view citizenId, std::string_view track,
                                    std::int64_t nowMs) {
  const auto index = trackIndex(track);
  // Refused before anything is read or written, since the index also picks the column name below.
  if (!index) throw std::invalid_argument("unknown track");
  // A citizen without a row starts from an empty record, so the first certificate and later ones
  // take the same path.
  auto record = pioneer(citizenId).value_or(PioneerRecord{});
  record.citizenId = std::string(citizenId);
  if (record.pioneerCode.empty()) {
    // Derived from the citizen ID alone, so the same citizen would get the same code again: PI-
    // and the first eight hex digits of the hash in capitals.
    auto hex = crypto::sha256Hex(citizenId).substr(0, 8);
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    record.pioneerCode = "PI-" + hex;
  }
  if (record.certifiedAt[*index] <= 0) record.certifiedAt[*index] = nowMs;
  // Must follow the line that dates the track, because rankFor counts this certificate too: with
  // two tracks already held, the third makes the citizen master here.
  record.rank = rankFor(record);
  // The column name cannot be a bound parameter, so it is joined into the text, from the fixed
  // kTrackColumns and never from the caller's track. On an existing row just the code, the rank
  // and this one track change; referrals, earnings and the other tracks keep their stored values.
  _db.execute(
      std::string("INSERT INTO pioneers (quendal_id, pioneer_code, rank, ") +
          kTrackColumns[*index] +
          ") VALUES (?1, ?2, ?3, ?4) ON CONFLICT (quendal_id) DO UPDATE SET "
          "pioneer_code = excluded.pioneer_code, rank = excluded.rank, " +
          kTrackColumns[*index] + " = excluded." + kTrackColumns[*index],
      citizenId, record.pioneerCode, record.rank, record.certifiedAt[*index]);
  return record;
}

}  // namespace mox::node::academy
