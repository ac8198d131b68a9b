#pragma once
// Test support: loopback stand-ins for what a node asks about its own reachability. An HTTP
// server with canned answers (an IP-echo service, a UPnP gateway), a NAT-PMP gateway on
// 127.0.0.N:5351 (the protocol's fixed port) and a real STUN server (coturn). Each records what
// it was asked. Header-only, threads of their own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "node_process.h"

namespace mox::test {

// Polls `fd` for input for up to `ms`.
inline bool readable(int fd, int ms) {
  // A timeout and a poll error both read as false. A closed peer reads as true, so the caller's
  // next receive sees the end of the stream instead of waiting.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

struct HttpRequest {
  std::string method;
  std::string path;
  std::string soapAction;  // the SOAPAction header, quotes removed
  std::string body;
};
struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain";
  std::string body;
};

// One HTTP/1.1 exchange per connection on 127.0.0.1. `silent` accepts connections and never
// answers (a gateway that hangs).
class HttpStandIn {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequest&)>;

  // The port in the address stays 0, so the system picks a free one and getsockname reads it back
  // for url(). The thread starts last, once the socket and port it depends on are set.
  explicit HttpStandIn(Handler handler, bool silent = false)
      : _handler(std::move(handler)), _silent(silent) {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(_fd, 16) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("stand-in cannot listen");
    }
    _port = ntohs(addr.sin_port);
    _thread = std::thread([this] { _serve(); });
  }
  // The join comes before the closes: the server thread may still be using the listening socket or
  // adding to the held list until it has ended.
  ~HttpStandIn() {
    _stop = true;
    _thread.join();
    for (int fd : _held) ::close(fd);
    ::close(_fd);
  }

  std::uint16_t port() const { return _port; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
  }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
  }
  std::size_t connections() const { return _connections; }
  // Compares the whole header value, service type and action together, whereas upnpPorts matches
  // only the action after the '#'.
  std::size_t count(const std::string& soapAction) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.soapAction == soapAction;
    return n;
  }

 private:
  void _serve() {
    while (!_stop) {
      // The short wait bounds how long the destructor can block on an idle server, since the stop
      // flag is looked at between waits.
      if (!readable(_fd, 50)) continue;
      const int client = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++_connections;
      if (_silent) {
        // Kept open until destruction: closing it here would show the client a finished connection
        // rather than a gateway that hangs.
        _held.push_back(client);
        continue;
      }
      // Connections are served one after another on this thread; later ones wait in the listen
      // backlog meanwhile.
      _exchange(client);
      ::close(client);
    }
  }

  void _exchange(int client) {
    std::string data;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t length = 0;
    // A request may arrive in several pieces, so this gathers until headers and body are complete.
    // The 2 s limit applies to each wait, not to the whole request.
    while (!_stop && readable(client, 2000)) {
      const auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
      // The search stops once the blank line is found, so the body length is worked out a single
      // time. A request without Content-Length counts as having no body.
      if (headerEnd == std::string::npos &&
          (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        length = _header(data.substr(0, headerEnd), "content-length").empty()
                     ? 0
                     : std::stoul(_header(data.substr(0, headerEnd), "content-length"));
      }
      // The 4 is the blank line's "\r\n\r\n": with 100 bytes of headers and a Content-Length of
      // 20, the request is complete at 124 bytes.
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) break;
    }
    // Headers that never completed are neither recorded nor answered; the caller just closes the
    // connection.
    if (headerEnd == std::string::npos) return;
    HttpRequest request;
    const auto head = data.substr(0, headerEnd);
    const auto firstSpace = head.find(' ');
    request.method = head.substr(0, firstSpace);
    // For "GET /rootDesc.xml HTTP/1.1" the spaces are at 3 and 17, so this takes 17 - 3 - 1 = 13
    // characters from position 4.
    request.path = head.substr(firstSpace + 1, head.find(' ', firstSpace + 1) - firstSpace - 1);
    request.soapAction = _header(head, "soapaction");
    std::erase(request.soapAction, '"');
    request.body = data.substr(headerEnd + 4);
    {
      std::lock_guard lock(_mutex);
      // Recorded before the answer is sent, so a client that has its answer can already be found
      // in requests(). The lock is released before the handler runs, which may therefore call
      // requests() itself.
      _requests.push_back(request);
    }
    const auto answer = _handler(request);
    const std::string response = "HTTP/1.1 " + std::to_string(answer.status) +
                                 " OK\r\nContent-Type: " + answer.contentType +
                                 "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + answer.body;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
  }

  // Finds the name in a lower-case copy but cuts the value from the original, so its case
  // survives; both have the same length, so positions match. The leading "\r\n" ties the match to
  // the start of a line, and the 3 added covers it and the colon. For the last header no line end
  // follows, and substr then runs to the end of the text.
  static std::string _header(const std::string& head, const std::string& lowerName) {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\n" + lowerName + ":");
    if (at == std::string::npos) return {};
    const auto start = head.find_first_not_of(' ', at + lowerName.size() + 3);
    return head.substr(start, head.find("\r\n", start) - start);
  }

  Handler _handler;
  bool _silent;
  int _fd = -1;
  std::uint16_t _port = 0;
  std::atomic<bool> _stop{false};
  std::atomic<std::size_t> _connections{0};
  std::vector<int> _held;
  mutable std::mutex _mutex;
  std::vector<HttpRequest> _requests;
  std::thread _thread;
};

// An IP-echo service that answers `address`.
inline HttpStandIn ipEchoStandIn(std::string address) {
  // Returned as a temporary, so it is built directly in the caller's variable. The class could not
  // be moved: it holds a mutex, and its thread keeps a pointer to it.
  return HttpStandIn([address](const HttpRequest&) {
    return HttpAnswer{200, "text/plain", address + "\n"};
  });
}

// A UPnP Internet Gateway Device: its description at /rootDesc.xml and the WANIPConnection
// control at /ctl/IPConn (GetExternalIPAddress, AddPortMapping, DeletePortMapping).
inline HttpStandIn::Handler upnpGatewayHandler(std::string externalAddress) {
  return [externalAddress](const HttpRequest& request) -> HttpAnswer {
    // Only this path is told apart; a request for another path is treated as a control call, named
    // by its SOAPAction.
    if (request.path == "/rootDesc.xml") {
      return {200, "text/xml",
              R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Stand-in gateway</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>)"};
    }
    // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping" gives "AddPortMapping".
    // Without a '#', find returns npos, adding 1 wraps to 0, and the whole value is taken.
    const auto action = request.soapAction.substr(request.soapAction.find('#') + 1);
    std::string inner;
    // Other actions get an empty response element, which tells the client that they succeeded.
    if (action == "GetExternalIPAddress") {
      inner = "<NewExternalIPAddress>" + externalAddress + "</NewExternalIPAddress>";
    }
    return {
        200, "text/xml",
        R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:)" +
            action + R"(Response xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">)" +
            inner + "</u:" + action + "Response></s:Body></s:Envelope>"};
  };
}

// The NewExternalPort of every request of `action` the gateway got.
inline std::vector<std::string> upnpPorts(const HttpStandIn& gateway, const std::string& action) {
  std::vector<std::string> ports;
  for (const auto& r : gateway.requests()) {
    if (r.soapAction.ends_with("#" + action)) {
      const auto at = r.body.find("<NewExternalPort>");
      if (at != std::string::npos) {
        // 17 is the length of the "<NewExternalPort>" tag, so the value starts right after it.
        const auto start = at + 17;
        ports.push_back(r.body.substr(start, r.body.find('<', start) - start));
      }
    }
  }
  return ports;
}

// A NAT-PMP gateway on 127.0.0.N:5351 that grants every TCP mapping its own port.
class NatPmpStandIn {
 public:
  struct Mapping {
    std::uint16_t privatePort;
    std::uint32_t lifetime;
  };

  // `publicAddress` is in host byte order; _serve converts it for the wire.
  explicit NatPmpStandIn(std::uint32_t publicAddress) : _public(publicAddress) {
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 100 && _fd < 0; ++attempt) {
      const auto last = std::uniform_int_distribution<int>(2, 254)(pick);
      const auto third = std::uniform_int_distribution<int>(1, 254)(pick);
      _address = "127.0." + std::to_string(third) + "." + std::to_string(last);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(5351);
      ::inet_pton(AF_INET, _address.c_str(), &addr.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        _fd = fd;
      } else {
        ::close(fd);
      }
    }
    if (_fd < 0) throw std::runtime_error("no 127.0.0.N:5351 free");
    _thread = std::thread([this] { _serve(); });
  }
  ~NatPmpStandIn() {
    _stop = true;
    _thread.join();
    ::close(_fd);
  }
  const std::string& address() const { return _address; }
  std::vector<Mapping> mappings() const {
    std::lock_guard lock(_mutex);
    return _mappings;
  }
  std::size_t requests() const { return _requests; }

 private:
  void _serve() {
    unsigned char in[64];
    while (!_stop) {
      if (!readable(_fd, 50)) continue;
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const auto n = ::recvfrom(_fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &size);
      // Too short for a version and an opcode, or not version 0: dropped without a reply and not
      // counted in requests().
      if (n < 2 || in[0] != 0) continue;
      ++_requests;
      unsigned char out[16] = {0};
      std::size_t length = 0;
      // A reply carries the request's opcode plus 128, so 0 becomes 128 and 2 becomes 130. Bytes 2
      // and 3, the result code, stay zero, which means success.
      out[1] = static_cast<unsigned char>(128 + in[1]);
      const std::uint32_t epoch = htonl(1000);
      std::memcpy(out + 4, &epoch, 4);
      if (in[1] == 0) {
        const std::uint32_t address = htonl(_public);
        std::memcpy(out + 8, &address, 4);
        length = 12;
      } else if ((in[1] == 1 || in[1] == 2) && n >= 12) {
        std::memcpy(out + 8, in + 4, 2);   // private port
        std::memcpy(out + 10, in + 4, 2);  // granted: the same public port
        std::memcpy(out + 12, in + 8, 4);  // lifetime
        // The reply's fields were copied in network order as they came; the log needs host order,
        // so they are read out again and converted.
        std::uint16_t port = 0;
        std::uint32_t lifetime = 0;
        std::memcpy(&port, in + 4, 2);
        std::memcpy(&lifetime, in + 8, 4);
        std::lock_guard lock(_mutex);
        // The list is a log of requests, not a table of live mappings: a renewal or a deletion
        // (lifetime 0) adds an entry too. It is written before the reply goes out, so a client
        // that has been answered finds its entry here.
        _mappings.push_back({ntohs(port), ntohl(lifetime)});
        length = 16;
      } else {
        continue;
      }
      ::sendto(_fd, out, length, 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }

  std::uint32_t _public;
  std::string _address;
  int _fd = -1;
  std::atomic<bool> _stop{false};
  std::atomic<std::size_t> _requests{0};
  mutable std::mutex _mutex;
  std::vector<Mapping> _mappings;
  std::thread _thread;
};

// Debian's coturn as a plain STUN server on 127.0.0.1, ready once it answers a Binding request.
class StunServer {
 public:
  StunServer() : _dir(std::make_unique<TempDir>()) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      _port = freePort();
      _process = std::make_unique<NodeProcess>(
          "/usr/bin/turnserver", NodeProcess::Env{}, _dir->path(),
          std::vector<std::string>{"-n", "--stun-only", "-L", "127.0.0.1", "-p",
                                   std::to_string(_port), "--no-cli", "--no-tls", "--no-dtls", "-m",
                                   "1", "--log-file", "stdout", "--simple-log", "--pidfile",
                                   (_dir->path() / "turn.pid").string()});
      // Each unanswered probe waits up to 250 ms, so one port gets about 10 s. If the server exits
      // earlier, the loop ends at once and the next attempt takes a new port.
      for (int poll = 0; poll < 40; ++poll) {
        if (_answers()) return;
        if (_process->waitExit(std::chrono::milliseconds(0))) break;
      }
    }
    throw std::runtime_error("coturn did not start: " + _process->output());
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(_port); }

 private:
  bool _answers() const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A header alone, without attributes. The transaction id can be fixed because the reply is not
    // read: a datagram coming back is enough.
    const unsigned char request[20] = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                       3, 4, 5, 6, 7,    8,    9,    10,   11, 12};
    ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const bool answered = readable(fd, 250);
    ::close(fd);
    return answered;
  }

  // Declared before the process so that it is destroyed after it: the server has ended by the time
  // its working folder is removed.
  std::unique_ptr<TempDir> _dir;
  std::uint16_t _port = 0;
  std::unique_ptr<NodeProcess> _process;
};

}  // namespace mox::test
