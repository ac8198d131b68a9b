#pragma once
// The connection's test seams: a pool list of the test's own and shortened time limits.

#include <QString>

#include "relay/relay_connector.h"

namespace mox::sdk {

struct RelayConnectorTestAccess {
  static void setPoolAssetPath(const QString& path) { RelayConnector::_setPoolAssetPath(path); }
  static void setTimings(const RelayTimings& timings) { RelayConnector::_setTimings(timings); }
};

}  // namespace mox::sdk
