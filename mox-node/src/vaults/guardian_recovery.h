#pragma once
// Guardian recovery: a citizen who lost the phrase moves the account to a fresh key on a new
// device, once enough guardians approve.
//
// The new device knows no key the node would accept, so it speaks before any HELLO:
// GUARDIAN_RECOVERY_REQUEST opens a session under the recovery code the device shows
// (`recovery_session_id`) with the device's fresh key, signed by that key; the answer is
// GUARDIAN_RECOVERY_INIT_RESULT. The citizen tells the code to the guardians in person. A
// guardian approves with GUARDIAN_APPROVE naming the code and the citizen; the first approval
// binds the session to that citizen and alerts the other guardians (without the code).
// GUARDIAN_RECOVERY_STATUS answers with the session's state and makes its connection the
// device's; every approval pushes GUARDIAN_APPROVAL_UPDATE there. At the governance threshold
// one transaction makes the fresh key the citizen's enrolled key; the device hears
// GUARDIAN_RECOVERY_COMPLETE, and connections on the old key are closed with 4007.

#include <memory>
#include <string>
#include <unordered_map>

#include "gateway/citizen_gateway.h"
#include "vaults/guardian_engine.h"
#include "vaults/vault_store.h"

namespace mox::node {

inline constexpr std::int64_t kDefaultRecoveryWindowHours = 72;
inline constexpr std::int64_t kDefaultApprovalThreshold = 2;

class GuardianRecovery {
 public:
  GuardianRecovery(CitizenGateway& gateway, vaults::DatabaseSource db, GuardianEngine& guardians);
  void registerHandlers();

 private:
  struct SessionRow;
  std::optional<SessionRow> _find(const std::string& sessionId);
  std::int64_t _threshold();
  std::int64_t _approvals(const std::string& sessionId);
  // GUARDIAN_APPROVAL_UPDATE fields for a session (or for an unknown code).
  json::Json _update(const std::string& sessionId, const std::optional<SessionRow>& row);
  void _toDevice(const std::string& sessionId, std::string_view type, const json::Json& fields);

  void _request(const GatewayCall& call);
  void _status(const GatewayCall& call);
  void _approve(const GatewayCall& call);

  CitizenGateway& _gateway;
  vaults::DatabaseSource _db;
  GuardianEngine& _guardians;
  // The connection each recovering device last spoke on, by recovery code.
  std::unordered_map<std::string, std::weak_ptr<Session>> _devices;
};

}  // namespace mox::node
