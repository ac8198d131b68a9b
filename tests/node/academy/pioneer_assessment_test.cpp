// The certification assessments behind the real citizen gateway, over a real SQLite file: the
// question bank that ships with the node, starting an assessment with every refusal, grading,
// the cooldown after three failures, and an assessment graded only once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "academy/pioneer_engine.h"
#include "academy/pioneer_store.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "ledger/ledger_store.h"
#include "storage/core_schema.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"
#include "support/fake_link.h"
#include "support/gateway_citizens.h"
#include "support/node_process.h"

namespace mox::node {
namespace {

using json::Json;
using test::FakeLink;
using LinkPtr = std::shared_ptr<FakeLink>;
using namespace academy;

const std::string kAda = "MOX-AAAA000000000001";
const std::string kBen = "MOX-BBBB000000000002";
// One hour in milliseconds, the unit of `now` and of the times the engine returns.
constexpr std::int64_t kHour = 3'600'000;

// Checks the questions that ship with the node, not the parser, so an editing mistake in the bank
// fails here. Ids and question texts must be unique over all tracks, not just within one.
TEST(PioneerQuestionBank, EachTrackShipsFifteenSoundQuestions) {
  const auto bank = parseQuestionBank(shippedQuestionBank());
  std::map<std::string, int> perTrack;
  std::set<std::int64_t> ids;
  std::set<std::string> texts;
  for (const auto& q : bank) {
    EXPECT_TRUE(ids.insert(q.id).second) << "repeated id " << q.id;
    EXPECT_TRUE(texts.insert(q.text).second) << "repeated question: " << q.text;
    // A set drops repeats, so it has four entries only when all four options differ. Two equal
    // options would leave a question with two identical answers, one of them graded wrong.
    const std::set<std::string> options(std::begin(q.options), std::end(q.options));
    EXPECT_EQ(options.size(), 4u) << "repeated option in " << q.id;
    EXPECT_TRUE(q.correct >= 'A' && q.correct <= 'D') << q.id;
    ++perTrack[q.specialisation];
  }
  // An assessment draws 15 different questions from one track, so a track with fewer could never
  // be started.
  for (const auto track : kTracks) {
    EXPECT_GE(perTrack[std::string(track)], 15) << track;
  }
}

// Every bad entry is parsed next to a good one. The throw shows that one bad entry refuses the
// whole bank; it is not skipped with the rest kept.
TEST(PioneerQuestionBank, RefusesAnEntryWithoutFourOptionsOrALetter) {
  const std::string good =
      R"({"id": 1, "specialisation": "relay_engineer", "question": "Q?",
          "options": {"A": "a", "B": "b", "C": "c", "D": "d"}, "correct": "A"})";
  // Parses the good entry alone first. Otherwise a fault in it would make all the cases below
  // throw for the wrong reason.
  EXPECT_EQ(parseQuestionBank(R"({"questions": [)" + good + "]}").size(), 1u);
  // In order: no option D, a correct letter outside A to D, an unknown track, and no id.
  for (const std::string bad :
       {R"({"id": 2, "specialisation": "relay_engineer", "question": "Q?",
           "options": {"A": "a", "B": "b", "C": "c"}, "correct": "A"})",
        R"({"id": 3, "specialisation": "relay_engineer", "question": "Q?",
           "options": {"A": "a", "B": "b", "C": "c", "D": "d"}, "correct": "E"})",
        R"({"id": 4, "specialisation": "chef", "question": "Q?",
           "options": {"A": "a", "B": "b", "C": "c", "D": "d"}, "correct": "A"})",
        R"({"specialisation": "relay_engineer", "question": "Q?",
           "options": {"A": "a", "B": "b", "C": "c", "D": "d"}, "correct": "A"})"}) {
    EXPECT_THROW(parseQuestionBank(R"({"questions": [)" + good + "," + bad + "]}"),
                 std::runtime_error)
        << bad;
  }
}

// Drives the certification engine through the gateway with two connected citizens. A test normally
// calls start(), builds answers with answersFor() and passes both to submit(); start()'s reply has
// to be kept, since it holds the assessment id and the drawn questions. Results depend on `now`,
// which a test moves by hand to reach or leave the cooldown.
class PioneerAssessmentTest : public ::testing::Test {
 protected:
  PioneerAssessmentTest() {
    db = sqlite::Database::open(dir.path() / "node.db");
    sqlite::migrate(db, storage::coreSchema());
    storage::GovernanceParams(db).seedDefaults();
    storage::SupplyPools(db).seedGenesis();
    ledger::ensureLedgerSchema(db);
    store.ensureSchema();
    gateway.setStore(&store);
    gateway.setNodeId([] { return std::string(64, 'a'); });
    gateway.setClocks([] { return std::chrono::steady_clock::time_point{}; },
                      [this] { return now; });
    // Both wallets are empty, and the tests still start and pass assessments, so taking one costs
    // no coins.
    test::enrolFunded(db, kAda, 0, now);
    test::enrolFunded(db, kBen, 0, now);
    ada = test::greetedLink(gateway, io, 1, kAda, now);
    ben = test::greetedLink(gateway, io, 2, kBen, now);
  }

  // Returns the newest reply of the given type if this frame produced one, otherwise null.
  // Comparing the counts keeps an earlier reply of the same type from being mistaken for it.
  Json ask(const LinkPtr& link, Json frame, const std::string& reply) {
    const auto before = link->ofType(reply).size();
    test::deliver(gateway, io, link, frame);
    const auto after = link->ofType(reply);
    return after.size() > before ? after.back() : Json();
  }
  // Fills in the citizen who owns the link; any link other than Ada's is taken for Ben's. Fields
  // in `extra` win over the defaults, which is how a test sends another citizen's id.
  Json start(const LinkPtr& link, const std::string& track, Json extra = Json::object()) {
    Json frame{{"type", "PIONEER_START_ASSESSMENT"},
               {"quendal_id", link == ada ? kAda : kBen},
               {"specialisation", track}};
    return ask(link, json::Json(merged(frame, extra)), "PIONEER_ASSESSMENT_STARTED");
  }
  // Only assessment_id is read from `started`, so a test can pass a small object with an id of its
  // own instead of a real reply.
  Json submit(const LinkPtr& link, const Json& started, Json answers) {
    return ask(link,
               Json{{"type", "PIONEER_SUBMIT_ASSESSMENT"},
                    {"quendal_id", link == ada ? kAda : kBen},
                    {"assessment_id", started["assessment_id"]},
                    {"answers", std::move(answers)}},
               "PIONEER_SUBMIT_RESULT");
  }
  Json status(const std::string& citizen) {
    return ask(ada, Json{{"type", "PIONEER_GET_STATUS"}, {"quendal_id", citizen}},
               "PIONEER_STATUS_RESULT");
  }
  // Answers to the drawn questions, the first `right` of them with the bank's letter and the
  // rest with another.
  Json answersFor(const Json& started, std::size_t right) {
    // The result maps each question id, as a string, to a letter. With 15 questions, `right` = 12
    // gives twelve right answers followed by three wrong ones, and 0 gives none right.
    Json answers = Json::object();
    std::size_t i = 0;
    for (const auto& q : started["questions"]) {
      // The letter has to come from the table, because the reply to the citizen leaves it out.
      const auto row = db.queryOne("SELECT correct FROM pioneer_questions WHERE id = ?1",
                                   q["id"].get<std::int64_t>());
      const auto letter = json::getString(*row, "correct");
      // Differs from the right letter in every case: B when that is A, and A for B, C or D.
      const std::string wrong = letter == "A" ? "B" : "A";
      answers[std::to_string(q["id"].get<std::int64_t>())] = i++ < right ? letter : wrong;
    }
    return answers;
  }

  test::TempDir dir;
  sqlite::Database db;
  GatewayStore store{db};
  asio::io_context io;
  CitizenGateway gateway{io};
  PioneerEngine pioneers{gateway, [this]() -> sqlite::Database& { return db; }};
  std::int64_t now = 1'700'000'000'000;
  LinkPtr ada, ben;
};

TEST_F(PioneerAssessmentTest, AStartDrawsFifteenDistinctQuestionsOfTheTrackWithoutLetters) {
  const auto started = start(ada, "enrollment_agent");
  ASSERT_EQ(started["success"], true) << started;
  EXPECT_EQ(started["specialisation"], "enrollment_agent");
  EXPECT_EQ(started["attempt_number"], 1);
  // The first of three attempts, which leaves two. Starting already uses one up, before anything
  // is submitted.
  EXPECT_EQ(started["attempts_remaining"], 2);
  ASSERT_EQ(started["questions"].size(), 15u);
  std::set<std::int64_t> ids;
  for (const auto& q : started["questions"]) {
    ids.insert(q["id"].get<std::int64_t>());
    EXPECT_EQ(q["options"].size(), 4u);
    const auto row = db.queryOne("SELECT specialisation FROM pioneer_questions WHERE id = ?1",
                                 q["id"].get<std::int64_t>());
    EXPECT_EQ(json::getString(*row, "specialisation"), "enrollment_agent");
  }
  // Fifteen entries in a set of ids means that no question was drawn twice.
  EXPECT_EQ(ids.size(), 15u);
  // Searches the whole reply as text, so a letter sent along at any depth under a `correct` key
  // would be found. Question and option texts are searched too: a question of this track that uses
  // the word would fail the test whenever it is drawn.
  const auto text = json::compact(started);
  EXPECT_EQ(text.find("correct"), std::string::npos);
}

TEST_F(PioneerAssessmentTest, StartRefusals) {
  EXPECT_EQ(start(ada, "")["error"], "MISSING_FIELDS");
  // Sent with ask() because start() always adds a quendal_id, and this case needs a frame without
  // one.
  EXPECT_EQ(ask(ada, Json{{"type", "PIONEER_START_ASSESSMENT"}, {"specialisation", "relay_engineer"}},
                "PIONEER_ASSESSMENT_STARTED")["error"],
            "MISSING_FIELDS");
  EXPECT_EQ(start(ada, "astronaut")["error"], "INVALID_SPECIALISATION");
  // Nobody takes an assessment in another citizen's name.
  EXPECT_EQ(start(ada, "relay_engineer", Json{{"quendal_id", kBen}})["error"], "SENDER_MISMATCH");
  status(kAda);  // the engine writes the shipped bank on first use
  // Leaves the nine questions with the lowest ids active in this track, fewer than the 15 an
  // assessment needs. The engine refuses to start rather than hand out a shorter one.
  db.execute(
      "UPDATE pioneer_questions SET active = 0 WHERE specialisation = 'protocol_specialist' "
      "AND id NOT IN (SELECT id FROM pioneer_questions WHERE specialisation = "
      "'protocol_specialist' ORDER BY id LIMIT 9)");
  const auto thin = start(ada, "protocol_specialist");
  EXPECT_EQ(thin["error"], "INSUFFICIENT_QUESTIONS");
  EXPECT_EQ(thin["success"], false);
}

TEST_F(PioneerAssessmentTest, AllCorrectCertifiesOnceWithTheCitizensCode) {
  const auto started = start(ada, "relay_engineer");
  const auto result = submit(ada, started, answersFor(started, 15));
  ASSERT_EQ(result["success"], true) << result;
  EXPECT_EQ(result["passed"], true);
  EXPECT_EQ(result["score"], 100);
  EXPECT_EQ(result["badge_earned"], "relay_engineer");
  // One certified track of the three gives the rank of apprentice.
  EXPECT_EQ(result["rank"], "apprentice");
  EXPECT_EQ(result["message"],
            "Congratulations! You are now a certified relay engineer on the MOX Network.");

  // Works out the expected code on its own: the first eight hex digits of the SHA-256 of the
  // citizen id, in capitals, after "PI-". The code depends on nothing but the id, so it comes out
  // the same wherever it is computed.
  auto hex = crypto::sha256Hex(std::string_view(kAda)).substr(0, 8);
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const auto held = status(kAda);
  EXPECT_EQ(held["pioneer_code"], "PI-" + hex);
  EXPECT_EQ(held["certifications"]["relay_engineer"], true);
  EXPECT_EQ(held["relay_engineer_at"], now);

  const auto again = start(ada, "relay_engineer");
  EXPECT_EQ(again["error"], "ALREADY_CERTIFIED");
  EXPECT_EQ(again["specialisation"], "relay_engineer");

  // A graded assessment answers its first result, whatever is sent the second time.
  now += kHour;
  // Sends all wrong answers for an assessment that was passed, an hour later. The reply must equal
  // the first one in every field but `ts`, which carries the time of the new reply; the lambda
  // copies the first result and replaces just that.
  EXPECT_EQ(submit(ada, started, answersFor(started, 0)), [&] {
    auto first = result;
    first["ts"] = now;
    return first;
  }());
}

// The 48 hours run from the start of the first failed attempt, not from the last one. The starts
// here are at 0, 1 and 2 hours.
TEST_F(PioneerAssessmentTest, ThreeFailuresCloseTheTrackFor48HoursFromTheFirst) {
  const auto firstStart = now;
  Json firstAttempt;
  // Each pair is the number of right answers and the attempts left afterwards. Of 15 questions, 12
  // right give 80%, 3 give 20% and 0 give 0%, all under the pass mark of 85.
  const std::pair<std::size_t, std::int64_t> rounds[] = {{12, 2}, {3, 1}, {0, 0}};
  for (const auto& [right, remaining] : rounds) {
    const auto started = start(ada, "protocol_specialist");
    ASSERT_EQ(started["success"], true) << started;
    // Kept so that the first failed assessment can be submitted again later with the right
    // answers.
    if (firstAttempt.is_null()) firstAttempt = started;
    const auto result = submit(ada, started, answersFor(started, right));
    EXPECT_EQ(result["passed"], false);
    EXPECT_EQ(result["pass_mark"], 85);
    EXPECT_EQ(result["attempts_remaining"], remaining);
    EXPECT_EQ(result["attempts_used"], 3 - remaining);
    const auto score = result["score"].get<std::int64_t>();
    EXPECT_EQ(score, std::llround(100.0 * static_cast<double>(right) / 15));
    // The message changes at 70%: the round with 80% gets the encouraging text, the other two the
    // advice to study.
    EXPECT_EQ(result["message"], "Score: " + std::to_string(score) + "%. Need 85% to pass. " +
                                     (score >= 70 ? "Close! Review the topics you missed."
                                                  : "Study the knowledge guide and try again."));
    now += kHour;
  }
  EXPECT_EQ(status(kAda)["attempts_by_spec"]["protocol_specialist"]["failed_count"], 3);
  const auto closed = start(ada, "protocol_specialist");
  EXPECT_EQ(closed["error"], "COOLDOWN");
  // The track opens again 48 hours after the first start, although the third attempt began two
  // hours later than that.
  EXPECT_EQ(closed["cooldown_until"], firstStart + 48 * kHour);
  // The other tracks stay open, and a resubmit cannot turn a failure into a pass.
  EXPECT_EQ(start(ada, "relay_engineer")["success"], true);
  EXPECT_EQ(submit(ada, firstAttempt, answersFor(firstAttempt, 15))["passed"], false);

  // One millisecond past the limit. The first attempt has now left the window, while those started
  // one and two hours after it are still inside, so the count drops from 3 to 2.
  now = firstStart + 48 * kHour + 1;
  EXPECT_EQ(status(kAda)["attempts_by_spec"]["protocol_specialist"]["failed_count"], 2);
  const auto reopened = start(ada, "protocol_specialist");
  EXPECT_EQ(reopened["success"], true) << reopened;
  // Two failures still count, which makes this the third attempt. The window slides, so passing
  // the limit gives back one attempt and not a fresh set of three.
  EXPECT_EQ(reopened["attempt_number"], 3);
}

TEST_F(PioneerAssessmentTest, SubmitRefusals) {
  const auto started = start(ada, "enrollment_agent");
  // Ben can neither grade nor see Ada's assessment; an unknown id reads the same.
  EXPECT_EQ(submit(ben, started, answersFor(started, 15))["error"], "ASSESSMENT_NOT_FOUND");
  // Stands in for a start reply with an id that was never given out. It gets the same error as Ben
  // did, so the answer does not reveal whether an assessment exists.
  EXPECT_EQ(submit(ada, Json{{"assessment_id", 999}}, Json::object())["error"],
            "ASSESSMENT_NOT_FOUND");
  // The answers must be an object from question id to letter; a plain string counts as a missing
  // field and is not graded as zero.
  EXPECT_EQ(submit(ada, started, Json("A"))["error"], "MISSING_FIELDS");
  // Built by hand because submit() always names the owner of the link, and this case has Ada
  // naming Ben.
  EXPECT_EQ(ask(ada,
                Json{{"type", "PIONEER_SUBMIT_ASSESSMENT"},
                     {"quendal_id", kBen},
                     {"assessment_id", started["assessment_id"]},
                     {"answers", Json::object()}},
                "PIONEER_SUBMIT_RESULT")["error"],
            "SENDER_MISMATCH");
  // Nothing of that graded it: Ada's own submit still counts.
  EXPECT_EQ(submit(ada, started, answersFor(started, 15))["passed"], true);
}

// Plays a restart with a newer bank by syncing a changed one into tables that are already filled.
// The last question is gone and the first has a new text under its old id.
TEST_F(PioneerAssessmentTest, ARestartKeepsQuestionIdsAndDeactivatesRemovedOnes) {
  status(kAda);  // the engine writes the shipped bank on first use
  auto bank = parseQuestionBank(shippedQuestionBank());
  const auto removed = bank.back().id;
  bank.pop_back();
  bank.front().text = "A reworded question?";
  PioneerStore pioneerStore(db);
  // The result is the size of the bank passed in, not the number of rows that changed.
  EXPECT_EQ(pioneerStore.syncQuestions(bank), bank.size());
  // A question missing from the new bank keeps its row and is only switched off, so its id can
  // still be looked up.
  EXPECT_EQ(json::getInt(*db.queryOne("SELECT active FROM pioneer_questions WHERE id = ?1",
                                      removed), "active"),
            0);
  // The new text is found under the same id, so the row was updated in place and not added a
  // second time.
  EXPECT_EQ(pioneerStore.questions({bank.front().id}).at(0).text, "A reworded question?");
}

}  // namespace
}  // namespace mox::node
