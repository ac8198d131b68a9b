#pragma once
// Registering a new citizen with a node, shared by the enrollment wizard and by the screen that
// finishes an enrollment cut short: the identity key installed from the key hash, the pending
// state kept for a later start, a fresh connection that greets as the new citizen, the two
// requests (the citizen with its public key, then its palm), and the local set-up once the node
// has confirmed: settings, the palm template, the wallet balance and the reward's history row.
//
// The identity seed and the palm helper data never leave the device: the node gets the public
// key, the citizen ID and what its duplicate check needs. Both secrets, pending or final, live
// in the secure store only.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::screens {

// Secure-store names of the palm's secrets, pending until the node confirms, then final.
namespace enrollkeys {
inline const QString pendingKeyHash = QStringLiteral("pending_key_hash");
inline const QString pendingHelperData = QStringLiteral("pending_helper_data");
inline const QString leftKeyHash = QStringLiteral("left_key_hash");
inline const QString leftHelperData = QStringLiteral("left_helper_data");
}  // namespace enrollkeys

struct RegistrationServices {
  std::function<QCoro::Task<void>()> initialiseKeys;
  // Stores `seedHex` as the identity of `citizenId`.
  std::function<QCoro::Task<void>(QString seedHex, QString citizenId)> installIdentity;
  std::function<QCoro::Task<std::optional<QString>>()> publicKey;
  // Drops the connection and opens a new one, which greets with the identity installed now.
  std::function<QCoro::Task<bool>()> reconnect;
  // A session is open and greeted.
  std::function<bool()> ready;
  // Calls `onSession` for every new session while `context` lives.
  std::function<void(QObject* context, std::function<void()> onSession)> watchSessions;
  std::function<QCoro::Task<std::optional<json::Json>>(
      json::Json frame, QString expectedType, std::function<void(const QString&)> onStatus,
      std::chrono::milliseconds timeout)>
      send;
  std::function<QCoro::Task<void>(std::chrono::milliseconds)> sleep;
  std::function<void(bool)> setEnrollmentInProgress;
  std::function<void()> forgetOwnPalmName;
  std::function<QString()> relayId;
  std::function<QCoro::Task<void>()> initialiseWallet;
  std::function<QCoro::Task<void>(double seeds)> updateBalance;
  std::function<QCoro::Task<void>(json::Json record)> saveTransaction;
  std::function<qint64()> nowMs;

  static RegistrationServices real();
};

struct RegistrationTimings {
  std::chrono::milliseconds ackWait{15'000};
  std::chrono::milliseconds palmWait{20'000};
  std::chrono::milliseconds connectStep{500};
};

// What the node is told and what the device keeps.
struct RegistrationData {
  QString citizenId;
  QString keyHash;     // 64 lower-case hex: the identity seed
  QString helperData;  // base64 of the 32 hand-bound helper bytes
  double threshold = 0.5;
  QString handType;
  std::vector<double> embedding;
  std::optional<std::vector<double>> faceEmbedding;
};

struct RegistrationResult {
  QString error;  // empty on success
  int slotId = 0;
  double rewardMox = 1000;
  QString palmName;
  QString country;
  bool ok() const { return error.isEmpty(); }
};

// Who registers: the texts of a few failures differ.
enum class RegistrationOrigin { wizard, recovery };

// The embedding as the node and the pending state get it: each value with 4 decimals.
QString embeddingText(const std::vector<double>& embedding);
// The embedding at full precision, as palm unlock compares with it.
QString fullEmbeddingText(const std::vector<double>& embedding);
std::optional<std::vector<double>> parseEmbedding(const QString& text);

QString unreachableText();

// Installs the identity from the key hash and answers its public key ("" when none).
QCoro::Task<QString> installIdentity(RegistrationServices s, RegistrationData d);
// The pending state that lets a later start finish the registration.
QCoro::Task<void> savePending(RegistrationData d, QString publicKey);
// Reads the pending state back; nothing when the ID, embedding, helper data or key hash is
// missing.
QCoro::Task<std::optional<RegistrationData>> loadPending();
// Everything from the fresh connection on; `connectLimit` bounds the wait for a greeted session.
QCoro::Task<RegistrationResult> registerWithNode(RegistrationServices s, RegistrationTimings t,
                                                 RegistrationData d, QString publicKey,
                                                 RegistrationOrigin origin,
                                                 std::chrono::milliseconds connectLimit,
                                                 std::function<void(const QString&)> status);

}  // namespace mox::screens
