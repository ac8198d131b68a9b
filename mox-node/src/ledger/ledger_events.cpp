/*
 * Records what a ledger operation did as one stored event that other nodes can redo. An open
 * EventCapture registers itself in a thread-local pointer; the ledger's write functions push their
 * moves to it through note, the engine adds its own records, and save writes everything as one
 * row. Captures nest like a stack, and a QuietCapture mutes them for a while. Each stored event
 * also gets a content digest and an index from request signatures to the event that used them.
 */
#include "ledger/ledger_events.h"

#include <algorithm>
#include <stdexcept>

#include "common/crypto/crypto.h"
#include "gateway/citizen_gateway.h"

namespace mox::node::ledger {
namespace {

// The capture open on this thread. The ledger's writes run synchronously inside one
// transaction on the node's loop, so the innermost open capture is the one they belong to.
thread_local EventCapture* tCapture = nullptr;

}  // namespace

void ensureEventsSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS ledger_events (
  event_id     TEXT PRIMARY KEY,
  kind         TEXT NOT NULL,
  moves        TEXT NOT NULL,
  records      TEXT NOT NULL DEFAULT '[]',
  made_at      INTEGER NOT NULL,
  source_node  TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS event_requests (
  signature  TEXT PRIMARY KEY,
  event_id   TEXT NOT NULL
);
)sql");
  // The empty default marks rows without a digest. A computed digest is never empty, so the loop
  // below finds no row twice.
  sqlite::addColumnIfMissing(db, "ledger_events", "content_hash", "TEXT NOT NULL DEFAULT ''");
  // Events stored before their digest was kept get it now, once.
  for (const auto& row : db.query("SELECT event_id FROM ledger_events WHERE content_hash = ''")) {
    if (auto event = readEvent(db, json::getString(row, "event_id"))) {
      db.execute("UPDATE ledger_events SET content_hash = ?2 WHERE event_id = ?1", event->id,
                 eventContentHash(*event));
    }
  }
}

std::string eventContentHash(const LedgerEvent& event) {
  // Works on a copy, because the citizen row is removed for the digest only and the stored event
  // keeps it.
  auto records = event.records;
  if (records.is_array()) {
    for (auto& item : records) {
      if (json::getString(item, "engine") != "citizen" || !item.contains("record")) continue;
      if (item["record"].is_object()) item["record"].erase("citizen");
    }
  }
  // The event id is left out, so two versions under one id can be compared by digest. Changing the
  // order, the separators or the fields would make new digests disagree with the stored ones.
  const auto text = event.kind + "\n" + json::compact(event.moves) + "\n" + json::compact(records) +
                    "\n" + event.sourceNode + "\n" + std::to_string(event.madeAt);
  return crypto::sha256Hex(std::string_view(text));
}

// Once the request rows are gone, eventOfRequest no longer finds this event for their signatures.
void deleteEvent(sqlite::Database& db, std::string_view id) {
  db.execute("DELETE FROM event_requests WHERE event_id = ?1", id);
  db.execute("DELETE FROM ledger_events WHERE event_id = ?1", id);
}

EventCapture::EventCapture(std::string id, std::string kind)
    : _id(std::move(id)), _kind(std::move(kind)), _outer(tCapture) {
  // The previous capture is kept in _outer and restored by the destructor, so captures must end in
  // reverse order on the thread that opened them.
  tCapture = this;
}

EventCapture::~EventCapture() {
  tCapture = _outer;
}

void EventCapture::addRecord(std::string_view engine, json::Json record) {
  _records.push_back(json::Json{{"engine", std::string(engine)}, {"record", std::move(record)}});
}

bool EventCapture::save(sqlite::Database& db, std::int64_t nowMs, std::string_view sourceNode) {
  if (_moves.empty() && _records.empty()) return false;
  // Coins leaving a citizen's wallet travel with the request that asked for it.
  const auto* request = currentRequest();
  // Only a hold or a debit counts. An issuance has take, credit and tx moves, so its event carries
  // no request record even while a request is being served.
  const bool takesFromWallet = std::any_of(_moves.begin(), _moves.end(), [](const json::Json& m) {
    const auto op = json::getString(m, "op");
    return op == "hold" || op == "debit";
  });
  if (request && takesFromWallet) {
    addRecord(kRequestRecord,
              json::Json{{"quendal_id", request->citizenId}, {"frame", request->frame}});
  }
  insertEvent(db, {_id, _kind, _moves, _records, nowMs, std::string(sourceNode)});
  return true;
}

void EventCapture::note(json::Json move) {
  if (tCapture) tCapture->_moves.push_back(std::move(move));
}

bool EventCapture::capturing() {
  return tCapture != nullptr;
}

QuietCapture::QuietCapture() : _suspended(tCapture) {
  // Set to null and not to the outer capture, so note drops moves and capturing returns false
  // until the destructor puts the pointer back.
  tCapture = nullptr;
}

QuietCapture::~QuietCapture() {
  tCapture = _suspended;
}

std::optional<LedgerEvent> readEvent(sqlite::Database& db, std::string_view id) {
  auto row = db.queryOne(
      "SELECT event_id, kind, moves, records, made_at, source_node FROM ledger_events "
      "WHERE event_id = ?1",
      id);
  if (!row) return std::nullopt;
  // Text that does not parse becomes an empty array, so the caller gets an event without moves or
  // records and no error.
  auto moves = json::parse(json::getString(*row, "moves"));
  auto records = json::parse(json::getString(*row, "records"));
  return LedgerEvent{json::getString(*row, "event_id"),
                     json::getString(*row, "kind"),
                     moves ? std::move(*moves) : json::Json::array(),
                     records ? std::move(*records) : json::Json::array(),
                     json::getInt(*row, "made_at"),
                     json::getString(*row, "source_node")};
}

// A plain INSERT, so an id that is already stored violates the primary key and is not overwritten.
void insertEvent(sqlite::Database& db, const LedgerEvent& e) {
  db.execute(
      "INSERT INTO ledger_events (event_id, kind, moves, records, made_at, source_node, "
      "content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      e.id, e.kind, json::compact(e.moves), json::compact(e.records), e.madeAt, e.sourceNode,
      eventContentHash(e));
  for (const auto& item : e.records) {
    if (json::getString(item, "engine") != kRequestRecord) continue;
    const auto* record = json::find(item, "record");
    const auto* frame = record ? json::find(*record, "frame") : nullptr;
    const auto signature = frame ? json::getString(*frame, "signature") : std::string();
    if (signature.empty()) continue;
    // The first event to use a signature keeps it; a later one leaves the row as it is. A caller
    // that must refuse reuse has to ask eventOfRequest beforehand.
    db.execute("INSERT OR IGNORE INTO event_requests (signature, event_id) VALUES (?1, ?2)",
               signature, e.id);
  }
}

std::optional<std::string> eventOfRequest(sqlite::Database& db, std::string_view signature) {
  auto row =
      db.queryOne("SELECT event_id FROM event_requests WHERE signature = ?1", signature);
  if (!row) return std::nullopt;
  return json::getString(*row, "event_id");
}

std::vector<std::string> eventsMadeAfter(sqlite::Database& db, std::string_view sourceNode,
                                         std::int64_t& afterRow) {
  std::vector<std::string> ids;
  auto st = db.cached(
      "SELECT rowid, event_id, source_node FROM ledger_events WHERE rowid > ?1 ORDER BY rowid");
  st.bindAll(afterRow);
  while (st.step()) {
    // Advances past other nodes' rows too, so the next call doesn't read them again. Starting from
    // 10 with rows 11 and 13 made here and 12 elsewhere, the result holds the ids of 11 and 13 and
    // afterRow becomes 13.
    afterRow = st.columnInt64(0);
    if (st.columnText(2) == sourceNode) ids.push_back(st.columnText(1));
  }
  return ids;
}

}  // namespace mox::node::ledger
