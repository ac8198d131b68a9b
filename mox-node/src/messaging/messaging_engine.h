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
  // Hands MESSAGE_INCOMING to the node where the recipient is present. The peer mesh installs
  // it; without one, a citizen present elsewhere is offline for this node.
  using Forwarder = std::function<asio::awaitable<ForwardOutcome>(
      const json::Json& incoming, std::string_view recipientId, const RemotePresence& where)>;

  MessagingEngine(CitizenGateway& gateway, DatabaseSource database);

  void setForwarder(Forwarder forwarder) { _forwarder = std::move(forwarder); }
  void registerHandlers();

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
  MessagingStore _store;
  Forwarder _forwarder;
};

}  // namespace mox::node
