/*
 * Performs one HTTP/1.1 exchange per call, over plain TCP or TLS, and returns the status and body.
 * parseUrl splits and checks the text of a URL; post, get and send hand the result to exchange,
 * which resolves the host, keeps the endpoints the caller's test accepts and connects to those
 * very endpoints, so the name is not looked up again between test and connection. isPublicAddress
 * is a ready-made test a caller can pass in. Boost system errors inside the exchange leave it as
 * ClientError.
 */
#include "http/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace mox::node::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Answers larger than this are not read: a callback target has nothing long to say.
constexpr std::uint64_t kResponseBodyLimit = 256 * 1024;

// The size check comes first because std::equal reads as many characters of `text` as the prefix
// has. The casts matter too: std::tolower is undefined for negative char values.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

bool hostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// `base` must have its host bits zero, since publicV4 compares it directly with the masked
// address.
struct V4Range {
  std::uint32_t base;
  int bits;
};

// Ranges that are not the public Internet: "this network", private, shared, loopback,
// link-local, protocol assignments, documentation, benchmarking, multicast and reserved.
constexpr std::array kNonPublicV4{
    V4Range{0x00000000, 8},  V4Range{0x0A000000, 8},  V4Range{0x64400000, 10},
    V4Range{0x7F000000, 8},  V4Range{0xA9FE0000, 16}, V4Range{0xAC100000, 12},
    V4Range{0xC0000000, 24}, V4Range{0xC0000200, 24}, V4Range{0xC0A80000, 16},
    V4Range{0xC6120000, 15}, V4Range{0xC6336400, 24}, V4Range{0xCB007100, 24},
    V4Range{0xE0000000, 4},  V4Range{0xF0000000, 4}};

bool publicV4(const asio::ip::address_v4& address) {
  const auto value = address.to_uint();
  return std::none_of(kNonPublicV4.begin(), kNonPublicV4.end(), [value](const V4Range& r) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0 bits. Example for
    // the /12 entry: the mask is 0xFFF00000, so 0xAC140105 becomes 0xAC100000 and matches, while
    // 0xAC200001 becomes 0xAC200000 and does not.
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    return (value & mask) == r.base;
  });
}

// Works on any connected stream, after the handshake for TLS. It sets no deadline itself and
// relies on the one its caller put on the TCP layer.
template <typename Stream>
asio::awaitable<ClientResponse> roundTrip(Stream& stream,
                                          const bhttp::request<bhttp::string_body>& request) {
  co_await bhttp::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A longer body makes the read fail with an error instead of returning a shortened answer.
  parser.body_limit(kResponseBodyLimit);
  co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
  auto response = parser.release();
  co_return ClientResponse{static_cast<unsigned>(response.result_int()),
                           std::move(response.body())};
}

asio::awaitable<ClientResponse> plainExchange(asio::any_io_executor executor,
                                              std::vector<tcp::endpoint> endpoints,
                                              bhttp::request<bhttp::string_body> request,
                                              std::chrono::milliseconds timeout) {
  beast::tcp_stream stream(executor);
  // Set once and not renewed, so connecting, writing and reading share a single deadline; when it
  // passes, the pending operation fails.
  stream.expires_after(timeout);
  co_await stream.async_connect(endpoints, asio::use_awaitable);
  stream.socket().set_option(tcp::no_delay(true));
  auto response = co_await roundTrip(stream, request);
  // The answer is complete by now, and the peer may have closed first, so a failed shutdown must
  // not turn it into an error.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return response;
}

asio::awaitable<ClientResponse> tlsExchange(asio::any_io_executor executor, std::string host,
                                            std::vector<tcp::endpoint> endpoints,
                                            bhttp::request<bhttp::string_body> request,
                                            std::chrono::milliseconds timeout) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_default_verify_paths();
  context.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  boost::system::error_code notAnAddress;
  // Parsed only to learn whether the host is a literal address: TLS server names may not be IP
  // addresses, so the name is sent only when parsing fails.
  asio::ip::make_address(host, notAnAddress);
  if (notAnAddress && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    throw ClientError("TLS server name not set");
  }
  // verify_peer alone would accept a valid certificate issued for another host; this ties it to
  // `host`. It has to be in place before the handshake.
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  // The timer belongs to the TCP layer beneath TLS, where it also bounds the handshake.
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(timeout);
  co_await lowest.async_connect(endpoints, asio::use_awaitable);
  lowest.socket().set_option(tcp::no_delay(true));
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return co_await roundTrip(stream, request);
}

}  // namespace

std::string hostHeader(const Url& url) {
  // A parsed name cannot contain a colon, so one here means an IPv6 literal. With TLS, host "::1"
  // and port 8443 give "[::1]:8443".
  const bool v6 = url.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + url.host + "]" : url.host;
  const std::uint16_t defaultPort = url.tls ? 443 : 80;
  if (url.port != defaultPort) host += ":" + std::to_string(url.port);
  return host;
}

std::optional<Url> parseUrl(std::string_view text) {
  Url url;
  if (startsWithNoCase(text, "https://")) {
    url.tls = true;
    text.remove_prefix(8);
  } else if (startsWithNoCase(text, "http://")) {
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const auto authorityEnd = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, authorityEnd);
  std::string_view rest =
      authorityEnd == std::string_view::npos ? std::string_view() : text.substr(authorityEnd);
  // Only the authority is searched, so an "@" in the path or query is still accepted.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view portText;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
    boost::system::error_code ec;
    asio::ip::make_address_v6(url.host, ec);
    if (ec) return std::nullopt;
  } else {
    // An IPv6 address without brackets fails from here on: "::1" leaves an empty host, and
    // "fe80::1" leaves ":1" as port text, which is not all digits.
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (url.host.empty() || !std::all_of(url.host.begin(), url.host.end(), hostCharacter)) {
      return std::nullopt;
    }
  }
  for (auto& c : url.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  url.port = url.tls ? 443 : 80;
  if (authority.find(':') != std::string_view::npos && authority.front() != '[' &&
      portText.empty()) {
    return std::nullopt;
  }
  if (!portText.empty()) {
    // Five digits at most keeps std::stoi from overflowing; "99999" passes here and is refused by
    // the range check below.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      return std::nullopt;
    }
    const auto port = std::stoi(std::string(portText));
    if (port < 1 || port > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(port);
  }
  rest = rest.substr(0, rest.find('#'));
  // A query straight after the host still needs a path: "?q=1" becomes "/?q=1", and an empty rest
  // becomes "/".
  url.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return url;
}

bool isPublicAddress(const asio::ip::address& address) {
  if (address.is_v4()) return publicV4(address.to_v4());
  const auto v6 = address.to_v6();
  // A v4-mapped address is judged by the IPv4 table, since the IPv6 tests below would not
  // recognise its inner address.
  if (v6.is_v4_mapped()) return publicV4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  if (v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || v6.is_site_local() ||
      v6.is_multicast()) {
    return false;
  }
  const auto bytes = v6.to_bytes();
  // The mask ignores the lowest bit, so first bytes 0xFC and 0xFD both match.
  if ((bytes[0] & 0xFE) == 0xFC) return false;  // unique local
  if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0D && bytes[3] == 0xB8) {
    return false;  // documentation
  }
  // IPv4-compatible and NAT64 forms carry an IPv4 address the checks above would not see.
  const bool compatible =
      std::all_of(bytes.begin(), bytes.begin() + 12, [](auto b) { return b == 0; });
  const bool nat64 = bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xFF && bytes[3] == 0x9B;
  if (compatible || nat64) {
    // The IPv4 address sits in the last four bytes: 64:ff9b::7f00:1 yields 0x7F000001, which the
    // table rejects as loopback.
    return publicV4(asio::ip::address_v4(
        asio::ip::address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]}));
  }
  return true;
}

namespace {

// `url` is held by reference across suspensions, so the caller must keep it alive until the
// awaitable finishes; post, get and send pass the same duty on.
asio::awaitable<ClientResponse> exchange(bhttp::verb verb, const Url& url, std::string body,
                                         PostOptions options) {
  auto executor = co_await asio::this_coro::executor;
  try {
    tcp::resolver resolver(executor);
    const auto resolved =
        co_await resolver.async_resolve(url.host, std::to_string(url.port), asio::use_awaitable);
    std::vector<tcp::endpoint> allowed;
    for (const auto& entry : resolved) {
      // With no test set, every resolved address is allowed.
      if (!options.allowAddress || options.allowAddress(entry.endpoint().address())) {
        allowed.push_back(entry.endpoint());
      }
    }
    if (allowed.empty()) throw ClientError("no allowed address for " + url.host);

    bhttp::request<bhttp::string_body> request{verb, url.target, 11};
    request.set(bhttp::field::host, hostHeader(url));
    request.set(bhttp::field::user_agent, "mox-node");
    if (verb != bhttp::verb::get) request.set(bhttp::field::content_type, options.contentType);
    request.set(bhttp::field::connection, "close");
    // Applied after the defaults, and set() replaces, so a caller's header overrides one of the
    // same name above; a name listed twice keeps its last value.
    for (const auto& [name, value] : options.headers) request.set(name, value);
    request.body() = std::move(body);
    // Has to follow the body, because it derives Content-Length from it.
    request.prepare_payload();

    if (!url.tls) {
      auto job = plainExchange(executor, allowed, std::move(request), options.timeout);
      co_return co_await std::move(job);
    }
    auto job = tlsExchange(executor, url.host, allowed, std::move(request), options.timeout);
    co_return co_await std::move(job);
  } catch (const boost::system::system_error& e) {
    throw ClientError(e.what());
  }
}

}  // namespace

asio::awaitable<ClientResponse> post(const Url& url, std::string body, PostOptions options) {
  auto job = exchange(bhttp::verb::post, url, std::move(body), std::move(options));
  co_return co_await std::move(job);
}

asio::awaitable<ClientResponse> get(const Url& url, PostOptions options) {
  auto job = exchange(bhttp::verb::get, url, {}, std::move(options));
  co_return co_await std::move(job);
}

asio::awaitable<ClientResponse> send(std::string_view method, const Url& url, std::string body,
                                     PostOptions options) {
  // The match is case-sensitive: "PUT" is known, "put" is not. As this is a coroutine, the error
  // appears when the result is awaited, not at the call.
  const auto verb = bhttp::string_to_verb(method);
  if (verb == bhttp::verb::unknown) throw ClientError("unknown HTTP method");
  auto job = exchange(verb, url, std::move(body), std::move(options));
  co_return co_await std::move(job);
}

}  // namespace mox::node::http
