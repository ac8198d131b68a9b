#pragma once
// How other nodes and citizens reach this node. At start-up it settles the reachability method:
// an ingress plug-in, the forced method, the operator's public host, or else what the probes
// find (an IP-echo service, a STUN server, a UPnP gateway, a NAT-PMP gateway, all asked at once
// under one time limit). It prints the lines the desktop app reads, keeps the router mappings
// of the citizen, mesh and public HTTP ports alive and removes them when the node stops.
//
// UPnP and NAT-PMP calls block, so they run on the helper threads; a gateway that never
// answers holds a helper, never the event loop, and start-up goes on at the time limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "network/reach_method.h"
#include "startup/component.h"
#include "startup/helper_pool.h"

namespace mox::node::network {

// Something in front of the node that publishes it (a tunnel or an ingress service): when
// present it decides the public address.
class IngressPlugin {
 public:
  virtual ~IngressPlugin() = default;
  virtual std::string publicAddress() const = 0;  // host:port
};

struct NetworkOptions {
  std::string forced;      // MOX_FORCE_REACHABILITY
  std::string publicHost;  // MOX_PUBLIC_HOST, with its port
  std::vector<std::string> ipEchoUrls;
  std::string stunServer;     // host:port, "" for none
  std::string upnpUrl;        // the description URL, "auto", or "" for none
  std::string natpmpGateway;  // an IPv4 address, "auto", or "" for none
  std::chrono::milliseconds probeTimeout{3'000};
  // The ports others connect to, mapped in this order: citizen gateway, mesh, public HTTP.
  std::uint16_t citizenPort = 443;
  std::uint16_t meshPort = 7771;
  std::uint16_t httpPort = 80;
  // How long a mapping lives; it is renewed at half its life.
  std::chrono::seconds leaseTime{3600};
};

// What the node settled on.
struct Reachability {
  std::string method;
  std::string publicAddress;  // host:port citizens reach the gateway at, "" when unknown
  std::string meshAddress;    // host:port peers reach the mesh at, "" when unknown
};

class NetworkManager final : public Component {
 public:
  using Decided = std::function<void(const Reachability&)>;

  NetworkManager(asio::io_context& io, HelperPool& helpers, NetworkOptions options);
  ~NetworkManager() override;

  void setIngressPlugin(const IngressPlugin* plugin) { _plugin = plugin; }
  // Told once, at the end of start().
  void onDecided(Decided decided) { _decided = std::move(decided); }

  std::string_view name() const override { return "reachability"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  const Reachability& reachability() const { return _reach; }
  // The public port each of our ports is mapped to (the port itself without a mapping).
  std::uint16_t externalPort(std::uint16_t internalPort) const;

 private:
  struct Probe;
  struct Mappings;
  asio::awaitable<ProbeFindings> _probe();
  void _armRenewal();
  asio::awaitable<void> _renew();

  asio::io_context& _io;
  HelperPool& _helpers;
  NetworkOptions _options;
  const IngressPlugin* _plugin = nullptr;
  Decided _decided;
  Reachability _reach;
  std::shared_ptr<Mappings> _mappings;  // the kept router mappings, none without
  std::unique_ptr<asio::steady_timer> _renewal;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace mox::node::network
