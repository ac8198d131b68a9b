/*
 * Reads one complete HTTP request out of a byte buffer with Boost.Beast and converts it to the
 * node's plain Request.
 */
#include "http/wire_request.h"

#include <boost/asio/buffer.hpp>

#include "http/beast_request.h"

namespace mox::node::http {

std::optional<Request> parseRequest(std::string_view bytes, std::size_t bodyLimit) {
  namespace bhttp = boost::beast::http;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(bodyLimit);
  // Without eager parsing, put would stop after the header and leave the body unread.
  parser.eager(true);
  boost::system::error_code error;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
  if (error || !parser.is_done()) return std::nullopt;
  return fromBeast(parser.get());
}

}  // namespace mox::node::http
