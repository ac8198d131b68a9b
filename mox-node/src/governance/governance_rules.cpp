/*
 * Computes governance figures and decisions from the arguments alone, with no state between calls.
 * When a poll closes, topOption turns a tally into the winning text and changeFor turns that text
 * into the key and value to write. Non-finite thresholds and durations are dealt with before the
 * arithmetic, because they could not be converted to whole numbers.
 */
#include "governance/governance_rules.h"

#include <algorithm>
#include <cmath>

#include "common/protocol/governance_table.h"

namespace mox::node::governance {
namespace {

namespace table = protocol::governance;

// Shares and thresholds are decimal texts ("0.33"): a product that lands a hair above a whole
// number in binary must not ask for one citizen more.
constexpr double kSlack = 1e-9;

}  // namespace

std::int64_t valueEpochOf(std::int64_t nowMs) {
  return nowMs / kValueEpochMs;
}

// Sorts its own copy, leaving the caller's list alone: {3, 1, 10, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) / 2;
}

std::int64_t quorumNeeded(double threshold, std::int64_t enrolled) {
  if (!std::isfinite(threshold) || threshold < 0) threshold = 0;
  // For 0.07 of 100 citizens the binary product lands just above 7; without the slack the ceiling
  // would ask for 8.
  const auto needed =
      static_cast<std::int64_t>(std::ceil(threshold * static_cast<double>(enrolled) - kSlack));
  return std::max<std::int64_t>(1, needed);
}

bool reachesShare(std::int64_t count, std::int64_t enrolled, double share) {
  if (!std::isfinite(share)) return false;
  // With nobody enrolled the base is 1, so zero signatures do not reach a positive share.
  const auto base = static_cast<double>(std::max<std::int64_t>(1, enrolled));
  return static_cast<double>(count) + kSlack >= share * base;
}

std::optional<std::string> topOption(const Poll& poll, std::span<const std::int64_t> tally) {
  std::int64_t best = 0;
  std::optional<std::size_t> winner;
  bool shared = false;
  for (std::size_t i = 0; i < tally.size() && i < poll.options.size(); ++i) {
    if (tally[i] > best) {
      best = tally[i];
      winner = i;
      // A new maximum clears an earlier tie: {5, 5, 6} picks the third option, while {2, 5, 5}
      // picks none.
      shared = false;
    } else if (tally[i] == best && best > 0) {
      shared = true;
    }
  }
  if (!winner || shared) return std::nullopt;
  return poll.options[*winner];
}

std::optional<ParamChange> changeFor(const Poll& poll, const std::string& result) {
  if (poll.paramKey.empty() || result.empty()) return std::nullopt;
  // Tested before the option search below, which would otherwise write the "Keep" text as the
  // key's value.
  if (result == table::kKeepDormant || result == table::kKeepActive) return std::nullopt;
  if (result == table::kActivate) return ParamChange{poll.paramKey, std::string(table::kSwitchOn)};
  if (result == table::kDeactivate) {
    return ParamChange{poll.paramKey, std::string(table::kSwitchOff)};
  }
  if (std::find(poll.options.begin(), poll.options.end(), result) == poll.options.end()) {
    return std::nullopt;
  }
  return ParamChange{poll.paramKey, result};
}

std::int64_t pollDurationMs(double requestedMinutes, double minMinutes, double maxMinutes) {
  // The bounds are repaired first because std::clamp needs min <= max. With bounds of 60 and 120
  // minutes, a request for 5 runs 60 minutes, or 3,600,000 ms.
  if (!std::isfinite(minMinutes) || minMinutes < 0) minMinutes = 0;
  if (!std::isfinite(maxMinutes) || maxMinutes < minMinutes) maxMinutes = minMinutes;
  if (!std::isfinite(requestedMinutes)) requestedMinutes = maxMinutes;
  const double minutes = std::clamp(requestedMinutes, minMinutes, maxMinutes);
  return std::max<std::int64_t>(1, std::llround(minutes * 60'000.0));
}

}  // namespace mox::node::governance
