#include "platform/async_mutex.h"

#include <QMetaObject>

namespace mox::platform {

bool AsyncMutex::Core::tryAcquire() noexcept {
  if (locked) return false;
  locked = true;
  return true;
}

void AsyncMutex::Core::release() {
  if (waiters.empty()) {
    locked = false;
    return;
  }
  // Ownership passes straight to the next waiter (the lock stays taken), so a newcomer cannot
  // jump the queue. It resumes from the event loop rather than inside this call, which keeps
  // the releasing coroutine's stack from growing with every hand-over.
  const auto next = waiters.front();
  waiters.pop_front();
  QMetaObject::invokeMethod(
      &context, [next] { next.resume(); }, Qt::QueuedConnection);
}

}  // namespace mox::platform
