#pragma once
// Payment requests: a citizen asks to be paid, the payer's transfer names the request, and the
// requester hears that it was paid. A request is paid once; a second transfer naming it is
// refused before any money moves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "gateway/citizen_gateway.h"
#include "ledger/ledger_store.h"
#include "storage/database_source.h"

namespace mox::node {

inline constexpr std::int64_t kDefaultRequestHours = 24;
inline constexpr std::int64_t kMaxRequestHours = 720;

struct PaymentRequest {
  std::string requestId;
  std::string requesterId;
  std::int64_t amountSeeds = 0;
  std::string memo;
  std::string status;  // pending, paid
  std::int64_t createdAt = 0;
  std::int64_t expiresAt = 0;
};

// `moxreq://` + requester + query (amount in seeds, memo, req, expires), as the app's link
// reader parses it.
std::string paymentRequestLink(const PaymentRequest& request);
bool isValidRequestId(std::string_view id);

class PaymentRequests {
 public:
  PaymentRequests(CitizenGateway& gateway, DatabaseSource db);
  void registerHandlers();

  std::optional<PaymentRequest> find(std::string_view requestId);
  bool isPaid(std::string_view requestId);
  // Inside the transfer's database transaction: marks a pending request of `recipientId` paid.
  // Returns the request when this transfer paid it.
  std::optional<PaymentRequest> markPaid(std::string_view requestId, std::string_view recipientId,
                                         std::string_view payerId, std::string_view txId,
                                         std::int64_t nowMs);
  // After the commit: MOX_REQUEST_PAID_NOTIFY to the requester (queued while offline).
  void notifyPaid(const PaymentRequest& request, std::string_view payerId, std::int64_t amountSeeds,
                  std::string_view memo, std::string_view txId, std::int64_t nowMs);

 private:
  void _create(const GatewayCall& call);

  CitizenGateway& _gateway;
  DatabaseSource _db;
};

}  // namespace mox::node
