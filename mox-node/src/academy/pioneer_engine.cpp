/*
 * Runs the certification assessments: a citizen asks for their status, starts an assessment in one
 * track and submits the answers. Starting draws random questions and stores their ids with the
 * attempt; submitting grades against those stored ids, so it needs the assessment id that starting
 * returned. Grades and certifications live in the store, and the count of failed attempts read
 * from there decides whether another assessment may start.
 */
#include "academy/pioneer_engine.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <spdlog/spdlog.h>

#include "academy/pioneer_store.h"
#include "common/crypto/crypto.h"
#include "messaging/messaging_common.h"

namespace mox::node {
namespace {

using json::Json;
using namespace academy;

constexpr std::string_view kStatusType = "PIONEER_STATUS_RESULT";
constexpr std::string_view kStartedType = "PIONEER_ASSESSMENT_STARTED";
constexpr std::string_view kSubmitType = "PIONEER_SUBMIT_RESULT";
// A letter's position is the index of its option in Question::options, and citizens answer with
// the letter, so the order must not change.
constexpr const char* kLetters[] = {"A", "B", "C", "D"};

// A time of 0 stands for "never" and is sent as null.
Json timeOrNull(std::int64_t ms) {
  return ms > 0 ? Json(ms) : Json();
}

// Handed to SchemaGuard by the constructor. The tables have to be there before the question bank
// is synchronised into them.
void prepare(sqlite::Database& db) {
  PioneerStore::ensureSchema(db);
  const auto active = PioneerStore(db).syncQuestions(parseQuestionBank(shippedQuestionBank()));
  spdlog::info("[PIONEER] Question bank loaded: {} active questions", active);
}

// A whole number sent as a number or as decimal text.
std::optional<std::int64_t> wholeNumber(const Json& frame, std::string_view key) {
  const auto* value = json::find(frame, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const auto number = value->get<double>();
    // Below 9e15 a double still holds every whole number exactly, so the cast loses nothing: 12.0
    // gives 12, while 12.5, NaN and infinity give no value.
    if (std::floor(number) == number && std::abs(number) < 9e15) {
      return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
  }
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    // Eighteen digits always fit in 64 bits, so std::stoll cannot overflow. Signs, spaces and
    // empty text are turned down, while "007" gives 7.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoll(text);
  }
  return std::nullopt;
}

std::string spaced(std::string track) {
  std::replace(track.begin(), track.end(), '_', ' ');
  return track;
}

// `count` of `pool`, drawn uniformly at random without repeats.
std::vector<Question> draw(std::vector<Question> pool, std::size_t count) {
  // A shuffle that stops after `count` places: step i swaps in one of the questions from i
  // onwards. Drawing 2 of 5 picks first among 5, then among the remaining 4, and keeps the front
  // two. Writing the bound as i + 1 < size avoids wrapping below zero on an empty pool.
  for (std::size_t i = 0; i + 1 < pool.size() && i < count; ++i) {
    const auto left = static_cast<std::uint32_t>(pool.size() - i);
    std::swap(pool[i], pool[i + crypto::randomUniform(left)]);
  }
  pool.resize(std::min(count, pool.size()));
  return pool;
}

}  // namespace

// The handlers registered here hold `this`, so the engine must stay in place for as long as the
// gateway may call them.
PioneerEngine::PioneerEngine(CitizenGateway& gateway, DatabaseSource db)
    : _gateway(gateway), _db(SchemaGuard(std::move(db), &prepare)), _replies(gateway, true) {
  using Member = void (PioneerEngine::*)(const GatewayCall&);
  // The reply type stands beside the member so that a failure caught in the handler goes out under
  // the type the app is waiting for.
  struct Route {
    std::string_view operation;
    std::string_view reply;
    Member member;
  };
  static constexpr Route kRoutes[] = {
      {"PIONEER_GET_STATUS", kStatusType, &PioneerEngine::status},
      {"PIONEER_START_ASSESSMENT", kStartedType, &PioneerEngine::start},
      {"PIONEER_SUBMIT_ASSESSMENT", kSubmitType, &PioneerEngine::submit},
  };
  for (const auto& route : kRoutes) {
    _gateway.registerHandler(route.operation, [this, route](const GatewayCall& call) {
      try {
        (this->*route.member)(call);
      } catch (const std::exception& e) {
        // A failure is answered as one, never left to the app's time-out.
        spdlog::error("[PIONEER] {} of {} failed: {}", route.operation,
                      call.session->citizenId(), e.what());
        _gateway.send(*call.session, route.reply,
                      Json{{"success", false}, {"error", e.what()}, {"timestamp", _gateway.nowMs()}});
      }
    });
  }
}

// Answers for the citizen named in the frame and, unlike start and submit, asks for no signed
// HELLO. A citizen without a record still gets a successful reply, with zeros, nulls and false
// certifications.
void PioneerEngine::status(const GatewayCall& call) {
  const auto now = _gateway.nowMs();
  const auto citizenId = firstText(call.frame, {"quendal_id"});
  if (!citizenId) {
    _gateway.send(*call.session, kStatusType,
                  Json{{"success", false}, {"error", "MISSING_QUENDAL_ID"}, {"timestamp", now}});
    return;
  }
  auto& db = _db();
  PioneerStore store(db);
  const auto record = store.pioneer(*citizenId);
  const bool pioneer = record && record->certified();
  Json certs = Json::object();
  Json attempts = Json::object();
  // The index i selects both the track name and its time in certifiedAt, so the two must keep the
  // same order; the three "_at" fields below rely on it through the fixed indexes 0, 1 and 2.
  for (std::size_t i = 0; i < std::size(kTracks); ++i) {
    const std::string track(kTracks[i]);
    certs[track] = record && record->certifiedAt[i] > 0;
    const auto tried = store.attempts(*citizenId, track, now);
    attempts[track] = Json{{"failed_count", tried.failedCount},
                           {"last_attempt", timeOrNull(tried.lastAttempt)}};
  }
  const auto pool =
      db.queryOne("SELECT remaining_seeds FROM supply_pools WHERE pool_id = ?1", kPioneerPool);
  _gateway.send(
      *call.session, kStatusType,
      Json{{"success", true},
           {"quendal_id", *citizenId},
           {"is_pioneer", pioneer},
           {"pioneer_code",
            record && !record->pioneerCode.empty() ? Json(record->pioneerCode) : Json()},
           {"rank", pioneer ? Json(record->rank) : Json()},
           {"certs", certs},
           {"certifications", certs},
           {"relay_engineer_at", timeOrNull(record ? record->certifiedAt[0] : 0)},
           {"enrollment_agent_at", timeOrNull(record ? record->certifiedAt[1] : 0)},
           {"protocol_specialist_at", timeOrNull(record ? record->certifiedAt[2] : 0)},
           {"referral_count", record ? record->referralCount : 0},
           {"total_earned_seeds", record ? record->totalEarnedSeeds : 0},
           {"assessment_attempts", attempts},
           {"attempts_by_spec", attempts},
           {"pool_remaining", pool ? json::getInt(*pool, "remaining_seeds") : 0},
           {"timestamp", now}});
}

// The checks run from the cheapest to those that read the database, and the first that fails
// decides the error. Nothing is stored until all have passed. Refusals echo the track whenever the
// request named one.
void PioneerEngine::start(const GatewayCall& call) {
  const auto now = _gateway.nowMs();
  const auto track = json::getString(call.frame, "specialisation");
  Json echo = Json::object();
  if (!track.empty()) echo["specialisation"] = track;
  const auto refuse = [&](std::string_view error, Json extra = Json::object()) {
    _replies.refuse(call, kStartedType, echo, error, extra);
  };
  if (!call.session->signedHello()) return refuse("SIGNATURE_REQUIRED");
  if (json::getString(call.frame, "quendal_id").empty() || track.empty()) {
    return refuse("MISSING_FIELDS");
  }
  if (namesAnotherActor(call, {"quendal_id"})) return refuse("SENDER_MISMATCH");
  const auto index = trackIndex(track);
  if (!index) return refuse("INVALID_SPECIALISATION");

  const auto& citizen = actingCitizen(call);
  auto& db = _db();
  PioneerStore store(db);
  const auto record = store.pioneer(citizen);
  // Certification is per track, so holding one does not stop a citizen from being assessed in
  // another.
  if (record && record->certifiedAt[*index] > 0) return refuse("ALREADY_CERTIFIED");
  const auto tried = store.attempts(citizen, track, now);
  if (tried.failedCount >= kMaxFailedAttempts) {
    // The wait is counted from the oldest failure, not the latest: with failures at 10, 20 and 30
    // and a window of 100, it ends at 110.
    return refuse("COOLDOWN", Json{{"cooldown_until", tried.oldestFailed + kAttemptWindowMs}});
  }
  const auto pool = store.activeQuestions(track);
  if (pool.size() < kMinimumQuestions) return refuse("INSUFFICIENT_QUESTIONS");

  // The draw gives the whole pool when that is smaller than kQuestionsPerAssessment; grading
  // divides by the number of ids stored, so a shorter assessment is still scored out of 100.
  const auto drawn = draw(pool, kQuestionsPerAssessment);
  std::vector<std::int64_t> ids;
  Json questions = Json::array();
  // The ids are collected for the stored attempt while the reply is built. The correct letter is
  // left out of what the citizen receives.
  for (const auto& q : drawn) {
    ids.push_back(q.id);
    Json options = Json::object();
    for (std::size_t i = 0; i < 4; ++i) options[kLetters[i]] = q.options[i];
    questions.push_back(Json{{"id", q.id}, {"question", q.text}, {"options", options}});
  }
  const auto assessmentId = store.startAttempt(citizen, track, ids, now);
  // The remaining count already excludes this attempt: with one earlier failure and a limit of 3,
  // this is attempt 2 and 1 remains. The cooldown check above keeps it from going below zero.
  const auto attemptNumber = tried.failedCount + 1;
  _replies.succeed(call, kStartedType, Json::object(),
                   Json{{"assessment_id", assessmentId},
                        {"specialisation", track},
                        {"attempt_number", attemptNumber},
                        {"attempts_remaining", kMaxFailedAttempts - attemptNumber},
                        {"questions", questions}});
}

// Grades an attempt once and answers from the stored result. The id may come as a number or as
// decimal text, and is echoed in refusals once it could be read.
void PioneerEngine::submit(const GatewayCall& call) {
  const auto now = _gateway.nowMs();
  const auto assessmentId = wholeNumber(call.frame, "assessment_id");
  Json echo = Json::object();
  if (assessmentId) echo["assessment_id"] = *assessmentId;
  const auto refuse = [&](std::string_view error) {
    _replies.refuse(call, kSubmitType, echo, error);
  };
  if (!call.session->signedHello()) return refuse("SIGNATURE_REQUIRED");
  const auto* answers = json::find(call.frame, "answers");
  if (json::getString(call.frame, "quendal_id").empty() || !assessmentId || !answers ||
      !answers->is_object()) {
    return refuse("MISSING_FIELDS");
  }
  if (namesAnotherActor(call, {"quendal_id"})) return refuse("SENDER_MISMATCH");

  auto& db = _db();
  PioneerStore store(db);
  auto attempt = store.attempt(*assessmentId);
  // An unknown id and another citizen's attempt get the same answer, so the reply does not reveal
  // which ids exist.
  if (!attempt || attempt->citizenId != actingCitizen(call)) {
    return refuse("ASSESSMENT_NOT_FOUND");
  }
  // An attempt already graded skips this block, so sending it again, for instance after a lost
  // reply, returns the first grade and ignores the new answers.
  if (attempt->submittedAt == 0) {
    // Only the drawn questions count, each under its own id; anything else in the answers is
    // ignored.
    std::int64_t right = 0;
    for (const auto& q : store.questions(attempt->questionIds)) {
      const auto given = json::getString(*answers, std::to_string(q.id));
      // A missing answer reads as empty text and counts as wrong, as does anything longer than one
      // character. The comparison is case-sensitive.
      if (given.size() == 1 && given[0] == q.correct) ++right;
    }
    // The total is the number of questions drawn, not of answers given, so skipped questions lower
    // the score. Rounding is to the nearest whole percent: 2 right of 3 gives 67. An attempt
    // without questions scores 0 instead of dividing by zero.
    const auto total = static_cast<std::int64_t>(attempt->questionIds.size());
    const auto score =
        total > 0 ? std::llround(100.0 * static_cast<double>(right) / static_cast<double>(total))
                  : 0;
    const bool passed = score >= kPassMark;
    // The grade and the certification are committed together, so a pass is not stored without the
    // certification it earns.
    sqlite::Transaction tx(db);
    store.recordGrade(attempt->assessmentId, score, passed, now);
    if (passed) store.certify(attempt->citizenId, attempt->specialisation, now);
    tx.commit();
    // Read again so that the reply shows the stored grade, the same way a repeated submission
    // does.
    attempt = store.attempt(*assessmentId);
    spdlog::info("[PIONEER] {} scored {}% in {} ({})", attempt->citizenId, score,
                 attempt->specialisation, passed ? "passed" : "not passed");
  }
  _replies.succeed(call, kSubmitType, echo, _graded(store, *attempt, now));
}

// Builds the result from the stored attempt for first and repeated submissions alike. The failures
// are counted afresh at nowMs, so a later repeat may report other attempt numbers with the same
// score.
Json PioneerEngine::_graded(PioneerStore& store, const Attempt& attempt,
                            std::int64_t nowMs) const {
  const auto& track = attempt.specialisation;
  if (attempt.passed) {
    const auto record = store.pioneer(attempt.citizenId);
    return Json{{"passed", true},
                {"score", attempt.score},
                {"specialisation", track},
                {"badge_earned", track},
                {"rank", record ? record->rank : std::string(kDefaultRank)},
                {"message", "Congratulations! You are now a certified " + spaced(track) +
                                " on the MOX Network."}};
  }
  const auto used = store.attempts(attempt.citizenId, track, nowMs).failedCount;
  return Json{{"passed", false},
              {"score", attempt.score},
              {"pass_mark", kPassMark},
              {"specialisation", track},
              {"attempts_used", used},
              {"attempts_remaining", std::max<std::int64_t>(0, kMaxFailedAttempts - used)},
              {"message", "Score: " + std::to_string(attempt.score) + "%. Need " +
                              std::to_string(kPassMark) + "% to pass. " +
                              (attempt.score >= 70 ? "Close! Review the topics you missed."
                                                   : "Study the knowledge guide and try again.")}};
}

}  // namespace mox::node
