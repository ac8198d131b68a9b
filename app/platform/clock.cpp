/*
 * Reads the time from the newest living fake clock, or from the system when there is none. Nested
 * fakes must end in reverse order, since each restores its predecessor.
 */
#include "platform/clock.h"

namespace mox::platform {
namespace {

std::atomic<ScopedFakeClock*> fake{nullptr};

}  // namespace

qint64 Clock::nowMs() {
  const ScopedFakeClock* pinned = fake.load();
  return pinned ? pinned->_nowMs.load() : QDateTime::currentMSecsSinceEpoch();
}

QDateTime Clock::nowLocal() {
  return QDateTime::fromMSecsSinceEpoch(nowMs());
}

ScopedFakeClock::ScopedFakeClock(qint64 nowMs) : _nowMs(nowMs), _previous(fake.exchange(this)) {}

ScopedFakeClock::~ScopedFakeClock() {
  fake.store(_previous);
}

}  // namespace mox::platform
