#pragma once
// What this node checks before it takes a ledger entry from a peer, one rule per replicated
// kind, all here. A peer's word is never enough: a citizen's change must come with the
// citizen's signed request and is redone by this node's own rules (the fee from its own
// parameters, the memo and time as signed); a system change (a reward, issuance, a bond, a
// payout) must follow from records this node can check and move coins only as the pools'
// rules allow, never creating any.

#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "replication/ledger_entries.h"

namespace mox::node::replication {

// Applied: the entry may be taken. Parked: it can be checked only once something it names has
// arrived (the citizen's key). Refused: it does not follow; `reason` says why.
struct EntryCheck {
  ApplyResult result = ApplyResult::Applied;
  std::string reason;

  bool ok() const { return result == ApplyResult::Applied; }
  static EntryCheck pass() { return {}; }
  static EntryCheck wait(std::string why) { return {ApplyResult::Parked, std::move(why)}; }
  static EntryCheck refuse(std::string why) { return {ApplyResult::Refused, std::move(why)}; }
};

// How far a transfer's confirmation may lie from the time its citizen signed.
inline constexpr std::int64_t kSignedTimeWindowMs = 10 * 60'000;

// A transfer whose signature has been checked: the fee is this node's own for the amount, the
// memo is the signed one, and it was confirmed near the time it was signed.
EntryCheck checkTransfer(sqlite::Database& db, const json::Json& entry,
                         const json::Json& signedFrame);

// An enrollment reward: paid by the network from the enrollment pool, under its own id, the
// amount this node's rule gives, on the citizen's own signed enrolment.
EntryCheck checkReward(sqlite::Database& db, const json::Json& entry);

// A ledger event: a kind this node knows, only the writes that kind makes, pools it may use,
// writes that balance (no coins made or lost), and for every hold or debit of a citizen's
// coins that citizen's signed request, used once.
EntryCheck checkEvent(sqlite::Database& db, const json::Json& entry);

}  // namespace mox::node::replication
