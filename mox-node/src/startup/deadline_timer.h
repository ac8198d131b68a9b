#pragma once
// One timer for an engine whose deadlines live in its tables: after every change the engine
// names its next deadline (wall-clock ms) and the timer wakes it then. It never sleeps longer
// than `longestWait`, so a wall clock that jumps is noticed within that. Once cancelled or
// destroyed it wakes nobody, even when its time had already come and the wake-up was queued.

#include <utility>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "startup/lifeline.h"

namespace mox::node {

class DeadlineTimer {
 public:
  using NowMs = std::function<std::int64_t()>;
  using Due = std::function<void()>;

  DeadlineTimer(boost::asio::io_context& io, NowMs nowMs, std::chrono::milliseconds longestWait,
                Due due)
      : _timer(std::make_unique<boost::asio::steady_timer>(io)),
        _nowMs(std::move(nowMs)),
        _longestWait(longestWait),
        _due(std::move(due)) {}
  ~DeadlineTimer() { cancel(); }

  // Wakes the engine at `nextMs`, or after the longest wait when there is none.
  void arm(std::optional<std::int64_t> nextMs) {
    if (!_timer) return;
    _lifeline.start();
    auto wait = _longestWait;
    if (nextMs) {
      const auto ms = std::max<std::int64_t>(*nextMs - _nowMs() + 1, 0);
      wait = std::min(wait, std::chrono::milliseconds(ms));
    }
    _timer->expires_after(wait);
    _timer->async_wait(_lifeline.guard([this](const boost::system::error_code& ec) {
      if (!ec && _due) _due();
    }));
  }
  void cancel() noexcept {
    _lifeline.end();
    if (_timer) _timer->cancel();
  }

 private:
  std::unique_ptr<boost::asio::steady_timer> _timer;
  NowMs _nowMs;
  std::chrono::milliseconds _longestWait;
  Due _due;
  Lifeline _lifeline;  // the wake-up already queued when the timer is cancelled
};

}  // namespace mox::node
