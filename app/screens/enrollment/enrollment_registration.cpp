/*
 * Takes a new citizen from locally held key material to an entry confirmed by the node, and keeps
 * enough on the device to finish the job after an interruption. registerWithNode opens a fresh
 * session, sends the citizen and then the palm, and only after both replies report success writes
 * the final settings and secrets and removes the pending ones. A failure before that point leaves
 * the pending record in place, so loadPending can rebuild the data for another attempt. That
 * record is split between Preferences and the secure store, and both halves have to be written,
 * read and cleared together. The wallet steps come last and cannot turn a confirmed registration
 * into a failed one.
 */
#include "enrollment/enrollment_registration.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

#include <qcoro/qcorotimer.h>

#include "biometrics/palm_reference.h"
#include "common/ids/mox_id_v2.h"
#include "keys/key_manager.h"
#include "messaging/palm_name_engine.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "recovery/identity_restore.h"
#include "relay/relay_connector.h"
#include "requests/messaging_requests.h"
#include "ui_kit/node_words.h"
#include "wallet/transaction_store.h"
#include "wallet/wallet_engine.h"

namespace mox::screens {

namespace {

using json::Json;
using platform::Preferences;
using sdk::RelayConnector;

const QString kEnrollPending = QStringLiteral("enroll_pending");
// Belongs to the pending and the final state alike: savePending writes it and a confirmed
// registration writes it again, so removePendingSettings has to leave it out.
const QString kQuendalId = QStringLiteral("quendal_id");
const QString kPendingPublicKey = QStringLiteral("pending_public_key");
const QString kPendingEmbedding = QStringLiteral("pending_palm_embedding");
const QString kPendingHand = QStringLiteral("pending_hand_type");
const QString kPendingThreshold = QStringLiteral("pending_threshold");

std::string std8(const QString& text) { return text.toStdString(); }

// Removes the first "Exception: " wherever it stands, so "Exception: no key" becomes "no key";
// text without it comes back unchanged.
QString stripException(QString text) {
  const QString prefix = QStringLiteral("Exception: ");
  const auto at = text.indexOf(prefix);
  if (at >= 0) text.remove(at, prefix.size());
  return text;
}

QString replyText(const std::optional<Json>& reply) {
  return reply ? QString::fromStdString(json::compact(*reply)) : QStringLiteral("NULL (timeout?)");
}

// A missing reply, a missing field and a value that is not a boolean, such as 1 or "true", all
// count as failure. Only a JSON true lets the registration go on.
bool succeeded(const std::optional<Json>& reply) {
  if (!reply) return false;
  const auto* field = json::find(*reply, "success");
  return field && field->is_boolean() && field->get<bool>();
}

// An empty answer means there is nothing to quote, and the callers then put a fixed sentence in
// its place.
QString errorOf(const std::optional<Json>& reply) {
  return reply ? QString::fromStdString(json::getString(*reply, "error")) : QString();
}

// Clears the Preferences half of the pending record; registerWithNode removes the two secrets from
// the secure store itself.
void removePendingSettings() {
  for (const QString& key :
       {kEnrollPending, kPendingPublicKey, kPendingEmbedding, kPendingHand, kPendingThreshold}) {
    Preferences::remove(key);
  }
}

void log(const QString& line) { platform::diagLine(QStringLiteral("[ENROLL] ") + line); }

Json registerFrame(const RegistrationData& d, const QString& publicKey) {
  Json frame{{"type", "ENROLLMENT_REGISTER"}, {"quendal_id", std8(d.citizenId)}};
  if (!publicKey.isEmpty()) frame["public_key"] = std8(publicKey);
  return frame;
}

// The palm embedding travels as a string that contains a JSON array, rounded by embeddingText,
// while the face embedding goes as a real array with no rounding. The one threshold fills all
// three threshold fields.
Json palmFrame(const RegistrationData& d, const QString& palmName) {
  Json frame{{"type", "PALM_EMBEDDING_REGISTER"},
             {"quendal_id", std8(d.citizenId)},
             {"embedding", std8(embeddingText(d.embedding))},
             {"threshold", d.threshold},
             {"threshold_2", d.threshold},
             {"threshold_3", d.threshold},
             {"hand_type", std8(d.handType)}};
  if (d.faceEmbedding) frame["face_embedding"] = *d.faceEmbedding;
  frame["palm_name"] = std8(palmName);
  return frame;
}

// The first request: the citizen with its public key. Answers the failure ("" on success).
QCoro::Task<QString> sendRegister(RegistrationServices s, RegistrationTimings t, RegistrationData d,
                                  QString publicKey, std::function<void(const QString&)> status) {
  status(QStringLiteral("Registering with MOX Network..."));
  log(QStringLiteral("Step 5: ENROLLMENT_REGISTER \u2192 ENROLLMENT_ACK"));
  const auto ack =
      co_await s.send(registerFrame(d, publicKey), QStringLiteral("ENROLLMENT_ACK"), status, t.ackWait);
  log(QStringLiteral("Step 5 response: ") + replyText(ack));
  // The empty string is the success value here, so a failure for which the node gave no error text
  // still needs a sentence of its own below.
  if (succeeded(ack)) co_return QString();
  const QString error = errorOf(ack);
  co_return error.isEmpty() ? QStringLiteral("Enrollment registration failed \u2014 no ACK")
                            : ui::nodeWords(error);
}

// Expects `seeds` to be rounded already, so that the cast to an integer drops no fraction. The
// time is part of the ID too: 1700000000000 gives "enrollment-1700000000000".
Json rewardRecord(qint64 now, double seeds, const QString& relayId) {
  return Json{{"tx_id", "enrollment-" + std::to_string(now)},
              {"type", "enrollment_reward"},
              {"amount_seeds", static_cast<std::int64_t>(seeds)},
              {"counterparty_id", "MOX Network"},
              {"from_id", "MOX Network"},
              {"tx_hash", ""},
              {"timestamp", now},
              {"status", "confirmed"},
              {"relay_id", std8(relayId)},
              {"answered_by", ""}};
}

}  // namespace

RegistrationServices RegistrationServices::real() {
  RegistrationServices s;
  s.initialiseKeys = [] { return sdk::KeyManager::initialise(); };
  s.installIdentity = [](QString seedHex, QString citizenId) {
    return sdk::IdentityRestore::install(std::move(seedHex), std::move(citizenId));
  };
  s.publicKey = [] { return sdk::KeyManager::getPublicKey(); };
  s.reconnect = []() -> QCoro::Task<bool> {
    // Suppression covers just the deliberate disconnect, so that the drop is not answered by an
    // automatic reconnect; it is lifted before the new connection is asked for.
    RelayConnector::setSuppressReconnect(true);
    co_await RelayConnector::disconnect();
    RelayConnector::setSuppressReconnect(false);
    co_return co_await RelayConnector::connect();
  };
  // An open connection is not enough, the greeting must be done as well. That is why
  // registerWithNode goes on polling this after reconnect has answered true.
  s.ready = [] { return RelayConnector::isConnected() && RelayConnector::helloDone(); };
  s.watchSessions = [](QObject* context, std::function<void()> onSession) {
    // With `context` as the receiver, Qt drops the connection when that object is destroyed. The
    // callback may therefore refer to locals of the function that owns `context`.
    QObject::connect(&RelayConnector::streams(), &sdk::RelayStreams::relayConnected, context,
                     [onSession = std::move(onSession)] { onSession(); });
  };
  s.send = [](Json frame, QString expectedType, std::function<void(const QString&)> onStatus,
              std::chrono::milliseconds timeout) -> QCoro::Task<std::optional<Json>> {
    co_return co_await RelayConnector::sendWithResilience(frame, std::move(expectedType),
                                                          std::move(onStatus), timeout);
  };
  s.sleep = [](std::chrono::milliseconds pause) { return QCoro::sleepFor(pause); };
  s.setEnrollmentInProgress = [](bool on) { RelayConnector::setEnrollmentInProgress(on); };
  s.forgetOwnPalmName = [] { sdk::MessagingRequests::clearOwnPalmName(); };
  s.relayId = [] { return RelayConnector::currentRelayId(); };
  s.initialiseWallet = [] { return sdk::WalletEngine::initialise(); };
  s.updateBalance = [](double seeds) { return sdk::WalletEngine::updateBalance(seeds); };
  s.saveTransaction = [](Json record) { return sdk::TransactionStore::save(std::move(record)); };
  s.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  return s;
}

QString embeddingText(const std::vector<double>& embedding) {
  Json values = Json::array();
  // Goes through text and back so that the array holds numbers and not strings: 0.123456 is
  // printed as "0.1235" and stored as 0.1235.
  for (double v : embedding) values.push_back(QString::number(v, 'f', 4).toDouble());
  return QString::fromStdString(json::compact(values));
}

QString fullEmbeddingText(const std::vector<double>& embedding) {
  return QString::fromStdString(json::compact(Json(embedding)));
}

// All or nothing: a single entry that is not a number rejects the whole text, since skipping it
// would shift the entries after it. An empty array gives an empty vector and not nullopt, so
// loadPending tests for that separately.
std::optional<std::vector<double>> parseEmbedding(const QString& text) {
  const auto parsed = json::parse(text.toStdString());
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<double> out;
  for (const auto& v : *parsed) {
    if (!v.is_number()) return std::nullopt;
    out.push_back(v.get<double>());
  }
  return out;
}

QString unreachableText() {
  return QStringLiteral(
      "Cannot reach the MOX network relay.\n\nPlease check:\n"
      "\u2022 Your internet connection is working\n"
      "\u2022 You are connected to Wi-Fi or mobile data\n\n"
      "If internet is working, the relay server may be temporarily offline. Try again in a few "
      "minutes.");
}

QCoro::Task<QString> installIdentity(RegistrationServices s, RegistrationData d) {
  // The install has to finish first, because the public key is then asked for from the services
  // and not derived from `d` here. When there is none, the empty string makes registerFrame leave
  // "public_key" out.
  co_await s.installIdentity(d.keyHash, d.citizenId);
  const auto key = co_await s.publicKey();
  co_return key.value_or(QString());
}

// The face embedding is not part of the record, so a registration resumed from it sends none. The
// secrets are written last, and an interruption in between leaves a partial record, which
// loadPending recognises by the missing values and not by the flag.
QCoro::Task<void> savePending(RegistrationData d, QString publicKey) {
  Preferences::setBool(kEnrollPending, true);
  Preferences::setString(kQuendalId, d.citizenId);
  Preferences::setString(kPendingPublicKey, publicKey);
  Preferences::setString(kPendingEmbedding, embeddingText(d.embedding));
  Preferences::setString(kPendingHand, d.handType);
  Preferences::setDouble(kPendingThreshold, d.threshold);
  auto store = platform::secureStore();
  co_await store->write(enrollkeys::pendingKeyHash, d.keyHash);
  co_await store->write(enrollkeys::pendingHelperData, d.helperData);
}

QCoro::Task<std::optional<RegistrationData>> loadPending() {
  RegistrationData d;
  d.citizenId = Preferences::getString(kQuendalId);
  d.handType = Preferences::getString(kPendingHand);
  // A missing threshold falls back to the default of RegistrationData. Neither it nor a missing
  // hand type makes the record unusable, unlike the values tested below.
  d.threshold = Preferences::getDouble(kPendingThreshold, 0.5);
  const auto embedding = parseEmbedding(Preferences::getString(kPendingEmbedding));
  auto store = platform::secureStore();
  d.keyHash = (co_await store->read(enrollkeys::pendingKeyHash)).value_or(QString());
  d.helperData = (co_await store->read(enrollkeys::pendingHelperData)).value_or(QString());
  if (d.citizenId.isEmpty() || !embedding || embedding->empty() || d.keyHash.isEmpty() ||
      d.helperData.isEmpty()) {
    co_return std::nullopt;
  }
  d.embedding = *embedding;
  co_return d;
}

// Failures are answered in the result's error: the outer catch turns a std::exception from the
// connection or the requests into text. The parameters are taken by value because the coroutine
// suspends many times and must not depend on the caller's objects. The origin changes the wording
// of two failures, never the steps.
QCoro::Task<RegistrationResult> registerWithNode(RegistrationServices s, RegistrationTimings t,
                                                 RegistrationData d, QString publicKey,
                                                 RegistrationOrigin origin,
                                                 std::chrono::milliseconds connectLimit,
                                                 std::function<void(const QString&)> status) {
  const bool wizard = origin == RegistrationOrigin::wizard;
  RegistrationResult result;
  // Returns a copy of the shared result, so a late failure still carries fields filled in earlier,
  // such as the slot. Callers have to go by ok() and not by those fields.
  const auto fail = [&result](QString error) {
    result.error = stripException(std::move(error));
    return result;
  };
  try {
    // The connection greets with whoever the device was before the keys changed: a new one
    // greets as this citizen, which the node requires of both requests.
    QObject sessions;
    int sessionCount = 0;
    s.watchSessions(&sessions, [&sessionCount] { ++sessionCount; });
    log(QStringLiteral("Connecting as ") + d.citizenId);
    const bool connected = co_await s.reconnect();
    // Counts slept steps, not clock time: with a step of 500 ms and a limit of 2000 ms it sleeps
    // at most four times. If reconnect answers false there is no wait at all, and the check after
    // the loop decides.
    for (std::chrono::milliseconds waited{0}; connected && !s.ready() && waited < connectLimit;
         waited += t.connectStep) {
      co_await s.sleep(t.connectStep);
    }
    if (!s.ready()) co_return fail(unreachableText());

    // sendRegister gets its own copies of everything, so this can be run a second time with the
    // same data.
    const auto registerCitizen = [&] {
      return sendRegister(s, t, d, publicKey, status);
    };
    if (QString error = co_await registerCitizen(); !error.isEmpty()) co_return fail(error);
    const int sessionAtAck = sessionCount;

    const QString palmName = sdk::PalmNameEngine::fallbackName(d.citizenId);
    // A session opened since the ACK may be another node's: it hears of the citizen first.
    if (sessionCount != sessionAtAck || !s.ready()) {
      log(QStringLiteral("Session changed after the ACK \u2014 registering again"));
      if (QString error = co_await registerCitizen(); !error.isEmpty()) co_return fail(error);
    }
    status(QStringLiteral("Storing biometric on MOX Network..."));
    log(QStringLiteral("Step 6: PALM_EMBEDDING_REGISTER \u2192 PALM_EMBEDDING_RESULT"));
    const auto palm = co_await s.send(palmFrame(d, palmName),
                                      QStringLiteral("PALM_EMBEDDING_RESULT"), status, t.palmWait);
    log(QStringLiteral("Step 6 response: ") + replyText(palm));
    // The progress text is cleared before the reply is judged, so that it disappears on success
    // and on failure alike.
    status(QString());
    if (!palm) {
      co_return fail(wizard ? QStringLiteral("Palm registration timed out \u2014 relay did not "
                                             "respond. Check connection.")
                            : QStringLiteral("Palm registration timed out \u2014 relay did not "
                                             "respond."));
    }
    if (!succeeded(palm)) {
      const QString error = errorOf(palm);
      // Only the wizard gives this advice; in recovery the same error goes through nodeWords
      // below, with the "RELAY ERROR: " prefix.
      if (wizard && error == QStringLiteral("FACE_ALREADY_ENROLLED")) {
        co_return fail(QStringLiteral(
            "This face already has a MOX identity. One human, one identity \u2014 use \"Recover "
            "Wallet\" with your seed phrase instead of enrolling again."));
      }
      co_return fail(QStringLiteral("RELAY ERROR: ") +
                     (error.isEmpty() ? QStringLiteral("Palm registration failed")
                                      : ui::nodeWords(error)));
    }

    const auto* slot = json::find(*palm, "slot_id");
    // Read as a double so that 3 and 3.0 both give slot 3; a missing or non-numeric value gives 0.
    result.slotId = slot && slot->is_number() ? static_cast<int>(slot->get<double>()) : 0;
    const auto* reward = json::find(*palm, "enrollment_mox");
    // Without a numeric amount in the reply the reward is 1000, the same as the default of
    // RegistrationResult.
    result.rewardMox = reward && reward->is_number() ? reward->get<double>() : 1000.0;
    result.country = QString::fromStdString(ids::MoxIdV2::getCountryName(std8(d.citizenId)));
    result.palmName = palmName;
    s.forgetOwnPalmName();

    // The device counts as enrolled from here on.
    status(QStringLiteral("Saving enrollment..."));
    // The final secrets and the palm template are written before anything pending is removed, so a
    // write that throws leaves the pending record whole. This inner catch adds a log line naming
    // the step; unlike the wallet errors further down, an error here fails the registration.
    try {
      const qint64 now = s.nowMs();
      Preferences::setString(kQuendalId, d.citizenId);
      Preferences::setString(QStringLiteral("citizen_country"), result.country);
      Preferences::setInt(QStringLiteral("slot_id"), result.slotId);
      Preferences::setBool(QStringLiteral("enrollment_complete"), true);
      Preferences::setInt(QStringLiteral("enrolled_at"), now);
      Preferences::setString(QStringLiteral("enrolled_hand"), d.handType);
      Preferences::setString(QStringLiteral("palm_name"), palmName);
      auto store = platform::secureStore();
      co_await store->write(enrollkeys::leftHelperData, d.helperData);
      co_await store->write(enrollkeys::leftKeyHash, d.keyHash);
      co_await sdk::PalmReference::save(d.embedding);
      removePendingSettings();
      co_await store->remove(enrollkeys::pendingKeyHash);
      co_await store->remove(enrollkeys::pendingHelperData);
    } catch (const std::exception& error) {
      log(QStringLiteral("Step 7 FAILED: ") + QString::fromUtf8(error.what()));
      co_return fail(QString::fromUtf8(error.what()));
    }
    status(QString());

    // One MOX is 1,000,000 seeds, so a reward of 1000 becomes 1,000,000,000. Rounding here gives
    // the balance and the history row the same whole number.
    const double seeds = std::round(result.rewardMox * 1'000'000.0);
    // The balance and the history row have separate try blocks, so that a failure of the first
    // does not keep the second from being written. Neither touches the result, since the node has
    // already confirmed the citizen.
    try {
      co_await s.initialiseWallet();
      co_await s.updateBalance(seeds);
    } catch (const std::exception& error) {
      log(QStringLiteral("Balance update failed (non-fatal): ") + QString::fromUtf8(error.what()));
    }
    try {
      const qint64 now = s.nowMs();
      co_await s.saveTransaction(rewardRecord(now, seeds, s.relayId()));
    } catch (const std::exception& error) {
      log(QStringLiteral("Reward record failed (non-fatal): ") + QString::fromUtf8(error.what()));
    }
    log(QStringLiteral("=== ENROLLMENT COMPLETE ==="));
  } catch (const std::exception& error) {
    co_return fail(QString::fromUtf8(error.what()));
  }
  co_return result;
}

}  // namespace mox::screens
