#pragma once
// Guardians and guardian recovery: checking that a typed ID belongs to an enrolled citizen,
// listing the citizen's guardians (and whom the citizen guards), and both sides of a recovery
// — the new device that opens it and asks for its state, and the guardian who approves it.
// Each wait matches the reply to its own recovery code; no reply gives nothing (or false).

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

class GuardianRequests {
 public:
  GuardianRequests() = delete;

  static constexpr std::chrono::milliseconds kCheckWait{8'000};
  static constexpr std::chrono::milliseconds kWait{10'000};

  // True when the node holds a public key for the citizen, which only an enrolled citizen has.
  static QCoro::Task<bool> isEnrolledCitizen(QString citizenId);
  // GUARDIAN_LIST_RESULT: `guardians` (named by the citizen) and `guarding` (who named the
  // citizen).
  static QCoro::Task<std::optional<json::Json>> listGuardians(QString citizenId);

  // The new device: opens a recovery under its recovery code for the key of `newSeed` (the
  // 32-byte Ed25519 seed it will use once recovered), which signs the request. Works before
  // any handshake. GUARDIAN_RECOVERY_INIT_RESULT, or nothing for a seed of another size.
  static QCoro::Task<std::optional<json::Json>> requestRecovery(QString recoverySessionId,
                                                                QByteArray newSeed);
  // The recovery's state (GUARDIAN_APPROVAL_UPDATE); later updates come to this connection.
  static QCoro::Task<std::optional<json::Json>> recoveryStatus(QString recoverySessionId);
  // A guardian approves the recovery that `citizenId` told them the code of.
  static QCoro::Task<std::optional<json::Json>> approveRecovery(QString recoverySessionId,
                                                                QString citizenId);
};

}  // namespace mox::sdk
