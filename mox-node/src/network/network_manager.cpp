/*
 * Settles how this node is reached and keeps the router mappings behind that answer. start()
 * collects the inputs, runs the probes when they are needed, picks the method, derives the citizen
 * and mesh addresses, arms the renewal and then reports the result. Probes report into a shared
 * record on the event loop, while blocking gateway calls run on helper threads against a shared
 * mapping object. That object outlives the manager's own pointer for as long as a helper still
 * holds it. Stopping ends the renewal and takes the mappings down.
 */
#include "network/network_manager.h"

#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/redirect_error.hpp>

#include "gateway/node_pool.h"
#include "mesh/peer_messages.h"
#include "network/ip_echo.h"
#include "network/port_mapping.h"
#include "network/stun.h"

namespace mox::node::network {
namespace {

using Steady = std::chrono::steady_clock;
// Removing mappings at stop waits no longer than this for a NAT-PMP gateway.
constexpr std::chrono::milliseconds kUnmapLimit{1'000};
constexpr std::uint16_t kAutoUpnpPort = 5000;

}  // namespace

// Mappings made on one gateway. Helper threads use the gateway one call sequence at a time.
struct NetworkManager::Mappings {
  // Held through a whole mapping or removal round, so a removal that meets a round under way waits
  // for it and then sees every port it was granted.
  std::mutex lock;
  std::shared_ptr<UpnpGateway> upnp;
  std::shared_ptr<NatPmpGateway> natpmp;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;  // internal, external
  std::optional<std::string> address;                          // the gateway's public address

  bool isUpnp() const { return upnp != nullptr; }

  // Maps (or renews) every port; keeps those the gateway granted.
  void mapAll(const std::vector<std::uint16_t>& internal, std::chrono::seconds lease,
              Deadline deadline) {
    std::lock_guard guard(lock);
    // The list is rebuilt in each round, so a port the gateway refuses this time no longer counts
    // as mapped.
    ports.clear();
    for (const auto port : internal) {
      if (Steady::now() >= deadline) break;
      if (upnp) {
        if (upnp->map(port, port, static_cast<int>(lease.count()), "MOX node")) {
          ports.emplace_back(port, port);
        }
      } else if (natpmp) {
        const auto granted =
            natpmp->map(port, port, static_cast<std::uint32_t>(lease.count()), deadline);
        // A NAT-PMP gateway may grant another public port than the one asked for: 7771 answered
        // with 40001 is stored as (7771, 40001). A granted port of 0 counts as a refusal.
        if (granted && *granted != 0) ports.emplace_back(port, *granted);
      }
    }
  }

  void unmapAll() noexcept {
    std::lock_guard guard(lock);
    for (const auto& [internal, external] : ports) {
      // Caught per port, so one failed removal neither escapes this noexcept function nor keeps
      // the remaining ports from being tried.
      try {
        if (upnp) {
          upnp->unmap(external);
        } else if (natpmp) {
          // NAT-PMP identifies a mapping by its internal port, and a lifetime of 0 asks for its
          // deletion; UPnP above goes by the external port.
          natpmp->map(internal, 0, 0, Steady::now() + kUnmapLimit);
        }
      } catch (...) {
      }
      spdlog::info("[NET] Port mapping {} → {} removed", external, internal);
    }
    ports.clear();
  }
};

// Shared by _probe() and the completion handler of each probe, so an answer that comes after
// _probe() has returned still finds it alive.
struct NetworkManager::Probe {
  explicit Probe(asio::io_context& io) : timer(io) {}
  ProbeFindings findings;
  std::shared_ptr<Mappings> upnp;
  std::shared_ptr<Mappings> natpmp;
  int pending = 0;
  bool over = false;  // the time limit passed; later findings are not used
  asio::steady_timer timer;

  void done() {
    // The last answer cancels the timer, which wakes _probe() before the time limit.
    if (--pending == 0) timer.cancel();
  }
};

NetworkManager::NetworkManager(asio::io_context& io, HelperPool& helpers, NetworkOptions options)
    : _io(io), _helpers(helpers), _options(std::move(options)) {}

NetworkManager::~NetworkManager() {
  *_alive = false;
  // Runs after the alive flag is cleared, so coroutines resumed later return without touching
  // members. Mappings are thus also removed when nobody called stop() before.
  stop();
}

std::uint16_t NetworkManager::externalPort(std::uint16_t internalPort) const {
  if (_mappings) {
    for (const auto& [internal, external] : _mappings->ports) {
      if (internal == internalPort) return external;
    }
  }
  return internalPort;
}

asio::awaitable<void> NetworkManager::start() {
  MethodInputs inputs;
  inputs.pluginIngress = _plugin != nullptr;
  inputs.forced = _options.forced;
  inputs.publicHost = _options.publicHost;
  if (probesNeeded(inputs)) {
    auto probing = _probe();
    inputs.findings = co_await std::move(probing);
    inputs.localAddresses = localInterfaceAddresses();
  }
  // Without probes the findings and local addresses stay empty, and the choice rests on the
  // plug-in and the options alone.
  _reach.method = chooseMethod(inputs);
  const auto& found = inputs.findings;
  if (found.echoAddress) spdlog::info("      Detected public IP: {}", *found.echoAddress);

  if (_plugin != nullptr) {
    _reach.publicAddress = _plugin->publicAddress();
  } else if (!inputs.forced.empty() || !inputs.publicHost.empty()) {
    // A forced method without a configured public host leaves this empty, and then the mesh
    // address below stays empty too.
    _reach.publicAddress = _options.publicHost;
  } else if (const auto address = publicAddressOf(found)) {
    // Depends on _probe() having stored the kept mappings: externalPort() reads them, so citizen
    // port 443 mapped to 40001 is published as 40001.
    _reach.publicAddress = mesh::joinHostPort(*address, externalPort(_options.citizenPort));
  }
  if (!_reach.publicAddress.empty()) {
    // Same host as the public address, but with the mesh port: a public "host:443" gives
    // "host:7771" when no mapping changes the port.
    _reach.meshAddress =
        mesh::joinHostPort(hostOf(_reach.publicAddress), externalPort(_options.meshPort));
  }
  if (_mappings) {
    for (const auto& [internal, external] : _mappings->ports) {
      spdlog::info("[NET] Port {} mapped to public port {} by {}", internal, external,
                   _mappings->isUpnp() ? "UPnP" : "NAT-PMP");
    }
  }
  spdlog::info("      ✓ Reachability:  {}", _reach.method);
  _armRenewal();
  // Comes last, so the listener sees the finished result with the renewal already armed.
  if (_decided) _decided(_reach);
}

asio::awaitable<ProbeFindings> NetworkManager::_probe() {
  auto probe = std::make_shared<Probe>(_io);
  const auto limit = _options.probeTimeout;
  // One fixed moment for the timer and the mapping rounds on the helpers, so time spent opening a
  // gateway is taken from the time left for its ports.
  const auto deadline = Steady::now() + limit;
  const std::vector<std::uint16_t> ports{_options.citizenPort, _options.meshPort,
                                         _options.httpPort};
  const auto lease = _options.leaseTime;
  const auto alive = _alive;

  // A mapping that arrives after the limit was made for nothing: it is taken down again.
  const auto release = [this, alive](std::shared_ptr<Mappings> mappings) {
    // The flag is read before the helpers or the event loop are used, because a late answer may
    // arrive when the manager is already gone.
    if (!mappings || mappings->ports.empty() || !*alive) return;
    auto job = _helpers.run([mappings] { mappings->unmapAll(); });
    asio::co_spawn(_io, std::move(job), asio::detached);
  };

  // Each probe fills its part of `probe` when it answers within the limit.
  const auto addressProbe = [&](asio::awaitable<std::optional<std::string>> job,
                                std::optional<std::string> ProbeFindings::*found) {
    ++probe->pending;
    asio::co_spawn(_io, std::move(job),
                   [probe, found](std::exception_ptr, std::optional<std::string> address) {
                     if (probe->over) return;
                     // A probe that ended in an exception delivers an empty value here, so it
                     // counts as answered with nothing found.
                     probe->findings.*found = std::move(address);
                     probe->done();
                   });
  };
  const auto gatewayProbe = [&](asio::awaitable<std::shared_ptr<Mappings>> job,
                                std::shared_ptr<Mappings> Probe::*found) {
    ++probe->pending;
    asio::co_spawn(_io, std::move(job),
                   [probe, found, release](std::exception_ptr, std::shared_ptr<Mappings> made) {
                     // Returns without done(), so a late probe stays in the pending count and does
                     // not touch the timer.
                     if (probe->over) return release(std::move(made));
                     (*probe).*found = std::move(made);
                     probe->done();
                   });
  };

  if (!_options.ipEchoUrls.empty()) {
    addressProbe(askIpEcho(_options.ipEchoUrls, limit), &ProbeFindings::echoAddress);
  }
  if (!_options.stunServer.empty()) {
    addressProbe(stunPublicAddress(_options.stunServer, limit), &ProbeFindings::stunAddress);
  }
  std::string upnpUrl = _options.upnpUrl;
  if (upnpUrl == "auto") {
    const auto gateway = defaultGateway();
    // "auto" becomes a URL on the default gateway; when no gateway is found the text stays empty
    // and the UPnP probe is skipped.
    upnpUrl = gateway ? "http://" + *gateway + ":" + std::to_string(kAutoUpnpPort) + "/rootDesc.xml"
                      : std::string();
  }
  if (!upnpUrl.empty()) {
    // Everything is captured by value, since the helper may still be working after _probe() has
    // returned.
    gatewayProbe(_helpers.run([upnpUrl, ports, lease, deadline]() -> std::shared_ptr<Mappings> {
      std::string why;
      auto gateway = UpnpGateway::open(upnpUrl, &why);
      if (!gateway) {
        spdlog::info("[NET] UPnP: no gateway at {} ({})", upnpUrl, why);
        return nullptr;
      }
      auto mappings = std::make_shared<Mappings>();
      // Asked before the gateway is moved into the mappings on the next line.
      mappings->address = gateway->externalAddress();
      mappings->upnp = std::move(gateway);
      mappings->mapAll(ports, lease, deadline);
      return mappings;
    }),
                 &Probe::upnp);
  }
  if (!_options.natpmpGateway.empty()) {
    const std::string gatewayAddress =
        _options.natpmpGateway == "auto" ? std::string() : _options.natpmpGateway;
    gatewayProbe(
        _helpers.run([gatewayAddress, ports, lease, deadline]() -> std::shared_ptr<Mappings> {
          auto gateway = NatPmpGateway::open(gatewayAddress);
          if (!gateway) return nullptr;
          auto mappings = std::make_shared<Mappings>();
          mappings->address = gateway->publicAddress(deadline);
          if (!mappings->address) return nullptr;  // nobody answers there
          mappings->natpmp = std::move(gateway);
          mappings->mapAll(ports, lease, deadline);
          return mappings;
        }),
        &Probe::natpmp);
  }

  // With no probe started, or all of them already answered, nothing would cancel the timer, so the
  // wait is skipped.
  if (probe->pending > 0) {
    probe->timer.expires_at(deadline);
    boost::system::error_code ec;
    // Expiry and cancellation both continue below; the pending count, not the error code, tells
    // them apart.
    co_await probe->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  probe->over = true;
  if (probe->pending > 0) spdlog::info("[NET] Probes still unanswered after {} ms", limit.count());

  auto& found = probe->findings;
  if (probe->upnp) found.upnpAddress = probe->upnp->address;
  if (probe->natpmp) found.natpmpAddress = probe->natpmp->address;
  // A gateway that granted no port still contributes its public address, but does not count as
  // mapped.
  found.upnpMapped = probe->upnp && !probe->upnp->ports.empty();
  found.natpmpMapped = probe->natpmp && !probe->natpmp->ports.empty();
  // Only one gateway's mappings are kept, UPnP's first.
  if (found.upnpMapped) {
    _mappings = probe->upnp;
    release(probe->natpmp);
  } else if (found.natpmpMapped) {
    _mappings = probe->natpmp;
  }
  co_return found;
}

void NetworkManager::_armRenewal() {
  if (!_mappings || _mappings->ports.empty()) return;
  _renewal = std::make_unique<asio::steady_timer>(_io);
  asio::co_spawn(_io, _renew(), asio::detached);
}

asio::awaitable<void> NetworkManager::_renew() {
  const auto alive = _alive;
  while (*alive && _renewal) {
    // Half the lease leaves a margin for the round itself: a 3600 s lease is renewed after 1800 s.
    _renewal->expires_after(_options.leaseTime / 2);
    boost::system::error_code ec;
    co_await _renewal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The local flag is tested before the member _renewal, which may no longer exist after the
    // wait. stop() cancels the timer, which ends the loop through the error code.
    if (ec || !*alive || !_renewal) co_return;
    // This copy keeps the object alive for the helper even if stop() drops the member meanwhile.
    auto mappings = _mappings;
    std::vector<std::uint16_t> ports;
    // Copied out first, because mapAll() clears the very list these ports come from.
    for (const auto& [internal, external] : mappings->ports) ports.push_back(internal);
    const auto lease = _options.leaseTime;
    const auto deadline = Steady::now() + _options.probeTimeout;
    auto job = _helpers.run(
        [mappings, ports, lease, deadline] { mappings->mapAll(ports, lease, deadline); });
    co_await std::move(job);
    if (!*alive) co_return;
    spdlog::debug("[NET] {} port mapping(s) renewed", mappings->ports.size());
  }
}

void NetworkManager::stop() noexcept {
  if (_renewal) _renewal->cancel();
  _renewal.reset();
  // The member is emptied before the removal, so a second call, such as the destructor's after an
  // earlier stop, finds nothing to do.
  if (auto mappings = std::exchange(_mappings, nullptr)) mappings->unmapAll();
}

}  // namespace mox::node::network
