#pragma once
// The node controller's own checks, for the tests that try them apart from a start.

#include <QString>

#include <qcoro/qcorotask.h>

#include "node_control/node_controller.h"

namespace mox::sdk {

struct NodeControllerTestAccess {
  // Whether a reach mode can be told on the DHT.
  static bool dhtCanExpress(ReachMode mode, const QString& host) {
    return NodeController::_dhtCanExpress(mode, host);
  }
  // Whether the local node answers its probe as our node.
  static QCoro::Task<bool> localNodeAlive(NodeController& controller) {
    return controller._localNodeAlive();
  }
};

}  // namespace mox::sdk
