#pragma once
// The local full node as the tray sees it: whether this installation holds a running node
// process, and stopping it. The window's context hands the tray the node controller's view;
// tests give it their own.

#include <memory>

#include <qcoro/qcorotask.h>

namespace mox::sdk {
class NodeController;
}

namespace mox::screens {

class LocalNode {
 public:
  virtual ~LocalNode() = default;
  // True while a node process started by this installation runs.
  virtual bool serving() const = 0;
  virtual QCoro::Task<void> stop() = 0;
};

// The node `controller` started: one it merely found running does not count.
std::shared_ptr<LocalNode> controlledNode(sdk::NodeController& controller);

}  // namespace mox::screens
