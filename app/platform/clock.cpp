#include "platform/clock.h"

#include <atomic>

namespace mox::platform {
namespace {

std::atomic<bool> faked{false};
std::atomic<qint64> fakeNowMs{0};

}  // namespace

qint64 Clock::nowMs() {
  return faked.load() ? fakeNowMs.load() : QDateTime::currentMSecsSinceEpoch();
}

QDateTime Clock::nowLocal() {
  return QDateTime::fromMSecsSinceEpoch(nowMs());
}

void Clock::setNowMsForTests(qint64 ms) {
  fakeNowMs.store(ms);
  faked.store(true);
}

void Clock::advanceForTests(qint64 ms) {
  if (!faked.load()) setNowMsForTests(QDateTime::currentMSecsSinceEpoch());
  fakeNowMs.fetch_add(ms);
}

void Clock::resetForTests() {
  faked.store(false);
}

}  // namespace mox::platform
