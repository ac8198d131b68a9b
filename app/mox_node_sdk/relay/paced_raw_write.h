#pragma once
// A frame written without envelope that still counts against the node's frame limit, such as
// a receipt: unlike RelayConnector::sendRaw (kept for the greeting, which must be the first
// frame of a new connection whatever the window holds), it waits for room behind the frames
// already waiting.

#include "common/json/json.h"

namespace mox::sdk {

// Writes `frame` with its type coded and nothing added once the frame window has room. It goes
// out only on the connection it was handed to: dropped when that one went meanwhile. True
// when it was written or is waiting its turn; false while disconnected.
bool sendRawPaced(json::Json frame);

}  // namespace mox::sdk
