#pragma once
// The arithmetic of governance, apart from any storage: the coin value's median, the quorum,
// the decision of a closed poll and what it writes, the share of signatures a petition needs,
// and how long a poll may run.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "governance/governance_store.h"

namespace mox::node::governance {

inline constexpr double kMinProposalUsd = 0.0001;
inline constexpr double kMaxProposalUsd = 50.0;
inline constexpr std::int64_t kValueEpochMs = 60'000;

std::int64_t valueEpochOf(std::int64_t nowMs);
// The middle proposal, or the mean of the two middle ones for an even count; 0 for none.
double median(std::vector<double> values);

// Votes a binding result needs: max(1, ⌈threshold × enrolled⌉).
std::int64_t quorumNeeded(double threshold, std::int64_t enrolled);
// Whether `count` signatures are at least `share` of `enrolled` citizens (at least one).
bool reachesShare(std::int64_t count, std::int64_t enrolled, double share);

// The one option with the most votes, or nothing when no vote was cast or the top is shared.
std::optional<std::string> topOption(const Poll& poll, std::span<const std::int64_t> tally);

struct ParamChange {
  std::string key;
  std::string value;
};
// What a poll decided for `result` writes: "Activate" turns its switch on and "Deactivate"
// off, the "Keep ..." options write nothing, a setting's option becomes the setting's value.
// Nothing for a poll that has no key to write (the exchange fee is in force already).
std::optional<ParamChange> changeFor(const Poll& poll, const std::string& result);

// How long a poll asked to run `requestedMinutes` runs, held within the governance bounds.
std::int64_t pollDurationMs(double requestedMinutes, double minMinutes, double maxMinutes);

}  // namespace mox::node::governance
