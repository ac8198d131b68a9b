/*
 * Joins the messaging engine to the peer mesh in both directions. Outgoing messages go through the
 * relay and its outcome is translated for the engine; arriving ones are recorded there. Local
 * reactions are broadcast, and those from peers are applied after a check on where the reactor
 * lives.
 */
#include "messaging/messaging_peers.h"

#include <spdlog/spdlog.h>

namespace mox::node {
namespace {

using json::Json;
using Outcome = mesh::CitizenRelay::Outcome;

// Reduces the relay's six outcomes to the engine's three. QueuedThere is only Pending, because the
// other node holds the message but has not delivered it. QueuedHere counts as Failed, so the
// sender sees the recipient as offline.
asio::awaitable<MessagingEngine::ForwardOutcome> forwardMessage(
    asio::awaitable<Outcome> delivering) {
  const auto outcome = co_await std::move(delivering);
  switch (outcome) {
    case Outcome::DeliveredHere:
    case Outcome::DeliveredThere:
      co_return MessagingEngine::ForwardOutcome::Acknowledged;
    case Outcome::QueuedThere:
    case Outcome::Forwarded:
      co_return MessagingEngine::ForwardOutcome::Pending;
    case Outcome::QueuedHere:
    case Outcome::Offline:
      break;
  }
  co_return MessagingEngine::ForwardOutcome::Failed;
}

}  // namespace

void connectMessagingToMesh(MessagingService& messaging, mesh::PeerNetwork& network,
                            mesh::CitizenRelay& relay) {
  auto& messages = messaging.messages;
  // These callbacks keep references to the relay, the network and the engine, so all three must
  // outlive every call made through them.
  messages.setForwarder([&relay](const Json& incoming, std::string_view recipientId) {
    // Started now, while the sender's request is the one being handled: it travels along.
    return forwardMessage(relay.deliver(std::string(recipientId), incoming,
                                        mesh::CitizenRelay::Mode::PushOnly));
  });
  relay.onArrival("MESSAGE_INCOMING",
                  [&messages](const std::string& citizenId, const Json& frame, const std::string&) {
                    messages.recordArrived(frame, citizenId);
                  });

  // MESSAGE_REACTION {message_id, reactor_id, emoji, add}: a reaction made by a citizen of the
  // sending node, to be applied by every node that carried the message.
  messages.setReactionListener([&network](const std::string& messageId,
                                          const std::string& reactorId, const std::string& emoji,
                                          bool add) {
    network.broadcast(
        mesh::kMessageReaction,
        Json{{"message_id", messageId}, {"reactor_id", reactorId}, {"emoji", emoji}, {"add", add}});
  });
  network.registerHandler(mesh::kMessageReaction, [&messages,
                                                   &relay](const mesh::PeerMessage& message) {
    const auto messageId = json::getString(message.body, "message_id");
    const auto reactorId = json::getString(message.body, "reactor_id");
    const auto emoji = json::getString(message.body, "emoji");
    if (messageId.empty() || reactorId.empty() || emoji.empty()) return;
    // A node may speak only for citizens placed at it; otherwise any peer could react in the name
    // of anybody.
    if (!relay.placedAt(reactorId, message.from)) {
      spdlog::warn("[MESH] Refused a reaction from {}: {} is not a citizen of that node",
                   message.from.substr(0, 12), reactorId);
      return;
    }
    // A body without "add" is taken as an addition.
    messages.applyReaction(messageId, reactorId, emoji, json::getBool(message.body, "add", true));
  });
}

}  // namespace mox::node
