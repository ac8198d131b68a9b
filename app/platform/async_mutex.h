#pragma once
// A lock for coroutines on one event loop: `auto guard = co_await mutex.lock();` waits without
// blocking the loop until every earlier holder has released it, in arrival order. Used where a
// read-modify-write spans several awaits (the signing counter, lock changes, store selection).
// Not for use across threads.

#include <QObject>

#include <coroutine>
#include <deque>

namespace mox::platform {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : _mutex(mutex) {}
    Guard(Guard&& other) noexcept : _mutex(std::exchange(other._mutex, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        _mutex = std::exchange(other._mutex, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (_mutex) std::exchange(_mutex, nullptr)->_release();
    }
    bool ownsLock() const { return _mutex != nullptr; }

   private:
    AsyncMutex* _mutex = nullptr;
  };

  class LockAwaiter {
   public:
    explicit LockAwaiter(AsyncMutex* mutex) : _mutex(mutex) {}
    bool await_ready() const noexcept { return _mutex->_tryAcquire(); }
    void await_suspend(std::coroutine_handle<> handle) { _mutex->_waiters.push_back(handle); }
    Guard await_resume() noexcept { return Guard(_mutex); }

   private:
    AsyncMutex* _mutex;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // co_await the result to obtain a Guard; the lock is held until the Guard goes away.
  LockAwaiter lock() { return LockAwaiter(this); }
  bool isLocked() const { return _locked; }

 private:
  bool _tryAcquire() noexcept;
  void _release();

  bool _locked = false;
  std::deque<std::coroutine_handle<>> _waiters;
  QObject _context;  // lives on the loop that resumes waiters
};

}  // namespace mox::platform
