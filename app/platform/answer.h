#pragma once
// One answer that a page or a dialog gives to the coroutine waiting for it. The first answer
// counts. When the object that would answer goes away first (a window closed with the page
// still open), the wait ends with the fallback instead of never: a coroutine left suspended
// behind a closed page keeps its frame, and all it holds, until the process ends.
//
//   platform::Answer<bool> _saved{false};          // member of the page's helper object
//   ...                                            // the page calls _saved.give(true)
//   auto waiting = _saved.wait();                  // named: the wait outlives the helper
//   const bool saved = co_await std::move(waiting);
//
// The waiting coroutine resumes from the event loop, never inside the call that answered nor
// inside the destructor that gave the fallback; it checks its own object's lifeline before it
// touches that object. The app's event loop only.

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace mox::platform {

template <class T>
class Answer {
  struct State {
    std::optional<T> value;
    std::coroutine_handle<> waiter;
  };

 public:
  explicit Answer(T fallback) : _fallback(std::move(fallback)) {}
  ~Answer() { give(std::move(_fallback)); }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  bool given() const { return _state->value.has_value(); }

  void give(T value) {
    if (_state->value) return;
    _state->value.emplace(std::move(value));
    if (!_state->waiter) return;
    auto* loop = QCoreApplication::instance();
    if (!loop) return;  // no loop left to resume on: the process is ending
    QMetaObject::invokeMethod(
        loop,
        [state = _state] {
          if (auto waiter = std::exchange(state->waiter, {})) waiter.resume();
        },
        Qt::QueuedConnection);
  }

  class Wait {
   public:
    explicit Wait(std::shared_ptr<State> state) : _state(std::move(state)) {}
    bool await_ready() const noexcept { return _state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { _state->waiter = waiter; }
    T await_resume() { return std::move(*_state->value); }

   private:
    std::shared_ptr<State> _state;
  };
  // Holds the answer's state: it may be awaited after the answering object is gone.
  Wait wait() const { return Wait(_state); }

 private:
  std::shared_ptr<State> _state = std::make_shared<State>();
  T _fallback;
};

}  // namespace mox::platform
