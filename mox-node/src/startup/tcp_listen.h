#pragma once
// Opens the listening socket of one of the node's servers. A refused address or port surfaces as
// std::system_error naming what was asked for: Boost's own error type is not a std::system_error,
// and start-up reports "port in use" from it.

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "startup/asio.h"

namespace mox::node {

// Several listening sockets of one process may share a port (SO_REUSEPORT): the kernel spreads
// new connections over them, so that each network thread accepts its own.
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// `sharedPort`: the socket joins others of this process on the port (see ReusePort).
inline void listenOn(asio::ip::tcp::acceptor& acceptor, const std::string& address,
                     std::uint16_t port, bool sharedPort = false) {
  try {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    if (sharedPort) acceptor.set_option(ReusePort(true));
    // Accepted connections inherit it: without it small frames wait for the peer's delayed
    // acknowledgement.
    acceptor.set_option(asio::ip::tcp::no_delay(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Socket errors are errno values.
    throw std::system_error(e.code().value(), std::generic_category(),
                            "listen on " + address + ":" + std::to_string(port));
  }
}

// An accept that failed for want of descriptors (or kernel memory) fails again at once while
// connections wait in the backlog: an accept loop that simply retried would spin. It waits a
// moment instead, so that closing connections can free some, and says so once a minute.
class AcceptStarvation {
 public:
  static constexpr std::chrono::milliseconds kPause{250};
  static constexpr std::chrono::minutes kReportEvery{1};

  explicit AcceptStarvation(const char* tag) : _tag(tag) {}

  static bool starved(const boost::system::error_code& error) {
    const int e = error.value();
    return error.category() == boost::system::system_category() &&
           (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
  }

  // After a starved accept: reports it (at most once per kReportEvery) and waits kPause.
  asio::awaitable<void> pause(asio::any_io_executor executor, boost::system::error_code error) {
    const auto now = std::chrono::steady_clock::now();
    if (_reported == std::chrono::steady_clock::time_point{} || now - _reported >= kReportEvery) {
      _reported = now;
      spdlog::warn("{} cannot accept connections: {}; pausing {} ms between tries", _tag,
                   error.message(), kPause.count());
    }
    asio::steady_timer timer(executor, kPause);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  const char* _tag;
  std::chrono::steady_clock::time_point _reported{};
};

inline std::uint16_t listeningPort(const asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const auto endpoint = acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

}  // namespace mox::node
