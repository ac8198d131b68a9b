#pragma once
// MOX_TRANSFER: one citizen pays another on this node. Every check runs before any write, in a
// fixed order; then the sender's nonce, both balances (compare-and-set on their versions), the
// fee into the operator pool, the transaction record and a paid payment request land in one
// database transaction, or nothing does. The sender's greeted connection gets the result; the
// recipient gets MOX_TRANSFER_RECEIVED, or finds it queued at the next handshake.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/json.h"
#include "network/citizen_gateway.h"
#include "protocol/automation_policy.h"
#include "protocol/ledger_store.h"
#include "protocol/payment_requests.h"
#include "protocol/spend_locks.h"

namespace mox::node {

inline constexpr std::int64_t kTransferClockSkewMs = 60'000;
inline constexpr int kCompareAndSetAttempts = 3;

// Fee of a transfer: `rate` of the amount, rounded down, at most `maxCoins` coins (0: no cap).
std::int64_t transferFee(std::int64_t amountSeeds, double rate, double maxCoins);

class TransferEngine {
 public:
  TransferEngine(CitizenGateway& gateway, ledger::DatabaseSource db, AutomationPolicy& policy,
                 PaymentRequests& requests);
  void registerHandlers();

  struct Outcome {
    json::Json result;                          // fields of MOX_TRANSFER_RESULT
    std::string recipientId;                    // set when money moved
    json::Json received;                        // MOX_TRANSFER_RECEIVED fields
    std::optional<PaymentRequest> paidRequest;  // the request this transfer paid
  };
  // Settles one transfer request. Sends nothing itself; the handler delivers the result and
  // the notices once the database transaction is committed.
  Outcome settle(const Session& session, const json::Json& frame);

 private:
  void _handle(const GatewayCall& call);

  CitizenGateway& _gateway;
  ledger::DatabaseSource _db;
  AutomationPolicy& _policy;
  PaymentRequests& _requests;
  SpendLocks _locks;
};

}  // namespace mox::node
