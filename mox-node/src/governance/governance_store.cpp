/*
 * Stores governance records in SQLite and converts polls and petitions to and from JSON. Queries
 * go through two small templates that run a statement and build records from column positions, so
 * column lists and row readers must agree. Primary keys and status conditions inside the SQL
 * decide whether an insert, link or close takes effect, and those calls return whether a row
 * changed, which lets a caller act once on a record that arrives repeatedly. ensureSchema has to
 * run on the database before any other method is used.
 */
#include "governance/governance_store.h"

namespace mox::node::governance {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;

// This order is shared by pollFromRow, which reads positions 0 to 18, and by insertPoll, which
// binds 19 values. A column added or moved here has to change in both, or fields silently swap.
constexpr std::string_view kPollColumns =
    "poll_id, constitution_tag, param_key, question, description, options, direction, "
    "created_by, created_at, closes_at, status, origin_node, petition_id, closed_at, "
    "quorum_needed, final_tally, result, applied, request";

// petitionFromRow and insertPetition depend on this order in the same way, with 12 columns.
constexpr std::string_view kPetitionColumns =
    "petition_id, param_key, direction, title, description, created_by, created_at, expires_at, "
    "status, origin_node, poll_id, ended_at";

// Items that are not strings are dropped, which moves later ones forward: ["a", 1, "b"] becomes
// {"a", "b"}. A value that is not an array gives an empty list.
std::vector<std::string> textList(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Unlike textList this keeps a slot for a bad item, because positions are option indexes: [4, "x",
// 2] becomes {4, 0, 2}. A fraction such as 2.5 also counts as 0.
std::vector<std::int64_t> numberList(const Json& value) {
  std::vector<std::int64_t> out;
  if (!value.is_array()) return out;
  for (const auto& item : value)
    out.push_back(item.is_number_integer() ? item.get<std::int64_t>() : 0);
  return out;
}

Poll pollFromRow(sqlite::Statement& st) {
  Poll p;
  p.pollId = st.columnText(0);
  p.tag = st.columnText(1);
  p.paramKey = st.columnText(2);
  p.question = st.columnText(3);
  p.description = st.columnText(4);
  // Text that does not parse yields an empty option list instead of failing the whole read; the
  // final tally below is treated alike.
  p.options = textList(json::parse(st.columnText(5)).value_or(Json::array()));
  p.direction = st.columnText(6);
  p.createdBy = st.columnText(7);
  p.createdAt = st.columnInt64(8);
  p.closesAt = st.columnInt64(9);
  p.status = st.columnText(10);
  p.originNode = st.columnText(11);
  p.petitionId = st.columnText(12);
  p.closedAt = st.columnInt64(13);
  p.quorumNeeded = st.columnInt64(14);
  p.finalTally = numberList(json::parse(st.columnText(15)).value_or(Json::array()));
  p.result = st.columnText(16);
  p.applied = st.columnInt64(17) != 0;
  p.request = st.columnText(18);
  return p;
}

Petition petitionFromRow(sqlite::Statement& st) {
  Petition p;
  p.petitionId = st.columnText(0);
  p.paramKey = st.columnText(1);
  p.direction = st.columnText(2);
  p.title = st.columnText(3);
  p.description = st.columnText(4);
  p.createdBy = st.columnText(5);
  p.createdAt = st.columnInt64(6);
  p.expiresAt = st.columnInt64(7);
  p.status = st.columnText(8);
  p.originNode = st.columnText(9);
  p.pollId = st.columnText(10);
  p.endedAt = st.columnInt64(11);
  return p;
}

// Runs a query to its end and builds one record per result row with `make`. The parameters are
// bound in order to ?1, ?2 and so on, and the caller names Row because it cannot be deduced from
// the arguments.
template <class Row, class Make, class... Args>
std::vector<Row> rows(sqlite::Database& db, const std::string& sql, Make make,
                      const Args&... params) {
  auto st = db.cached(sql);
  st.bindAll(params...);
  std::vector<Row> out;
  while (st.step()) out.push_back(make(st));
  return out;
}

// Takes the first record, but only after rows() has read them all, so the queries passed here look
// up a primary key, count, or end in LIMIT 1. No match gives nothing.
template <class Row, class Make, class... Args>
std::optional<Row> row(sqlite::Database& db, const std::string& sql, Make make,
                       const Args&... params) {
  auto found = rows<Row>(db, sql, make, params...);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// The condition is pasted into the SQL as it stands, so it must be fixed text, with values left to
// bound parameters.
std::string pollSelect(std::string_view where) {
  return "SELECT " + std::string(kPollColumns) + " FROM gov_polls " + std::string(where);
}

std::string petitionSelect(std::string_view where) {
  return "SELECT " + std::string(kPetitionColumns) + " FROM gov_petitions " + std::string(where);
}

}  // namespace

std::int64_t Poll::closeEpoch() const {
  // Rounds up to the minute in which the poll is over: a close at 120,000 ms gives epoch 2, and
  // one at 120,001 gives 3. A missing or negative deadline gives 0.
  return closesAt <= 0 ? 0 : (closesAt + kMinuteMs - 1) / kMinuteMs;
}

// The creator's signed request is left out of the record. Code that passes a poll on with its
// proof has to add it under "request", where pollFromJson looks for it.
Json pollJson(const Poll& p) {
  Json options = Json::array();
  for (const auto& o : p.options) options.push_back(o);
  Json record{{"poll_id", p.pollId},           {"constitution_tag", p.tag},
              {"param_key", p.paramKey},       {"question", p.question},
              {"description", p.description},  {"options", std::move(options)},
              {"direction", p.direction},      {"created_by", p.createdBy},
              {"created_at", p.createdAt},     {"closes_at", p.closesAt},
              {"close_epoch", p.closeEpoch()}, {"status", p.status},
              {"origin_node", p.originNode},   {"petition_id", p.petitionId}};
  // An open poll carries none of the closing fields, so a reader can't take their defaults for a
  // decision.
  if (!p.open()) {
    record["closed_at"] = p.closedAt;
    record["quorum_needed"] = p.quorumNeeded;
    record["final_tally"] = p.finalTally;
    record["result"] = p.result;
    record["applied"] = p.applied;
  }
  return record;
}

// Checks shape only: a poll without an id, tag, options, deadline or origin gives nothing. Whether
// its creator really asked for it is left to checkPollCreation. The close_epoch that pollJson
// writes is ignored, since it follows from closes_at.
std::optional<Poll> pollFromJson(const Json& r) {
  Poll p;
  p.pollId = json::getString(r, "poll_id");
  p.tag = json::getString(r, "constitution_tag");
  p.paramKey = json::getString(r, "param_key");
  p.question = json::getString(r, "question");
  p.description = json::getString(r, "description");
  if (const auto* options = json::find(r, "options")) p.options = textList(*options);
  p.direction = json::getString(r, "direction");
  p.createdBy = json::getString(r, "created_by");
  p.createdAt = json::getInt(r, "created_at");
  p.closesAt = json::getInt(r, "closes_at");
  // A record without a status counts as open, while one with an unknown status is rejected below.
  p.status = json::getString(r, "status", kOpen);
  p.originNode = json::getString(r, "origin_node");
  p.petitionId = json::getString(r, "petition_id");
  // The request is kept as compact text, the form the database column holds. Anything but an
  // object leaves it empty.
  if (const auto* request = json::find(r, "request"); request && request->is_object()) {
    p.request = json::compact(*request);
  }
  if (p.pollId.empty() || p.tag.empty() || p.options.empty() || p.closesAt <= 0 ||
      p.originNode.empty() || (p.status != kOpen && p.status != kClosed)) {
    return std::nullopt;
  }
  // Closing fields sent along with an open status are dropped, so an open poll never enters with a
  // result.
  if (!p.open()) {
    p.closedAt = json::getInt(r, "closed_at");
    p.quorumNeeded = json::getInt(r, "quorum_needed");
    if (const auto* tally = json::find(r, "final_tally")) p.finalTally = numberList(*tally);
    p.result = json::getString(r, "result");
    p.applied = json::getBool(r, "applied");
  }
  return p;
}

// Unlike a poll's record, this one has the same fields in every state; an open petition normally
// shows an ended_at of 0.
Json petitionJson(const Petition& p) {
  return Json{{"petition_id", p.petitionId},  {"param_key", p.paramKey},
              {"direction", p.direction},     {"title", p.title},
              {"description", p.description}, {"created_by", p.createdBy},
              {"created_at", p.createdAt},    {"expires_at", p.expiresAt},
              {"status", p.status},           {"origin_node", p.originNode},
              {"poll_id", p.pollId},          {"ended_at", p.endedAt}};
}

// Here the creator is required, because checkSignature compares signers with it to tell a creation
// request from a plain signature.
std::optional<Petition> petitionFromJson(const Json& r) {
  Petition p;
  p.petitionId = json::getString(r, "petition_id");
  p.paramKey = json::getString(r, "param_key");
  p.direction = json::getString(r, "direction");
  p.title = json::getString(r, "title");
  p.description = json::getString(r, "description");
  p.createdBy = json::getString(r, "created_by");
  p.createdAt = json::getInt(r, "created_at");
  p.expiresAt = json::getInt(r, "expires_at");
  p.status = json::getString(r, "status", kOpen);
  p.originNode = json::getString(r, "origin_node");
  p.pollId = json::getString(r, "poll_id");
  p.endedAt = json::getInt(r, "ended_at");
  // Passed, decided and expired are the ended states. Any other text is rejected, since endedSince
  // would treat whatever is not 'open' as ended.
  const bool knownStatus =
      p.status == kOpen || p.status == kPassed || p.status == kDecided || p.status == kExpired;
  if (p.petitionId.empty() || p.paramKey.empty() || p.createdBy.empty() || p.expiresAt <= 0 ||
      p.originNode.empty() || !knownStatus) {
    return std::nullopt;
  }
  return p;
}

// Can run at each start, as existing tables and indexes are left alone. The two-column primary
// keys carry the counting rules: one proposal per citizen and epoch, one vote per citizen and
// poll, one signature per citizen and petition.
void GovernanceStore::ensureSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS gov_value_proposals (
  epoch         INTEGER NOT NULL,
  quendal_id    TEXT NOT NULL,
  proposed_usd  REAL NOT NULL,
  ts            INTEGER NOT NULL,
  PRIMARY KEY (epoch, quendal_id)
);
CREATE TABLE IF NOT EXISTS gov_value_rates (
  epoch       INTEGER PRIMARY KEY,
  median_usd  REAL NOT NULL,
  vote_count  INTEGER NOT NULL,
  ts          INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS gov_polls (
  poll_id          TEXT PRIMARY KEY,
  constitution_tag TEXT NOT NULL,
  param_key        TEXT NOT NULL DEFAULT '',
  question         TEXT NOT NULL,
  description      TEXT NOT NULL DEFAULT '',
  options          TEXT NOT NULL,
  direction        TEXT NOT NULL DEFAULT '',
  created_by       TEXT NOT NULL,
  created_at       INTEGER NOT NULL,
  closes_at        INTEGER NOT NULL,
  status           TEXT NOT NULL,
  origin_node      TEXT NOT NULL,
  petition_id      TEXT NOT NULL DEFAULT '',
  closed_at        INTEGER NOT NULL DEFAULT 0,
  quorum_needed    INTEGER NOT NULL DEFAULT 0,
  final_tally      TEXT NOT NULL DEFAULT '[]',
  result           TEXT NOT NULL DEFAULT '',
  applied          INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS gov_polls_by_tag ON gov_polls (constitution_tag, status);
CREATE INDEX IF NOT EXISTS gov_polls_by_status ON gov_polls (status, closes_at);
CREATE TABLE IF NOT EXISTS gov_poll_votes (
  poll_id       TEXT NOT NULL,
  quendal_id    TEXT NOT NULL,
  option_index  INTEGER NOT NULL,
  ts            INTEGER NOT NULL,
  node_id       TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (poll_id, quendal_id)
);
CREATE TABLE IF NOT EXISTS gov_petitions (
  petition_id  TEXT PRIMARY KEY,
  param_key    TEXT NOT NULL,
  direction    TEXT NOT NULL,
  title        TEXT NOT NULL,
  description  TEXT NOT NULL DEFAULT '',
  created_by   TEXT NOT NULL,
  created_at   INTEGER NOT NULL,
  expires_at   INTEGER NOT NULL,
  status       TEXT NOT NULL,
  origin_node  TEXT NOT NULL,
  poll_id      TEXT NOT NULL DEFAULT '',
  ended_at     INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS gov_petitions_by_key ON gov_petitions (param_key, status);
CREATE TABLE IF NOT EXISTS gov_petition_signatures (
  petition_id  TEXT NOT NULL,
  quendal_id   TEXT NOT NULL,
  ts           INTEGER NOT NULL,
  PRIMARY KEY (petition_id, quendal_id)
);
)sql");
  // CREATE TABLE IF NOT EXISTS does not alter a table that is already there, so these columns are
  // added separately. The default is needed because SQLite refuses to add a NOT NULL column
  // without one.
  sqlite::addColumnIfMissing(db, "gov_polls", "request", "TEXT NOT NULL DEFAULT ''");
  sqlite::addColumnIfMissing(db, "gov_poll_votes", "request", "TEXT NOT NULL DEFAULT ''");
  sqlite::addColumnIfMissing(db, "gov_petition_signatures", "request", "TEXT NOT NULL DEFAULT ''");
}

// ---- coin value

void GovernanceStore::storeProposal(std::int64_t epoch, std::string_view citizenId, double usd,
                                    std::int64_t ts) {
  // A citizen may change a proposal within the epoch, and the newest timestamp wins whatever the
  // order of arrival. With ts 100 stored, 90 is ignored while 100 or 110 replaces it. The bare
  // `ts` in the condition is the stored row's.
  _db.execute(
      "INSERT INTO gov_value_proposals (epoch, quendal_id, proposed_usd, ts) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (epoch, quendal_id) DO UPDATE SET "
      "proposed_usd = excluded.proposed_usd, ts = excluded.ts WHERE excluded.ts >= ts",
      epoch, citizenId, usd, ts);
}

std::vector<double> GovernanceStore::proposals(std::int64_t epoch) {
  // An epoch without proposals gives an empty list, for which median() returns 0.
  return rows<double>(
      _db, "SELECT proposed_usd FROM gov_value_proposals WHERE epoch = ?1 ORDER BY proposed_usd",
      [](sqlite::Statement& st) { return st.columnDouble(0); }, epoch);
}

std::optional<double> GovernanceStore::proposalOf(std::int64_t epoch, std::string_view citizenId) {
  return row<double>(
      _db, "SELECT proposed_usd FROM gov_value_proposals WHERE epoch = ?1 AND quendal_id = ?2",
      [](sqlite::Statement& st) { return st.columnDouble(0); }, epoch, citizenId);
}

void GovernanceStore::recordRate(std::int64_t epoch, double median, std::int64_t voteCount,
                                 std::int64_t ts) {
  // A rate can be computed again when another proposal arrives for its epoch. There is no
  // timestamp condition, so the last call wins.
  _db.execute(
      "INSERT INTO gov_value_rates (epoch, median_usd, vote_count, ts) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (epoch) DO UPDATE SET median_usd = excluded.median_usd, "
      "vote_count = excluded.vote_count, ts = excluded.ts",
      epoch, median, voteCount, ts);
}

std::optional<double> GovernanceStore::latestRate() {
  // Ordered by epoch and not by time of writing: if epoch 10 is recomputed after epoch 11 was
  // stored, the rate of 11 is still returned.
  return row<double>(_db, "SELECT median_usd FROM gov_value_rates ORDER BY epoch DESC LIMIT 1",
                     [](sqlite::Statement& st) { return st.columnDouble(0); });
}

// ---- polls

bool GovernanceStore::insertPoll(const Poll& p) {
  Json options = Json::array();
  for (const auto& o : p.options) options.push_back(o);
  // A poll id that is already stored leaves the first record untouched and returns false, so a
  // repeated message can neither reopen a poll nor change its options. The status is written as
  // given, which lets a poll arrive already closed.
  return _db.execute("INSERT OR IGNORE INTO gov_polls (" + std::string(kPollColumns) +
                         ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                         "?15, ?16, ?17, ?18, ?19)",
                     p.pollId, p.tag, p.paramKey, p.question, p.description, json::compact(options),
                     p.direction, p.createdBy, p.createdAt, p.closesAt, p.status, p.originNode,
                     p.petitionId, p.closedAt, p.quorumNeeded, json::compact(Json(p.finalTally)),
                     p.result, p.applied ? 1 : 0, p.request) > 0;
}

std::optional<Poll> GovernanceStore::poll(std::string_view pollId) {
  return row<Poll>(_db, pollSelect("WHERE poll_id = ?1"), pollFromRow, pollId);
}

std::optional<Poll> GovernanceStore::openPollOn(std::string_view tag) {
  // The index on tag and status is not unique, so keeping to one open poll per tag is up to the
  // code that inserts. With several open, which one comes back is unspecified.
  return row<Poll>(_db, pollSelect("WHERE constitution_tag = ?1 AND status = 'open' LIMIT 1"),
                   pollFromRow, tag);
}

std::optional<std::int64_t> GovernanceStore::lastCloseOn(std::string_view tag) {
  // Polls that closed without a result count too. Sorting with LIMIT 1 gives no row for a tag that
  // never closed a poll, where MAX() would return a row holding null.
  return row<std::int64_t>(
      _db,
      "SELECT closed_at FROM gov_polls WHERE constitution_tag = ?1 AND status = 'closed' "
      "ORDER BY closed_at DESC LIMIT 1",
      [](sqlite::Statement& st) { return st.columnInt64(0); }, tag);
}

std::vector<Poll> GovernanceStore::openPolls() {
  // Newest first, with the id settling equal times so that the order is stable.
  return rows<Poll>(_db, pollSelect("WHERE status = 'open' ORDER BY created_at DESC, poll_id"),
                    pollFromRow);
}

std::vector<Poll> GovernanceStore::closedSince(std::int64_t sinceMs) {
  // The bound is inclusive: a poll closed exactly at sinceMs is returned.
  return rows<Poll>(
      _db,
      pollSelect("WHERE status = 'closed' AND closed_at >= ?1 ORDER BY closed_at DESC, poll_id"),
      pollFromRow, sinceMs);
}

bool GovernanceStore::addVote(const Vote& v) {
  // The first vote stands; a second by the same citizen returns false and changes nothing. Neither
  // the poll's status nor the option's range is tested here, so both must be checked before the
  // call.
  return _db.execute(
             "INSERT OR IGNORE INTO gov_poll_votes (poll_id, quendal_id, option_index, ts, "
             "node_id, request) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
             v.pollId, v.citizenId, v.optionIndex, v.ts, v.nodeId, v.request) > 0;
}

std::optional<int> GovernanceStore::voteOf(std::string_view pollId, std::string_view citizenId) {
  // Option 0 is a real answer, so callers must test whether a value is present, not whether it is
  // nonzero.
  return row<int>(
      _db, "SELECT option_index FROM gov_poll_votes WHERE poll_id = ?1 AND quendal_id = ?2",
      [](sqlite::Statement& st) { return static_cast<int>(st.columnInt64(0)); }, pollId, citizenId);
}

std::vector<Vote> GovernanceStore::votes(std::string_view pollId) {
  return rows<Vote>(
      _db,
      "SELECT poll_id, quendal_id, option_index, ts, node_id, request FROM gov_poll_votes "
      "WHERE poll_id = ?1 ORDER BY ts, quendal_id",
      [](sqlite::Statement& st) {
        // The values fill Vote's fields by position, so the SELECT list above has to follow the
        // order of the struct.
        return Vote{st.columnText(0),  st.columnText(1), static_cast<int>(st.columnInt64(2)),
                    st.columnInt64(3), st.columnText(4), st.columnText(5)};
      },
      pollId);
}

std::vector<std::int64_t> GovernanceStore::tally(std::string_view pollId, std::size_t optionCount) {
  // Starts with a zero for each option, because GROUP BY returns no row for an option nobody
  // chose. With three options and votes for 0, 0 and 2 the result is {2, 0, 1}.
  std::vector<std::int64_t> counts(optionCount, 0);
  auto st = _db.cached(
      "SELECT option_index, COUNT(*) FROM gov_poll_votes WHERE poll_id = ?1 GROUP BY "
      "option_index");
  st.bindAll(pollId);
  while (st.step()) {
    const auto index = st.columnInt64(0);
    // Has to come before the cast, which would turn a negative index into a huge one. Votes
    // outside the option list are left out of the counts.
    if (index < 0) continue;
    if (const auto at = static_cast<std::size_t>(index); at < optionCount) {
      counts[at] = st.columnInt64(1);
    }
  }
  return counts;
}

bool GovernanceStore::closePoll(const Poll& c) {
  // The status condition lets a poll close once: the first call returns true, and later ones, or
  // one for an unknown id, return false and keep the first decision. Writing the poll's parameter
  // change should therefore depend on this result.
  return _db.execute(
             "UPDATE gov_polls SET status = 'closed', closed_at = ?2, quorum_needed = ?3, "
             "final_tally = ?4, result = ?5, applied = ?6 WHERE poll_id = ?1 AND status = 'open'",
             c.pollId, c.closedAt, c.quorumNeeded, json::compact(Json(c.finalTally)), c.result,
             c.applied ? 1 : 0) > 0;
}

// ---- petitions

bool GovernanceStore::insertPetition(const Petition& p) {
  // As with polls, a known id keeps its first record and returns false.
  return _db.execute("INSERT OR IGNORE INTO gov_petitions (" + std::string(kPetitionColumns) +
                         ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                     p.petitionId, p.paramKey, p.direction, p.title, p.description, p.createdBy,
                     p.createdAt, p.expiresAt, p.status, p.originNode, p.pollId, p.endedAt) > 0;
}

std::optional<Petition> GovernanceStore::petition(std::string_view petitionId) {
  return row<Petition>(_db, petitionSelect("WHERE petition_id = ?1"), petitionFromRow, petitionId);
}

std::optional<Petition> GovernanceStore::openPetitionOn(std::string_view paramKey) {
  // As in openPollOn, a single open petition per key is kept by the inserting code, not by the
  // schema.
  return row<Petition>(_db, petitionSelect("WHERE param_key = ?1 AND status = 'open' LIMIT 1"),
                       petitionFromRow, paramKey);
}

std::vector<Petition> GovernanceStore::openPetitions() {
  return rows<Petition>(
      _db, petitionSelect("WHERE status = 'open' ORDER BY created_at DESC, petition_id"),
      petitionFromRow);
}

std::vector<Petition> GovernanceStore::endedSince(std::int64_t sinceMs) {
  // Matches every status but 'open', so passed, decided and expired petitions all come back, the
  // latest end first.
  return rows<Petition>(
      _db, petitionSelect("WHERE status != 'open' AND ended_at >= ?1 ORDER BY ended_at DESC"),
      petitionFromRow, sinceMs);
}

bool GovernanceStore::addSignature(const Signature& s) {
  // Signing twice returns false and adds no row, so signatureCount counts citizens and not
  // requests.
  return _db.execute(
             "INSERT OR IGNORE INTO gov_petition_signatures (petition_id, quendal_id, ts, "
             "request) VALUES (?1, ?2, ?3, ?4)",
             s.petitionId, s.citizenId, s.ts, s.request) > 0;
}

std::int64_t GovernanceStore::signatureCount(std::string_view petitionId) {
  // COUNT(*) yields a row even when nothing matches, so an unknown petition gives 0, the same as
  // one without signatures.
  return row<std::int64_t>(
             _db, "SELECT COUNT(*) FROM gov_petition_signatures WHERE petition_id = ?1",
             [](sqlite::Statement& st) { return st.columnInt64(0); }, petitionId)
      .value_or(0);
}

std::vector<Signature> GovernanceStore::signatures(std::string_view petitionId) {
  // The signed request comes along with each signature, so a node that receives it can verify it
  // for itself.
  return rows<Signature>(
      _db,
      "SELECT petition_id, quendal_id, ts, request FROM gov_petition_signatures "
      "WHERE petition_id = ?1 ORDER BY ts, quendal_id",
      [](sqlite::Statement& st) {
        return Signature{st.columnText(0), st.columnText(1), st.columnInt64(2),
                         st.columnText(3)};
      },
      petitionId);
}

bool GovernanceStore::linkPoll(std::string_view petitionId, std::string_view pollId) {
  // The first link holds: once poll_id is set, another call returns false and the petition keeps
  // its poll. This stops a petition from being tied to a second poll when more signatures arrive
  // past the threshold.
  return _db.execute(
             "UPDATE gov_petitions SET poll_id = ?2 WHERE petition_id = ?1 AND poll_id = ''",
             petitionId, pollId) > 0;
}

bool GovernanceStore::endPetition(std::string_view petitionId, std::string_view status,
                                  std::int64_t nowMs) {
  // Only an open petition can end, so whichever end comes first fixes the status and time, and
  // later calls return false. The status text is not checked here; passing 'open' would leave the
  // petition open with an end time set.
  return _db.execute(
             "UPDATE gov_petitions SET status = ?2, ended_at = ?3 WHERE petition_id = ?1 AND "
             "status = 'open'",
             petitionId, status, nowMs) > 0;
}

}  // namespace mox::node::governance
