/*
 * Keeps recovery sessions in the database and replaces a citizen's enrolled public key once enough
 * guardians have approved. Each handler loads the session through _find, and its successful answer
 * is built by _update, so the device and the guardians read the same state. Sessions and approvals
 * live in the database, while _devices lives only in memory: after a restart a device gets pushes
 * again only once it sends a request or a status. _approve commits its transaction before it sends
 * its result or any notice, so nobody hears of an approval that was rolled back.
 */
#include "vaults/guardian_recovery.h"

#include <algorithm>
#include <cctype>

#include <spdlog/spdlog.h>

#include "common/protocol/guardian_recovery.h"
#include "ledger/ledger_events.h"
#include "vaults/guardian_engine.h"
#include "storage/governance_params.h"

namespace mox::node {
namespace {

// Limits on the length of a recovery code in bytes, both ends included.
constexpr std::size_t kMinSessionIdLength = 8;
constexpr std::size_t kMaxSessionIdLength = 64;
// The two states a row is given here; "expired" and "not_found" are worked out in _update and not
// stored.
constexpr std::string_view kOpen = "open";
constexpr std::string_view kComplete = "complete";

// Accepts letters, digits, hyphens and underscores: "abc-1234" has exactly 8 characters and
// passes, "abc_123" has 7 and fails.
bool isSessionId(std::string_view id) {
  return id.size() >= kMinSessionIdLength && id.size() <= kMaxSessionIdLength &&
         std::all_of(id.begin(), id.end(), [](char c) {
           // The cast is needed because isalnum is undefined for a negative char, which bytes
           // above 127 can be.
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
         });
}

// Exactly 64 hex digits, which is 32 bytes. Either case passes here, but _request lowercases the
// key first, so two spellings of one key compare equal as text.
bool isKeyHex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

}  // namespace

// A recovery_sessions row as it was when read. It does not follow later writes, which is why
// _approve calls _find again after its commit. An empty citizenId means no approval has bound the
// session yet.
struct GuardianRecovery::SessionRow {
  std::string requestId;
  std::string newPublicKey;
  std::string citizenId;
  std::string status;
  // In milliseconds, on the same clock as the gateway's nowMs().
  std::int64_t expiresAt = 0;
};

GuardianRecovery::GuardianRecovery(CitizenGateway& gateway, vaults::DatabaseSource db,
                                   GuardianEngine& guardians)
    : _gateway(gateway), _db(std::move(db)), _guardians(guardians) {}

// The handlers capture this, so the object must live for as long as the gateway may call them.
void GuardianRecovery::registerHandlers() {
  _gateway.registerHandler("GUARDIAN_RECOVERY_REQUEST",
                           [this](const GatewayCall& call) { _request(call); });
  _gateway.registerHandler("GUARDIAN_RECOVERY_STATUS",
                           [this](const GatewayCall& call) { _status(call); });
  _gateway.registerHandler("GUARDIAN_APPROVE", [this](const GatewayCall& call) { _approve(call); });
}

// Returns the row whatever its state, even past its deadline; judging the expiry is left to the
// callers.
std::optional<GuardianRecovery::SessionRow> GuardianRecovery::_find(const std::string& sessionId) {
  auto row = _db().queryOne(
      "SELECT request_id, new_public_key, citizen_id, status, expires_at FROM recovery_sessions "
      "WHERE session_id = ?1",
      sessionId);
  if (!row) return std::nullopt;
  return SessionRow{json::getString(*row, "request_id"), json::getString(*row, "new_public_key"),
                    json::getString(*row, "citizen_id"), json::getString(*row, "status"),
                    json::getInt(*row, "expires_at")};
}

// Read anew on each call, so a governance change also applies to sessions already open. The floor
// of 1 turns a configured 0 or negative value into one approval.
std::int64_t GuardianRecovery::_threshold() {
  return std::max<std::int64_t>(1, storage::GovernanceParams(_db()).getInt(
                                       "guardian_approval_threshold", kDefaultApprovalThreshold));
}

// COUNT(*) yields one row even when nothing matches, so the result is used without a check.
// _approve calls this inside its open transaction and relies on the approval just inserted being
// counted.
std::int64_t GuardianRecovery::_approvals(const std::string& sessionId) {
  auto row = _db().queryOne("SELECT COUNT(*) AS n FROM recovery_approvals WHERE session_id = ?1",
                            sessionId);
  return json::getInt(*row, "n");
}

// An unknown code still gets the full set of fields, with no approvals, an empty citizen,
// expires_at 0 and status "not_found", so the receiver reads one shape in both cases.
Json GuardianRecovery::_update(const std::string& sessionId, const std::optional<SessionRow>& row) {
  std::string status = "not_found";
  if (row) {
    // Expiry is decided on reading: an open session counts as expired from the very millisecond of
    // expires_at, while a complete one stays complete however old it is.
    status = row->status == kOpen && _gateway.nowMs() >= row->expiresAt ? "expired" : row->status;
  }
  return Json{{"recovery_session_id", sessionId},
              {"approvals_received", row ? _approvals(sessionId) : 0},
              {"threshold", _threshold()},
              {"citizen_id", row ? row->citizenId : std::string()},
              {"status", status},
              {"expires_at", row ? row->expiresAt : 0},
              {"ts", _gateway.nowMs()}};
}

// Pushes to the connection that last sent a request or a status for this code. If that connection
// is gone the message is dropped, not queued; the device learns the state by asking again.
void GuardianRecovery::_toDevice(const std::string& sessionId, std::string_view type,
                                 const Json& fields) {
  auto it = _devices.find(sessionId);
  if (it == _devices.end()) return;
  // The map holds weak pointers and keeps no connection alive; the lock keeps this one alive for
  // the length of the send.
  auto session = it->second.lock();
  if (!session || !session->isOpen()) {
    _devices.erase(it);
    return;
  }
  _gateway.send(*session, type, fields);
}

// Repeating a request with the same code and key is harmless: while the session lives, it only
// makes this connection the device's and returns the current state.
void GuardianRecovery::_request(const GatewayCall& call) {
  const auto sessionId = vaults::trimmedText(call.frame, "recovery_session_id");
  const auto keyHex = vaults::lowerCase(vaults::trimmedText(call.frame, "new_public_key"));
  const auto signature = vaults::trimmedText(call.frame, "new_key_signature");
  const auto now = _gateway.nowMs();
  auto refuse = [&](std::string_view error) {
    _gateway.send(*call.session, "GUARDIAN_RECOVERY_INIT_RESULT",
                  Json{{"success", false},
                       {"error", std::string(error)},
                       {"recovery_session_id", sessionId},
                       {"ts", now}});
  };
  if (sessionId.empty() || keyHex.empty() || signature.empty()) return refuse("MISSING_FIELDS");
  if (!isSessionId(sessionId)) return refuse("INVALID_SESSION_ID");
  if (!isKeyHex(keyHex)) return refuse("INVALID_PUBLIC_KEY");
  // Checked before the database is touched, so a request whose signature does not fit the code and
  // key leaves no row behind.
  if (!protocol::verifyGuardianRecoveryKey(sessionId, keyHex, signature)) {
    return refuse("INVALID_SIGNATURE");
  }
  auto& db = _db();
  auto row = _find(sessionId);
  // A complete session stays live for good, so its code cannot be opened again for another key; an
  // open one is live only before its deadline.
  const bool live = row && (row->status == kComplete || now < row->expiresAt);
  if (live && row->newPublicKey != keyHex) return refuse("SESSION_EXISTS");
  if (!live) {
    // A code whose session ran out may start afresh.
    const auto hours = std::max<std::int64_t>(
        1, storage::GovernanceParams(db).getInt("guardian_recovery_window_hours",
                                                kDefaultRecoveryWindowHours));
    // The old approvals must go together with the old session. If they stayed, they would count
    // towards the threshold for a key their guardians never approved.
    sqlite::Transaction tx(db);
    db.execute("DELETE FROM recovery_approvals WHERE session_id = ?1", sessionId);
    db.execute("DELETE FROM recovery_sessions WHERE session_id = ?1", sessionId);
    // citizen_id is left out, as the first approval sets it. The default window of 72 hours gives
    // 72 * 3600 * 1000 = 259,200,000 milliseconds.
    db.execute(
        "INSERT INTO recovery_sessions (session_id, request_id, new_public_key, status, "
        "created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        sessionId, "GRR-" + vaults::randomUpperHex(8), keyHex, kOpen, now,
        now + hours * 3600 * 1000);
    tx.commit();
    row = _find(sessionId);
    spdlog::info("[GUARDIAN] recovery session opened, {} h to approve", hours);
  }
  // Clearing out ended connections whenever one is added keeps the map from growing with every
  // device that ever asked.
  std::erase_if(_devices, [](const auto& entry) { return entry.second.expired(); });
  _devices[sessionId] = call.session;
  auto fields = _update(sessionId, row);
  fields["success"] = true;
  _gateway.send(*call.session, "GUARDIAN_RECOVERY_INIT_RESULT", fields);
}

// An empty code gets no answer, an unknown one gets "not_found". Only a code with a session is
// noted in _devices, so asking for made-up codes adds no entries.
void GuardianRecovery::_status(const GatewayCall& call) {
  const auto sessionId = vaults::trimmedText(call.frame, "recovery_session_id");
  if (sessionId.empty()) return;
  auto row = _find(sessionId);
  if (row) {
    std::erase_if(_devices, [](const auto& entry) { return entry.second.expired(); });
    _devices[sessionId] = call.session;
  }
  _gateway.send(*call.session, "GUARDIAN_APPROVAL_UPDATE", _update(sessionId, row));
}

void GuardianRecovery::_approve(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& guardianId = session.citizenId();
  const auto sessionId = vaults::trimmedText(call.frame, "recovery_session_id");
  const auto citizenId = vaults::trimmedText(call.frame, "citizen_id");
  const auto now = _gateway.nowMs();
  // The code, citizen and time of this call are written last and replace those that the fields
  // from _update may carry.
  auto reply = [&](Json fields, std::string_view error = {}) {
    fields["success"] = error.empty();
    if (!error.empty()) fields["error"] = std::string(error);
    fields["recovery_session_id"] = sessionId;
    fields["citizen_id"] = citizenId;
    fields["ts"] = now;
    _gateway.send(session, "GUARDIAN_APPROVE_RESULT", fields);
  };
  auto refuse = [&](std::string_view error) { reply(Json::object(), error); };
  if (sessionId.empty() || citizenId.empty()) return refuse("MISSING_FIELDS");
  auto row = _find(sessionId);
  if (!row) return refuse("SESSION_NOT_FOUND");
  // Tested before the expiry, so a late approval of a finished recovery gets its final state
  // instead of SESSION_EXPIRED. Nothing is written.
  if (row->status == kComplete) return reply(_update(sessionId, row));
  if (now >= row->expiresAt) return refuse("SESSION_EXPIRED");
  // Once bound, a session takes approvals for that one citizen only.
  if (!row->citizenId.empty() && row->citizenId != citizenId) return refuse("CITIZEN_MISMATCH");
  // Has to come before any write, because the first approval binds the session to the citizen it
  // names.
  if (!_guardians.isGuardian(citizenId, guardianId)) return refuse("NOT_A_GUARDIAN");
  auto& db = _db();
  // Guardians can be named before an enrollment finishes; only an enrolled key can be replaced.
  if (!vaults::isEnrolled(db, citizenId)) return refuse("CITIZEN_NOT_ENROLLED");

  const auto threshold = _threshold();
  // Also decides, after the commit, whether the other guardians are alerted.
  const bool binds = row->citizenId.empty();
  bool counted = false;
  bool completes = false;
  const auto newKey = crypto::fromHex(row->newPublicKey);
  {
    sqlite::Transaction tx(db);
    if (binds) {
      db.execute("UPDATE recovery_sessions SET citizen_id = ?2 WHERE session_id = ?1", sessionId,
                 citizenId);
    }
    // One changed row means a new approval, none means the insert was ignored as a repeat. The
    // whole frame is kept because the key_change event carries it as proof.
    counted = db.execute(
                  "INSERT OR IGNORE INTO recovery_approvals (session_id, guardian_id, approved_at, "
                  "frame) VALUES (?1, ?2, ?3, ?4)",
                  sessionId, guardianId, now, json::compact(call.frame)) == 1;
    // With the default threshold of 2, the first approval leaves the session open (1 < 2) and the
    // second completes it.
    if (_approvals(sessionId) >= threshold) {
      // The new key becomes the enrolled one in the same transaction that closes the session:
      // there is never a moment with both keys, or with neither. Every other node learns it
      // from the event, with the approvals that prove it.
      const auto oldKey = db.queryOne("SELECT public_key FROM citizens WHERE quendal_id = ?1",
                                      citizenId);
      Json approvals = Json::array();
      for (const auto& approval :
           db.query("SELECT guardian_id, frame FROM recovery_approvals WHERE session_id = ?1 "
                    "ORDER BY approved_at, rowid",
                    sessionId)) {
        approvals.push_back(Json{{"guardian_id", json::getString(approval, "guardian_id")},
                                 {"frame", json::getString(approval, "frame")}});
      }
      // Built from the citizen and the code, so a completed session has an event id of its own.
      // The old key was read above, before the UPDATE below replaces it.
      ledger::EventCapture event("KEY-" + citizenId + "-" + sessionId, "key_change");
      event.addRecord(kKeyChangeRecords,
                      Json{{"quendal_id", citizenId},
                           {"old_public_key", oldKey ? json::getString(*oldKey, "public_key") : ""},
                           {"new_public_key", row->newPublicKey},
                           {"recovery_session_id", sessionId},
                           {"approvals", std::move(approvals)}});
      db.execute("UPDATE citizens SET public_key = ?2 WHERE quendal_id = ?1", citizenId,
                 row->newPublicKey);
      // presence holds the key a second time, so it changes in the same transaction as citizens.
      db.execute("UPDATE presence SET public_key = ?2 WHERE quendal_id = ?1", citizenId,
                 row->newPublicKey);
      db.execute(
          "UPDATE recovery_sessions SET status = ?2, completed_at = ?3 WHERE session_id = ?1",
          sessionId, kComplete, now);
      // Saved before the commit, so the key change and its ledger event are kept or dropped
      // together.
      event.save(db, now, _gateway.nodeId());
      completes = true;
    }
    tx.commit();
  }
  // Read again because the earlier copy lacks the binding and the completed status written above.
  row = _find(sessionId);
  const auto update = _update(sessionId, row);
  reply(update);
  if (!counted) return;  // a repeat changes nothing and tells nobody anything new

  spdlog::info("[GUARDIAN] recovery of {}: {} approved ({} of {})", citizenId, guardianId,
               json::getInt(update, "approvals_received"), threshold);
  if (binds) {
    // The other guardians hear that a recovery waits, never its code: they approve only once
    // the citizen has told them the code in person.
    const auto alert =
        _gateway.makeFrame("GUARDIAN_APPROVAL_REQUEST", Json{{"request_id", row->requestId},
                                                             {"citizen_id", citizenId},
                                                             {"expires_at", row->expiresAt},
                                                             {"ts", now}});
    for (const auto& other : _guardians.guardiansOf(citizenId)) {
      if (other != guardianId) _gateway.deliverOrQueue(other, alert);
    }
  }
  // Sent ahead of GUARDIAN_RECOVERY_COMPLETE, so the device sees the final count before the
  // result.
  _toDevice(sessionId, "GUARDIAN_APPROVAL_UPDATE", update);
  if (!completes) return;

  Json approvedBy = Json::array();
  for (const auto& approval :
       db.query("SELECT guardian_id FROM recovery_approvals WHERE session_id = ?1 "
                "ORDER BY approved_at, rowid",
                sessionId)) {
    approvedBy.push_back(json::getString(approval, "guardian_id"));
  }
  spdlog::info("[GUARDIAN] recovery of {} complete: the new key is enrolled", citizenId);
  _toDevice(sessionId, "GUARDIAN_RECOVERY_COMPLETE",
            Json{{"request_id", row->requestId},
                 {"recovery_session_id", sessionId},
                 {"citizen_id", citizenId},
                 {"new_pub_key", row->newPublicKey},
                 {"approved_by", std::move(approvedBy)},
                 {"ts", now}});
  // Runs after the commit, so a client that reconnects at once is met with the new key already
  // enrolled.
  if (newKey) _gateway.closeStaleKey(citizenId, *newKey);
}

}  // namespace mox::node
