/*
 * Links the two engines through callbacks, one to open and announce a case and one to settle the
 * order. Both engines are captured by reference, so they must outlive the callbacks.
 */
#include "justice/trade_disputes.h"

#include "exchange/exchange_engine.h"
#include "justice/justice_engine.h"

namespace mox::node {

void hearTradeDisputes(ExchangeEngine& exchange, JusticeEngine& justice) {
  exchange.setCourt(
      {[&justice](sqlite::Database& db, const exchange::Order& order,
                  const std::string& plaintiffId) -> std::variant<std::string, std::string_view> {
         // The defendant is the seller, unless the seller is the plaintiff.
         const auto& other = plaintiffId == order.sellerId ? order.filledBy : order.sellerId;
         return justice.openTradeCase(db, {order.orderId, plaintiffId, other, order.moxAmount});
       },
       [&justice](const std::string& caseId) { justice.announceOpened(caseId); }});
  justice.setEscrowSettler([&exchange](const std::string& orderId, const std::string& winnerId) {
    return exchange.settleDisputed(orderId, winnerId);
  });
}

}  // namespace mox::node
