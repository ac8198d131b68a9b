#pragma once
// The connection's discovery hooks, served by the app's own pool of discovered nodes.

#include "relay/relay_connector.h"

namespace mox::sdk {

void fillDiscoveryHooks(RelayHooks& hooks);

}  // namespace mox::sdk
