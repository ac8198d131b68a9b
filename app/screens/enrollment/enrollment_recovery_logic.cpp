/*
 * Replays an interrupted registration from the stored data, or erases that data. A retry loads the
 * pending record, installs its keys and registers with a node, in that order, and gathers a
 * failure at any stage into one error text. Progress and outcome are stored in fields and
 * announced through changed(). The lifeline token guards the state changes and signals that come
 * after an await, as the object may be destroyed by then.
 */
#include "enrollment/enrollment_recovery_logic.h"

#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"

namespace mox::screens {

namespace {

using platform::diagLine;
using platform::Preferences;

// What "Start Fresh" erases, besides the secrets.
const char* const kEnrollmentSettings[] = {
    "enroll_pending",     "quendal_id",         "enrollment_complete", "pending_public_key",
    "pending_palm_embedding", "pending_hand_type", "pending_threshold",  "enrolled_hand",
    "slot_id",            "enrolled_at",        "citizen_country",     "pending_helper_data",
    "pending_key_hash",   "left_helper_data",   "left_key_hash"};

// Kept apart from the settings list because these are removed from the secure store, one awaited
// call each.
QStringList secretKeys() {
  return {enrollkeys::pendingKeyHash, enrollkeys::pendingHelperData, enrollkeys::leftKeyHash,
          enrollkeys::leftHelperData};
}

}  // namespace

EnrollmentRecoveryLogic::EnrollmentRecoveryLogic(RegistrationServices services,
                                                 RegistrationTimings timings, QObject* parent)
    : QObject(parent), _services(std::move(services)), _timings(timings) {
  // Read once: the ID shown stays the same through a retry and after its success.
  _pendingId = Preferences::getString(QStringLiteral("quendal_id"));
}

QString EnrollmentRecoveryLogic::explanation() {
  return QStringLiteral(
      "Your palm scan was saved but the network registration did not complete \u2014 the device "
      "was interrupted before the relay could confirm your identity.\n\nYou are NOT yet a citizen "
      "on the MOX Network. Tap \"Complete Enrollment\" to finish the registration using your "
      "saved data.");
}

QString EnrollmentRecoveryLogic::startFreshQuestion() {
  return QStringLiteral(
      "This will erase the interrupted enrollment and take you back to the join screen. Your "
      "previous palm scan will not be stored on the network. Are you sure?");
}

void EnrollmentRecoveryLogic::_setProgress(const QString& text) {
  _progress = text;
  Q_EMIT changed();
}

QCoro::Task<void> EnrollmentRecoveryLogic::retry() {
  // A second call during a run, or after a success, does nothing; after a failure the retry can be
  // repeated.
  if (_registering || _success) co_return;
  const auto alive = _lifeline.token();
  // A copy in the coroutine's frame, so the in-progress mark can still be cleared at the end when
  // this object is gone.
  const auto s = _services;
  _registering = true;
  _error.clear();
  _setProgress(QStringLiteral("Loading stored enrollment data..."));
  RegistrationResult result;
  try {
    const auto pending = co_await loadPending();
    if (!pending) {
      result.error =
          QStringLiteral("Incomplete enrollment data found. Please start a fresh enrollment.");
    } else {
      if (alive) _setProgress(QStringLiteral("Restoring enrollment keys..."));
      const QString key = co_await installIdentity(s, *pending);
      if (key.isEmpty()) {
        result.error =
            QStringLiteral("Key derivation failed \u2014 please start a fresh enrollment.");
      } else {
        diagLine(QStringLiteral("[RECOVERY] Keys bound: moxId=") + pending->citizenId +
                 QStringLiteral("  pk=") + key.left(8) + QStringLiteral("..."));
        s.setEnrollmentInProgress(true);
        if (alive) _setProgress(QStringLiteral("Connecting to MOX Network..."));
        // An empty status is ignored, so the last progress text stays in view.
        const auto status = [this, alive](const QString& text) {
          if (alive && !text.isEmpty()) _setProgress(text);
        };
        result = co_await registerWithNode(s, _timings, *pending, key,
                                           RegistrationOrigin::recovery, kConnectWait, status);
      }
    }
  } catch (const std::exception& error) {
    // An exception becomes the error text and takes the same way out as the other failures.
    result.error = QString::fromUtf8(error.what());
  }
  // Comes before the lifeline check so the mark is cleared even when the page was closed during
  // the retry.
  s.setEnrollmentInProgress(false);
  if (!alive) co_return;
  _registering = false;
  _progress.clear();
  if (result.ok()) {
    _success = true;
  } else {
    diagLine(QStringLiteral("[RECOVERY] Retry failed: ") + result.error);
    _error = result.error;
  }
  Q_EMIT changed();
}

QCoro::Task<void> EnrollmentRecoveryLogic::startFresh() {
  // Ignored during a retry, which works from the same stored data.
  if (_registering) co_return;
  const auto alive = _lifeline.token();
  for (const char* key : kEnrollmentSettings) Preferences::remove(QString::fromLatin1(key));
  auto store = platform::secureStore();
  for (const QString& key : secretKeys()) co_await store->remove(key);
  // The removals do not depend on this object, only the signal does.
  if (alive) Q_EMIT wizardRequested();
}

void EnrollmentRecoveryLogic::goHome() {
  if (_success) Q_EMIT homeRequested();
}

}  // namespace mox::screens
