#include "shell/local_node.h"

#include <QPointer>

#include "node_control/node_controller.h"

namespace mox::screens {
namespace {

// A node this installation started counts; one it merely found running does not. The
// controller may end before the tray does: nothing is served then.
class ControlledNode final : public LocalNode {
 public:
  explicit ControlledNode(sdk::NodeController& controller) : _controller(&controller) {}
  bool serving() const override { return _controller && _controller->holdsProcess(); }
  QCoro::Task<void> stop() override {
    if (_controller) co_await _controller->stop();
  }

 private:
  QPointer<sdk::NodeController> _controller;
};

}  // namespace

std::shared_ptr<LocalNode> controlledNode(sdk::NodeController& controller) {
  return std::make_shared<ControlledNode>(controller);
}

}  // namespace mox::screens
