/*
 * Starts components one at a time and records each success, so that stopAll can unwind exactly
 * those, newest first.
 */
#include "startup/component_stack.h"

#include <exception>

#include <spdlog/spdlog.h>

namespace mox::node {

asio::awaitable<void> ComponentStack::startAll() {
  for (Component* component : _order) {
    std::exception_ptr failure;
    try {
      spdlog::debug("[STARTUP] starting {}", component->name());
      co_await component->start();
      // Reached only when start() did not throw, so a component that failed is never stopped.
      _started.push_back(component);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      stopAll();
      std::rethrow_exception(failure);
    }
  }
}

void ComponentStack::stopAll() noexcept {
  while (!_started.empty()) {
    Component* component = _started.back();
    _started.pop_back();
    spdlog::debug("[SHUTDOWN] stopping {}", component->name());
    component->stop();
  }
}

}  // namespace mox::node
