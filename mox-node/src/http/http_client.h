#pragma once
// Outbound HTTP from the node: one POST or GET to an http:// or https:// address, with a time limit for
// the whole exchange, a certificate check on https, and no redirect followed (a 3xx is the
// answer). The caller decides which resolved addresses may be dialled, so a URL that someone
// else chose cannot make the node reach into its own machine or network.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "startup/asio.h"

namespace mox::node::http {

struct Url {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};

// http:// or https:// (any case), a host, an optional port, then the path; no user info, no
// fragment. Nothing for anything else.
std::optional<Url> parseUrl(std::string_view text);

// True for addresses a public service may be reached at: not loopback, private, link-local,
// shared (100.64/10), unspecified, multicast or reserved, in IPv4 or IPv6 (v4-mapped included).
bool isPublicAddress(const asio::ip::address& address);

struct ClientResponse {
  unsigned status = 0;
  std::string body;
};

struct ClientError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PostOptions {
  std::chrono::milliseconds timeout{5'000};
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "application/json";
  // Each resolved address is dialled only when this says yes; none allowed is a ClientError.
  std::function<bool(const asio::ip::address&)> allowAddress;
};

// Throws ClientError when the address is refused, cannot be reached, fails the certificate
// check, or does not answer within the time limit.
asio::awaitable<ClientResponse> post(const Url& url, std::string body, PostOptions options);
// The same exchange as a GET, without a body (the content type is not sent).
asio::awaitable<ClientResponse> get(const Url& url, PostOptions options);
// The same for another method ("PUT"); `options.contentType` is sent with any but GET.
asio::awaitable<ClientResponse> send(std::string_view method, const Url& url, std::string body,
                                     PostOptions options);

// The Host header for `url`: the host (an IPv6 one in brackets) and a port other than the
// scheme's own.
std::string hostHeader(const Url& url);

}  // namespace mox::node::http
