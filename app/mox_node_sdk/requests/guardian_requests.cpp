/*
 * Asks the node about guardians and runs both sides of a recovery. The enrolment check goes
 * through the messaging key look-up, so a key already cached there answers without a query. The
 * three recovery requests share one helper that accepts only a reply naming the same recovery
 * session, while the guardian list is awaited by its type. No state is held here.
 */
#include "requests/guardian_requests.h"

#include "common/protocol/guardian_recovery.h"
#include "relay/relay_connector.h"
#include "requests/messaging_requests.h"
#include "requests/request_family_kit.h"

namespace mox::sdk {

namespace {

using json::Json;
using K = RequestKit;

// Each request names its session, and so must the reply that answers it. A refusal for the
// frame limit is asked again, as for the other families: the node never read the request.
QCoro::Task<std::optional<Json>> askAbout(Json request, const char* replyType) {
  // The request must carry recovery_session_id, since that is the field the reply is compared on.
  auto job = K::askMatching(std::move(request), replyType, GuardianRequests::kWait,
                            "recovery_session_id");
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

}  // namespace

QCoro::Task<bool> GuardianRequests::isEnrolledCitizen(QString citizenId) {
  // The ID is trimmed because the look-up uses its text exactly, both as cache key and in the
  // query. False also covers a node that did not answer, so it does not prove the ID is unknown.
  auto job = MessagingRequests::lookupMessagingKey(citizenId.trimmed());
  std::optional<QString> key = co_await std::move(job);
  co_return key.has_value();
}

QCoro::Task<std::optional<Json>> GuardianRequests::listGuardians(QString citizenId) {
  Json request = {{"type", "GUARDIAN_LIST"}, {"citizen_id", K::text(citizenId)}};
  auto job = K::ask(std::move(request), "GUARDIAN_LIST_RESULT", kWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<Json>> GuardianRequests::requestRecovery(QString recoverySessionId,
                                                                   QByteArray newSeed) {
  // The view only points into newSeed, which lives in this coroutine's frame; the request is built
  // from it before the first suspension.
  auto request = protocol::guardianRecoveryRequest(
      K::text(recoverySessionId),
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(newSeed.constData()),
                       static_cast<std::size_t>(newSeed.size())));
  // Nothing has been sent at this point, yet the caller sees the same empty result as for a
  // missing reply.
  if (!request) co_return std::nullopt;
  auto job = askAbout(std::move(*request), "GUARDIAN_RECOVERY_INIT_RESULT");
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<Json>> GuardianRequests::recoveryStatus(QString recoverySessionId) {
  // Travels by its full name: it has no code.
  Json request = {{"type", "GUARDIAN_RECOVERY_STATUS"},
                  {"recovery_session_id", K::text(recoverySessionId)}};
  auto job = askAbout(std::move(request), "GUARDIAN_APPROVAL_UPDATE");
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<Json>> GuardianRequests::approveRecovery(QString recoverySessionId,
                                                                   QString citizenId) {
  // Here citizen_id is the citizen being recovered; the approving guardian is not named in the
  // frame.
  Json request = {{"type", "GUARDIAN_APPROVE"},
                  {"recovery_session_id", K::text(recoverySessionId)},
                  {"citizen_id", K::text(citizenId)}};
  auto job = askAbout(std::move(request), "GUARDIAN_APPROVE_RESULT");
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

}  // namespace mox::sdk
