#include "requests/governance_requests.h"

#include "requests/request_family_kit.h"

namespace mox::sdk {

using K = RequestKit;

QCoro::Task<Json> GovernanceRequests::getMoxValueStatus(QString citizenId) {
  Json request = {{"type", "MOX_VALUE_STATUS"}, {"quendal_id", K::text(citizenId)}};
  auto job = K::ask(std::move(request), "MOX_VALUE_STATUS_RESULT", kWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), K::noResponse());
}

QCoro::Task<Json> GovernanceRequests::submitMoxValueProposal(QString citizenId,
                                                             double proposedUsd) {
  Json request = {{"type", "MOX_VALUE_SUBMIT"},
                  {"quendal_id", K::text(citizenId)},
                  {"proposed_usd", proposedUsd}};
  auto job = K::ask(std::move(request), "MOX_VALUE_SUBMITTED", kWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), K::noResponse());
}

}  // namespace mox::sdk
