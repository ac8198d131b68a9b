#pragma once
// Which way others reach this node, decided once at start-up from what the probes found.

#include <optional>
#include <string>
#include <vector>

namespace mox::node::network {

struct ProbeFindings {
  std::optional<std::string> echoAddress;    // an IP-echo service's answer
  std::optional<std::string> stunAddress;    // the STUN server's mapped address
  std::optional<std::string> upnpAddress;    // the UPnP gateway's external address
  std::optional<std::string> natpmpAddress;  // the NAT-PMP gateway's public address
  bool upnpMapped = false;                   // the gateway mapped our ports
  bool natpmpMapped = false;
};

// The public address the findings agree on, in the order of trust above; nothing when none.
std::optional<std::string> publicAddressOf(const ProbeFindings& findings);

// The method, first that applies: an ingress plug-in's; the forced one; an operator's host;
// then from the probes: our public address on one of our own interfaces, a UPnP mapping, a
// NAT-PMP mapping, an address without a mapping (a peer has to front us), no address at all.
struct MethodInputs {
  bool pluginIngress = false;
  std::string forced;      // MOX_FORCE_REACHABILITY
  std::string publicHost;  // MOX_PUBLIC_HOST
  ProbeFindings findings;
  std::vector<std::string> localAddresses;  // this machine's addresses, loopback excluded
};
std::string chooseMethod(const MethodInputs& inputs);

// Whether the probes are needed at all: not when the method is already fixed.
bool probesNeeded(const MethodInputs& inputs);

// Whether the node may put itself on the DHT: a direct method, inbound reachability proven, or
// a public address (an operator's host, an ingress) that is an IPv4 literal, which is all a DHT
// entry can carry.
bool believesReachable(const std::string& method, bool proven, const std::string& publicAddress);

// The addresses of this machine's interfaces that are up, loopback excluded.
std::vector<std::string> localInterfaceAddresses();

}  // namespace mox::node::network
