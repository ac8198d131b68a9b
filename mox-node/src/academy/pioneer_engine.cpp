#include "academy/pioneer_engine.h"

#include <spdlog/spdlog.h>

#include "academy/pioneer_store.h"
#include "messaging/messaging_common.h"

namespace mox::node {
namespace {

using json::Json;
using namespace academy;

constexpr std::string_view kType = "PIONEER_STATUS_RESULT";

Json timeOrNull(std::int64_t ms) {
  return ms > 0 ? Json(ms) : Json();
}

}  // namespace

PioneerEngine::PioneerEngine(CitizenGateway& gateway, DatabaseSource db)
    : _gateway(gateway), _db(SchemaGuard(std::move(db), &PioneerStore::ensureSchema)) {
  _gateway.registerHandler("PIONEER_GET_STATUS",
                           [this](const GatewayCall& call) { status(call); });
}

void PioneerEngine::status(const GatewayCall& call) {
  const auto now = _gateway.nowMs();
  const auto citizenId = firstText(call.frame, {"quendal_id"});
  if (!citizenId) {
    _gateway.send(*call.session, kType,
                  Json{{"success", false}, {"error", "MISSING_QUENDAL_ID"}, {"timestamp", now}});
    return;
  }
  try {
    auto& db = _db();
    PioneerStore store(db);
    const auto record = store.pioneer(*citizenId);
    const bool pioneer = record && record->certified();
    Json certs = Json::object();
    Json attempts = Json::object();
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
        *call.session, kType,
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
  } catch (const std::exception& e) {
    spdlog::error("[PIONEER] status of {} failed: {}", *citizenId, e.what());
    _gateway.send(*call.session, kType,
                  Json{{"success", false}, {"error", e.what()}, {"timestamp", now}});
  }
}

}  // namespace mox::node
