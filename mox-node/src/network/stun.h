#pragma once
// The public address as a STUN server sees it: one Binding request over UDP (RFC 5389) and the
// XOR-MAPPED-ADDRESS of its answer. The answer comes from outside, so it is read strictly: the
// server's own address, a success response with our transaction id and magic cookie, bounded
// attributes; anything else is ignored.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "startup/asio.h"

namespace mox::node::network {

inline constexpr std::size_t kStunTransactionIdSize = 12;
// Larger datagrams are no Binding response of ours and are dropped unread.
inline constexpr std::size_t kStunMaxDatagram = 548;

// A Binding request with this 12-byte transaction id.
std::string stunBindingRequest(std::string_view transactionId);

// The mapped address ("a.b.c.d" or an IPv6 text) of a Binding success response to the
// request with `transactionId`: XOR-MAPPED-ADDRESS, else the older MAPPED-ADDRESS. Nothing for
// any other datagram.
std::optional<std::string> parseStunBindingResponse(std::string_view datagram,
                                                    std::string_view transactionId);

// Asks the server at "host:port", resending every half second, until an answer or the limit.
asio::awaitable<std::optional<std::string>> stunPublicAddress(std::string server,
                                                              std::chrono::milliseconds limit);

}  // namespace mox::node::network
