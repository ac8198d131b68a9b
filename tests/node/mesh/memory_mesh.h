#pragma once
// Test support: peer meshes in memory. Each MemoryNode is a real PeerMesh with a key of its own;
// MemoryNetwork joins them with link pairs that hand frames to the other end through the event
// loop, as the TLS transport does, so the handshake, the checks and the dialling logic run as
// in a node, without sockets.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "mesh/peer_mesh.h"
#include "mesh/peer_messages.h"

namespace mox::node::mesh::test {

using json::Json;

class MemoryLink final : public ws::Link, public std::enable_shared_from_this<MemoryLink> {
 public:
  MemoryLink(asio::io_context& io, std::uint64_t id, std::string remote, PeerMesh& owner)
      : _io(io), _id(id), _remote(std::move(remote)), _owner(owner) {}

  static void pair(const std::shared_ptr<MemoryLink>& a, const std::shared_ptr<MemoryLink>& b) {
    a->_twin = b;
    b->_twin = a;
  }

  std::uint64_t id() const override { return _id; }
  const std::string& remoteAddress() const override { return _remote; }
  bool isOpen() const override { return !closeCode && !_gone; }
  void sendText(std::string text) override {
    if (!isOpen()) return;
    auto frame = *json::parse(text);
    sent.push_back(frame);
    if (text.size() > kMaxPeerMessageBytes) {
      // As the socket's reader does: a frame over the cap ends the connection ("message too
      // big"), after the frames sent before it.
      asio::post(_io, [twin = _twin] {
        if (auto other = twin.lock()) other->close(1009, "message too big");
      });
      return;
    }
    asio::post(_io, [twin = _twin, frame]() mutable {
      if (auto other = twin.lock(); other && other->isOpen()) {
        if (other->holdIf && other->holdIf(frame)) {
          other->held.push_back(std::move(frame));
          return;
        }
        other->_owner.linkFrame(other, std::move(frame));
      }
    });
  }
  // Hands the frames kept back by `holdIf` to this end's mesh, in order, and holds no more:
  // frames that one connection carries can arrive after those of another.
  void releaseHeld() {
    holdIf = nullptr;
    for (auto& frame : std::exchange(held, {})) {
      asio::post(_io, [self = shared_from_this(), frame = std::move(frame)]() mutable {
        if (self->isOpen()) self->_owner.linkFrame(self, std::move(frame));
      });
    }
    if (std::exchange(_closeHeld, false)) {
      asio::post(_io, [self = shared_from_this()] { self->_end(); });
    }
  }
  void ping() override {
    ++pings;
    asio::post(_io, [self = shared_from_this()] {
      if (self->isOpen() && !self->silentFarEnd) self->_owner.linkAlive(self);
    });
  }
  void close(std::uint16_t code, std::string reason) override {
    if (!isOpen()) return;
    closeCode = code;
    closeReason = std::move(reason);
    _end();
    if (auto other = _twin.lock(); other && other->isOpen()) {
      other->peerCloseCode = code;
      // As on a socket, the close comes after the frames sent before it.
      if (other->holdIf) {
        other->_closeHeld = true;
      } else {
        other->_end();
      }
    }
  }
  // The far end vanished without a close (a killed process).
  void drop() {
    _end();
    if (auto other = _twin.lock()) other->_end();
  }

  std::vector<Json> ofType(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& f : sent) {
      if (json::getString(f, "type") == type) out.push_back(f);
    }
    return out;
  }

  std::vector<Json> sent;
  std::optional<std::uint16_t> closeCode;      // closed from this end
  std::optional<std::uint16_t> peerCloseCode;  // closed from the other end
  std::string closeReason;
  int pings = 0;
  bool silentFarEnd = false;  // pings go unanswered
  // Frames arriving at this end for which it is true wait in `held` until releaseHeld.
  std::function<bool(const Json&)> holdIf;
  std::vector<Json> held;
  // Takes the frames the signers seal straight from their threads, as the TLS transport does:
  // they join the others on the loop, in the order sent.
  bool fromAnyThread = false;
  bool takesFramesFromAnyThread() const override { return fromAnyThread; }
  void sendFromAnyThread(std::vector<std::string> texts) override {
    asio::post(_io, [self = shared_from_this(), texts = std::move(texts)]() mutable {
      for (auto& text : texts) self->sendText(std::move(text));
    });
  }
  std::string ownerNode;  // node ids of the two ends, for finding links in tests
  std::string farNode;

 private:
  void _end() {
    if (_gone) return;
    _gone = true;
    asio::post(_io, [self = shared_from_this()] { self->_owner.linkClosed(self); });
  }

  asio::io_context& _io;
  std::uint64_t _id;
  std::string _remote;
  PeerMesh& _owner;
  std::weak_ptr<MemoryLink> _twin;
  bool _gone = false;
  bool _closeHeld = false;  // the far end closed while frames were held
};

struct MemoryNode {
  // `dialSharedPrivate`: whether it dials the loopback addresses peers share, as every node of a
  // memory network listens at one.
  MemoryNode(asio::io_context& io, std::uint16_t port, std::vector<std::string> bootstrap = {},
             std::string network = "test-network", bool dialSharedPrivate = true) {
    keys = crypto::ed25519Generate();
    nodeId = crypto::sha256Hex(crypto::asBytes(keys.publicKey));
    MeshSettings settings;
    settings.port = port;
    settings.citizenPort = static_cast<std::uint16_t>(port + 1);
    settings.network = std::move(network);
    settings.bootstrap = std::move(bootstrap);
    settings.dialSharedPrivate = dialSharedPrivate;
    MeshTimings timings;
    mesh = std::make_unique<PeerMesh>(
        io,
        MeshIdentity{
            [id = nodeId] { return id; }, [key = keys.publicKey] { return key; },
            [seed = keys.seed](crypto::ByteView m) { return *crypto::ed25519Sign(seed, m); }},
        settings, timings);
    mesh->setClocks([this] { return steady; }, [this] { return wallMs; });
  }

  void advance(std::chrono::milliseconds by) {
    steady += by;
    wallMs += by.count();
  }

  // A message signed with this node's key, as its mesh would send it to `to`.
  Json seal(const PeerMessage& message) const {
    return sealPeerMessage(
        message, [seed = keys.seed](crypto::ByteView m) { return *crypto::ed25519Sign(seed, m); });
  }

  crypto::Ed25519KeyPair keys;
  std::string nodeId;
  std::unique_ptr<PeerMesh> mesh;
  std::chrono::steady_clock::time_point steady{};
  std::int64_t wallMs = 1'700'000'000'000;
};

// Nodes listening at 127.0.0.1:<port>; dials to a port nobody listens at fail.
class MemoryNetwork {
 public:
  explicit MemoryNetwork(asio::io_context& io) : _io(io) {}

  void attach(MemoryNode& node, std::uint16_t port) {
    _listening[port] = &node;
    node.mesh->setDialer(
        [this, &node](const std::string&, std::uint16_t to, ws::Server::DialDone done) {
          auto target = _listening.find(to);
          if (target == _listening.end() || !_up[to]) {
            asio::post(_io, [done] { done(nullptr, "connection refused"); });
            ++refusedDials;
            ++refusedAt[to];
            return;
          }
          auto ours = std::make_shared<MemoryLink>(_io, ++_nextId, "127.0.0.1", *node.mesh);
          auto theirs =
              std::make_shared<MemoryLink>(_io, ++_nextId, "127.0.0.1", *target->second->mesh);
          MemoryLink::pair(ours, theirs);
          ours->ownerNode = theirs->farNode = node.nodeId;
          ours->farNode = theirs->ownerNode = target->second->nodeId;
          links.push_back(ours);
          links.push_back(theirs);
          if (onAccept) onAccept(*theirs);
          auto* acceptor = target->second->mesh.get();
          asio::post(_io, [acceptor, theirs, ours, done] {
            acceptor->linkOpened(theirs, false, {});
            done(ours, {});
          });
        });
    _up[port] = true;
  }
  // Whether dials to the port are answered (a node that is down refuses them).
  void setUp(std::uint16_t port, bool up) { _up[port] = up; }

  // The open links of `from`'s mesh whose far end belongs to `to`'s mesh.
  std::vector<std::shared_ptr<MemoryLink>> linksBetween(const MemoryNode& from,
                                                        const MemoryNode& to) const {
    std::vector<std::shared_ptr<MemoryLink>> out;
    for (const auto& link : links) {
      if (link->isOpen() && link->ownerNode == from.nodeId && link->farNode == to.nodeId) {
        out.push_back(link);
      }
    }
    return out;
  }

  std::vector<std::shared_ptr<MemoryLink>> links;
  // Called with the accepting end of each link as it is made.
  std::function<void(MemoryLink&)> onAccept;
  int refusedDials = 0;
  std::map<std::uint16_t, int> refusedAt;

 private:
  asio::io_context& _io;
  std::map<std::uint16_t, MemoryNode*> _listening;
  std::map<std::uint16_t, bool> _up;
  std::uint64_t _nextId = 0;
};

// Runs the loop until nothing is left to do.
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
  io.restart();
}

}  // namespace mox::node::mesh::test
