/*
 * A call opens its own connection, writes the whole request, reads until the peer closes and only
 * then splits the collected bytes into status, headers and body. Nothing is shared between calls.
 * Failures to connect, send, finish in time or find an HTTP head are thrown as std::runtime_error,
 * whereas an HTTP error status comes back as an ordinary answer.
 */
#pragma once
// Test support: one HTTP/1.1 request over a plain socket to 127.0.0.1 ("Connection: close"),
// with a time-out, and the parsed answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mox::test {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // Compares exactly, so the name must be given in lower case. With a repeated header the first
  // one wins; the others stay in `headers` in order of arrival.
  std::optional<std::string> header(const std::string& lowerName) const {
    for (const auto& [k, v] : headers) {
      if (k == lowerName) return v;
    }
    return std::nullopt;
  }
};

inline HttpAnswer httpRequest(std::uint16_t port, const std::string& method,
                              const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& body = "",
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Declared right after the descriptor is known to be valid, so every throw below still closes
  // the socket.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
  // The Host names the port on 127.0.0.1 unless the caller gives one ("" sends none).
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  const auto ownHost = std::find_if(headers.begin(), headers.end(),
                                    [](const auto& header) { return header.first == "Host"; });
  if (ownHost == headers.end()) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  request += "Connection: close\r\n";
  for (const auto& [k, v] : headers) {
    if (k != "Host" || !v.empty()) request += k + ": " + v + "\r\n";
  }
  // A POST without a body still announces a length of 0; other methods send the header only with a
  // body.
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE that
  // would end the test process. A partial send counts as failure too.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("send failed");
  }

  std::string raw;
  // The deadline covers the whole reading, not each wait: an answer that trickles in cannot extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("HTTP answer timed out");
    pollfd p{fd, POLLIN, 0};
    // A wait that ends without data goes back to the deadline check, which ends the loop by
    // throwing.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }

  HttpAnswer answer;
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || raw.rfind("HTTP/1.", 0) != 0) {
    throw std::runtime_error("not an HTTP answer: " + raw.substr(0, 80));
  }
  // "HTTP/1.1 " takes 9 characters, so in "HTTP/1.1 404 Not Found" the three from index 9 are
  // "404".
  answer.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  // `headEnd` is where the last header line ends, so after that line `pos` is `headEnd + 2` and
  // the loop stops; with no headers it starts there.
  while (pos < headEnd) {
    const auto end = raw.find("\r\n", pos);
    const auto line = raw.substr(pos, end - pos);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    // For a value of nothing but spaces the search gives npos, and the erase empties it.
    value.erase(0, value.find_first_not_of(' '));
    answer.headers.emplace_back(std::move(name), std::move(value));
    pos = end + 2;
  }
  // The body is the bytes as received: no transfer coding is undone.
  answer.body = raw.substr(headEnd + 4);
  return answer;
}

}  // namespace mox::test
