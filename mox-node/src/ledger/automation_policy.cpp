/*
 * Keeps one row of transfer limits per citizen, answers the gateway operations that read and
 * change them, and checks transfers against them. A SET request is parsed into a complete rule set
 * and compared with the rules in force; it then either replaces them or waits in the same row as
 * pending. No timer promotes a pending set: _load() does so when it first reads the row after the
 * due time, so reading a policy can also write it. The transfer check, the gateway replies and the
 * comparison all go through _load() and therefore agree on which rules apply.
 */
#include "ledger/automation_policy.h"

#include <algorithm>

#include "gateway/engine_kit.h"
#include "storage/governance_params.h"

namespace mox::node {
namespace {

using json::Json;

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
constexpr std::size_t kMaxAllowlist = 200;
constexpr std::size_t kMaxIdLength = 128;

// Zero has to be handled before the comparison, because as a plain number it would look like the
// strictest cap. From 100, a next cap of 50 passes and 150 fails; from 0, any cap passes.
bool capAtLeastAsStrict(std::int64_t current, std::int64_t next) {
  if (next == 0) return current == 0;  // 0 is "no cap"
  return current == 0 || next <= current;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Caps must be whole, non-negative seeds; the list a list of IDs.
std::optional<AutomationRules> parseRequest(const Json& frame) {
  // The request describes the whole policy, not a patch. A field left out falls back to its
  // default, so omitting a cap that is now set asks for no cap and counts as loosening.
  AutomationRules rules;
  rules.enabled = json::getBool(frame, "enabled", false);
  for (auto [key, target] :
       {std::pair{"per_tx_cap", &rules.perTxCap}, {"daily_cap", &rules.dailyCap}}) {
    const auto* value = json::find(frame, key);
    if (!value || value->is_null()) continue;
    auto cap = json::optInt(frame, key);
    if (!cap || *cap < 0) return std::nullopt;
    *target = *cap;
  }
  if (const auto* list = json::find(frame, "allowlist"); list && !list->is_null()) {
    // The limit counts the entries as sent, before blanks and duplicates are dropped.
    if (!list->is_array() || list->size() > kMaxAllowlist) return std::nullopt;
    for (const auto& entry : *list) {
      if (!entry.is_string()) return std::nullopt;
      auto id = trimmed(entry.get<std::string>());
      if (id.empty()) continue;
      // Length is measured in bytes after trimming, so surrounding spaces don't count against an
      // ID.
      if (id.size() > kMaxIdLength) return std::nullopt;
      if (std::find(rules.allowlist.begin(), rules.allowlist.end(), id) == rules.allowlist.end()) {
        rules.allowlist.push_back(std::move(id));
      }
    }
  }
  return rules;
}

}  // namespace

Json AutomationRules::toJson() const {
  return Json{{"enabled", enabled},
              {"per_tx_cap", perTxCap},
              {"daily_cap", dailyCap},
              {"allowlist", allowlist}};
}

AutomationRules AutomationRules::fromJson(const Json& value) {
  AutomationRules rules;
  rules.enabled = json::getBool(value, "enabled", false);
  // Unlike parseRequest(), which refuses a bad request, this reader is lenient: a negative cap
  // becomes 0, meaning no cap, and list entries that aren't strings are skipped.
  rules.perTxCap = std::max<std::int64_t>(0, json::getInt(value, "per_tx_cap", 0));
  rules.dailyCap = std::max<std::int64_t>(0, json::getInt(value, "daily_cap", 0));
  if (const auto* list = json::find(value, "allowlist"); list && list->is_array()) {
    for (const auto& entry : *list) {
      if (entry.is_string()) rules.allowlist.push_back(entry.get<std::string>());
    }
  }
  return rules;
}

// The rules are judged as one set, so a single looser field makes the whole change wait: lowering
// the per-transfer cap from 100 to 50 while raising the daily cap from 1000 to 2000 returns false.
// Identical rules count as tightening.
bool isTightening(const AutomationRules& current, const AutomationRules& next) {
  if (!next.enabled) return !current.enabled;  // switching the guards off loosens them
  if (!current.enabled) return true;           // any guard is stricter than none
  if (!capAtLeastAsStrict(current.perTxCap, next.perTxCap)) return false;
  if (!capAtLeastAsStrict(current.dailyCap, next.dailyCap)) return false;
  // An empty list allows any destination, so it must be handled before the subset test, which an
  // empty `next` would pass. From {A, B}, {A} is tighter, while {A, C} is not because C is new.
  if (next.allowlist.empty()) return current.allowlist.empty();
  if (current.allowlist.empty()) return true;
  return std::all_of(next.allowlist.begin(), next.allowlist.end(), [&](const std::string& id) {
    return std::find(current.allowlist.begin(), current.allowlist.end(), id) !=
           current.allowlist.end();
  });
}

AutomationPolicy::AutomationPolicy(CitizenGateway& gateway, DatabaseSource db)
    : _gateway(gateway), _db(std::move(db)) {}

void AutomationPolicy::registerHandlers() {
  for (const char* operation :
       {"AUTOMATION_POLICY_GET", "AUTOMATION_POLICY_SET", "AUTOMATION_POLICY_CANCEL"}) {
    // The handlers capture `this`, so the policy must outlive its registration with the gateway.
    _gateway.registerHandler(operation, [this](const GatewayCall& call) { _handle(call); });
  }
}

std::int64_t AutomationPolicy::cooldownHours() {
  const auto hours = storage::GovernanceParams(_db()).getInt("automation_cooldown_hours",
                                                             kDefaultAutomationCooldownHours);
  // A negative setting falls back to the default. Zero is kept, and makes a loosening due as soon
  // as the row is next loaded.
  return hours < 0 ? kDefaultAutomationCooldownHours : hours;
}

std::optional<AutomationPolicy::Stored> AutomationPolicy::_load(std::string_view citizenId,
                                                                std::int64_t nowMs) {
  auto row = _db().queryOne(
      "SELECT enabled, per_tx_cap, daily_cap, allowlist, pending, pending_at "
      "FROM automation_policies WHERE quendal_id = ?1",
      citizenId);
  if (!row) return std::nullopt;
  Stored stored;
  stored.rules.enabled = json::getInt(*row, "enabled") != 0;
  stored.rules.perTxCap = json::getInt(*row, "per_tx_cap");
  stored.rules.dailyCap = json::getInt(*row, "daily_cap");
  if (auto list = json::parse(json::getString(*row, "allowlist"))) {
    // The column holds a bare array, which is wrapped in an object so that fromJson() can apply
    // its filtering of entries.
    stored.rules.allowlist = AutomationRules::fromJson(Json{{"allowlist", *list}}).allowlist;
  }
  if (auto pending = json::parse(json::getString(*row, "pending"));
      pending && pending->is_object()) {
    stored.pending = AutomationRules::fromJson(*pending);
    stored.pendingAt = json::getInt(*row, "pending_at");
  }
  // A loosening whose cool-down has run out is the policy from then on.
  if (stored.pending && nowMs >= stored.pendingAt) {
    // The promoted rules are saved with the pending slot cleared, so a later CANCEL finds nothing
    // to withdraw and the promotion isn't repeated.
    stored.rules = *stored.pending;
    stored.pending.reset();
    stored.pendingAt = 0;
    _save(citizenId, stored, nowMs);
  }
  return stored;
}

void AutomationPolicy::_save(std::string_view citizenId, const Stored& stored, std::int64_t nowMs) {
  // The upsert writes the whole row, pending part included, so callers must pass a complete
  // Stored. No pending set is written as empty text.
  _db().execute(
      "INSERT INTO automation_policies (quendal_id, enabled, per_tx_cap, daily_cap, allowlist, "
      "pending, pending_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT (quendal_id) DO UPDATE SET enabled = ?2, per_tx_cap = ?3, daily_cap = ?4, "
      "allowlist = ?5, pending = ?6, pending_at = ?7, updated_at = ?8",
      citizenId, stored.rules.enabled, stored.rules.perTxCap, stored.rules.dailyCap,
      json::compact(Json(stored.rules.allowlist)),
      stored.pending ? json::compact(stored.pending->toJson()) : std::string(), stored.pendingAt,
      nowMs);
}

bool AutomationPolicy::anyStored() {
  return _db().queryOne("SELECT 1 FROM automation_policies LIMIT 1").has_value();
}

AutomationRules AutomationPolicy::rulesOf(std::string_view citizenId, std::int64_t nowMs) {
  auto stored = _load(citizenId, nowMs);
  return stored ? stored->rules : AutomationRules{};
}

std::int64_t AutomationPolicy::spentLast24h(std::string_view citizenId, std::int64_t nowMs) {
  // The window slides with `nowMs` instead of starting at midnight, and a transfer exactly 24
  // hours old has dropped out. The sum covers all of the sender's rows of kind 'transfer', with no
  // distinction of how they were made.
  auto row = _db().queryOne(
      "SELECT COALESCE(SUM(amount_seeds), 0) AS spent FROM transactions "
      "WHERE from_id = ?1 AND kind = 'transfer' AND created_at > ?2",
      citizenId, nowMs - kDayMs);
  return row ? json::getInt(*row, "spent") : 0;
}

std::optional<AutomationRefusal> AutomationPolicy::check(std::string_view senderId,
                                                         std::string_view recipientId,
                                                         std::int64_t amountSeeds,
                                                         std::int64_t nowMs) {
  // The tests run in a fixed order, destination, single amount, then daily total, and the first
  // that fails names the refusal.
  const auto rules = rulesOf(senderId, nowMs);
  if (!rules.enabled) return std::nullopt;
  if (!rules.allowlist.empty() && std::find(rules.allowlist.begin(), rules.allowlist.end(),
                                            recipientId) == rules.allowlist.end()) {
    return AutomationRefusal{"DEST_NOT_ALLOWLISTED"};
  }
  if (rules.perTxCap > 0 && amountSeeds > rules.perTxCap) {
    return AutomationRefusal{"OVER_PER_TX_CAP", Json{{"per_tx_cap_seeds", rules.perTxCap}}};
  }
  if (rules.dailyCap > 0) {
    const auto spent = spentLast24h(senderId, nowMs);
    // Reaching the cap exactly is allowed: with a cap of 1000 and 900 spent, 100 passes and 101 is
    // refused. The transfer must not be in the transactions table yet, or it would be counted
    // twice.
    if (spent + amountSeeds > rules.dailyCap) {
      return AutomationRefusal{
          "OVER_DAILY_CAP", Json{{"daily_cap_seeds", rules.dailyCap}, {"spent_24h_seeds", spent}}};
    }
  }
  return std::nullopt;
}

Json AutomationPolicy::_state(std::string_view citizenId, std::int64_t nowMs) {
  // A citizen without a row gets the default rules: disabled, no caps, any destination.
  auto stored = _load(citizenId, nowMs).value_or(Stored{});
  Json policy = stored.rules.toJson();
  if (stored.pending) {
    policy["pending"] = stored.pending->toJson();
    policy["pending_at"] = stored.pendingAt;
  }
  return Json{{"policy", std::move(policy)},
              {"spent_24h_seeds", spentLast24h(citizenId, nowMs)},
              {"cooldown_hours", cooldownHours()}};
}

void AutomationPolicy::_handle(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& citizenId = session.citizenId();
  // One clock reading serves the whole call, so loading, the due time and the reply can't disagree
  // about whether a pending set is due.
  const auto now = _gateway.nowMs();
  auto reply = [&](Json fields) { _gateway.send(session, "AUTOMATION_POLICY_STATE", fields); };
  auto refuse = [&](std::string_view error) {
    Json fields = _state(citizenId, now);
    fields["success"] = false;
    fields["error"] = std::string(error);
    reply(std::move(fields));
  };

  if (call.operation == "AUTOMATION_POLICY_GET") {
    reply(_state(citizenId, now));
    return;
  }
  // Changes act for the signed connection's citizen only.
  if (!session.signedHello()) return refuse("SIGNATURE_REQUIRED");
  if (namesAnotherActor(call.frame, citizenId, {"quendal_id"})) return refuse("SENDER_MISMATCH");

  // Loading first promotes a loosening that has come due, so the request is compared with the
  // rules really in force.
  auto stored = _load(citizenId, now).value_or(Stored{});
  if (call.operation == "AUTOMATION_POLICY_CANCEL") {
    const bool cancelled = stored.pending.has_value();
    if (cancelled) {
      stored.pending.reset();
      stored.pendingAt = 0;
      _save(citizenId, stored, now);
    }
    // Cancelling with nothing pending still succeeds; `cancelled` tells the two cases apart.
    Json fields = _state(citizenId, now);
    fields["success"] = true;
    fields["cancelled"] = cancelled;
    reply(std::move(fields));
    return;
  }

  auto next = parseRequest(call.frame);
  if (!next) return refuse("INVALID_POLICY");
  const bool applied = isTightening(stored.rules, *next);
  if (applied) {
    // A stricter policy also withdraws a loosening still waiting.
    stored.rules = *next;
    stored.pending.reset();
    stored.pendingAt = 0;
  } else {
    // The rules in force stay untouched. A newer loosening replaces the one waiting and restarts
    // its cool-down; with 48 hours it falls due 172,800,000 ms from now.
    stored.pending = *next;
    stored.pendingAt = now + cooldownHours() * 3600 * 1000;
  }
  _save(citizenId, stored, now);
  Json fields = _state(citizenId, now);
  fields["success"] = true;
  fields["applied"] = applied;
  if (!applied) {
    fields["pending"] = next->toJson();
    fields["pending_at"] = stored.pendingAt;
  }
  reply(std::move(fields));
}

}  // namespace mox::node
