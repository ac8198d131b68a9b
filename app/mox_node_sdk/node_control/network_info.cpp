/*
 * Lists this machine's network interfaces through Qt and picks from such a list the one address to
 * display. Loopback and link-local addresses are dropped while listing; the choice then skips
 * interfaces by name and addresses by text prefix.
 */
#include "node_control/network_info.h"

#include <QNetworkInterface>

namespace mox::sdk {

std::vector<InterfaceAddresses> listInterfaces() {
  std::vector<InterfaceAddresses> out;
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    InterfaceAddresses entry{interface.humanReadableName(), {}};
    for (const QNetworkAddressEntry& address : interface.addressEntries()) {
      const QHostAddress ip = address.ip();
      if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() || ip.isLinkLocal()) {
        continue;
      }
      entry.ipv4 << ip.toString();
    }
    // An interface without a usable IPv4 address is listed too, with an empty ipv4.
    out.push_back(std::move(entry));
  }
  return out;
}

QString pickLanAddress(const std::vector<InterfaceAddresses>& interfaces) {
  for (const auto& interface : interfaces) {
    const QString name = interface.name.toLower();
    if (name.contains(QLatin1String("vethernet")) || name.contains(QLatin1String("loopback"))) {
      continue;
    }
    for (const QString& address : interface.ipv4) {
      if (address.startsWith(QLatin1String("100.")) ||
          address.startsWith(QLatin1String("169.254."))) {
        continue;
      }
      return interface.name + QStringLiteral(" · ") + address;
    }
  }
  return {};
}

}  // namespace mox::sdk
