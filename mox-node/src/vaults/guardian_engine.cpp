/*
 * Lets citizens name guardians and see who guards whom, answering two gateway calls from the
 * guardians table. The acting citizen is always the one of the session; a frame that names another
 * is refused. An addition passes its checks, is stored together with a ledger event, and only then
 * is announced to the guardian and confirmed to the caller. isGuardian and guardiansOf read the
 * same table for other code.
 */
#include "vaults/guardian_engine.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "gateway/engine_kit.h"
#include "ledger/ledger_events.h"
#include "storage/governance_params.h"

namespace mox::node {

GuardianEngine::GuardianEngine(CitizenGateway& gateway, vaults::DatabaseSource db)
    : _gateway(gateway), _db(std::move(db)) {}

void GuardianEngine::registerHandlers() {
  _gateway.registerHandler("GUARDIAN_ADD", [this](const GatewayCall& call) { _add(call); });
  _gateway.registerHandler("GUARDIAN_LIST", [this](const GatewayCall& call) { _list(call); });
}

// The relation has a direction: that A named B does not make A a guardian of B.
bool GuardianEngine::isGuardian(std::string_view citizenId, std::string_view guardianId) {
  return _db()
      .queryOne("SELECT 1 FROM guardians WHERE citizen_id = ?1 AND guardian_id = ?2", citizenId,
                guardianId)
      .has_value();
}

// Oldest first; rowid settles the order of guardians added in the same millisecond.
std::vector<std::string> GuardianEngine::guardiansOf(std::string_view citizenId) {
  std::vector<std::string> out;
  for (const auto& row : _db().query(
           "SELECT guardian_id FROM guardians WHERE citizen_id = ?1 ORDER BY added_at, rowid",
           citizenId)) {
    out.push_back(json::getString(row, "guardian_id"));
  }
  return out;
}

void GuardianEngine::_add(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& citizenId = session.citizenId();
  const auto guardianId = vaults::trimmedText(call.frame, "guardian_id");
  const auto now = _gateway.nowMs();
  // Each way out of the checks answers through this, so the caller gets one result frame either
  // way; "error" is present only on a refusal.
  auto reply = [&](std::string_view error = {}) {
    Json fields{{"success", error.empty()}, {"guardian_id", guardianId}, {"ts", now}};
    if (!error.empty()) fields["error"] = std::string(error);
    _gateway.send(session, "GUARDIAN_ADD_RESULT", fields);
  };
  if (guardianId.empty()) return reply("MISSING_GUARDIAN_ID");
  if (namesAnotherActor(call.frame, citizenId, {"citizen_id", "quendal_id"})) {
    return reply("SENDER_MISMATCH");
  }
  if (guardianId == citizenId) return reply("GUARDIAN_IS_SELF");
  auto& db = _db();
  if (!vaults::isEnrolled(db, guardianId)) return reply("GUARDIAN_NOT_ENROLLED");
  // "Update Guardians" names the same people again: nothing changes, and it is no refusal.
  if (isGuardian(citizenId, guardianId)) return reply();
  // A parameter set to 0 or below still allows one guardian.
  const auto limit = std::max<std::int64_t>(
      1, storage::GovernanceParams(db).getInt("guardian_max_count", kDefaultGuardianMaxCount));
  auto count = db.queryOne("SELECT COUNT(*) AS n FROM guardians WHERE citizen_id = ?1", citizenId);
  // COUNT(*) yields a row even when nothing matches, so the dereference holds. The new guardian is
  // not counted yet: with a limit of 3, a citizen who has 3 is refused and one who has 2 is not.
  if (json::getInt(*count, "n") >= limit) return reply("GUARDIAN_LIMIT_REACHED");
  {
    // The addition travels as a ledger event with the citizen's signed request, so that every
    // node knows who may approve this citizen's recovery.
    sqlite::Transaction tx(db);
    db.execute("INSERT INTO guardians (citizen_id, guardian_id, added_at) VALUES (?1, ?2, ?3)",
               citizenId, guardianId, now);
    // The id is built from both citizens, so the same pair gives the same event id. The record
    // keeps the request frame as it came.
    ledger::EventCapture event("GADD-" + citizenId + "-" + guardianId, "guardian_add");
    event.addRecord(kGuardianRecords, Json{{"citizen_id", citizenId},
                                           {"guardian_id", guardianId},
                                           {"added_at", now},
                                           {"frame", call.frame}});
    event.save(db, now, _gateway.nodeId());
    tx.commit();
  }
  spdlog::info("[GUARDIAN] {} named {} as a guardian", citizenId, guardianId);
  // Sent after the commit, so that nobody is invited for an addition that was not stored.
  _gateway.deliverOrQueue(
      guardianId,
      _gateway.makeFrame("GUARDIAN_INVITE", Json{{"citizen_id", citizenId}, {"ts", now}}));
  reply();
}

void GuardianEngine::_list(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& citizenId = session.citizenId();
  const auto now = _gateway.nowMs();
  if (namesAnotherActor(call.frame, citizenId, {"citizen_id", "quendal_id"})) {
    _gateway.send(session, "GUARDIAN_LIST_RESULT",
                  Json{{"success", false}, {"error", "SENDER_MISMATCH"}, {"ts", now}});
    return;
  }
  auto& db = _db();
  Json guardians = Json::array();
  // The table is read in both directions: first those who guard this citizen, then those whom this
  // citizen guards. Without any, the reply carries empty arrays.
  for (auto& row : db.query("SELECT guardian_id, added_at FROM guardians WHERE citizen_id = ?1 "
                            "ORDER BY added_at, rowid",
                            citizenId)) {
    guardians.push_back(std::move(row));
  }
  Json guarding = Json::array();
  for (auto& row : db.query("SELECT citizen_id, added_at FROM guardians WHERE guardian_id = ?1 "
                            "ORDER BY added_at, rowid",
                            citizenId)) {
    guarding.push_back(std::move(row));
  }
  _gateway.send(session, "GUARDIAN_LIST_RESULT",
                Json{{"success", true},
                     {"citizen_id", citizenId},
                     {"guardians", std::move(guardians)},
                     {"guarding", std::move(guarding)},
                     {"ts", now}});
}

}  // namespace mox::node
