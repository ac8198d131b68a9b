#pragma once
// Site sign-in across the mesh: registrations, sessions and links go to every verified peer, and
// a peer just met is handed what this node holds, so a pairing code a site opened on one node
// can be checked and confirmed on any other.

#include "mesh/peer_network.h"
#include "site_login/site_login_engine.h"

namespace mox::node {

void connectSiteLoginToMesh(SiteLoginEngine& siteLogin, mesh::PeerNetwork& network);

}  // namespace mox::node
