#pragma once
// The app's notion of "now". Services read the time only through here so that tests can move
// it (session expiry, checkpoint age, provisional-ID year) without waiting.

#include <QDateTime>
#include <QtGlobal>

#include <atomic>

namespace mox::platform {

class Clock {
 public:
  // Milliseconds since the Unix epoch: the system's, or the fake clock's while one lives.
  static qint64 nowMs();
  // The present local date and time.
  static QDateTime nowLocal();
};

// Pins the clock for its life (a test's) and gives the system clock back afterwards; fakes nest,
// the newest counts. Any thread may read the time meanwhile.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(qint64 nowMs);
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  void advance(qint64 ms) { _nowMs.fetch_add(ms); }
  void set(qint64 ms) { _nowMs.store(ms); }

 private:
  friend class Clock;
  std::atomic<qint64> _nowMs;
  ScopedFakeClock* _previous;
};

}  // namespace mox::platform
