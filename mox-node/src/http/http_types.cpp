/*
 * Implements the lookups and builders on the plain request and response values, plus form
 * decoding, the loopback Host check and HTML escaping. Lookups return an empty optional when a
 * name is absent, which keeps that apart from a name present with an empty value. Parsing walks
 * string views over the caller's text and copies what it returns, so no result refers to the
 * input.
 */
#include "http/http_types.h"

#include <algorithm>
#include <cctype>

namespace mox::node::http {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast is needed because tolower is undefined for negative values other than EOF,
           // which bytes from 0x80 up become where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      // For %41 this is 4 * 16 + 1 = 65, the letter A. A cut-off %4 at the end fails the length
      // test above and is copied as it stands.
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

bool isLoopbackHost(const std::optional<std::string>& host, std::uint16_t port) {
  if (!host) return false;
  std::string name = *host;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto colon = name.rfind(':');
  // The colons in a bare [::1] belong to the address, so it is not split. In [::1]:8080 the last
  // character is a digit, and the split at the last colon gives [::1] and 8080.
  const bool bracketed = !name.empty() && name.back() == ']';
  std::string givenPort;
  if (colon != std::string::npos && !bracketed) {
    givenPort = name.substr(colon + 1);
    name.resize(colon);
  }
  if (givenPort.empty() ? port != 80 : givenPort != std::to_string(port)) return false;
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (!equalsIgnoreCase(key, "cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      const auto pair = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name) {
        // Only the first equals sign splits the pair, so id=ab== gives ab==.
        return std::string(trim(pair.substr(eq + 1)));
      }
    }
  }
  return std::nullopt;
}

Response Response::text(unsigned status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", {}, std::move(body)};
}

Response Response::html(unsigned status, std::string body) {
  return Response{status, "text/html; charset=utf-8", {}, std::move(body)};
}

Response Response::json(unsigned status, std::string body) {
  return Response{status, "application/json", {}, std::move(body)};
}

Response Response::redirect(std::string location) {
  Response r = text(302, "Found");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Response& Response::with(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<std::string> formValue(std::string_view encoded, std::string_view name) {
  while (!encoded.empty()) {
    const auto amp = encoded.find('&');
    const auto pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    const auto eq = pair.find('=');
    // Decoded after the split, so an escaped separator stays data: in a=1&b=2%263 the value of b
    // is 2&3. A pair without an equals sign matches by its whole text and gives an empty string.
    if (formDecode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A single pass over the input, so the ampersand of an inserted entity is not escaped again.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace mox::node::http
