/*
 * Sends the allocation requests one at a time through RequestKit::ask and gives each method's
 * caller a fixed shape to read. Calls that change something return the node's reply or the
 * no-response map; the reading calls fall back to an empty result instead. Nothing is stored here,
 * so an id needed by a later step, such as the allocation id of the second claim stage, has to be
 * carried by the caller.
 */
#include "requests/allocation_requests.h"

#include "requests/request_family_kit.h"

namespace mox::sdk {

namespace {

using K = RequestKit;

// The no-response map says only that no reply came in time. The node may still have carried out
// the request, so look at the current state before sending a creation or claim again.
QCoro::Task<Json> askOrNoResponse(Json request, const char* replyType,
                                  std::chrono::milliseconds wait) {
  auto job = K::ask(std::move(request), replyType, wait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), K::noResponse());
}

}  // namespace

QCoro::Task<Json> AllocationRequests::fetchAllocationList(QString citizenId) {
  Json request = {{"type", "ALLOCATION_LIST"}, {"quendal_id", K::text(citizenId)}};
  auto job = K::ask(std::move(request), "ALLOCATION_LIST_RESULT", kWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply),
                      Json{{"allocations", Json::array()}, {"total_locked_seeds", 0}});
}

QCoro::Task<std::vector<Json>> AllocationRequests::fetchMyCouncils(QString citizenId) {
  Json request = {{"type", "ALLOCATION_MY_COUNCILS"}, {"quendal_id", K::text(citizenId)}};
  auto job = K::ask(std::move(request), "ALLOCATION_MY_COUNCILS_RESULT", kWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::mapsIn(reply, {"councils"});
}

// Fields are passed on unchecked. Anything but an object is dropped, leaving a request with
// nothing but its type.
QCoro::Task<Json> AllocationRequests::submitAllocationCreate(Json fields) {
  Json request = fields.is_object() ? std::move(fields) : Json::object();
  // Set after the fields are taken over, so a type among them cannot turn this into another
  // request.
  request["type"] = "ALLOCATION_CREATE";
  return askOrNoResponse(std::move(request), "ALLOCATION_CREATED", kMoneyWait);
}

QCoro::Task<Json> AllocationRequests::cancelAllocation(QString citizenId, QString allocationId) {
  Json request = {{"type", "ALLOCATION_CANCEL"},
                  {"quendal_id", K::text(citizenId)},
                  {"allocation_id", K::text(allocationId)}};
  return askOrNoResponse(std::move(request), "ALLOCATION_CANCELLED", kWait);
}

// The claim is named by the key's hash alone, with no allocation id. The parameter is already the
// hash: nothing here computes it, so never pass the key itself.
QCoro::Task<Json> AllocationRequests::claimStage1(QString claimantId, QString claimKeyHash) {
  Json request = {{"type", "ALLOCATION_CLAIM_STAGE1"},
                  {"claim_key_hash", K::text(claimKeyHash)},
                  {"claimant_quendal_id", K::text(claimantId)}};
  return askOrNoResponse(std::move(request), "ALLOCATION_CLAIMED", kMoneyWait);
}

QCoro::Task<Json> AllocationRequests::claimStage2(QString claimantId, QString allocationId,
                                                  QStringList familyKeyHashes, QString statement) {
  // Starts as an array so that no hashes travel as [] and not as null. Order and duplicates are
  // kept as given.
  Json hashes = Json::array();
  for (const QString& hash : familyKeyHashes) hashes.push_back(K::text(hash));
  Json request = {{"type", "ALLOCATION_CLAIM_STAGE2"},
                  {"allocation_id", K::text(allocationId)},
                  {"family_key_hashes", std::move(hashes)},
                  {"claimant_statement", K::text(statement)},
                  {"claimant_quendal_id", K::text(claimantId)}};
  return askOrNoResponse(std::move(request), "ALLOCATION_CLAIM_STAGE2_RESULT", kMoneyWait);
}

// The vote text goes out as given; a value the node does not accept shows only in its reply.
QCoro::Task<Json> AllocationRequests::castCouncilVote(QString citizenId, qint64 councilId,
                                                      QString vote) {
  Json request = {{"type", "ALLOCATION_COUNCIL_VOTE"},
                  {"quendal_id", K::text(citizenId)},
                  {"council_id", councilId},
                  {"vote", K::text(vote)}};
  return askOrNoResponse(std::move(request), "ALLOCATION_COUNCIL_VOTE_RESULT", kWait);
}

// An empty list can mean no match or no answer.
QCoro::Task<std::vector<Json>> AllocationRequests::searchUnclaimed(QString nameHash) {
  // Travels by its full name: it has no code.
  Json request = {{"type", "UNCLAIMED_BROADCAST_SEARCH"}, {"name_hash", K::text(nameHash)}};
  auto job = K::ask(std::move(request), "UNCLAIMED_BROADCAST_RESULT", kWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::mapsIn(reply, {"results", "allocations"});
}

}  // namespace mox::sdk
