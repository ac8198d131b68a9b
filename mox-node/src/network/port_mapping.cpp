/*
 * Finds the home router and has it forward TCP ports to this machine, over UPnP or NAT-PMP,
 * through blocking calls into miniupnpc and libnatpmp. Both gateway classes work the same way: a
 * static open() builds the object, marks the library state as acquired once the library call has
 * succeeded, and returns null on failure, so a caller holding a pointer can use the other methods
 * at once. The UPnP calls reuse the control URL, service type and local address that open()
 * loaded. Each NAT-PMP call sends one request and then waits for its answer until the caller's
 * deadline. Refusals and timeouts come back as empty results or false.
 */
#include "network/port_mapping.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>

#include "http/http_client.h"

namespace mox::node::network {

// Takes the first usable default route in the order the kernel lists them, without comparing
// metrics. If the table cannot be opened, the reads fail and the result is empty.
std::optional<std::string> defaultGateway() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // the header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string interfaceName, destination, gateway;
    if (!(fields >> interfaceName >> destination >> gateway) || destination != "00000000") {
      continue;
    }
    unsigned long raw = 0;
    // A default route straight onto a link has no gateway and shows zero here, so the search goes
    // on to the next line.
    if (std::sscanf(gateway.c_str(), "%lx", &raw) != 1 || raw == 0) continue;
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(raw);  // the table holds it in network order
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) return std::string(text);
  }
  return std::nullopt;
}

// ---- UPnP

struct UpnpGateway::Impl {
  UPNPUrls urls{};
  IGDdatas data{};
  char lanAddress[64] = {};
  // Set once the library has filled `urls`, so that the destructor frees only what was really
  // allocated.
  bool loaded = false;
  ~Impl() {
    if (loaded) FreeUPNPUrls(&urls);
  }
};

UpnpGateway::UpnpGateway() : _impl(std::make_unique<Impl>()) {}
UpnpGateway::~UpnpGateway() = default;

namespace {

// Whether the host of `url` takes a TCP connection within `limit`; the reason when it does not.
// The UPnP library reports a refused connection with perror() on the node's standard error,
// outside its log, so a host that takes none is found out here first.
std::optional<std::string> refusesConnections(const std::string& url,
                                              std::chrono::milliseconds limit) {
  const auto target = http::parseUrl(url);
  if (!target || target->tls) return "not an http:// address";
  const std::string port = std::to_string(target->port);
  // The family stays unspecified, so both IPv4 and IPv6 addresses of the host are tried.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int r = ::getaddrinfo(target->host.c_str(), port.c_str(), &hints, &found);
      r != 0) {
    return std::string(::gai_strerror(r));
  }
  // Survives only if the list is empty; otherwise the last address that failed supplies the
  // reason.
  std::string reason = "no address";
  bool connected = false;
  for (auto* a = found; a != nullptr && !connected; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      // A non-blocking connect usually ends up here. The socket turns writable when the attempt is
      // over, whether it succeeded or not, so SO_ERROR has to be read to tell which. A poll that
      // times out or fails counts as a timeout.
      if (error == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(limit.count()));
        socklen_t size = sizeof error;
        if (ready == 1) {
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        } else {
          error = ETIMEDOUT;
        }
      }
    }
    ::close(fd);
    // Still zero when connect() succeeded at once or SO_ERROR reported no error.
    if (error == 0) {
      connected = true;
    } else {
      reason = std::strerror(error);
    }
  }
  ::freeaddrinfo(found);
  if (connected) return std::nullopt;
  return reason;
}

}  // namespace

std::unique_ptr<UpnpGateway> UpnpGateway::open(const std::string& descriptionUrl,
                                               std::string* why) {
  const auto fail = [why](std::string reason) -> std::unique_ptr<UpnpGateway> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  if (auto refused = refusesConnections(descriptionUrl, kConnectLimit)) return fail(*refused);
  std::unique_ptr<UpnpGateway> gateway(new UpnpGateway());
  auto& impl = *gateway->_impl;
  // The library returns 1 on success. It also fills in this machine's address on the way to the
  // gateway, which map() later names as the target of the mapping.
  if (UPNP_GetIGDFromUrl(descriptionUrl.c_str(), &impl.urls, &impl.data, impl.lanAddress,
                         sizeof impl.lanAddress) != 1) {
    return fail("no gateway description there");
  }
  // Must come before the check below: its early return destroys the object, and the URLs are freed
  // only when this is set.
  impl.loaded = true;
  // A readable description of some other device can leave these empty, and every later request
  // needs both.
  if (impl.urls.controlURL == nullptr || impl.urls.controlURL[0] == '\0' ||
      impl.data.first.servicetype[0] == '\0') {
    return fail("it describes no Internet Gateway Device");
  }
  return gateway;
}

std::optional<std::string> UpnpGateway::externalAddress() {
  char address[40] = {};
  if (UPNP_GetExternalIPAddress(_impl->urls.controlURL, _impl->data.first.servicetype, address) !=
          UPNPCOMMAND_SUCCESS ||
      address[0] == '\0') {
    return std::nullopt;
  }
  // Parsed only to check that the router's text is an IPv4 address; the text itself is returned.
  in_addr parsed{};
  if (inet_pton(AF_INET, address, &parsed) != 1) return std::nullopt;
  return std::string(address);
}

bool UpnpGateway::map(std::uint16_t externalPort, std::uint16_t internalPort, int leaseSeconds,
                      const std::string& description) {
  const auto external = std::to_string(externalPort);
  const auto internal = std::to_string(internalPort);
  const auto lease = std::to_string(leaseSeconds);
  // The null remote host means that connections from any outside address are forwarded.
  return UPNP_AddPortMapping(_impl->urls.controlURL, _impl->data.first.servicetype,
                             external.c_str(), internal.c_str(), _impl->lanAddress,
                             description.c_str(), "TCP", nullptr,
                             lease.c_str()) == UPNPCOMMAND_SUCCESS;
}

bool UpnpGateway::unmap(std::uint16_t externalPort) {
  const auto external = std::to_string(externalPort);
  // A mapping is identified by remote host, external port and protocol, so these have to be the
  // same values that map() used.
  return UPNP_DeletePortMapping(_impl->urls.controlURL, _impl->data.first.servicetype,
                                external.c_str(), "TCP", nullptr) == UPNPCOMMAND_SUCCESS;
}

// ---- NAT-PMP

struct NatPmpGateway::Impl {
  natpmp_t handle{};
  // Set after initnatpmp succeeded, so that a failed open() does not close a handle that was never
  // opened.
  bool open = false;
  ~Impl() {
    if (open) closenatpmp(&handle);
  }

  // Reads the answer to the pending request, waiting as the library's retry schedule says but
  // never past `deadline`.
  std::optional<natpmpresp_t> answer(Deadline deadline) {
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Deadline::duration::zero()) return std::nullopt;
      timeval wait{};
      // Gives the time until the library wants to resend the request, not the time the caller has
      // left.
      if (getnatpmprequesttimeout(&handle, &wait) < 0) return std::nullopt;
      const auto leftUs = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      const auto waitUs = static_cast<long long>(wait.tv_sec) * 1'000'000 + wait.tv_usec;
      // Cuts the wait down to the deadline. With 100,000 microseconds left and a retry due in
      // 250,000, select() waits only the 100,000, and the next turn of the loop gives up.
      if (waitUs > leftUs) {
        wait.tv_sec = static_cast<time_t>(leftUs / 1'000'000);
        wait.tv_usec = static_cast<suseconds_t>(leftUs % 1'000'000);
      }
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(handle.s, &readable);
      // The result is not needed: whether data came or the time ran out, the next call reads the
      // answer or resends a request that is due, and reports NATPMP_TRYAGAIN while there is
      // nothing yet.
      select(handle.s + 1, &readable, nullptr, nullptr, &wait);
      natpmpresp_t response{};
      const int r = readnatpmpresponseorretry(&handle, &response);
      if (r == NATPMP_TRYAGAIN) continue;
      if (r < 0) return std::nullopt;
      return response;
    }
  }
};

NatPmpGateway::NatPmpGateway() : _impl(std::make_unique<Impl>()) {}
NatPmpGateway::~NatPmpGateway() = default;

std::unique_ptr<NatPmpGateway> NatPmpGateway::open(const std::string& gatewayIpv4) {
  std::unique_ptr<NatPmpGateway> gateway(new NatPmpGateway());
  int r = 0;
  if (gatewayIpv4.empty()) {
    // The zero flag leaves it to the library to find the default gateway.
    r = initnatpmp(&gateway->_impl->handle, 0, 0);
  } else {
    in_addr address{};
    // Returns before initnatpmp, while `open` is still false, so the destructor has nothing to
    // close.
    if (inet_pton(AF_INET, gatewayIpv4.c_str(), &address) != 1) return nullptr;
    r = initnatpmp(&gateway->_impl->handle, 1, address.s_addr);
  }
  if (r < 0) return nullptr;
  gateway->_impl->open = true;
  return gateway;
}

std::optional<std::string> NatPmpGateway::publicAddress(Deadline deadline) {
  if (sendpublicaddressrequest(&_impl->handle) < 0) return std::nullopt;
  const auto response = _impl->answer(deadline);
  if (!response || response->type != NATPMP_RESPTYPE_PUBLICADDRESS) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &response->pnu.publicaddress.addr, text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

// `externalPort` is only a wish. The gateway may grant another port, so callers must announce the
// returned one.
std::optional<std::uint16_t> NatPmpGateway::map(std::uint16_t internalPort,
                                                std::uint16_t externalPort,
                                                std::uint32_t lifetimeSeconds, Deadline deadline) {
  if (sendnewportmappingrequest(&_impl->handle, NATPMP_PROTOCOL_TCP, internalPort, externalPort,
                                lifetimeSeconds) < 0) {
    return std::nullopt;
  }
  const auto response = _impl->answer(deadline);
  // The type and private port must match the request, so that a late answer about another port is
  // not taken for this one.
  if (!response || response->type != NATPMP_RESPTYPE_TCPPORTMAPPING ||
      response->pnu.newportmapping.privateport != internalPort) {
    return std::nullopt;
  }
  return response->pnu.newportmapping.mappedpublicport;
}

}  // namespace mox::node::network
