/*
 * Keeps the count of wrong PINs and the end of a lock-out in the settings, and runs the PIN check
 * itself as a coroutine. The counters have no copy in memory, so each reader sees what the last
 * recordFailure or recordSuccess stored. checkPin does not count its own result; its caller has to
 * record a failure or a success afterwards.
 */
#include "lock/pin_attempts.h"

#include <QDateTime>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

#include <algorithm>

#include "common/ids/pin_manager.h"
#include "platform/preferences.h"

namespace mox::screens {

using platform::Preferences;

namespace {
const QString kTotalKey = QStringLiteral("pin_failed_total");
const QString kInRowKey = QStringLiteral("pin_failed_in_row");
const QString kLockoutUntilKey = QStringLiteral("pin_lockout_until");
}  // namespace

// A negative stored number reads as 0, so it cannot grant extra tries.
int PinAttempts::failedTotal() {
  return static_cast<int>(std::max<qint64>(0, Preferences::getInt(kTotalKey)));
}

int PinAttempts::failedInRow() {
  return static_cast<int>(std::max<qint64>(0, Preferences::getInt(kInRowKey)));
}

// Rounds up, so a lock-out with 1 ms to go still reports 1 second: (1 + 999) / 1000 = 1.
int PinAttempts::secondsLeft(qint64 nowMs) {
  const qint64 until = Preferences::getInt(kLockoutUntilKey);
  if (until <= nowMs) return 0;
  // A clock set back must not stretch the lock-out beyond its length.
  const qint64 seconds = (until - nowMs + 999) / 1000;
  return static_cast<int>(std::min<qint64>(seconds, kLockoutSeconds));
}

// Recovery is tested before the lock-out because the total never drops on a lock-out. The third
// miss in a row stores an end 30 s ahead and a row count of 0, which gives three fresh tries; the
// tenth miss overall yields recovery whatever the row count is.
PinAttempts::Outcome PinAttempts::recordFailure(qint64 nowMs) {
  const int total = failedTotal() + 1;
  int inRow = failedInRow() + 1;
  Outcome outcome = Outcome::warning;
  if (total >= kTriesBeforeRecovery) {
    outcome = Outcome::recovery;
  } else if (inRow >= kTriesBeforeLockout) {
    outcome = Outcome::lockout;
    inRow = 0;
    Preferences::setInt(kLockoutUntilKey, nowMs + kLockoutSeconds * 1000LL);
  }
  Preferences::setInt(kTotalKey, total);
  Preferences::setInt(kInRowKey, inRow);
  return outcome;
}

void PinAttempts::recordSuccess() {
  Preferences::remove(kTotalKey);
  Preferences::remove(kInRowKey);
  Preferences::remove(kLockoutUntilKey);
}

// Reads the stored row count, so it must come after recordFailure: one miss stored gives 3 - 1 = 2
// attempts.
QString PinAttempts::warning() {
  const int left = kTriesBeforeLockout - failedInRow();
  return QStringLiteral("Wrong PIN. %1 attempt%2 before lockout.")
      .arg(left)
      .arg(left == 1 ? QString() : QStringLiteral("s"));
}

QString PinAttempts::recoveryMessage() {
  return QStringLiteral("Too many failed attempts.\nRestore your wallet to regain access.");
}

qint64 PinAttempts::nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

namespace {
// Every awaited call is started in a statement of its own: g++ 12 destroys the temporaries of a
// co_await full-expression (here the copies of the typed PIN) once too often.
QCoro::Task<bool> verifyOffThread(QString pin, QString hash, QString id) {
  // The lambda owns copies of the strings, so the worker thread shares no variable with the
  // coroutine.
  QFuture<bool> work = QtConcurrent::run([pin, hash, id] {
    return ids::PinManager::verifyPin(pin.toStdString(), hash.toStdString(), id.toStdString());
  });
  co_return co_await std::move(work);
}
}  // namespace

PinVerifier realPinVerifier() {
  return [](QString pin, QString hash, QString id) {
    return verifyOffThread(std::move(pin), std::move(hash), std::move(id));
  };
}

QCoro::Task<bool> checkPin(const PinVerifier& verifier, QString pin, QString hash,
                           QString citizenId) {
  // Both the call and the await stand inside the try, so a verifier may throw at either point and
  // still yield false.
  try {
    auto check = verifier(std::move(pin), std::move(hash), std::move(citizenId));
    co_return co_await std::move(check);
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace mox::screens
