#include "requests/guardian_requests.h"

#include "common/protocol/guardian_recovery.h"
#include "relay/relay_connector.h"
#include "requests/messaging_requests.h"
#include "requests/request_family_kit.h"

namespace mox::sdk {

namespace {

using json::Json;
using K = RequestKit;

const QString kSessionField = QStringLiteral("recovery_session_id");

QCoro::Task<std::optional<Json>> askAbout(Json request, const char* replyType,
                                          QString recoverySessionId) {
  auto job = RelayConnector::sendAndWait(request, QString::fromUtf8(replyType),
                                         K::wait(GuardianRequests::kWait), kSessionField,
                                         recoverySessionId);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

}  // namespace

QCoro::Task<bool> GuardianRequests::isEnrolledCitizen(QString citizenId) {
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
  auto request = protocol::guardianRecoveryRequest(
      K::text(recoverySessionId),
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(newSeed.constData()),
                       static_cast<std::size_t>(newSeed.size())));
  if (!request) co_return std::nullopt;
  auto job = askAbout(std::move(*request), "GUARDIAN_RECOVERY_INIT_RESULT", recoverySessionId);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<Json>> GuardianRequests::recoveryStatus(QString recoverySessionId) {
  // Travels by its full name: it has no code.
  Json request = {{"type", "GUARDIAN_RECOVERY_STATUS"},
                  {"recovery_session_id", K::text(recoverySessionId)}};
  auto job = askAbout(std::move(request), "GUARDIAN_APPROVAL_UPDATE", recoverySessionId);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<Json>> GuardianRequests::approveRecovery(QString recoverySessionId,
                                                                   QString citizenId) {
  Json request = {{"type", "GUARDIAN_APPROVE"},
                  {"recovery_session_id", K::text(recoverySessionId)},
                  {"citizen_id", K::text(citizenId)}};
  auto job = askAbout(std::move(request), "GUARDIAN_APPROVE_RESULT", recoverySessionId);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

}  // namespace mox::sdk
