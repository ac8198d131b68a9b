/*
 * Turns the first sign that an outside peer can reach this node into a one-time change of state:
 * _prove sets the flag, rewrites the method text and logs the proof line. peerReachedUs filters by
 * the peer's address and may first fill in an unset advertised address, while dialedBack accepts a
 * peer at any address. Once the flag is set, both return false and change nothing. The free
 * functions below keep no state.
 */
#include "mesh/inbound_proof.h"

#include <spdlog/spdlog.h>
#include <boost/asio/ip/address.hpp>

#include "gateway/node_pool.h"
#include "startup/settings.h"

namespace mox::node::mesh {

void InboundProof::setReachability(std::string method, std::string publicAddress) {
  _method = std::move(method);
  _publicAddress = std::move(publicAddress);
}

bool InboundProof::peerReachedUs(std::string_view peerAddress, std::string_view dialedHost) {
  if (_proven || !isPublicAddress(peerAddress)) return false;
  // Without a configured address, the one the peer used is the one that works.
  if (_publicAddress.empty() && !dialedHost.empty()) {
    // Filled in before _prove runs, because the proof line prints this address.
    _publicAddress = withDefaultPort(hostOf(dialedHost));
  }
  _prove(peerAddress);
  return true;
}

bool InboundProof::dialedBack(std::string_view peerAddress) {
  if (_proven) return false;
  _prove(peerAddress);
  return true;
}

void InboundProof::_prove(std::string_view peerAddress) {
  _proven = true;
  _method = provenMethod(_method);
  spdlog::info("{}", inboundProofLine(peerAddress, _publicAddress, _method));
}

std::string provenMethod(std::string_view method) {
  if (method.starts_with("circuit-relay")) return "direct-inbound";
  std::string out(method);
  constexpr std::string_view kUnverified = "-unverified";
  // Searches again after each erase, so repeated markers go too: "direct-unverified" becomes
  // "direct".
  for (auto at = out.find(kUnverified); at != std::string::npos; at = out.find(kUnverified)) {
    out.erase(at, kUnverified.size());
  }
  return out;
}

std::string inboundProofLine(std::string_view peerAddress, std::string_view publicAddress,
                             std::string_view method) {
  return "      ✓ Inbound reachability PROVEN by " +
         (peerAddress.empty() ? std::string("a peer") : std::string(peerAddress)) +
         " — now advertising " + std::string(publicAddress) + " (" + std::string(method) + ")";
}

bool isPublicAddress(std::string_view ip) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  // An IPv4 address wrapped in IPv6 is unwrapped first, so that it meets the IPv4 ranges below.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_unspecified() || address.is_loopback() || address.is_multicast()) return false;
  if (address.is_v4()) {
    const auto bits = address.to_v4().to_uint();
    const auto in = [bits](std::uint32_t network, int prefix) {
      // A /12 gives the mask 0xFFF00000, so 0xAC140101 becomes 0xAC100000 and counts as private.
      // Prefix 0 is split off because shifting 32 bits by 32 is undefined.
      const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
      return (bits & mask) == network;
    };
    return !(in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||  // private
             in(0xA9FE0000, 16) ||                                             // link-local
             in(0x64400000, 10) ||                                             // CGNAT
             in(0x00000000, 8) || in(0xFFFFFFFF, 32));
  }
  const auto v6 = address.to_v6();
  const auto first = v6.to_bytes()[0];
  return !(v6.is_link_local() || (first & 0xFE) == 0xFC);  // fe80::/10, fc00::/7
}

}  // namespace mox::node::mesh
