#pragma once
// The ordered list of the node's components: starts them one after the other and stops the
// started ones in reverse order, also when a later start fails.

#include <memory>
#include <vector>

#include "startup/component.h"

namespace mox::node {

class ComponentStack {
 public:
  ~ComponentStack() { stopAll(); }

  // Takes part in start-up at this position.
  void add(Component& component) { _order.push_back(&component); }

  // Starts every component in order; on a failure stops those already started and rethrows.
  asio::awaitable<void> startAll();
  // Stops the started components in reverse order; safe to call more than once.
  void stopAll() noexcept;

 private:
  std::vector<Component*> _order;
  std::vector<Component*> _started;
};

}  // namespace mox::node
