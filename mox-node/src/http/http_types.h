#pragma once
// Plain HTTP request and response values: what route handlers see, free of any network
// library so that engines and the dashboard never pull the HTTP stack into their headers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mox::node::http {

struct Request {
  std::string method;                                        // upper case, as sent
  std::string target;                                        // path and query as sent
  std::string path;                                          // target up to '?'
  std::string query;                                         // target after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string remoteAddress;
  bool remoteIsLoopback = false;

  std::optional<std::string> header(std::string_view name) const;  // any case
  std::optional<std::string> cookie(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Response text(unsigned status, std::string body);
  static Response html(unsigned status, std::string body);
  static Response json(unsigned status, std::string body);
  static Response redirect(std::string location);  // 302
  Response& with(std::string name, std::string value);
};

// Decodes an application/x-www-form-urlencoded body or query; a malformed escape is kept as
// it stands. Returns the first value of `name`.
std::optional<std::string> formValue(std::string_view encoded, std::string_view name);

// Whether a Host header names this machine's loopback (127.0.0.1, localhost, [::1]) with
// `port`, which a browser leaves out only for port 80. A page whose own name was rebound to
// 127.0.0.1 sends its own name here.
bool isLoopbackHost(const std::optional<std::string>& host, std::uint16_t port);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string escapeHtml(std::string_view text);

}  // namespace mox::node::http
