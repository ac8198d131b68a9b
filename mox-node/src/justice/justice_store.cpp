/*
 * Keeps justice cases and their jury seats in two SQLite tables and turns both into and out of the
 * JSON that peers exchange. Database rows and peer records pass through the same two readers, and
 * the peer versions add checks on the fields before anything is returned. State changes rest on
 * conditions inside the SQL statements: an insert gives way to an existing row, a close needs an
 * open case, and a vote needs a seat that has none. The returned bool tells the caller whether its
 * call was the one that changed the row. The schema must be in place before any other store method
 * runs.
 */
#include "justice/justice_store.h"

#include <algorithm>

namespace mox::node::justice {
namespace {

// A JSON value kept as text in a row, or as itself in a peer's record.
Json storedJson(const Json& row, std::string_view key) {
  const auto* value = json::find(row, key);
  if (!value || value->is_null()) return Json();
  // A peer's record carries the object itself, while a row carries its text; text that does not
  // parse becomes null, as does a missing value.
  if (!value->is_string()) return *value;
  auto parsed = json::parse(value->get<std::string>());
  return parsed ? std::move(*parsed) : Json();
}

// Expects `evidence_images` as text, the way the table holds it, so a peer's record has to be
// converted first (caseFromJson does this). The signed request may come in either form.
Case caseOf(const Json& row) {
  Case c;
  c.caseId = json::getString(row, "case_id");
  c.plaintiffId = json::getString(row, "plaintiff_id");
  c.defendantId = json::getString(row, "defendant_id");
  c.track = json::getString(row, "track");
  c.txId = json::getString(row, "tx_id");
  c.orderId = json::getString(row, "order_id");
  c.claimSeeds = json::getInt(row, "claim_seeds");
  c.memo = json::getString(row, "memo");
  c.evidenceHash = json::getString(row, "evidence_hash");
  // Anything but a JSON array becomes an empty one, so users of a Case can rely on the array type.
  auto images = json::parse(json::getString(row, "evidence_images", "[]"));
  c.evidenceImages = images && images->is_array() ? *images : Json::array();
  c.bondSeeds = json::getInt(row, "bond_seeds");
  c.status = json::getString(row, "status");
  c.verdict = json::getString(row, "verdict");
  c.originNode = json::getString(row, "origin_node");
  c.createdAt = json::getInt(row, "created_at");
  c.expiresAt = json::getInt(row, "expires_at");
  c.closedAt = json::getInt(row, "closed_at");
  c.request = storedJson(row, "request");
  return c;
}

Juror jurorOf(const Json& row) {
  Juror j;
  j.caseId = json::getString(row, "case_id");
  j.jurorId = json::getString(row, "juror_id");
  j.status = json::getString(row, "status");
  j.invitedAt = json::getInt(row, "invited_at");
  j.respondBy = json::getInt(row, "respond_by");
  j.vote = json::getString(row, "vote");
  j.votedAt = json::getInt(row, "voted_at");
  j.answer = storedJson(row, "answer");
  j.ballot = storedJson(row, "ballot");
  return j;
}

// Applies `f` to the rows in order, so the ORDER BY of a query carries through to the vector.
template <typename T, typename F>
std::vector<T> each(const std::vector<Json>& rows, F f) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(f(row));
  return out;
}

bool known(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

// Images and the signed request go out as JSON values, not as the text the table holds. The
// request has to travel along, because a receiving node checks the plaintiff's signature in it.
Json caseJson(const Case& c) {
  return Json{{"case_id", c.caseId},
              {"plaintiff_id", c.plaintiffId},
              {"defendant_id", c.defendantId},
              {"track", c.track},
              {"tx_id", c.txId},
              {"order_id", c.orderId},
              {"claim_seeds", c.claimSeeds},
              {"memo", c.memo},
              {"evidence_hash", c.evidenceHash},
              {"evidence_images", c.evidenceImages},
              {"bond_seeds", c.bondSeeds},
              {"status", c.status},
              {"verdict", c.verdict},
              {"origin_node", c.originNode},
              {"created_at", c.createdAt},
              {"expires_at", c.expiresAt},
              {"closed_at", c.closedAt},
              {"request", c.request}};
}

// Checks the form of a record and says nothing about who signed it; that is checkCase's part.
// Returns nothing when the record cannot be a case.
std::optional<Case> caseFromJson(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  Json row = record;
  // Turns the array into text for caseOf, which parses it back. A record without images gets an
  // empty array; one whose images are not an array ends with an empty array too.
  row["evidence_images"] = json::compact(record.value("evidence_images", Json::array()));
  auto c = caseOf(row);
  // A case needs two different parties, a node of origin, an end later than its start, and a
  // status of open or closed.
  if (c.caseId.empty() || c.plaintiffId.empty() || c.defendantId.empty() ||
      c.plaintiffId == c.defendantId || c.originNode.empty() || c.expiresAt <= c.createdAt ||
      !known(c.status, {kOpen, kClosed})) {
    return std::nullopt;
  }
  return c;
}

Json jurorJson(const Juror& j) {
  return Json{{"case_id", j.caseId},       {"juror_id", j.jurorId},     {"status", j.status},
              {"invited_at", j.invitedAt}, {"respond_by", j.respondBy}, {"vote", j.vote},
              {"voted_at", j.votedAt},     {"answer", j.answer},        {"ballot", j.ballot}};
}

// jurorOf can read the record as it stands, since its JSON fields accept both forms. An empty vote
// is valid and means not voted yet; an unknown status or vote word rejects the whole seat.
std::optional<Juror> jurorFromJson(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto j = jurorOf(record);
  if (j.caseId.empty() || j.jurorId.empty() ||
      !known(j.status, {kInvited, kAccepted, kDeclined, kReplaced}) ||
      !known(j.vote, {"", kConviction, kDismissal})) {
    return std::nullopt;
  }
  return j;
}

// May run at each start: existing tables, indexes and columns are left alone. The primary key on
// case and juror gives a citizen at most one seat per case, which putJuror relies on to tell a new
// seat from a known one.
void JusticeStore::ensureSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS justice_cases (
  case_id          TEXT PRIMARY KEY,
  plaintiff_id     TEXT NOT NULL,
  defendant_id     TEXT NOT NULL,
  track            TEXT NOT NULL,
  tx_id            TEXT NOT NULL DEFAULT '',
  order_id         TEXT NOT NULL DEFAULT '',
  claim_seeds      INTEGER NOT NULL DEFAULT 0,
  memo             TEXT NOT NULL DEFAULT '',
  evidence_hash    TEXT NOT NULL DEFAULT '',
  evidence_images  TEXT NOT NULL DEFAULT '[]',
  bond_seeds       INTEGER NOT NULL,
  status           TEXT NOT NULL,
  verdict          TEXT NOT NULL DEFAULT '',
  origin_node      TEXT NOT NULL,
  created_at       INTEGER NOT NULL,
  expires_at       INTEGER NOT NULL,
  closed_at        INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS justice_cases_by_status ON justice_cases (status, expires_at);
CREATE TABLE IF NOT EXISTS justice_jurors (
  case_id     TEXT NOT NULL,
  juror_id    TEXT NOT NULL,
  status      TEXT NOT NULL,
  invited_at  INTEGER NOT NULL,
  respond_by  INTEGER NOT NULL,
  vote        TEXT NOT NULL DEFAULT '',
  voted_at    INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (case_id, juror_id)
);
CREATE INDEX IF NOT EXISTS justice_jurors_by_juror ON justice_jurors (juror_id, status);
)sql");
  // The CREATE statements above leave these three columns out, so a fresh table gets them here as
  // well. The inserts and updates below name them and would fail without this step.
  sqlite::addColumnIfMissing(db, "justice_cases", "request", "TEXT NOT NULL DEFAULT ''");
  sqlite::addColumnIfMissing(db, "justice_jurors", "answer", "TEXT NOT NULL DEFAULT ''");
  sqlite::addColumnIfMissing(db, "justice_jurors", "ballot", "TEXT NOT NULL DEFAULT ''");
}

// A case id already held is ignored and gives false, leaving the stored case as it was, so a
// record that arrives twice is harmless. A null request is stored as empty text, which storedJson
// reads back as null.
bool JusticeStore::insertCase(const Case& c) {
  return _db.execute(
             "INSERT OR IGNORE INTO justice_cases (case_id, plaintiff_id, defendant_id, track, "
             "tx_id, order_id, claim_seeds, memo, evidence_hash, evidence_images, bond_seeds, "
             "status, verdict, origin_node, created_at, expires_at, closed_at, request) VALUES "
             "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
             c.caseId, c.plaintiffId, c.defendantId, c.track, c.txId, c.orderId, c.claimSeeds,
             c.memo, c.evidenceHash, json::compact(c.evidenceImages), c.bondSeeds, c.status,
             c.verdict, c.originNode, c.createdAt, c.expiresAt, c.closedAt,
             c.request.is_null() ? std::string() : json::compact(c.request)) > 0;
}

std::optional<Case> JusticeStore::findCase(std::string_view caseId) {
  auto row = _db.queryOne("SELECT * FROM justice_cases WHERE case_id = ?1", caseId);
  if (!row) return std::nullopt;
  return caseOf(*row);
}

// Soonest to end comes first; the index on status and expires_at serves both the filter and the
// order.
std::vector<Case> JusticeStore::openCases() {
  return each<Case>(
      _db.query("SELECT * FROM justice_cases WHERE status = ?1 ORDER BY expires_at", kOpen),
      caseOf);
}

// A case closed exactly at `sinceMs` is included. The case id settles the order among cases closed
// in the same millisecond.
std::vector<Case> JusticeStore::closedSince(std::int64_t sinceMs) {
  return each<Case>(_db.query("SELECT * FROM justice_cases WHERE status = ?1 AND closed_at >= ?2 "
                              "ORDER BY closed_at, case_id",
                              kClosed, sinceMs),
                    caseOf);
}

// Finds cases where the citizen is a party (when `asParty` is set) or holds a seat in one of the
// given statuses, newest first. An empty `status` matches open and closed cases alike. EXISTS
// returns a case once even when both conditions hold.
std::vector<Case> JusticeStore::casesOf(std::string_view citizenId, bool asParty,
                                        const std::vector<std::string_view>& jurorStatuses,
                                        std::string_view status, std::int64_t limit) {
  // At most two seat statuses are asked for; unused slots match nothing.
  const auto seat = [&](std::size_t i) {
    return i < jurorStatuses.size() ? std::string(jurorStatuses[i]) : std::string();
  };
  return each<Case>(
      _db.query("SELECT * FROM justice_cases c WHERE (?2 = '' OR c.status = ?2) AND ("
                "(?3 AND (c.plaintiff_id = ?1 OR c.defendant_id = ?1)) OR EXISTS (SELECT 1 "
                "FROM justice_jurors j WHERE j.case_id = c.case_id AND j.juror_id = ?1 AND "
                "j.status IN (?4, ?5))) ORDER BY c.created_at DESC, c.case_id LIMIT ?6",
                citizenId, status, asParty ? 1 : 0, seat(0), seat(1), limit),
      caseOf);
}

// The condition on the open status makes closing happen once: a second call changes no row,
// returns false and leaves the first verdict and closing time standing. Callers can use the result
// to avoid settling or announcing twice.
bool JusticeStore::closeCase(std::string_view caseId, std::string_view verdict,
                             std::int64_t nowMs) {
  return _db.execute(
             "UPDATE justice_cases SET status = ?2, verdict = ?3, closed_at = ?4 "
             "WHERE case_id = ?1 AND status = ?5",
             caseId, kClosed, verdict, nowMs, kOpen) > 0;
}

// Adds a seat or moves a known one on from its invitation; true when a row changed. The vote and
// ballot in `j` are not written here, even for a new seat, so a seat received with a vote also
// needs recordVote.
bool JusticeStore::putJuror(const Juror& j) {
  const auto answer = j.answer.is_null() ? std::string() : json::compact(j.answer);
  if (_db.execute("INSERT OR IGNORE INTO justice_jurors (case_id, juror_id, status, invited_at, "
                  "respond_by, vote, voted_at, answer) VALUES (?1, ?2, ?3, ?4, ?5, '', 0, ?6)",
                  j.caseId, j.jurorId, j.status, j.invitedAt, j.respondBy, answer) > 0) {
    return true;
  }
  // An answer moves an invitation on once; an accepted seat stays.
  if (j.status == kInvited) return false;
  // Requires the stored status to be invited still, so the first answer or replacement wins: a
  // decline arriving after an accept changes nothing and returns false. The invitation's times
  // keep their stored values.
  return _db.execute(
             "UPDATE justice_jurors SET status = ?3, answer = ?5 WHERE case_id = ?1 AND "
             "juror_id = ?2 AND status = ?4",
             j.caseId, j.jurorId, j.status, kInvited, answer) > 0;
}

std::optional<Juror> JusticeStore::juror(std::string_view caseId, std::string_view jurorId) {
  auto row = _db.queryOne("SELECT * FROM justice_jurors WHERE case_id = ?1 AND juror_id = ?2",
                          caseId, jurorId);
  if (!row) return std::nullopt;
  return jurorOf(*row);
}

std::vector<Juror> JusticeStore::jurors(std::string_view caseId) {
  return each<Juror>(
      _db.query("SELECT * FROM justice_jurors WHERE case_id = ?1 ORDER BY invited_at, juror_id",
                caseId),
      jurorOf);
}

// The join drops invitations to closed cases, whose seats may still read as invited because
// closeCase leaves the jurors table untouched.
std::vector<Juror> JusticeStore::invitationsOf(std::string_view jurorId) {
  return each<Juror>(
      _db.query("SELECT j.* FROM justice_jurors j JOIN justice_cases c USING (case_id) WHERE "
                "j.juror_id = ?1 AND j.status = ?2 AND c.status = ?3 ORDER BY j.invited_at",
                jurorId, kInvited, kOpen),
      jurorOf);
}

// A deadline equal to `dueBy` counts as due, so a sweep run exactly at the time
// nextResponseDeadline gave finds that seat.
std::vector<Juror> JusticeStore::unansweredDue(std::int64_t dueBy) {
  return each<Juror>(
      _db.query("SELECT j.* FROM justice_jurors j JOIN justice_cases c USING (case_id) WHERE "
                "j.status = ?1 AND c.status = ?2 AND j.respond_by <= ?3 ORDER BY j.respond_by",
                kInvited, kOpen, dueBy),
      jurorOf);
}

std::optional<std::int64_t> JusticeStore::nextResponseDeadline() {
  auto row = _db.queryOne(
      "SELECT MIN(j.respond_by) AS next FROM justice_jurors j JOIN justice_cases c "
      "USING (case_id) WHERE j.status = ?1 AND c.status = ?2",
      kInvited, kOpen);
  // MIN over no matching seats still yields one row, holding NULL, so the value has to be tested
  // as well as the row.
  if (!row || !json::optInt(*row, "next")) return std::nullopt;
  return json::getInt(*row, "next");
}

// The first vote stands: a repeated or changed one matches no row and returns false. The seat must
// already exist, so a vote that comes with a new seat is recorded after putJuror. The signed
// ballot is kept beside the vote so that other nodes can check it.
bool JusticeStore::recordVote(std::string_view caseId, std::string_view jurorId,
                              std::string_view vote, std::int64_t nowMs, const Json& ballot) {
  return _db.execute(
             "UPDATE justice_jurors SET vote = ?3, voted_at = ?4, ballot = ?5 WHERE case_id = ?1 "
             "AND juror_id = ?2 AND vote = ''",
             caseId, jurorId, vote, nowMs,
             ballot.is_null() ? std::string() : json::compact(ballot)) > 0;
}

// Counted afresh from the seats on each call, so no stored total can drift from the votes. With
// five seated, two convictions and one dismissal it gives 5, 2 and 1, which verdictOf leaves
// undecided until the case's end.
Tally JusticeStore::tally(std::string_view caseId) {
  Tally t;
  for (const auto& j : jurors(caseId)) {
    if (j.seated()) ++t.panel;
    if (j.vote == kConviction) ++t.conviction;
    if (j.vote == kDismissal) ++t.dismissal;
  }
  return t;
}

// Leaves out both parties and everyone with a seat row in this case, whatever its status, so a
// juror who declined or was replaced is not drawn again. The list is in id order, so any random
// choice is up to the caller.
std::vector<std::string> JusticeStore::candidates(const Case& c) {
  std::vector<std::string> out;
  for (const auto& row : _db.query(
           "SELECT quendal_id FROM citizens WHERE quendal_id NOT IN (?1, ?2) AND quendal_id NOT "
           "IN (SELECT juror_id FROM justice_jurors WHERE case_id = ?3) ORDER BY quendal_id",
           c.plaintiffId, c.defendantId, c.caseId)) {
    out.push_back(json::getString(row, "quendal_id"));
  }
  return out;
}

}  // namespace mox::node::justice
