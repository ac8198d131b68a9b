#pragma once
// A lock for coroutines on one event loop: `auto guard = co_await mutex.lock();` waits without
// blocking the loop until every earlier holder has released it, in arrival order. Used where a
// read-modify-write spans several awaits (the signing counter, lock changes, store selection).
// Not for use across threads.
//
// A guard may outlive its mutex (a coroutine of an object that ended meanwhile goes on to its
// end): releasing it then does nothing.

#include <QObject>

#include <coroutine>
#include <deque>
#include <memory>

namespace mox::platform {

class AsyncMutex {
  struct Core {
    bool tryAcquire() noexcept;
    void release();
    bool locked = false;
    std::deque<std::coroutine_handle<>> waiters;
    QObject context;  // lives on the loop that resumes waiters; its end drops them unresumed
  };

 public:
  class LockAwaiter;
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : _core(std::exchange(other._core, {})), _owns(std::exchange(other._owns, false)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        _core = std::exchange(other._core, {});
        _owns = std::exchange(other._owns, false);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (!std::exchange(_owns, false)) return;
      if (const auto core = std::exchange(_core, {}).lock()) core->release();
    }
    bool ownsLock() const { return _owns; }

   private:
    friend class LockAwaiter;
    explicit Guard(std::weak_ptr<Core> core) : _core(std::move(core)), _owns(true) {}
    std::weak_ptr<Core> _core;
    bool _owns = false;
  };

  class LockAwaiter {
   public:
    // Weak: a waiter does not keep the lock of an ended owner alive.
    explicit LockAwaiter(const std::shared_ptr<Core>& core) : _core(core) {}
    bool await_ready() const noexcept { return _core.lock()->tryAcquire(); }
    void await_suspend(std::coroutine_handle<> handle) { _core.lock()->waiters.push_back(handle); }
    Guard await_resume() noexcept { return Guard(_core); }

   private:
    std::weak_ptr<Core> _core;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // co_await the result to obtain a Guard; the lock is held until the Guard goes away.
  LockAwaiter lock() { return LockAwaiter(_core); }
  bool isLocked() const { return _core->locked; }

 private:
  std::shared_ptr<Core> _core = std::make_shared<Core>();
};

}  // namespace mox::platform
