#pragma once
// Wrong-PIN counting shared by every place that asks for the PIN (the lock, changing the PIN,
// removing the wallet). It lives in the settings, so quitting the app neither ends a lock-out
// nor resets the count towards the recovery path. A device reset clears it with the settings.

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace mox::screens {

class PinAttempts {
 public:
  static constexpr int kTriesBeforeLockout = 3;
  static constexpr int kTriesBeforeRecovery = 10;
  static constexpr int kLockoutSeconds = 30;

  // What one more wrong PIN leads to.
  enum class Outcome { warning, lockout, recovery };

  PinAttempts() = delete;

  static int failedTotal();
  static int failedInRow();
  // Seconds left of a lock-out at `nowMs` (milliseconds since the epoch); 0 when none runs.
  static int secondsLeft(qint64 nowMs);

  // Counts a wrong PIN typed at `nowMs`; a lock-out that it starts is stored with its end.
  static Outcome recordFailure(qint64 nowMs);
  // The right PIN (or another proof of the citizen) clears every counter.
  static void recordSuccess();

  // "Wrong PIN. 2 attempts before lockout." for the tries left before the next lock-out.
  static QString warning();
  static QString recoveryMessage();

  static qint64 nowMs();
};

// Checks a typed PIN against the stored hash for a citizen.
using PinVerifier = std::function<QCoro::Task<bool>(QString pin, QString hash, QString citizenId)>;
// The stored hash is slow to check by design, so the check runs off the UI thread.
PinVerifier realPinVerifier();
// A verifier that fails (a damaged hash) counts as a wrong PIN, never as the right one.
QCoro::Task<bool> checkPin(const PinVerifier& verifier, QString pin, QString hash,
                           QString citizenId);

}  // namespace mox::screens
