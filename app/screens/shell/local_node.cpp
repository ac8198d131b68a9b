#include "shell/local_node.h"

#include "node_control/node_controller.h"

namespace mox::screens {
namespace {

// A node this installation started counts; one it merely found running does not.
class ControlledNode final : public LocalNode {
 public:
  bool serving() const override { return sdk::NodeController::instance().holdsProcess(); }
  QCoro::Task<void> stop() override { co_await sdk::NodeController::instance().stop(); }
};

std::shared_ptr<LocalNode>& current() {
  static std::shared_ptr<LocalNode> node = std::make_shared<ControlledNode>();
  return node;
}

}  // namespace

LocalNode& localNode() {
  return *current();
}

void setLocalNode(std::shared_ptr<LocalNode> node) {
  current() = node ? std::move(node) : std::make_shared<ControlledNode>();
}

}  // namespace mox::screens
