#pragma once
// The local full node as the window sees it: whether this installation holds a running node
// process, and stopping it. By default the app's node controller answers; tests install their
// own with setLocalNode().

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
