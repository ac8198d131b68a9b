/*
 * Joins the sign-in engine to the mesh both ways: its broadcasts go out to peers, their records
 * come back to receive, and a new peer is sent syncMessages.
 */
#include "site_login/site_login_peers.h"

namespace mox::node {

void connectSiteLoginToMesh(SiteLoginEngine& siteLogin, mesh::PeerNetwork& network) {
  // The callbacks capture by reference, so both objects must outlive them.
  siteLogin.setBroadcast(
      [&network](std::string_view type, const json::Json& body) { network.broadcast(type, body); });
  for (const auto type : site_login::kPeerTypes) {
    network.registerHandler(type, [&siteLogin, type](const mesh::PeerMessage& message) {
      siteLogin.receive(type, message.body, message.from);
    });
  }
  network.addPeerListener(
      [&siteLogin, &network](const mesh::PeerInfo& peer) {
        for (const auto& [type, body] : siteLogin.syncMessages()) {
          network.sendTo(peer.nodeId, type, body);
        }
      },
      {});
}

}  // namespace mox::node
