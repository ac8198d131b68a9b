/*
 * Handles the direct-message requests that arrive on citizens' gateway connections. A send is
 * checked, pushed to the recipient or handed to the forwarder, and then leaves its metadata in the
 * store. Read receipts and reactions look that record up to learn who the two parties are, so what
 * they may do depends on what was recorded earlier. Messages and reactions from other nodes come
 * in through recordArrived and applyReaction and end in the same store. Nothing is handled until
 * registerHandlers has run, while the forwarder and the reaction listener are optional.
 */
#include "messaging/messaging_engine.h"

#include <array>

#include <spdlog/spdlog.h>

#include "gateway/engine_kit.h"

namespace mox::node {
namespace {

using json::Json;

// 👍 ❤️ 😂 😮 😢 🔥 — the heart with its emoji presentation selector, as the app sends
// it.
constexpr std::array<std::string_view, 6> kReactionEmoji{
    "\xF0\x9F\x91\x8D", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xF0\x9F\x98\x82",
    "\xF0\x9F\x98\xAE", "\xF0\x9F\x98\xA2",         "\xF0\x9F\x94\xA5"};

}  // namespace

MessagingEngine::MessagingEngine(CitizenGateway& gateway, DatabaseSource database)
    : _gateway(gateway), _store(std::move(database)) {}

// Compares whole byte strings, with no Unicode normalisation. The heart is listed as six bytes, so
// the bare three-byte heart without its presentation selector is refused.
bool MessagingEngine::isReactionEmoji(std::string_view emoji) {
  for (const auto allowed : kReactionEmoji) {
    if (emoji == allowed) return true;
  }
  return false;
}

// The handlers capture a bare this, so the engine must stay at the same address for as long as the
// gateway can call them.
void MessagingEngine::registerHandlers() {
  // Sending is the one asynchronous handler, because it may have to wait for another node to
  // answer. The others finish within the call.
  _gateway.registerAsyncHandler("MESSAGE_SEND",
                                [this](const GatewayCall& call) { return _send(call); });
  _gateway.registerHandler("MESSAGE_READ", [this](const GatewayCall& call) { _read(call); });
  _gateway.registerHandler("MESSAGE_REACT",
                           [this](const GatewayCall& call) { _react(call, true); });
  _gateway.registerHandler("MESSAGE_UNREACT",
                           [this](const GatewayCall& call) { _react(call, false); });
  _gateway.registerHandler("PUBLIC_KEY_QUERY",
                           [this](const GatewayCall& call) { _publicKey(call); });
  _gateway.registerHandler("PALM_NAME_QUERY", [this](const GatewayCall& call) { _palmName(call); });
}

// Gives the id under both field names, since requests may use either. The error field is left out
// altogether when there is none, so its presence alone marks a refusal or an offline recipient.
void MessagingEngine::_sendResult(Session& session, const std::string& messageId, bool success,
                                  std::string_view status, std::string_view error) {
  Json fields{{"message_id", messageId},
              {"msg_id", messageId},
              {"success", success},
              {"status", std::string(status)},
              {"ts", _gateway.nowMs()}};
  if (!error.empty()) fields["error"] = std::string(error);
  _gateway.send(session, "MESSAGE_SEND_RESULT", fields);
}

asio::awaitable<void> MessagingEngine::_send(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& frame = call.frame;
  // Read before any check so that every refusal below can name the message it answers. A request
  // without an id gets its refusal with an empty one.
  const auto messageId = firstText(frame, {"message_id", "msg_id"}).value_or("");
  if (!session.signedHello()) {
    _sendResult(session, messageId, false, "error", "SIGNATURE_REQUIRED");
    co_return;
  }
  // The sender is the connection's citizen; a request that names somebody else is refused.
  if (namesAnotherActor(call, {"from_quendal_id", "from_id"})) {
    _sendResult(session, messageId, false, "error", "SENDER_MISMATCH");
    co_return;
  }
  const auto recipientId = firstText(frame, {"to_quendal_id", "to_id"});
  const auto payload = firstText(frame, {"encrypted_payload", "content"});
  // firstText passes over empty texts, so an empty recipient or payload counts as missing here.
  if (messageId.empty() || !recipientId || !payload) {
    _sendResult(session, messageId, false, "error", "MISSING_FIELDS");
    co_return;
  }
  if (!isValidRecordId(messageId)) {
    _sendResult(session, messageId, false, "error", "INVALID_MSG_ID");
    co_return;
  }
  // The limit counts UTF-16 units, not bytes: a thumbs-up is four bytes of UTF-8 but two units. A
  // payload of exactly 262,144 units still passes.
  if (utf16Length(*payload) > kMaxPayloadCharacters) {
    _sendResult(session, messageId, false, "error", "MESSAGE_TOO_LARGE");
    co_return;
  }

  const auto now = _gateway.nowMs();
  // The record starts as "offline" and is changed only by proof of something better, so a failed
  // hand-over, or having no forwarder, needs no branch of its own.
  DirectMessageRecord record{messageId,
                             session.citizenId(),
                             *recipientId,
                             firstText(frame, {"message_type", "media_type"}).value_or("text"),
                             firstMillis(frame, {"sent_at", "timestamp"}).value_or(now),
                             "offline"};
  // The payload travels in this frame only: it is pushed, never queued or stored.
  const auto incoming =
      _gateway.makeFrame("MESSAGE_INCOMING", Json{{"message_id", record.messageId},
                                                  {"from_quendal_id", record.senderId},
                                                  {"encrypted_payload", *payload},
                                                  {"message_type", record.messageType},
                                                  {"sent_at", record.sentAt}});
  // The push result is compared with zero: anything above it means the recipient was reached here,
  // and the forwarder is then not asked.
  if (_gateway.push(record.recipientId, incoming) > 0) {
    record.status = "delivered";
  } else if (_forwarder) {
    // The recipient's node checks the sender's signed request: it goes with the message.
    auto forwarding = [&] {
      // The scope lasts only for the call that creates the awaitable. It ends when the lambda
      // returns, before the co_await below, so it is not held open while this coroutine is
      // suspended and other requests run.
      const RequestScope request(session.citizenId(), frame);
      return _forwarder(incoming, record.recipientId);
    }();
    const auto outcome = co_await std::move(forwarding);
    // Failed matches neither test and leaves the status at "offline".
    if (outcome == ForwardOutcome::Acknowledged) record.status = "delivered";
    if (outcome == ForwardOutcome::Pending) record.status = "forwarded";
  }
  // Written once the outcome is known, and for offline attempts too. When the sender retries under
  // the same id, the store refreshes this row instead of adding another.
  _store.recordMessage(record, now);
  if (record.status == "offline") {
    // A "forwarded" message is reported as a success although its delivery is unconfirmed; only
    // "offline" tells the sender that the message did not get through.
    _sendResult(session, messageId, false, "offline", "RECIPIENT_OFFLINE");
  } else {
    _sendResult(session, messageId, true, record.status);
  }
}

void MessagingEngine::_read(const GatewayCall& call) {
  const auto& frame = call.frame;
  const auto messageId = firstText(frame, {"message_id", "msg_id"});
  // Without an id there is nothing to answer about, so the request is dropped silently.
  if (!messageId) return;
  // The reader is whoever this connection belongs to, whatever the frame says.
  const auto& readerId = call.session->citizenId();
  const auto readAt = firstMillis(frame, {"read_at"}).value_or(_gateway.nowMs());
  // Built on demand, because a reader who turns out not to be the recipient gets no receipt made
  // at all.
  auto receipt = [&] {
    return _gateway.makeFrame("MESSAGE_READ_RECEIPT", Json{{"message_id", *messageId},
                                                           {"reader_id", readerId},
                                                           {"read_at", readAt},
                                                           {"ts", _gateway.nowMs()}});
  };
  if (auto record = _store.message(*messageId)) {
    // Only the recipient can have read it, and the receipt goes to the real sender.
    if (record->recipientId != readerId) return;
    _store.setStatus(*messageId, "read");
    // A recorded sender is served through deliver-or-queue, while the unrecorded case below uses a
    // plain push and leaves nothing behind.
    _gateway.deliverOrQueue(record->senderId, receipt());
    return;
  }
  // A message this node did not carry: tell the named sender if they are here, keep nothing.
  const auto senderId = firstText(frame, {"from_quendal_id"});
  if (senderId && *senderId != readerId) _gateway.push(*senderId, receipt());
}

// Serves both adding and removing. Requests with missing fields, or additions that fail the
// checks, are dropped without an answer; only a citizen outside the conversation is told why.
void MessagingEngine::_react(const GatewayCall& call, bool add) {
  auto& session = *call.session;
  const auto& frame = call.frame;
  const auto messageId = firstText(frame, {"message_id", "msg_id"});
  const auto emoji = firstText(frame, {"emoji"});
  if (!messageId || !emoji) return;
  // These two conditions apply to additions only. A removal can at most delete the reactor's own
  // row, and does nothing if there is none.
  if (add && (!session.signedHello() || !isReactionEmoji(*emoji))) return;
  const auto& reactorId = session.citizenId();
  const auto record = _store.message(*messageId);

  // The party check needs a record. For a message this node has no record of, the reaction is
  // still stored, but only the reactor is sent the update, since the other party is unknown.
  if (record && reactorId != record->senderId && reactorId != record->recipientId) {
    // Reactions belong to the two people in the conversation.
    _gateway.send(session, "MESSAGE_REACTION_UPDATE",
                  Json{{"message_id", *messageId},
                       {"msg_id", *messageId},
                       {"success", false},
                       {"error", "NOT_A_PARTY"},
                       {"ts", _gateway.nowMs()}});
    return;
  }
  if (add) {
    _store.addReaction(*messageId, reactorId, *emoji, _gateway.nowMs());
  } else {
    _store.removeReaction(*messageId, reactorId, *emoji);
  }
  _gateway.push(reactorId, _reactionUpdate(*messageId, true));
  if (record) {
    // In a message to oneself, sender, recipient and reactor are the same citizen, so the
    // comparison below prevents a second update to them.
    const auto& other = reactorId == record->senderId ? record->recipientId : record->senderId;
    if (other != reactorId) _gateway.push(other, _reactionUpdate(*messageId, false));
  }
  if (_reactionListener) _reactionListener(*messageId, reactorId, *emoji, add);
}

// Reads the store afresh, so it has to be called after the change. The frame carries the full set
// of reactions rather than the difference, and only the reactor's copy has the success field.
Json MessagingEngine::_reactionUpdate(const std::string& messageId, bool forReactor) {
  Json fields{{"message_id", messageId}, {"msg_id", messageId}};
  if (forReactor) fields["success"] = true;
  fields["reactions"] = _store.reactions(messageId);
  fields["ts"] = _gateway.nowMs();
  return _gateway.makeFrame("MESSAGE_REACTION_UPDATE", fields);
}

// The status is "delivered" from the start, because this is called for a message that has already
// reached its recipient here. A missing type becomes "text" and a missing time becomes now; a bad
// id or an absent sender means nothing is recorded.
void MessagingEngine::recordArrived(const Json& incoming, const std::string& recipientId) {
  const auto now = _gateway.nowMs();
  const auto messageId = json::getString(incoming, "message_id");
  const auto senderId = json::getString(incoming, "from_quendal_id");
  if (!isValidRecordId(messageId) || senderId.empty()) return;
  _store.recordMessage(
      {messageId, senderId, recipientId, json::getString(incoming, "message_type", "text"),
       json::getInt(incoming, "sent_at", now), "delivered"},
      now);
}

// Repeats the party and emoji checks, since this path does not pass through _react. It never calls
// the reaction listener: doing so would broadcast the reaction again from every node that applied
// it.
void MessagingEngine::applyReaction(const std::string& messageId, const std::string& reactorId,
                                    const std::string& emoji, bool add) {
  const auto record = _store.message(messageId);
  if (!record || (reactorId != record->senderId && reactorId != record->recipientId)) return;
  if (add && !isReactionEmoji(emoji)) return;
  if (add) {
    _store.addReaction(messageId, reactorId, emoji, _gateway.nowMs());
  } else {
    _store.removeReaction(messageId, reactorId, emoji);
  }
  const auto update = _reactionUpdate(messageId, false);
  _gateway.push(record->senderId, update);
  // Skipped for a message to oneself, where the push above has already reached the only party.
  if (record->recipientId != record->senderId) _gateway.push(record->recipientId, update);
}

void MessagingEngine::_publicKey(const GatewayCall& call) {
  const auto targetId = firstText(call.frame, {"target_id"});
  if (!targetId) return;
  const auto key = _store.messagingKey(*targetId);
  // An unknown citizen and one without a published key both get an explicit null, so the asker
  // receives an answer either way.
  _gateway.send(*call.session, "PUBLIC_KEY_RESULT",
                Json{{"target_id", *targetId},
                     {"x25519_public_key_hex", key ? Json(*key) : Json(nullptr)},
                     {"ts", _gateway.nowMs()}});
}

void MessagingEngine::_palmName(const GatewayCall& call) {
  // Without an id in the request, citizens are asking for their own name. An unknown name comes
  // back as an empty text.
  const auto citizenId = firstText(call.frame, {"quendal_id"}).value_or(call.session->citizenId());
  _gateway.send(*call.session, "PALM_NAME_RESULT",
                Json{{"quendal_id", citizenId},
                     {"palm_name", _store.palmName(citizenId)},
                     {"ts", _gateway.nowMs()}});
}

}  // namespace mox::node
