#pragma once
// Conversations between citizens of different nodes: a direct message goes to the node where
// its recipient was last seen (the citizen relay waits up to 5 s for that node to confirm it
// delivered it), and a reaction reaches every node that carried the message. Group messages,
// invitations and read receipts travel on their own through the gateway's deliver-or-queue.

#include "mesh/citizen_relay.h"
#include "mesh/peer_network.h"
#include "messaging/messaging_service.h"

namespace mox::node {

void connectMessagingToMesh(MessagingService& messaging, mesh::PeerNetwork& network,
                            mesh::CitizenRelay& relay);

}  // namespace mox::node
