/*
 * Finds this host's public address by asking a list of web services in turn, all under one time
 * budget. Each body goes through a strict parser; an answer it rejects, another status or a failed
 * request just moves on to the next URL, so the caller gets either a checked address or nothing.
 */
#include "network/ip_echo.h"

#include <spdlog/spdlog.h>
#include <boost/asio/ip/address.hpp>

#include "http/http_client.h"

namespace mox::node::network {

std::optional<std::string> parseIpEchoAnswer(std::string_view body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  // The check above found a visible character, so the backward search finds one too. With one
  // leading space, seven address characters and a newline, first is 1, last is 7 and the length is
  // 7.
  body = body.substr(first, body.find_last_not_of(" \t\r\n") - first + 1);
  if (body.size() > kIpEchoMaxAnswer) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(body), ec);
  if (ec || address.is_unspecified() || address.is_multicast()) return std::nullopt;
  return address.to_string();
}

asio::awaitable<std::optional<std::string>> askIpEcho(std::vector<std::string> urls,
                                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& text : urls) {
    // Every URL gets only what the earlier ones left: of 3000 ms, a first service that takes 2000
    // leaves 1000 for the second.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const auto url = http::parseUrl(text);
    if (!url) {
      spdlog::warn("[NET] IP-echo URL \"{}\" is no http(s) URL", text);
      continue;
    }
    http::PostOptions options;
    options.timeout = left;
    try {
      auto job = http::get(*url, std::move(options));
      const auto response = co_await std::move(job);
      if (response.status != 200) continue;
      if (auto address = parseIpEchoAnswer(response.body)) co_return address;
      spdlog::debug("[NET] {} answered no address", text);
    } catch (const http::ClientError& e) {
      spdlog::debug("[NET] {} did not answer: {}", text, e.what());
    }
  }
  co_return std::nullopt;
}

}  // namespace mox::node::network
