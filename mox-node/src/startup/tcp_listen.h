#pragma once
// Opens the listening socket of one of the node's servers. A refused address or port surfaces as
// std::system_error naming what was asked for: Boost's own error type is not a std::system_error,
// and start-up reports "port in use" from it.

#include <sys/socket.h>
#include <unistd.h>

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

inline void listenOn(asio::ip::tcp::acceptor& acceptor, const std::string& address,
                     std::uint16_t port) {
  try {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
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

namespace detail {
// Reaches the state that asio keeps beside a socket's descriptor.
struct SocketState : asio::ip::tcp::socket {
  static asio::detail::socket_ops::state_type& of(asio::ip::tcp::socket& socket) {
    return (socket.*(&SocketState::impl_)).get_implementation().state_;
  }
};
}  // namespace detail

// Takes the listening socket's next connection into `socket` (closed before), or says why not
// in `failure`; `listening` must be non-blocking, so an empty backlog answers would_block at
// once. The connection comes non-blocking and closed on exec in the one call: asio's own accept
// makes it non-blocking in a call of its own, and counts the descriptor as possibly shared, so
// that closing it takes one more call to leave the event loop's set. Only this socket holds
// this descriptor: closing it leaves the set by itself. Three calls per connection instead of
// five matter under a wave of thousands, as each call into the kernel costs more than its work
// on this kind of machine.
inline void acceptNonBlocking(asio::ip::tcp::acceptor& listening, asio::ip::tcp::socket& socket,
                              asio::ip::tcp::endpoint& peer, boost::system::error_code& failure) {
  namespace ops = asio::detail::socket_ops;
  int fd = -1;
  for (;;) {
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    fd = ::accept4(listening.native_handle(), peer.data(), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.resize(length);
      break;
    }
    // A connection that the peer reset while it waited in the backlog: take the next one.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    failure.assign(errno, boost::system::system_category());
    return;
  }
  const auto protocol =
      peer.data()->sa_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  socket.assign(protocol, fd, failure);
  if (failure) {
    ::close(fd);
    return;
  }
  auto& state = detail::SocketState::of(socket);
  state |= ops::user_set_non_blocking | ops::internal_non_blocking;
  state &= static_cast<ops::state_type>(~ops::possible_dup);
  failure.clear();
}

inline std::uint16_t listeningPort(const asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const auto endpoint = acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

}  // namespace mox::node
