#pragma once
// The app's notion of "now". Services read the time only through here so that tests can move
// it (session expiry, checkpoint age, provisional-ID year) without waiting.

#include <QDateTime>
#include <QtGlobal>

namespace mox::platform {

class Clock {
 public:
  // Milliseconds since the Unix epoch.
  static qint64 nowMs();
  // The present local date and time.
  static QDateTime nowLocal();

  // Test hooks: pin the clock at a value, move it, or give the system clock back.
  static void setNowMsForTests(qint64 ms);
  static void advanceForTests(qint64 ms);
  static void resetForTests();
};

// Pins the clock for the life of a test and restores the system clock afterwards.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(qint64 nowMs) { Clock::setNowMsForTests(nowMs); }
  ~ScopedFakeClock() { Clock::resetForTests(); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  void advance(qint64 ms) { Clock::advanceForTests(ms); }
};

}  // namespace mox::platform
