#pragma once
// An engine whose records every node holds alike (governance, justice) across the mesh: what the
// engine makes goes to every verified peer, the peer messages of its types reach it, and a peer
// just met is handed what this node holds, so a node that was away catches up with what it
// missed.
//
// The engine provides:
//   setBroadcast(fn)              fn(type, body) is how it sends to every peer
//   receive(type, body, fromNode) applies one peer message, idempotent by the record's id
//   syncBodies()                  the bodies of its sync type for a peer just met, in order

#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "mesh/peer_network.h"

namespace mox::node::mesh {

template <class Engine>
concept MeshEngine = requires(Engine& engine, std::string_view type, const json::Json& body,
                              const std::string& fromNode) {
  engine.setBroadcast([](std::string_view, const json::Json&) {});
  engine.receive(type, body, fromNode);
  { engine.syncBodies() } -> std::convertible_to<std::vector<json::Json>>;
};

// `types`: every peer message type the engine receives, `syncType` among them.
template <MeshEngine Engine>
void connectToMesh(Engine& engine, PeerNetwork& network, std::span<const std::string_view> types,
                   std::string_view syncType) {
  engine.setBroadcast(
      [&network](std::string_view type, const json::Json& body) { network.broadcast(type, body); });
  for (const auto type : types) {
    network.registerHandler(type, [&engine, type](const PeerMessage& message) {
      engine.receive(type, message.body, message.from);
    });
  }
  network.addPeerListener(
      [&engine, &network, syncType](const PeerInfo& peer) {
        for (const auto& body : engine.syncBodies()) network.sendTo(peer.nodeId, syncType, body);
      },
      {});
}

}  // namespace mox::node::mesh
