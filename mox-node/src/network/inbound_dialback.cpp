#include "network/inbound_dialback.h"

#include <spdlog/spdlog.h>

#include "gateway/node_pool.h"

namespace mox::node::network {

using json::Json;

namespace {

bool bodyTooLong(const mesh::PeerMessage& message) {
  return message.body.dump().size() > kDialBackMaxBody;
}

}  // namespace

std::optional<std::string> dialBackTarget(const mesh::PeerMessage& request,
                                          std::string_view peerMeshAddress) {
  if (request.type != kReachDialBack || bodyTooLong(request)) return std::nullopt;
  const auto address = json::optString(request.body, "address");
  if (!address || address->empty() || address->size() > kDialBackMaxAddress) return std::nullopt;
  const auto host = hostOf(*address);
  if (host.empty() || !mesh::portOf(*address)) return std::nullopt;
  // Only the asker's own host: a dial-back is no way to make this node connect elsewhere.
  if (host != hostOf(peerMeshAddress)) return std::nullopt;
  return *address;
}

std::optional<bool> dialBackVerdict(const mesh::PeerMessage& answer) {
  if (answer.type != kReachDialBackResult || bodyTooLong(answer)) return std::nullopt;
  return json::optBool(answer.body, "reached");
}

InboundDialBack::InboundDialBack(asio::io_context& io, mesh::PeerMesh& mesh)
    : _io(io), _mesh(mesh) {
  _mesh.addPeerListener([this](const mesh::PeerInfo& peer) { _onPeerJoined(peer); }, nullptr);
  // Answered at once and dialled aside: the asker's other messages do not wait for the dial.
  _mesh.registerHandler(kReachDialBack,
                        [this](const mesh::PeerMessage& message) { _answer(message); });
  // A node shows it can be reached before the registry has admitted it.
  _mesh.openToAnyPeer(kReachDialBack);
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
  auto request = _mesh.request(nodeId, kReachDialBack, std::move(body), kAskTimeout);
  const auto answer = co_await std::move(request);
  if (!*alive) co_return;
  _asking = false;
  const auto verdict = answer ? dialBackVerdict(*answer) : std::nullopt;
  // The answer and the dial-back link come over two connections, in no fixed order: after a
  // "reached" the link may still be on its way, and it proves us when it comes.
  if (!verdict.value_or(false)) _asked.erase(nodeId);
  if (!_mesh.reachability().proven()) {
    if (answer && !verdict) {
      spdlog::warn("[NET] Peer {} answered the dial-back request with no verdict",
                   nodeId.substr(0, 12));
    }
    spdlog::info("[NET] Peer {} could {}reach {}", nodeId.substr(0, 12),
                 verdict.value_or(false) ? "" : "not ", _meshAddress);
  }
}

void InboundDialBack::_answer(const mesh::PeerMessage& message) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(_answered,
                [&](const auto& entry) { return now - entry.second >= kAnswerInterval; });
  const auto peer = _mesh.peer(message.from);
  const auto target = peer ? dialBackTarget(message, peer->meshAddress) : std::nullopt;
  if (!target || _answered.contains(message.from) || _dialling >= kMaxDialsAtOnce) {
    _mesh.reply(message, kReachDialBackResult, Json{{"reached", false}});
    return;
  }
  _answered[message.from] = now;
  ++_dialling;
  asio::co_spawn(_io, _dial(message, *target), asio::detached);
}

asio::awaitable<void> InboundDialBack::_dial(mesh::PeerMessage message, std::string address) {
  const auto alive = _alive;
  auto dial = _mesh.dialBack(std::move(address), kDialTimeout);
  const auto reachedId = co_await std::move(dial);
  if (!*alive) co_return;
  --_dialling;
  _mesh.reply(message, kReachDialBackResult, Json{{"reached", reachedId == message.from}});
}

}  // namespace mox::node::network
