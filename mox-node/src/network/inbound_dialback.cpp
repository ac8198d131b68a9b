#include "network/inbound_dialback.h"

#include <spdlog/spdlog.h>

#include "gateway/node_pool.h"

namespace mox::node::network {

using json::Json;

InboundDialBack::InboundDialBack(asio::io_context& io, mesh::PeerMesh& mesh)
    : _io(io), _mesh(mesh) {
  _mesh.addPeerListener([this](const mesh::PeerInfo& peer) { _onPeerJoined(peer); }, nullptr);
  _mesh.registerAsyncHandler(kReachDialBack,
                             [this](const mesh::PeerMessage& message) { return _answer(message); });
  _mesh.setDialBackListener(
      [this](const std::string& nodeId, const std::string& remote, const std::string&) {
        if (_asked.contains(nodeId)) _mesh.reachability().dialedBack(remote);
      });
}

InboundDialBack::~InboundDialBack() {
  *_alive = false;
}

void InboundDialBack::_onPeerJoined(const mesh::PeerInfo& peer) {
  if (_asking || _meshAddress.empty() || _mesh.reachability().proven()) return;
  _asking = true;
  asio::co_spawn(_io, _ask(peer.nodeId), asio::detached);
}

asio::awaitable<void> InboundDialBack::_ask(std::string nodeId) {
  const auto alive = _alive;
  _asked.insert(nodeId);
  spdlog::info("[NET] Asking peer {} to dial {} back", nodeId.substr(0, 12), _meshAddress);
  Json body{{"address", _meshAddress}};
  auto request = _mesh.request(nodeId, kReachDialBack, std::move(body), kDialTimeout * 2);
  const auto answer = co_await std::move(request);
  if (!*alive) co_return;
  _asking = false;
  _asked.erase(nodeId);
  if (!_mesh.reachability().proven()) {
    const bool reached = answer && json::getBool(answer->body, "reached");
    spdlog::info("[NET] Peer {} could {}reach {}", nodeId.substr(0, 12), reached ? "" : "not ",
                 _meshAddress);
  }
}

asio::awaitable<void> InboundDialBack::_answer(mesh::PeerMessage message) {
  const auto alive = _alive;
  const auto address = json::getString(message.body, "address");
  const auto peer = _mesh.peer(message.from);
  const auto now = std::chrono::steady_clock::now();
  const auto last = _answered.find(message.from);
  const bool tooSoon = last != _answered.end() && now - last->second < kAnswerInterval;
  // Only the asker's own host: a dial-back is no way to make this node connect elsewhere.
  if (!peer || tooSoon || hostOf(address).empty() || hostOf(address) != hostOf(peer->meshAddress)) {
    _mesh.reply(message, kReachDialBackResult, Json{{"reached", false}});
    co_return;
  }
  _answered[message.from] = now;
  auto dial = _mesh.dialBack(address, kDialTimeout);
  const auto reachedId = co_await std::move(dial);
  if (!*alive) co_return;
  _mesh.reply(message, kReachDialBackResult, Json{{"reached", reachedId == message.from}});
}

}  // namespace mox::node::network
