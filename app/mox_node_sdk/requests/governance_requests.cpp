/*
 * Builds the JSON frame for each governance action and hands it to RequestKit with the expected
 * reply type and a time limit. The two value requests await the reply here and put the no-response
 * map in place of a missing one; the rest pass the kit's optional through unchanged. Where a reply
 * repeats a field of its request, the wait can also be tied to that field. Nothing is kept between
 * calls, so they may be made in any order.
 */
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

// MOX_VALUE_SUBMIT is answered by MOX_VALUE_SUBMITTED, not by a _RESULT type. The amount travels
// as a JSON number exactly as given, with no range check here.
QCoro::Task<Json> GovernanceRequests::submitMoxValueProposal(QString citizenId,
                                                             double proposedUsd) {
  Json request = {{"type", "MOX_VALUE_SUBMIT"},
                  {"quendal_id", K::text(citizenId)},
                  {"proposed_usd", proposedUsd}};
  auto job = K::ask(std::move(request), "MOX_VALUE_SUBMITTED", kWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), K::noResponse());
}

QCoro::Task<std::optional<Json>> GovernanceRequests::listPolls(QString status,
                                                               QString citizenId) {
  // The node repeats the status: an open list and a closed one in flight at once (the first
  // load and a tap on the Votes tab) each get their own.
  Json request = {
      {"type", "POLL_LIST"}, {"status", K::text(status)}, {"quendal_id", K::text(citizenId)}};
  // This method is not a coroutine: its parameters are gone once it returns the kit's task, so the
  // request must own its text and be moved in.
  return K::askMatching(std::move(request), "POLL_LIST_RESULT", kWait, "status");
}

QCoro::Task<std::optional<Json>> GovernanceRequests::governanceParams() {
  // Request and reply share one type name, unlike the other pairs here.
  return K::ask(Json{{"type", "GOV_PARAMS_ALL"}}, "GOV_PARAMS_ALL", kParamsWait);
}

QCoro::Task<std::optional<Json>> GovernanceRequests::createPoll(PollProposal proposal) {
  // Options keep the caller's order, and an empty list travels as an empty array, not as a missing
  // field.
  Json options = Json::array();
  for (const auto& option : proposal.options) options.push_back(K::text(option));
  Json request = {{"type", "POLL_CREATE"},
                  {"quendal_id", K::text(proposal.citizenId)},
                  {"poll_id", K::text(proposal.pollId)},
                  {"tag", K::text(proposal.tag)},
                  {"title", K::text(proposal.title)},
                  {"description", ""},
                  {"options", std::move(options)},
                  {"duration_minutes", proposal.durationMinutes},
                  {"direction", K::text(proposal.direction)}};
  return K::ask(std::move(request), "POLL_CREATED", kCreateWait);
}

QCoro::Task<std::optional<Json>> GovernanceRequests::votePoll(QString citizenId, QString pollId,
                                                              QString option) {
  // The choice travels as the option's text, not its position, so it has to be spelled as in the
  // poll.
  Json request = {{"type", "POLL_VOTE"},
                  {"quendal_id", K::text(citizenId)},
                  {"poll_id", K::text(pollId)},
                  {"option", K::text(option)}};
  return K::askMatching(std::move(request), "POLL_VOTE_RECORDED", kWait, "poll_id");
}

QCoro::Task<std::optional<Json>> GovernanceRequests::listPetitions() {
  return K::ask(Json{{"type", "PETITION_LIST"}}, "PETITION_LIST_RESULT", kWait);
}

QCoro::Task<std::optional<Json>> GovernanceRequests::signPetition(QString petitionId) {
  // The frame carries only the petition; no signer is named in it.
  Json request = {{"type", "PETITION_SIGN"}, {"petition_id", K::text(petitionId)}};
  return K::askMatching(std::move(request), "PETITION_SIGN_RESULT", kWait, "petition_id");
}

QCoro::Task<std::optional<Json>> GovernanceRequests::createPetition(QString paramKey,
                                                                    QString title,
                                                                    QString description) {
  // The direction is fixed, so a petition made here can ask only for switching the parameter off.
  Json request = {{"type", "PETITION_CREATE"},
                  {"param_key", K::text(paramKey)},
                  {"direction", "deactivate"},
                  {"title", K::text(title)},
                  {"description", K::text(description)}};
  return K::ask(std::move(request), "PETITION_RESULT", kCreateWait);
}

}  // namespace mox::sdk
