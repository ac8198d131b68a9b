#pragma once
// Vault councils: a beneficiary who lost the claim key asks for a council review of a
// published vault (ALLOCATION_CLAIM_STAGE2), proving kinship with a family phrase when the
// owner left any. The node draws up to nine other citizens by secure random (long-standing and
// recently alive ones first; neither the owner nor the claimant), who vote over seven days
// (ALLOCATION_COUNCIL_VOTE). With at least three votes cast and approvals reaching two thirds
// of the members the vault is paid to the claimant, once. When approval can no longer win, or
// the time runs out, the vault goes back to "locked" for its owner. Expiry is swept by a timer
// re-armed from the stored deadlines, so a restart loses none.
//
// A council sits at the home of its vault (the node where it was locked: a claim made through
// another node is sent there, replication/home_requests.h), which draws it, counts its votes and
// decides it; each change travels as a ledger event (VCOUNCIL-…) that every other node keeps, so
// members greeted anywhere see the council and their votes are sent to its home. Council numbers
// are drawn at random, the same on every node. A claimant whose council
// rejected the claim may not convene another on the same vault for the governed
// `council_cooldown_hours` (kDefaultCouncilCoolDownHours; 0: no wait).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "gateway/citizen_gateway.h"
#include "vaults/vault_engine.h"
#include "vaults/vault_store.h"

namespace mox::node {

inline constexpr std::int64_t kDefaultCouncilCoolDownHours = 30 * 24;

namespace vaults {

// The engine name of a council's record in its ledger events.
inline constexpr std::string_view kCouncilRecords = "vault_councils";

// Stores what another node holds of a council it convened (its members, votes and status), in
// the event's transaction: kept beside this node's own under the same number, never over one of
// them, and never set back by an older state. False when the record contradicts what is here.
bool putCouncil(sqlite::Database& db, const json::Json& record);

}  // namespace vaults

struct CouncilRules {
  std::int64_t lifetimeSeconds = 7 * 24 * 3600;
  std::size_t maxMembers = 9;
  std::size_t minMembers = 3;  // fewer could never reach the three votes a decision needs
  std::int64_t minVotes = 3;
  std::int64_t seniorityMs = 2 * 31'557'600'000LL;  // enrolled more than two years ago
  std::int64_t aliveWithinMs = 30LL * 24 * 3600 * 1000;
};

// The approvals a council of `members` needs: two thirds, rounded up.
std::int64_t approvalsNeeded(std::int64_t members);

class VaultCouncils {
 public:
  VaultCouncils(CitizenGateway& gateway, vaults::DatabaseSource db, VaultEngine& vaults,
                CouncilRules rules = {});
  ~VaultCouncils();
  void registerHandlers();

  // Sweeps what expired while the node was down and arms the expiry timer.
  void start();
  void stop() noexcept;
  // Every active council past its deadline goes back to its owner; returns how many.
  int sweepExpired();

 private:
  void _claimStage2(const GatewayCall& call);
  void _vote(const GatewayCall& call);
  void _myCouncils(const GatewayCall& call);
  std::vector<std::string> _draw(const std::string& donorId, const std::string& claimantId);
  void _arm();

  CitizenGateway& _gateway;
  vaults::DatabaseSource _db;
  VaultEngine& _vaults;
  CouncilRules _rules;
  std::unique_ptr<asio::steady_timer> _timer;
};

}  // namespace mox::node
