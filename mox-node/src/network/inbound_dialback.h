#pragma once
// Inbound proof on request. A node that no peer has reached from outside yet asks a verified
// peer to dial its advertised mesh address back; the dial-back link that then arrives from that
// peer proves the address works (the mesh's PROVEN line). It answers the same request of other
// nodes, dialling only the host their own link comes from, at most once a minute per node and
// a few at a time, so no peer can aim it at a third machine or keep it dialling.
//
// Requests and answers come from other nodes and are read strictly: a short body, an address
// that is one "host:port", a verdict that is a JSON boolean; anything else counts as nothing.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "mesh/peer_mesh.h"
#include "startup/asio.h"

namespace mox::node::network {

inline constexpr std::string_view kReachDialBack = "REACH_DIALBACK";
inline constexpr std::string_view kReachDialBackResult = "REACH_DIALBACK_RESULT";

// Bodies of either message longer than this (as JSON text) are not read.
inline constexpr std::size_t kDialBackMaxBody = 512;
// A DNS name of 253 characters, a colon and a port.
inline constexpr std::size_t kDialBackMaxAddress = 253 + 6;

// The address a peer asks to be dialled at, when this node may dial it: one "host:port" with a
// port, on the host of `peerMeshAddress` (where the peer's own link came from).
std::optional<std::string> dialBackTarget(const mesh::PeerMessage& request,
                                          std::string_view peerMeshAddress);
// What a peer answered: whether it reached us, nothing for an answer that is not one.
std::optional<bool> dialBackVerdict(const mesh::PeerMessage& answer);

class InboundDialBack {
 public:
  static constexpr std::chrono::milliseconds kDialTimeout{10'000};
  static constexpr std::chrono::milliseconds kAskTimeout = kDialTimeout * 2;
  static constexpr std::chrono::seconds kAnswerInterval{60};
  static constexpr std::size_t kMaxDialsAtOnce = 4;

  InboundDialBack(asio::io_context& io, mesh::PeerMesh& mesh);
  ~InboundDialBack();

  // Where peers should reach this node's mesh; nothing is asked without one.
  void setMeshAddress(std::string address) { _meshAddress = std::move(address); }

 private:
  void _onPeerJoined(const mesh::PeerInfo& peer);
  asio::awaitable<void> _ask(std::string nodeId);
  void _answer(const mesh::PeerMessage& message);
  asio::awaitable<void> _dial(mesh::PeerMessage message, std::string address);

  asio::io_context& _io;
  mesh::PeerMesh& _mesh;
  std::string _meshAddress;
  // Peers asked whose dial-back may still arrive: those asking now, and those that answered
  // that they reached us.
  std::set<std::string> _asked;
  bool _asking = false;
  // When each peer was last dialled back; entries older than kAnswerInterval are dropped.
  std::map<std::string, std::chrono::steady_clock::time_point> _answered;
  std::size_t _dialling = 0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace mox::node::network
