// The wizard after the scan: the capture that binds a new key to the palm, the PIN, the recovery
// words and the registration with a node.

#include <QDateTime>
#include <QLocale>
#include <QTimer>

#include <algorithm>

#include "biometrics/palm_embedder.h"
#include "biometrics/palm_local_store.h"
#include "common/ids/bip39.h"
#include "common/ids/mox_id_v2.h"
#include "enrollment/enrollment_logic.h"
#include "pin/pin_setup_logic.h"
#include "platform/background.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/time_limit.h"
#include "relay/relay_connector.h"

namespace mox::screens {

namespace {

using json::Json;
using platform::diagLine;
using platform::Preferences;
using sdk::RelayConnector;

// Shown when either the burst processing or the embedding overruns its own limit; the scan then
// starts again.
const QString kTimedOut = QStringLiteral("Processing timed out \u2014 please try again");
const QString kError = QStringLiteral("Error \u2014 please try again");

}  // namespace

// Binds the wizard's service slots to the real engines, relay and preferences. The steps below
// reach these through _services, and some test a slot before calling it, so those may stay empty.
void fillStepServices(EnrollmentServices& s) {
  s.processBurst = [](std::vector<QByteArray> burst, double angle) {
    return sdk::PalmImageEngine::processBurst(std::move(burst), angle);
  };
  s.embed = [](QByteArray jpeg) -> QCoro::Task<std::vector<double>> {
    auto result = co_await sdk::PalmEmbedder::embedInIsolate(std::move(jpeg));
    co_return result.embedding;
  };
  // The first argument supplies nothing, so the locale name is the one real input to the lookup.
  s.deviceMcc = [] {
    return QString::fromStdString(
        ids::MoxIdV2::getDeviceMcc([] { return std::nullopt; }, QLocale::system().name().toStdString()));
  };
  // Answers in three ways: true, false, or null when the relay can't be reached or doesn't reply
  // in time. The caller must keep null apart from false.
  s.duplicateCheck = [](QString text) -> QCoro::Task<std::optional<bool>> {
    if (!RelayConnector::isConnected()) {
      const bool connected = co_await RelayConnector::connect();
      // The connection is tested again after connect() because it may already have dropped while
      // the coroutine was resuming.
      if (!connected || !RelayConnector::isConnected()) co_return std::nullopt;
    }
    Json frame{{"type", "PALM_DUPLICATE_CHECK"}, {"embedding", text.toStdString()}};
    const auto reply = co_await RelayConnector::sendAndWait(
        frame, QStringLiteral("PALM_DUPLICATE_RESULT"), std::chrono::seconds(20));
    if (!reply) co_return std::nullopt;
    co_return json::getBool(*reply, "duplicate");
  };
  s.saveLocalRecord = [](QString id, std::vector<double> embedding,
                         sdk::EnrollmentResult binding) -> QCoro::Task<void> {
    co_await sdk::PalmLocalStore::saveEnrollment(std::move(id), std::move(embedding),
                                                 std::move(binding));
  };
  s.hashPin = PinSetupLogic::realHasher();
  // Writes the same preference that hasPin reads, so an empty stored hash counts as no PIN.
  s.storePinHash = [](QString hash) { Preferences::setString(QStringLiteral("pin_hash"), hash); };
  s.hasPin = [] { return !Preferences::getString(QStringLiteral("pin_hash")).isEmpty(); };
  s.registration = RegistrationServices::real();
}

// ---- the capture -------------------------------------------------------------------------------

QCoro::Task<void> EnrollmentLogic::_processBurst() {
  // Each co_await can outlast the wizard. The token is tested before _closed because _closed is a
  // member and can't be read once the object is gone. The copied services stay usable through the
  // suspension.
  const auto alive = _lifeline.token();
  const auto s = _services;
  const auto notice = [this, alive](const QString& text) {
    if (alive && !_closed && _services.notice) _services.notice(text);
  };
  // Failing to switch the torch off doesn't matter to the capture, so the error is dropped and
  // processing goes on.
  try {
    co_await setTorch(false);
  } catch (const std::exception&) {
  }
  if (!alive || _closed) co_return;
  _scan.guidance = QStringLiteral("Extracting palm DNA...");
  Q_EMIT changed();
  // An empty burst goes back to scanning without a notice.
  if (_burst.empty()) {
    resetForNextScan();
    co_return;
  }
  // The local copy is what gets moved into the engine, so _burst itself is left intact.
  auto burst = _burst;
  const double angle = _scan.palmAngle;
  try {
    // A null result from within() means the limit ran out; a failure inside the engine arrives as
    // an exception and ends in the catch below.
    auto capture =
        co_await platform::within(s.processBurst(std::move(burst), angle), _timings.burstLimit);
    if (!alive || _closed) co_return;
    if (!capture) {
      notice(kTimedOut);
      resetForNextScan();
      co_return;
    }
    // Too few creases is a blurred or distant palm; far too many is a flat frame with no palm.
    if (sdk::PalmImageEngine::isTooBlurry(*capture)) {
      notice(QStringLiteral("Image too blurry \u2014 hold palm closer"));
      resetForNextScan();
      co_return;
    }
    auto embedding = co_await platform::within(s.embed(capture->jpegBytes), _timings.embedLimit);
    if (!alive || _closed) co_return;
    if (!embedding) {
      notice(kTimedOut);
      resetForNextScan();
      co_return;
    }
    // Awaited inside the try, so an exception from the binding, the id or the recovery words also
    // gives a notice and a fresh scan.
    co_await handlePalmCaptured(std::move(*embedding));
  } catch (const std::exception& error) {
    if (!alive || _closed) co_return;
    diagLine(QStringLiteral("[ENROLL] capture failed: ") + QString::fromUtf8(error.what()));
    notice(kError);
    resetForNextScan();
  }
}

// Turns one embedding into the key binding, the citizen id and the recovery words, then opens the
// PIN step. The step check makes a capture that arrives in another step do nothing.
QCoro::Task<void> EnrollmentLogic::handlePalmCaptured(std::vector<double> embedding) {
  if (_closed || _step != EnrollStep::scanLeft) co_return;
  const auto alive = _lifeline.token();
  const auto s = _services;
  _embedding = embedding;
  // The threshold is the upper median of the values the binding quantises.
  std::vector<double> selected;
  for (int position : sdk::FuzzyCommitment::selectedPositions()) {
    selected.push_back(embedding.at(static_cast<std::size_t>(position)));
  }
  std::sort(selected.begin(), selected.end());
  // With four sorted values 0.1, 0.2, 0.3 and 0.4, index 4 / 2 = 2 picks 0.3. An empty selection
  // makes at() throw.
  const double threshold = selected.at(selected.size() / 2);
  auto binding = sdk::FuzzyCommitment::enroll(embedding, threshold);
  _mcc = s.deviceMcc ? s.deviceMcc() : QStringLiteral("999");
  _citizenId = QString::fromStdString(
      ids::MoxIdV2::generate(binding.masterKeyHash.toStdString(), _mcc.toStdString()));
  // The order matters: the id is generated from the binding's key hash, and this call needs the
  // id. _binding is set afterwards, so it is taken from the binding as this call leaves it.
  sdk::FuzzyCommitment::applyChiralityBinding(binding, _scan.handType, _citizenId);
  _binding = binding;

  if (s.duplicateCheck) {
    const auto duplicate = co_await platform::within(s.duplicateCheck(embeddingText(embedding)),
                                                     _timings.duplicateWait);
    if (!alive || _closed) co_return;
    // Three layers are unwrapped: whether the check finished in time, whether the relay answered,
    // and the answer itself. Only a definite true stops the enrolment; a timeout or no answer lets
    // it continue.
    if (duplicate && *duplicate && **duplicate) {
      _fail(QStringLiteral("This palm is already registered. Use wallet recovery instead."));
      co_return;
    }
  }
  // Best effort: a failed local save is logged and the wizard goes on. The record gets a temporary
  // id built from the current time in milliseconds, not the citizen id.
  if (s.saveLocalRecord) {
    try {
      co_await s.saveLocalRecord(
          QStringLiteral("ENROLL-TEMP-%1").arg(QDateTime::currentMSecsSinceEpoch()), embedding,
          binding);
    } catch (const std::exception& error) {
      diagLine(QStringLiteral("[ENROLL] local record failed: ") + QString::fromUtf8(error.what()));
    }
    if (!alive || _closed) co_return;
  }
  QStringList words;
  // The words encode the binding's own key bits, so they belong to this capture and change with a
  // new one.
  for (const auto& word : ids::Bip39::bitsToMnemonic(std::span<const std::uint8_t>(binding.keyBits))) {
    words << QString::fromStdString(word);
  }
  setMnemonic(words);
  if (s.setEnrollmentInProgress) s.setEnrollmentInProgress(true);
  diagLine(QStringLiteral("[ENROLL] enrollmentInProgress=true (palm captured, entering PIN step)"));
  _setStep(EnrollStep::pinSetup);
}

// ---- the PIN -----------------------------------------------------------------------------------

void EnrollmentLogic::pinDigit(int digit) {
  // Fills the first entry, then the confirmation, and acts once either is full. Input outside 0 to
  // 9 or outside the PIN step is ignored.
  if (_step != EnrollStep::pinSetup || digit < 0 || digit > 9) return;
  _pinError.clear();
  QString& entry = _confirmingPin ? _pinConfirm : _pin;
  // Digits typed during the pause after a full entry are dropped here.
  if (entry.size() >= PinSetupLogic::kPinLength) return;
  // Digit 7 becomes the character '7', so leading zeros survive in the text.
  entry += QChar(u'0' + digit);
  // Emitted before the length test so the page can show the last digit during the pause.
  Q_EMIT changed();
  if (entry.size() < PinSetupLogic::kPinLength) return;
  const auto alive = _lifeline.token();
  const bool confirming = _confirmingPin;
  QTimer::singleShot(_timings.pinPause, this, [this, alive, confirming] {
    // The step may have moved on during the pause, for instance through skipPin(). Comparing with
    // the captured flag stops a timer started for the first entry from acting on the confirmation.
    if (!alive || _closed || _step != EnrollStep::pinSetup || _confirmingPin != confirming) return;
    if (!confirming) {
      _confirmingPin = true;
      _pinConfirm.clear();
      Q_EMIT changed();
    } else {
      platform::Background::detach(_pinComplete(), "ENROLL");
    }
  });
}

void EnrollmentLogic::pinBackspace() {
  if (_step != EnrollStep::pinSetup) return;
  _pinError.clear();
  QString& entry = _confirmingPin ? _pinConfirm : _pin;
  if (!entry.isEmpty()) entry.chop(1);
  Q_EMIT changed();
}

QCoro::Task<void> EnrollmentLogic::_pinComplete() {
  if (_pinConfirm.size() != PinSetupLogic::kPinLength) co_return;
  // A mismatch clears both entries and returns to the first one, so the user chooses the PIN
  // afresh.
  if (_pin != _pinConfirm) {
    _pinError = QStringLiteral("PINs do not match \u2014 try again");
    _pin.clear();
    _pinConfirm.clear();
    _confirmingPin = false;
    Q_EMIT changed();
    co_return;
  }
  const auto alive = _lifeline.token();
  const auto s = _services;
  // The hash is slow on purpose; it runs off the UI loop.
  const QString hash = co_await s.hashPin(_pin, _citizenId);
  if (!alive || _closed) co_return;
  s.storePinHash(hash);
  // This handles its own failures, so a failed write doesn't keep the user from the recovery
  // words.
  co_await _writeProtectionFlags();
  if (!alive || _closed) co_return;
  _setStep(EnrollStep::seedPhrase);
}

// Takes the same path as a completed PIN but stores no hash, which finish() later notices through
// hasPin.
QCoro::Task<void> EnrollmentLogic::skipPin() {
  if (_step != EnrollStep::pinSetup) co_return;
  const auto alive = _lifeline.token();
  co_await _writeProtectionFlags();
  if (!alive || _closed) co_return;
  _setStep(EnrollStep::seedPhrase);
}

// Takes a snapshot by value, so later changes to the wizard don't reach a registration already
// running. Without a binding the key fields keep their defaults.
RegistrationData EnrollmentLogic::_registrationData() const {
  RegistrationData d;
  d.citizenId = _citizenId;
  if (_binding) {
    d.keyHash = _binding->masterKeyHash;
    d.helperData = _binding->helperDataBase64();
    d.threshold = _binding->threshold;
  }
  d.handType = _scan.handType;
  if (_embedding) d.embedding = *_embedding;
  d.faceEmbedding = _faceEmbedding;
  return d;
}

QCoro::Task<void> EnrollmentLogic::_writeProtectionFlags() {
  const auto s = _services.registration;
  try {
    // Caught just below, so a missing capture is logged like any other failed write.
    if (!_binding || !_embedding) throw std::runtime_error("no palm captured");
    const auto d = _registrationData();
    co_await s.initialiseKeys();
    const auto key = co_await s.publicKey();
    // A missing public key is saved as an empty string; registerWithRelay() saves again with the
    // key that installIdentity returns.
    co_await savePending(d, key.value_or(QString()));
    diagLine(QStringLiteral("[ENROLL] Protection flags written at PIN step \u2014 moxId=") +
             d.citizenId);
  } catch (const std::exception& error) {
    diagLine(QStringLiteral("[ENROLL] Protection flags write failed (non-fatal): ") +
             QString::fromUtf8(error.what()));
  }
}

// ---- the recovery words ------------------------------------------------------------------------

void EnrollmentLogic::setMnemonic(QStringList words) {
  _mnemonic = std::move(words);
  // New words void an earlier confirmation, so continueFromSeed() stays blocked until these are
  // confirmed.
  _seedConfirmed = false;
  Q_EMIT changed();
}

void EnrollmentLogic::confirmSeed() {
  if (_step != EnrollStep::seedPhrase || _seedConfirmed) return;
  _seedConfirmed = true;
  Q_EMIT changed();
}

void EnrollmentLogic::continueFromSeed() {
  if (_step != EnrollStep::seedPhrase || !_seedConfirmed) return;
  // The step changes before the registration starts, so a second press fails the check above and
  // can't start another.
  _setStep(EnrollStep::registering);
  platform::Background::detach(registerWithRelay(), "ENROLL");
}

// ---- the registration --------------------------------------------------------------------------

QCoro::Task<void> EnrollmentLogic::registerWithRelay() {
  // Runs keys, identity, pending save and node registration in that order. The outer try turns
  // whatever is thrown into result.error, so success and failure meet in one place below.
  const auto alive = _lifeline.token();
  const auto s = _services.registration;
  const auto t = _timings;
  const auto setProgress = [this, alive](const QString& text) {
    if (!alive || _closed) return;
    _registerStatus = text;
    Q_EMIT changed();
  };
  s.setEnrollmentInProgress(true);
  diagLine(QStringLiteral("[ENROLL] === _registerWithRelay START ==="));
  const auto d = _registrationData();
  RegistrationResult result;
  try {
    try {
      co_await s.initialiseKeys();
    } catch (const std::exception& error) {
      // Rewords a key store failure for the user and strips the prefix: "Exception: locked" ends
      // up as "(locked)".
      throw std::runtime_error(
          QStringLiteral("Secure key storage unavailable on this device. Please ensure your "
                         "device has a screen lock set up and try again. (%1)")
              .arg(QString::fromUtf8(error.what()).replace(QStringLiteral("Exception: "), QString()))
              .toStdString());
    }
    const QString publicKey = co_await installIdentity(s, d);
    try {
      // A failed pending save is only logged; the registration continues without it.
      co_await savePending(d, publicKey);
    } catch (const std::exception& error) {
      diagLine(QStringLiteral("[ENROLL] pending save failed: ") + QString::fromUtf8(error.what()));
    }
    result = co_await registerWithNode(s, t.registration, d, publicKey, RegistrationOrigin::wizard,
                                       t.connectLimit, setProgress);
  } catch (const std::exception& error) {
    result.error = QString::fromUtf8(error.what());
  }
  // Cleared on success and failure alike, and before the lifetime check. It goes through the local
  // copy, so the flag is reset even if the wizard was closed meanwhile.
  s.setEnrollmentInProgress(false);
  if (!alive || _closed) co_return;
  _registerStatus.clear();
  if (!result.ok()) {
    diagLine(QStringLiteral("[ENROLL] === ENROLLMENT FAILED ==="));
    diagLine(QStringLiteral("[ENROLL] ERROR: ") + result.error);
    _fail(result.error);
    co_return;
  }
  _slotId = result.slotId;
  _rewardMox = result.rewardMox;
  _palmName = result.palmName;
  diagLine(QStringLiteral("[ENROLL] enrollmentInProgress=false (relay confirmed success)"));
  _setStep(EnrollStep::success);
}

void EnrollmentLogic::finish() {
  if (_step != EnrollStep::success) return;
  // Emits true when no PIN is stored or no hasPin service is set, and false once a hash exists.
  Q_EMIT finished(!_services.hasPin || !_services.hasPin());
}

}  // namespace mox::screens
