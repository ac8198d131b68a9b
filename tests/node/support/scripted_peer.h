#pragma once
// Test support: a peer of our own making, with a real Ed25519 key, speaking the mesh protocol
// over real TLS to a real node: it can sign as it should, or not. Header-only.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/util/time.h"
#include "gateway/tls_certificate.h"
#include "gateway/ws_server.h"
#include "mesh/peer_messages.h"
#include "operators/operator_engine.h"
#include "operators/operator_registry.h"

namespace mox::test {

namespace asio = boost::asio;
namespace mesh = ::mox::node::mesh;
using json::Json;
using namespace std::chrono_literals;

// A peer of our own making, speaking the mesh protocol over real TLS: it can sign as it should,
// or not.
class ScriptedPeer {
 public:
  ScriptedPeer() : _keys(crypto::ed25519Generate()) {
    nodeId = crypto::sha256Hex(crypto::asBytes(_keys.publicKey));
    node::ws::ServerEvents events;
    events.json = [this](const node::ws::LinkPtr&, Json&& frame, std::size_t) {
      std::lock_guard lock(_mutex);
      _frames.push_back(std::move(frame));
      _changed.notify_all();
    };
    events.closed = [this](const node::ws::LinkPtr&) {
      std::lock_guard lock(_mutex);
      _closed = true;
      _changed.notify_all();
    };
    _server = std::make_unique<node::ws::Server>(_io, _io.get_executor(), node::makeTlsIdentity("scripted-peer"),
                                           events);
    _thread = std::thread([this] {
      auto guard = asio::make_work_guard(_io);
      _io.run();
    });
  }
  ~ScriptedPeer() {
    std::promise<void> stopped;
    asio::post(_io, [&] {
      _server->stop();
      stopped.set_value();
    });
    stopped.get_future().wait();
    _io.stop();
    _thread.join();
  }

  // Dials the node and proves our key; returns the node's id once it proved its own.
  std::string join(std::uint16_t syncPort, const std::string& network) {
    std::promise<node::ws::LinkPtr> opened;
    asio::post(_io, [&] {
      _server->dial("127.0.0.1", syncPort,
                    [&](const node::ws::LinkPtr& link, const std::string&) { opened.set_value(link); });
    });
    _link = opened.get_future().get();
    if (!_link) return {};
    mesh::PeerHello hello;
    hello.nodeId = nodeId;
    hello.publicKeyHex = crypto::toHex(_keys.publicKey);
    hello.challenge = crypto::randomHex(32);
    hello.network = network;
    hello.version = "1.0.0";
    hello.meshPort = hello.citizenPort = 9;
    hello.ts = util::nowMs();
    hello.dialed = "127.0.0.1:" + std::to_string(syncPort);
    send(hello.toJson());
    const auto theirs = mesh::PeerHello::fromJson(next("PEER_HELLO"));
    if (!theirs) return {};
    const auto proof = crypto::ed25519Sign(
        _keys.seed, crypto::asBytes(mesh::proofText(network, theirs->challenge, nodeId, theirs->nodeId)));
    send(Json{{"type", "PEER_PROOF"}, {"signature", crypto::toHex(*proof)}});
    const auto signature = crypto::fromHex(json::getString(next("PEER_PROOF"), "signature"));
    const auto key = crypto::fromHex(theirs->publicKeyHex);
    if (!signature ||
        !crypto::ed25519Verify(
            *key, crypto::asBytes(mesh::proofText(network, hello.challenge, theirs->nodeId, nodeId)),
            *signature)) {
      return {};
    }
    return theirs->nodeId;
  }

  // A message of `type` to `to`, signed as it should be, with a fresh id and the time now.
  mesh::PeerMessage message(const std::string& to, const std::string& type, Json body) const {
    mesh::PeerMessage m;
    m.type = type;
    m.from = nodeId;
    m.to = to;
    m.id = mesh::newMessageId();
    m.ts = util::nowMs();
    m.body = std::move(body);
    return m;
  }
  Json seal(const mesh::PeerMessage& message) const {
    return mesh::sealPeerMessage(message, [this](crypto::ByteView text) { return sign(text); });
  }
  // Signs `text` with the peer's own key, as it signs its registry records.
  crypto::Bytes sign(crypto::ByteView text) const { return *crypto::ed25519Sign(_keys.seed, text); }
  std::string publicKeyHex() const { return crypto::toHex(_keys.publicKey); }

  // Asks `target` to vet this peer for `operatorId` and hands it the record its verdict makes,
  // as a node joining the network does; the status the record says ("" without a verdict).
  std::string registerAt(const std::string& target, const std::string& operatorId) {
    namespace ops = ::mox::node::operators;
    const auto ask =
        message(target, std::string(ops::kVetRequest), Json{{"operator_id", operatorId}});
    send(seal(ask));
    const auto answer = answerTo(ask.id);
    const auto* body = answer.is_object() ? json::find(answer, "body") : nullptr;
    const auto* verdict = body ? json::find(*body, "verdict") : nullptr;
    if (!verdict || !ops::verdictValid(*verdict, nodeId, operatorId)) return {};
    const auto record = ops::signRecord(nodeId, publicKeyHex(), operatorId, 1, {*verdict},
                                        util::nowMs(),
                                        [this](crypto::ByteView text) { return sign(text); });
    send(seal(message(target, std::string(ops::kRecord), Json{{"record", record}})));
    return json::getString(record, "status");
  }

  void send(const Json& frame) {
    asio::post(_io, [link = _link, text = json::compact(frame)] { link->sendText(text); });
  }
  // The answer to the message `id` (frames before it are skipped); a discarded value after 10 s.
  Json answerTo(const std::string& id) {
    std::unique_lock lock(_mutex);
    Json found(Json::value_t::discarded);
    _changed.wait_for(lock, 10s, [&] {
      while (!_frames.empty()) {
        auto frame = std::move(_frames.front());
        _frames.pop_front();
        if (json::getString(frame, "re") == id) {
          found = std::move(frame);
          return true;
        }
      }
      return _closed;
    });
    return found;
  }
  // The next frame of `type` (others are skipped); a discarded value after 10 s.
  Json next(const std::string& type) {
    std::unique_lock lock(_mutex);
    Json found(Json::value_t::discarded);
    _changed.wait_for(lock, 10s, [&] {
      while (!_frames.empty()) {
        auto frame = std::move(_frames.front());
        _frames.pop_front();
        if (json::getString(frame, "type") == type) {
          found = std::move(frame);
          return true;
        }
      }
      return _closed;
    });
    return found;
  }

  std::string nodeId;

 private:
  crypto::Ed25519KeyPair _keys;
  asio::io_context _io;
  std::unique_ptr<node::ws::Server> _server;
  std::thread _thread;
  node::ws::LinkPtr _link;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<Json> _frames;
  bool _closed = false;
};

}  // namespace mox::test
