#pragma once
// The local full node as the window sees it: whether this installation has a node process
// running, and stopping it. The node-control layer provides the real answer through
// setLocalNode(); until one is installed the window runs without a local node ("not serving",
// stopping does nothing).

#include <memory>

#include <qcoro/qcorotask.h>

namespace mox::screens {

class LocalNode {
 public:
  virtual ~LocalNode() = default;
  // True while a node process started by this installation runs.
  virtual bool serving() const = 0;
  virtual QCoro::Task<void> stop() = 0;
};

LocalNode& localNode();
void setLocalNode(std::shared_ptr<LocalNode> node);

}  // namespace mox::screens
