/*
 * Turns a count of free slots and a queue of stored completions into an awaitable turn. A slot
 * released while someone waits passes straight to the front of the queue, so the count is above
 * zero only while nobody waits.
 */
#include "gateway/handshake_gate.h"

#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace mox::node::ws {

asio::awaitable<void> HandshakeGate::enter() {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto home = asio::get_associated_executor(handler);
        std::unique_lock lock(_mutex);
        if (_free > 0 || _opened) {
          if (!_opened) --_free;
          lock.unlock();
          asio::post(home, std::move(handler));
          return;
        }
        // The waiting coroutine's threads count it as their work until it runs.
        auto work = asio::prefer(home, asio::execution::outstanding_work.tracked);
        // std::function must be copyable and the handler can only be moved, hence the shared
        // pointer; an entry may run only once, since it moves the handler out.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        _waiting.emplace_back([held, work] { asio::post(work, std::move(*held)); });
      },
      asio::use_awaitable);
}

void HandshakeGate::leave() {
  std::unique_lock lock(_mutex);
  // After open() slots are no longer counted.
  if (_opened) return;
  if (_waiting.empty()) {
    ++_free;
    return;
  }
  auto next = std::move(_waiting.front());
  _waiting.pop_front();
  lock.unlock();
  next();
}

void HandshakeGate::open() {
  std::deque<std::function<void()>> waiting;
  {
    std::lock_guard lock(_mutex);
    _opened = true;
    // Emptied under the same lock that sets _opened, so a later enter() passes at once and nobody
    // stays queued.
    waiting.swap(_waiting);
  }
  for (auto& next : waiting) next();
}

}  // namespace mox::node::ws
