#pragma once
// The node certificates the connection pinned on first use, for the node pool page to show.

#include <QString>

namespace mox::sdk {

// The SHA-256 fingerprint pinned for a node address; empty when none. Forgetting a pin is
// RelayConnector::forgetCertificatePin.
QString certificatePin(const QString& host, int port);

}  // namespace mox::sdk
