#pragma once
// Opens the listening socket of one of the node's servers. A refused address or port surfaces as
// std::system_error naming what was asked for: Boost's own error type is not a std::system_error,
// and start-up reports "port in use" from it.

#include <cstdint>
#include <string>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "startup/asio.h"

namespace mox::node {

inline void listenOn(asio::ip::tcp::acceptor& acceptor, const std::string& address,
                     std::uint16_t port) {
  try {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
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

inline std::uint16_t listeningPort(const asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const auto endpoint = acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

}  // namespace mox::node
