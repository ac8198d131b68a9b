#pragma once
// Port mappings on the home router, by UPnP (an Internet Gateway Device reached at its
// description URL; no SSDP search) and by NAT-PMP. Every call here blocks on the network, so
// the node makes them on its helper threads, never on the event loop. Gateways are outside
// input: their answers are bounded by the libraries' buffers and by our own time limits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mox::node::network {

using Deadline = std::chrono::steady_clock::time_point;

// The IPv4 address of the default route's gateway, from the kernel's routing table.
std::optional<std::string> defaultGateway();

class UpnpGateway {
 public:
  // The gateway whose description is at `descriptionUrl`; nothing when it cannot be read or
  // describes no Internet Gateway Device, and then `why` (when given) says which.
  static std::unique_ptr<UpnpGateway> open(const std::string& descriptionUrl,
                                           std::string* why = nullptr);
  // How long the description's host may take to accept a connection.
  static constexpr std::chrono::milliseconds kConnectLimit{3'000};
  ~UpnpGateway();
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  std::optional<std::string> externalAddress();
  // Maps TCP `externalPort` to `internalPort` on this machine's address toward the gateway;
  // true when the gateway accepted it.
  bool map(std::uint16_t externalPort, std::uint16_t internalPort, int leaseSeconds,
           const std::string& description);
  bool unmap(std::uint16_t externalPort);

 private:
  UpnpGateway();
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

class NatPmpGateway {
 public:
  // Talks to `gatewayIpv4` (the default gateway when empty) on the protocol's fixed port.
  static std::unique_ptr<NatPmpGateway> open(const std::string& gatewayIpv4);
  ~NatPmpGateway();
  NatPmpGateway(const NatPmpGateway&) = delete;
  NatPmpGateway& operator=(const NatPmpGateway&) = delete;

  std::optional<std::string> publicAddress(Deadline deadline);
  // The public port the gateway granted for TCP `internalPort`; nothing when it refused or did
  // not answer in time. A lifetime of 0 removes the mapping.
  std::optional<std::uint16_t> map(std::uint16_t internalPort, std::uint16_t externalPort,
                                   std::uint32_t lifetimeSeconds, Deadline deadline);

 private:
  NatPmpGateway();
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace mox::node::network
