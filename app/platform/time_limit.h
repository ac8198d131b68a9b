#pragma once
// Waits for a coroutine at most so long. The coroutine itself cannot be stopped: past the limit
// it goes on (counted by platform::Background) and its outcome is dropped.

#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/background.h"
#include "platform/timer_wait.h"

namespace mox::platform {

namespace time_limit_detail {
template <class T>
struct State {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  QTimer settled;
};

template <class T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::shared_ptr<State<T>> state) {
  try {
    state->value.emplace(co_await std::move(task));
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  state->settled.start(0);
}
}  // namespace time_limit_detail

// The task's value, or nothing when `limit` passed first; its exception is thrown on.
template <class T>
QCoro::Task<std::optional<T>> within(QCoro::Task<T> task, std::chrono::milliseconds limit) {
  auto state = std::make_shared<time_limit_detail::State<T>>();
  state->settled.setSingleShot(true);
  Background::detach(time_limit_detail::settle<T>(std::move(task), state), "TIME_LIMIT");
  if (!state->done) co_await nextTimeout(state->settled, limit);
  if (!state->done) co_return std::nullopt;
  if (state->error) std::rethrow_exception(state->error);
  std::optional<T> value = std::move(state->value);
  co_return value;
}

}  // namespace mox::platform
