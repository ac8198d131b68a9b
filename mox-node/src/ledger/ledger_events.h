#pragma once
// Ledger events: what one request (or timer) did to the ledger on the node that served it, so
// that every other node can redo it once, by the event's id. An event is the list of the
// ledger's writes in the order they were made — holds taken and settled, coins taken from and
// returned to pools, wallets opened, credited and debited, history rows — plus the engine's own
// records that go with them (an exchange order, a vault allocation, issuance claims).
//
// The writes are captured where they happen, in the ledger's own functions, while an
// EventCapture lives on this thread: an engine opens one around its transaction, adds its
// records, and saves the event in the same transaction, so the event exists exactly when its
// effect does (a node killed before the commit has neither). Transfers and enrollment rewards
// travel as their own transaction rows (replication/ledger_entries.h) and open no capture.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"

namespace mox::node::ledger {

// The record that carries the citizen's signed request beside moves taking coins from their
// wallet (a hold, a debit): {quendal_id, frame}.
inline constexpr std::string_view kRequestRecord = "request";

// Creates the events table when missing.
void ensureEventsSchema(sqlite::Database& db);

class EventCapture {
 public:
  EventCapture(std::string id, std::string kind);
  ~EventCapture();
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  // An engine record that other nodes store beside the moves: {engine, record}.
  void addRecord(std::string_view engine, json::Json record);
  // Writes the event inside the caller's transaction; nothing when nothing was captured.
  // Returns whether an event was written.
  bool save(sqlite::Database& db, std::int64_t nowMs, std::string_view sourceNode);

  const std::string& id() const { return _id; }
  const json::Json& moves() const { return _moves; }

  // Called by the ledger's writes: adds a move to the capture of this thread, if any.
  static void note(json::Json move);
  // Whether a capture is open on this thread: a write made often (a transfer's) builds its
  // move only then.
  static bool capturing();

 private:
  std::string _id;
  std::string _kind;
  json::Json _moves = json::Json::array();
  json::Json _records = json::Json::array();
  EventCapture* _outer = nullptr;
};

// Inside a ledger write that calls other ledger writes: only the outer one is a move.
class QuietCapture {
 public:
  QuietCapture();
  ~QuietCapture();
  QuietCapture(const QuietCapture&) = delete;
  QuietCapture& operator=(const QuietCapture&) = delete;

 private:
  EventCapture* _suspended;
};

struct LedgerEvent {
  std::string id;
  std::string kind;
  json::Json moves;
  json::Json records;
  std::int64_t madeAt = 0;
  std::string sourceNode;
};
std::optional<LedgerEvent> readEvent(sqlite::Database& db, std::string_view id);
// A digest of what the event is — kind, moves, records, where and when it was made — alike on
// every node that holds it (a citizen's record counts by its id only: replicas carry the row
// beside it). Two events under one id with different digests are two decisions.
std::string eventContentHash(const LedgerEvent& event);
// Removes an event and the requests it used (its version is being replaced); its effect is
// the caller's to undo.
void deleteEvent(sqlite::Database& db, std::string_view id);
// Also notes the signed requests the event carries, each of which pays for this event only.
void insertEvent(sqlite::Database& db, const LedgerEvent& event);
// The event a citizen's request (by its signature) was used by, if any.
std::optional<std::string> eventOfRequest(sqlite::Database& db, std::string_view signature);
// Ids of the events made by `sourceNode` after the row `afterRow`, with the last row seen.
std::vector<std::string> eventsMadeAfter(sqlite::Database& db, std::string_view sourceNode,
                                         std::int64_t& afterRow);

}  // namespace mox::node::ledger
