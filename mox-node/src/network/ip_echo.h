#pragma once
// The public address as an IP-echo web service sees it: GET on each configured URL in turn
// until one answers with an address. The answer is outside input: a short body that is one IP
// address and nothing else, or it is not used.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "startup/asio.h"

namespace mox::node::network {

// Answers longer than this are no address.
inline constexpr std::size_t kIpEchoMaxAnswer = 64;

// The address of an echo answer: the body, white space around it removed, when it is an IPv4
// or IPv6 address that is neither unspecified nor multicast.
std::optional<std::string> parseIpEchoAnswer(std::string_view body);

// The first address one of `urls` answers (status 200) within `limit`, tried in order.
asio::awaitable<std::optional<std::string>> askIpEcho(std::vector<std::string> urls,
                                                      std::chrono::milliseconds limit);

}  // namespace mox::node::network
