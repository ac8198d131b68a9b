#pragma once
// Direct messages between citizens: sending (the payload passes through, sealed, and is never
// kept), read receipts, emoji reactions, and the public look-ups a conversation needs (the
// peer's messaging key and palm name). Every request acts for the citizen of the connection.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "gateway/citizen_gateway.h"
#include "messaging/messaging_store.h"

namespace mox::node {

class MessagingEngine {
 public:
  // The longest payload accepted, in characters as the app counts them.
  static constexpr std::size_t kMaxPayloadCharacters = 262'144;

  // How a message handed to another node fared.
  enum class ForwardOutcome {
    Acknowledged,  // that node delivered it and said so in time: "delivered"
    Pending,       // handed over, no acknowledgement in time: "forwarded"
    Failed,        // could not be handed over: the recipient is offline for the sender
  };
  // Hands MESSAGE_INCOMING to the node where the recipient was last seen. The peer mesh
  // installs it; without one, a recipient not connected here is offline. It is called while the
  // sender's MESSAGE_SEND is the current request (RequestScope), which travels with it.
  using Forwarder = std::function<asio::awaitable<ForwardOutcome>(const json::Json& incoming,
                                                                  std::string_view recipientId)>;
  // Hears each reaction a citizen adds or removes here, for the other nodes that carried the
  // message.
  using ReactionListener =
      std::function<void(const std::string& messageId, const std::string& reactorId,
                         const std::string& emoji, bool add)>;

  MessagingEngine(CitizenGateway& gateway, DatabaseSource database);

  void setForwarder(Forwarder forwarder) { _forwarder = std::move(forwarder); }
  void setReactionListener(ReactionListener listener) { _reactionListener = std::move(listener); }
  void registerHandlers();

  // Another node delivered MESSAGE_INCOMING for a citizen of this one: its metadata is kept as
  // for a message sent here, so reactions and receipts find their way back.
  void recordArrived(const json::Json& incoming, const std::string& recipientId);
  // A reaction made on another node: applied when this node carried the message and the reactor
  // is one of its two parties; its parties connected here get the update.
  void applyReaction(const std::string& messageId, const std::string& reactorId,
                     const std::string& emoji, bool add);

  // The six emoji a reaction may be.
  static bool isReactionEmoji(std::string_view emoji);

  MessagingStore& store() { return _store; }

 private:
  asio::awaitable<void> _send(const GatewayCall& call);
  void _read(const GatewayCall& call);
  void _react(const GatewayCall& call, bool add);
  void _publicKey(const GatewayCall& call);
  void _palmName(const GatewayCall& call);

  void _sendResult(Session& session, const std::string& messageId, bool success,
                   std::string_view status, std::string_view error = {});

  CitizenGateway& _gateway;
  json::Json _reactionUpdate(const std::string& messageId, bool forReactor);

  MessagingStore _store;
  Forwarder _forwarder;
  ReactionListener _reactionListener;
};

}  // namespace mox::node
