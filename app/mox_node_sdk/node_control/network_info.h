#pragma once
// The local address shown beside the node's state: the first IPv4 address of this machine
// that someone on the same network could use.

#include <QString>
#include <QStringList>

#include <vector>

namespace mox::sdk {

struct InterfaceAddresses {
  QString name;
  QStringList ipv4;  // without loopback and link-local addresses
};

// This machine's interfaces in the platform's order, with their IPv4 addresses.
std::vector<InterfaceAddresses> listInterfaces();

// "<interface> · <address>" for the first address that is neither carrier-grade NAT or
// Tailscale (100.x) nor link-local (169.254.x), on an interface that is not a virtual
// switch (vEthernet) or a loopback; "" when none qualifies.
QString pickLanAddress(const std::vector<InterfaceAddresses>& interfaces);

}  // namespace mox::sdk
