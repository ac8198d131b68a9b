/*
 * Turns the start-up configuration and the probe findings into the name of the method by which
 * others reach this node, and judges whether that method lets it announce itself. Fixed settings
 * win over findings, and the findings matter only once some probe reported a public address. The
 * method names are plain strings that believesReachable() matches again, so the two functions have
 * to change together.
 */
#include "network/reach_method.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>

#include <boost/asio/ip/address_v4.hpp>

#include "gateway/node_pool.h"

namespace mox::node::network {

std::optional<std::string> publicAddressOf(const ProbeFindings& findings) {
  for (const auto* address : {&findings.echoAddress, &findings.stunAddress, &findings.upnpAddress,
                              &findings.natpmpAddress}) {
    if (*address) return *address;
  }
  return std::nullopt;
}

// Mirrors the first three tests of chooseMethod(), which return before it looks at the findings. A
// new fixed method has to be added in both places.
bool probesNeeded(const MethodInputs& inputs) {
  return !inputs.pluginIngress && inputs.forced.empty() && inputs.publicHost.empty();
}

std::string chooseMethod(const MethodInputs& inputs) {
  if (inputs.pluginIngress) return "plugin-ingress";
  if (!inputs.forced.empty()) return inputs.forced;
  if (!inputs.publicHost.empty()) return "operator-configured-unverified";
  const auto& found = inputs.findings;
  const auto address = publicAddressOf(found);
  if (!address) return "circuit-relay";
  // Compared as text, so both sides must write an address the same way. A match comes before the
  // mapping flags, since a machine that owns the public address needs no mapping.
  if (std::find(inputs.localAddresses.begin(), inputs.localAddresses.end(), *address) !=
      inputs.localAddresses.end()) {
    return "direct-unverified";
  }
  if (found.upnpMapped) return "direct-upnp";
  if (found.natpmpMapped) return "direct-portmap";
  return "circuit-relay-unverified";
}

bool believesReachable(const std::string& method, bool proven, const std::string& publicAddress) {
  if (proven || method.starts_with("direct")) return true;
  if (method != "operator-configured-unverified" && method != "plugin-ingress") return false;
  boost::system::error_code ec;
  // Only the error code matters: a host name or an IPv6 literal fails to parse and gives false.
  boost::asio::ip::make_address_v4(hostOf(publicAddress), ec);
  return !ec;
}

std::vector<std::string> localInterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address is listed with a null pointer, so that test must come first.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
        (entry->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    const auto family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST] = {};
    const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(entry->ifa_addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    std::string text(host);
    // Drops the scope of a link-local address: "fe80::1%eth0" becomes "fe80::1".
    if (const auto zone = text.find('%'); zone != std::string::npos) text.erase(zone);
    out.push_back(std::move(text));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace mox::node::network
