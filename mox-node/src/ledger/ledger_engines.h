#pragma once
// The ledger's engines as one start-up component: transfers, the automated-wallet policy,
// payment requests and issuance. They register their operations with the citizen gateway when
// made, and create their tables when the node starts (after the database, before the gateway
// opens its port).

#include <functional>
#include <string_view>

#include "gateway/citizen_gateway.h"
#include "ledger/automation_policy.h"
#include "ledger/issuance_engine.h"
#include "ledger/ledger_store.h"
#include "ledger/payment_requests.h"
#include "ledger/transfer_engine.h"
#include "startup/component.h"
#include "storage/database_source.h"

namespace mox::node {

class LedgerEngines final : public Component {
 public:
  LedgerEngines(CitizenGateway& gateway, DatabaseSource db,
                std::function<storage::WalSync*()> durability = nullptr);

  std::string_view name() const override { return "ledger engines"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  TransferEngine& transfers() { return _transfers; }
  AutomationPolicy& automation() { return _automation; }
  PaymentRequests& requests() { return _requests; }
  IssuanceEngine& issuance() { return _issuance; }

 private:
  DatabaseSource _db;
  AutomationPolicy _automation;
  PaymentRequests _requests;
  TransferEngine _transfers;
  IssuanceEngine _issuance;
};

}  // namespace mox::node
