#pragma once
// A step of the node's start-up. Components are created once, wired to each other by setters
// before anything starts, started in order and stopped in the reverse order.

#include <stdexcept>
#include <string_view>

#include "startup/asio.h"

namespace mox::node {

// A start-up failure that ends the process with exit code 1; the message says what to fix.
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Component {
 public:
  virtual ~Component() = default;
  virtual std::string_view name() const = 0;
  // Runs on the event loop; throws StartupError (or any exception) when the node cannot run.
  virtual asio::awaitable<void> start() = 0;
  // Releases what start() took; called only after a successful start, never throws.
  virtual void stop() noexcept {}
};

}  // namespace mox::node
