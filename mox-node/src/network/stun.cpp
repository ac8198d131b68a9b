/*
 * Asks a STUN server for this node's public address and reads it out of the reply.
 * stunPublicAddress() resolves the server, draws one random transaction id and sends the same
 * request repeatedly until a valid answer or the deadline, so a late reply to an earlier copy
 * still counts. Each datagram from the server goes through parseStunBindingResponse(), which
 * checks header and lengths before readAddress() decodes a value. The small byte readers do no
 * bounds checks themselves and rely on those tests.
 */
#include "network/stun.h"

#include <array>
#include <cstdint>

#include <spdlog/spdlog.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/crypto/crypto.h"
#include "gateway/node_pool.h"
#include "mesh/peer_messages.h"

namespace mox::node::network {
namespace {

using udp = asio::ip::udp;

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::size_t kHeaderSize = 20;
constexpr std::chrono::milliseconds kResendEvery{500};

// Reads big-endian, so the bytes 21 12 give 0x2112. The casts keep a byte above 0x7F from being
// sign-extended over the other half. The caller must make sure that `at + 1` is inside the view.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) |
                                    static_cast<std::uint8_t>(b[at + 1]));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return (std::uint32_t{u16(b, at)} << 16) | u16(b, at + 2);
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The address of a (XOR-)MAPPED-ADDRESS value; `mask` is the cookie and transaction id for the
// XOR form, empty for the plain one.
std::optional<std::string> readAddress(std::string_view value, std::string_view mask) {
  // The value starts with an unused byte, the family and a two-byte port, which is not read. The
  // address follows, so the whole must be exactly 8 bytes for IPv4 or 20 for IPv6.
  if (value.size() < 4) return std::nullopt;
  const auto family = static_cast<std::uint8_t>(value[1]);
  const std::size_t length = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
  if (length == 0 || value.size() != 4 + length) return std::nullopt;
  boost::system::error_code ec;
  if (length == 4) {
    asio::ip::address_v4::bytes_type bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
      // Undoes the XOR byte by byte: a first byte of 0xEA with the cookie's 0x21 gives 0xCB, which
      // is 203. An empty mask leaves the byte as it is.
      bytes[i] = static_cast<unsigned char>(value[4 + i] ^ (mask.empty() ? 0 : mask[i]));
    }
    return asio::ip::address_v4(bytes).to_string();
  }
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    // IPv6 uses all sixteen mask bytes, the four of the cookie and then the twelve of the
    // transaction id.
    bytes[i] = static_cast<unsigned char>(value[4 + i] ^ (mask.empty() ? 0 : mask[i]));
  }
  return asio::ip::address_v6(bytes).to_string();
}

}  // namespace

std::string stunBindingRequest(std::string_view transactionId) {
  std::string out;
  put16(out, kBindingRequest);
  // The length field counts only what follows the header, and this request has no attributes.
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(kMagicCookie >> 16));
  put16(out, static_cast<std::uint16_t>(kMagicCookie & 0xFFFF));
  out.append(transactionId.substr(0, kStunTransactionIdSize));
  return out;
}

std::optional<std::string> parseStunBindingResponse(std::string_view datagram,
                                                    std::string_view transactionId) {
  if (datagram.size() < kHeaderSize || datagram.size() > kStunMaxDatagram) return std::nullopt;
  if (u16(datagram, 0) != kBindingSuccess || u32(datagram, 4) != kMagicCookie) return std::nullopt;
  if (transactionId.size() != kStunTransactionIdSize ||
      datagram.substr(8, kStunTransactionIdSize) != transactionId) {
    return std::nullopt;
  }
  const std::size_t length = u16(datagram, 2);
  // The header must account for the datagram exactly; a truncated one or one with trailing bytes
  // is rejected.
  if (length % 4 != 0 || kHeaderSize + length != datagram.size()) return std::nullopt;
  // Bytes 4 to 19 of the header, the cookie and the transaction id, both already checked above.
  const std::string_view mask = datagram.substr(4, 4 + kStunTransactionIdSize);
  std::optional<std::string> plain;
  for (std::size_t at = kHeaderSize; at + 4 <= datagram.size();) {
    const auto type = u16(datagram, at);
    const std::size_t size = u16(datagram, at + 2);
    // Guards the substr and the decoding below: an attribute that claims more bytes than are left
    // rejects the whole datagram.
    if (at + 4 + size > datagram.size()) return std::nullopt;
    const auto value = datagram.substr(at + 4, size);
    if (type == kXorMappedAddress) {
      // The XOR form wins at once, while a plain address is kept until the end because an XOR one
      // may still follow. An XOR value that cannot be decoded is skipped.
      if (auto address = readAddress(value, mask)) return address;
    } else if (type == kMappedAddress && !plain) {
      plain = readAddress(value, {});
    }
    // A value of 5 bytes takes 8 with its padding, so the step is 12 with the attribute's header.
    at += 4 + (size + 3) / 4 * 4;  // values are padded to four bytes
  }
  return plain;
}

asio::awaitable<std::optional<std::string>> stunPublicAddress(std::string server,
                                                              std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  const auto host = hostOf(server);
  const auto port = mesh::portOf(server);
  if (host.empty() || !port) {
    spdlog::warn("[NET] STUN server \"{}\" is no host:port", server);
    co_return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::system::error_code ec;
  udp::resolver resolver(executor);
  // Only IPv4 results are asked for, since the socket below is an IPv4 one.
  const auto resolved = co_await resolver.async_resolve(
      udp::v4(), host, std::to_string(*port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || resolved.empty()) co_return std::nullopt;
  const udp::endpoint target = resolved.begin()->endpoint();

  udp::socket socket(executor, udp::endpoint(udp::v4(), 0));
  const auto tidBytes = crypto::randomBytes(kStunTransactionIdSize);
  const std::string tid(tidBytes.begin(), tidBytes.end());
  const std::string request = stunBindingRequest(tid);
  // One byte more than the limit, so that an oversized datagram arrives with a length the parser
  // rejects rather than cut to a size that looks valid.
  std::array<char, kStunMaxDatagram + 1> buffer{};
  asio::steady_timer timer(executor);
  while (std::chrono::steady_clock::now() < deadline) {
    socket.send_to(asio::buffer(request), target, 0, ec);
    // With a limit of 1200 ms, requests go out at about 0, 500 and 1000 ms, and the last one waits
    // only 200 ms.
    const auto resend = std::min(deadline, std::chrono::steady_clock::now() + kResendEvery);
    timer.expires_at(resend);
    timer.async_wait([&socket](const boost::system::error_code& e) {
      // A cancelled wait arrives with an error and must leave the socket alone, because the
      // coroutine may have returned and destroyed it.
      if (!e) socket.cancel();
    });
    // Read until the resend time; datagrams from elsewhere or not ours are skipped.
    for (;;) {
      udp::endpoint from;
      const auto n = co_await socket.async_receive_from(
          asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      // The timer's cancel ends the receive with an error, which leads to the next send or, past
      // the deadline, to an empty result.
      if (ec) break;
      if (from != target) continue;
      if (auto address = parseStunBindingResponse(std::string_view(buffer.data(), n), tid)) {
        timer.cancel();
        co_return address;
      }
    }
  }
  co_return std::nullopt;
}

}  // namespace mox::node::network
