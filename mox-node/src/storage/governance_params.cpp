/*
 * Keeps text parameters in the governance_params table and falls back on a compiled-in table where
 * a row is missing. Seeding fills the gaps without touching stored values, lookups go through
 * find, and the numeric getters parse what it returns. The two forum names are resolved in
 * linkedKeys, which both find and set walk, so reads and writes agree on the pairing. Both writing
 * paths commit first and then move one process-wide counter that caches can compare.
 */
#include "storage/governance_params.h"

#include <atomic>
#include <charconv>

#include "common/util/time.h"

namespace mox::node::storage {
namespace {

constexpr std::string_view kForumSwitch = "mox_enclave";
constexpr std::string_view kForumSwitchOtherName = "citizen_forum";

// Shared by every instance and atomic, so a cache can poll it without holding a database.
std::atomic<std::uint64_t> writeCount{0};

}  // namespace

// Built on the first call and kept for the life of the process; the views point at string
// literals, so they stay valid too. The two forum names need equal defaults here, since seeding an
// empty table inserts each row on its own.
const std::vector<GovernanceParams::Default>& GovernanceParams::defaults() {
  // Amounts named "bond" or "fee" are in coins; durations carry their unit in the key.
  static const std::vector<Default> table{
      {"tx_signature_enforce", "reject"},
      {"mox_issuance_rate", "0"},
      {"issuance_max_backlog_epochs", "7"},
      {"guardian_max_count", "5"},
      {"guardian_approval_threshold", "2"},
      {"guardian_recovery_window_hours", "72"},
      {"exchange_max_order_mox", "10000"},
      {"exchange_network_fee", "0.01"},
      {"group_max_members", "50"},
      {"academy_upvote_bond", "1"},
      {"academy_article_bond", "5"},
      {"academy_max_article_size_kb", "50"},
      {"dispute_bond_amount", "10"},
      {"justice_min_jury_size", "3"},
      {"justice_jury_size", "7"},
      {"justice_response_window_hours", "48"},
      {"mox_login", "1"},
      {"platform_register_fee", "10"},
      {"platform_fee_period_days", "365"},
      {"tx_fee_rate", "0.001"},
      {"tx_fee_max_mox", "1"},
      {"quorum_threshold", "0.01"},
      {"min_poll_duration", "1440"},
      {"max_poll_duration", "10080"},
      {"poll_retention_days", "30"},
      {"re_proposal_cooldown_days", "1"},
      {"petition_threshold_pct", "0.33"},
      {"petition_supermajority_pct", "0.67"},
      {"citizen_forum", "1"},
      {"mox_enclave", "1"},
      {"mox_calls", "1"},
      {"mox_video_calls", "1"},
      {"call_max_duration_minutes", "60"},
      {"mox_dual_palm", "0"},
      {"pioneer_rewards_active", "0"},
      {"alias_registration_fee", "10"},
      {"alias_expiry_days", "365"},
      {"message_retention_days", "90"},
      {"mox_login_session_duration_hours", "24"},
      {"mox_login_max_sessions", "5"},
      {"operator_base_reward", "100"},
      {"operator_max_nodes", "10"},
      {"governance_version", "1"},
  };
  return table;
}

std::optional<std::string_view> GovernanceParams::defaultOf(std::string_view key) {
  for (const auto& [name, value] : defaults()) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// The key asked for comes first, so find prefers a row under that exact name. A key with no other
// name comes back as a view of the caller's text, which must outlive the result.
std::vector<std::string_view> GovernanceParams::linkedKeys(std::string_view key) {
  if (key == kForumSwitch) return {kForumSwitch, kForumSwitchOtherName};
  if (key == kForumSwitchOtherName) return {kForumSwitchOtherName, kForumSwitch};
  return {key};
}

int GovernanceParams::seedDefaults() {
  sqlite::Transaction tx(_db);
  // A database that holds the forum's switch under one name only takes its value for the
  // other before any default could differ from it.
  int added = 0;
  added += static_cast<int>(
      _db.execute("INSERT OR IGNORE INTO governance_params (param_key, param_value, updated_at) "
                  "SELECT ?2, param_value, updated_at FROM governance_params WHERE param_key = ?1",
                  kForumSwitchOtherName, kForumSwitch));
  added += static_cast<int>(
      _db.execute("INSERT OR IGNORE INTO governance_params (param_key, param_value, updated_at) "
                  "SELECT ?2, param_value, updated_at FROM governance_params WHERE param_key = ?1",
                  kForumSwitch, kForumSwitchOtherName));
  auto insert = _db.prepare(
      "INSERT OR IGNORE INTO governance_params (param_key, param_value, updated_at) "
      "VALUES (?1, ?2, ?3)");
  const auto now = util::nowMs();
  for (const auto& [key, value] : defaults()) {
    // The one prepared statement serves every row, and SQLite takes new bindings only after a
    // reset.
    insert.reset();
    insert.bindAll(key, value, now);
    insert.step();
    // An ignored insert changes no row and adds 0, so seeding a complete table returns 0.
    added += static_cast<int>(_db.changes());
  }
  tx.commit();
  // Counted even when nothing was added: a database opened again where another was is then
  // never taken for the one whose values were kept.
  ++writeCount;
  return added;
}

// A stored row wins over the default even when its text is empty. With only mox_enclave stored as
// "0", asking for citizen_forum misses its own row, finds the other and returns "0", not the
// default "1".
std::optional<std::string> GovernanceParams::find(std::string_view key) {
  for (const auto name : linkedKeys(key)) {
    if (auto row =
            _db.queryOne("SELECT param_value FROM governance_params WHERE param_key = ?1", name)) {
      return (*row)["param_value"].get<std::string>();
    }
  }
  if (auto fallback = defaultOf(key)) return std::string(*fallback);
  return std::nullopt;
}

std::int64_t GovernanceParams::getInt(std::string_view key, std::int64_t fallback) {
  const auto text = find(key);
  if (!text) return fallback;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be a number: "1440" gives 1440, while "0.01" stops at the point and gives
  // the caller's fallback, as do empty and overflowing text. The built-in default is not tried
  // again for a malformed stored value.
  return ec == std::errc() && end == text->data() + text->size() ? value : fallback;
}

double GovernanceParams::getDouble(std::string_view key, double fallback) {
  const auto text = find(key);
  if (!text || text->empty()) return fallback;
  try {
    std::size_t used = 0;
    const double value = std::stod(*text, &used);
    // stod stops quietly at the first character it can't use, so "0.33x" uses 4 of 5 characters
    // and is refused. Text with no number, or one out of range, throws instead.
    return used == text->size() ? value : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// Keys are not checked against the defaults, so an unknown one is stored as well.
void GovernanceParams::set(std::string_view key, std::string_view value) {
  sqlite::Transaction tx(_db);
  const auto now = util::nowMs();
  for (const auto name : linkedKeys(key)) {
    _db.execute(
        "INSERT INTO governance_params (param_key, param_value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (param_key) DO UPDATE SET param_value = excluded.param_value, "
        "updated_at = excluded.updated_at",
        name, value, now);
  }
  tx.commit();
  // Moved only after the commit: a reader that sees the new count then finds the new value,
  // instead of keeping the old one under it.
  ++writeCount;
}

std::uint64_t GovernanceParams::writes() {
  return writeCount.load();
}

// Holds stored rows only, with values as text; a default not yet seeded is absent here although
// find would return it.
json::Json GovernanceParams::all() {
  json::Json out = json::Json::object();
  for (const auto& row :
       _db.query("SELECT param_key, param_value FROM governance_params ORDER BY param_key")) {
    out[row["param_key"].get<std::string>()] = row["param_value"];
  }
  return out;
}

}  // namespace mox::node::storage
