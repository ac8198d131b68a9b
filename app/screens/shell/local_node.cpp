#include "shell/local_node.h"

namespace mox::screens {
namespace {

class NoLocalNode final : public LocalNode {
 public:
  bool serving() const override { return false; }
  QCoro::Task<void> stop() override { co_return; }
};

std::shared_ptr<LocalNode>& current() {
  static std::shared_ptr<LocalNode> node = std::make_shared<NoLocalNode>();
  return node;
}

}  // namespace

LocalNode& localNode() {
  return *current();
}

void setLocalNode(std::shared_ptr<LocalNode> node) {
  current() = node ? std::move(node) : std::make_shared<NoLocalNode>();
}

}  // namespace mox::screens
