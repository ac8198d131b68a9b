#include "platform/async_mutex.h"

#include <QMetaObject>

namespace mox::platform {

bool AsyncMutex::_tryAcquire() noexcept {
  if (_locked) return false;
  _locked = true;
  return true;
}

void AsyncMutex::_release() {
  if (_waiters.empty()) {
    _locked = false;
    return;
  }
  // Ownership passes straight to the next waiter (the lock stays taken), so a newcomer cannot
  // jump the queue. It resumes from the event loop rather than inside this call, which keeps
  // the releasing coroutine's stack from growing with every hand-over.
  const auto next = _waiters.front();
  _waiters.pop_front();
  QMetaObject::invokeMethod(
      &_context, [next] { next.resume(); }, Qt::QueuedConnection);
}

}  // namespace mox::platform
