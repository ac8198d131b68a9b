#pragma once
// Inbound proof on request. A node that no peer has reached from outside yet asks a verified
// peer to dial its advertised mesh address back; the dial-back link that then arrives from that
// peer proves the address works (the mesh's PROVEN line). It answers the same request of other
// nodes, dialling only the host their own link comes from, at most once a minute per node, so
// no peer can aim it at a third machine.

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "mesh/peer_mesh.h"
#include "startup/asio.h"

namespace mox::node::network {

inline constexpr std::string_view kReachDialBack = "REACH_DIALBACK";
inline constexpr std::string_view kReachDialBackResult = "REACH_DIALBACK_RESULT";

class InboundDialBack {
 public:
  static constexpr std::chrono::milliseconds kDialTimeout{10'000};
  static constexpr std::chrono::seconds kAnswerInterval{60};

  InboundDialBack(asio::io_context& io, mesh::PeerMesh& mesh);
  ~InboundDialBack();

  // Where peers should reach this node's mesh; nothing is asked without one.
  void setMeshAddress(std::string address) { _meshAddress = std::move(address); }

 private:
  void _onPeerJoined(const mesh::PeerInfo& peer);
  asio::awaitable<void> _ask(std::string nodeId);
  asio::awaitable<void> _answer(mesh::PeerMessage message);

  asio::io_context& _io;
  mesh::PeerMesh& _mesh;
  std::string _meshAddress;
  std::set<std::string> _asked;  // peers asked whose dial-back may still arrive
  bool _asking = false;
  std::map<std::string, std::chrono::steady_clock::time_point> _answered;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace mox::node::network
