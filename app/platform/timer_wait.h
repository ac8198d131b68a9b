#pragma once
// Waits for a QTimer's next timeout, at most so long. A timer that another piece of work starts
// (often with start(0)) makes a one-shot event to wait on.
//
// Qt tags QTimer::timeout with a private argument that it passes as a null pointer; a generic
// signal wait (qCoro(&timer, &QTimer::timeout)) keeps a copy of the signal's arguments and so
// binds that null pointer to a reference, which the undefined-behaviour checker rightly
// rejects. This wait takes no argument at all. Like the generic wait it resumes from the event
// loop, never inside the timer's own signal, and a timeout that came before the wait began does
// not count (unlike co_await on the timer, which returns at once for a timer that is not running).
//
//   QTimer settled;
//   settled.setSingleShot(true);
//   ... (something calls settled.start(0) when it is done)
//   co_await platform::nextTimeout(settled, 5s);

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>

namespace mox::platform {

class NextTimeout {
 public:
  // A negative limit waits for as long as it takes.
  NextTimeout(QTimer& timer, std::chrono::milliseconds limit) : _timer(&timer), _limit(limit) {}
  // Moved only before it is awaited (the compiler may move the awaited value into place).
  NextTimeout(NextTimeout&&) = default;
  NextTimeout& operator=(NextTimeout&&) = delete;
  ~NextTimeout() {
    // A timeout already queued for this wait finds it over and resumes nothing.
    if (_waiting) *_waiting = false;
    QObject::disconnect(_fired);
    QObject::disconnect(_expired);
  }

  bool await_ready() const noexcept { return _timer.isNull(); }

  void await_suspend(std::coroutine_handle<> waiter) {
    *_waiting = true;
    auto resume = [waiting = _waiting, waiter] {
      if (!*waiting) return;
      *waiting = false;
      waiter.resume();
    };
    // Queued to the timer itself: a timer freed meanwhile takes its queued calls with it.
    _fired = QObject::connect(_timer, &QTimer::timeout, _timer, resume, Qt::QueuedConnection);
    if (_limit.count() >= 0) {
      _limitTimer = std::make_unique<QTimer>();
      _limitTimer->setSingleShot(true);
      _expired = QObject::connect(_limitTimer.get(), &QTimer::timeout, _timer, resume,
                                  Qt::QueuedConnection);
      _limitTimer->start(_limit);
    }
  }

  void await_resume() const noexcept {}

 private:
  QPointer<QTimer> _timer;
  std::chrono::milliseconds _limit;
  std::shared_ptr<bool> _waiting = std::make_shared<bool>(false);
  std::unique_ptr<QTimer> _limitTimer;
  QMetaObject::Connection _fired;
  QMetaObject::Connection _expired;
};

inline NextTimeout nextTimeout(QTimer& timer,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(-1)) {
  return NextTimeout(timer, limit);
}

}  // namespace mox::platform
