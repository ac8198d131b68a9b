// Messaging, group, reaction, forum and name requests.

#include "requests/messaging_requests.h"

#include <QMetaObject>

#include <array>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "common/crypto/crypto.h"
#include "discovery/relay_entry.h"
#include "messaging/message_encryptor.h"
#include "messaging/palm_name_engine.h"
#include "platform/background.h"
#include "platform/diag.h"
#include "platform/owned_state_impl.h"
#include "platform/preferences.h"
#include "platform/qt_text.h"
#include "relay/paced_raw_write.h"

namespace mox::sdk::messaging_requests_detail {
// The names remembered between calls. Everything else in these requests lives only as long as its
// call.
struct State {
  // Other citizens' names: an empty entry means "asked, not known".
  std::map<QString, QString> nameCache;
  // Empty until getPalmName first works it out, and again after clearOwnPalmName.
  QString ownPalmName;
};
}  // namespace mox::sdk::messaging_requests_detail

// The instantiation needs the complete State above it, and must stand outside mox::sdk because the
// template belongs to mox::platform.
template class mox::platform::Owned<mox::sdk::messaging_requests_detail::State>;

namespace mox::sdk {

using json::Json;
using platform::diagLine;
using platform::Preferences;

namespace {

// Fetch the map through this function at each use instead of holding the reference across a
// co_await.
std::map<QString, QString>& nameCache() {
  return MessagingRequests::Instance::current().nameCache;
}
QString& ownPalmName() {
  return MessagingRequests::Instance::current().ownPalmName;
}

using platform::jsonText;
using platform::toQ;
using platform::toStd;

// Text of a member, or empty text when it is absent, null or of another kind.

std::vector<Json> listOf(const Json& reply, std::string_view key) {
  // A missing or non-array member gives an empty list, and entries that are not objects are
  // dropped: [{...}, null, "x"] yields one item. Callers test for a missing reply first, so an
  // empty list from them means the node did answer.
  const Json* list = json::find(reply, key);
  if (!list || !list->is_array()) return {};
  std::vector<Json> out;
  for (const auto& item : *list) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

QCoro::Task<std::optional<Json>> request(Json frame, const char* replyType,
                                         std::chrono::milliseconds wait,
                                         std::optional<QString> matchField = std::nullopt,
                                         std::optional<QString> matchValue = std::nullopt) {
  // With no match field, a reply is accepted by its type alone. The frame is a by-value parameter,
  // so it lives until the reply has come.
  auto job = RelayConnector::sendAndWait(frame, QString::fromLatin1(replyType), wait,
                                         std::move(matchField), std::move(matchValue));
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

// The prefix is followed by 16 upper-case hex digits from eight random bytes, so "POST-" gives a
// 21-character id.
QString newRecordId(const char* prefix) {
  return QString::fromLatin1(prefix) + toQ(crypto::randomHex(8)).toUpper();
}

// Adding and removing a reaction differ only in the frame type and the conversation id, and both
// are answered by the same update type, matched on the message.
QCoro::Task<bool> reaction(const char* type, std::optional<QString> conversationId, QString emoji,
                           QString messageId, QString otherPartyId) {
  Json frame = Json::object();
  frame["type"] = type;
  frame["message_id"] = toStd(messageId);
  frame["reactor_id"] = toStd(Preferences::getString(QStringLiteral("node_id")));
  frame["emoji"] = toStd(emoji);
  frame["other_quendal_id"] = toStd(otherPartyId);
  // Only adding a reaction supplies a conversation; for a removal the field is absent, not null.
  if (conversationId) frame["conversation_id"] = toStd(*conversationId);
  auto job = request(std::move(frame), "MESSAGE_REACTION_UPDATE", MessagingRequests::kReactionWait,
                     QStringLiteral("message_id"), messageId);
  std::optional<Json> reply = co_await std::move(job);
  // A missing reply and a refusal both become false, so the caller cannot tell them apart.
  co_return reply&& json::getBool(*reply, "success");
}

}  // namespace

// ---- direct messages -------------------------------------------------------------------

QCoro::Task<std::optional<Json>> MessagingRequests::sendDirectMessage(QString recipientId,
                                                                      QString messageId,
                                                                      QString encryptedPayload,
                                                                      QString messageType) {
  // The payload is sent as handed in; encrypting it is the caller's part. The message id also
  // comes from the caller and ties the result to this send when several are in flight.
  Json frame = Json::object();
  frame["type"] = "MESSAGE_SEND";
  frame["to_quendal_id"] = toStd(recipientId);
  frame["encrypted_payload"] = toStd(encryptedPayload);
  frame["message_type"] = toStd(messageType);
  frame["message_id"] = toStd(messageId);
  auto job = request(std::move(frame), "MESSAGE_SEND_RESULT", kMessageWait,
                     QStringLiteral("message_id"), messageId);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

// No reply is awaited: the result speaks of the sending side, not of the node having processed the
// receipt.
bool MessagingRequests::sendReadReceipt(QString senderId, QString messageId, qint64 readAtMs) {
  Json frame = Json::object();
  frame["type"] = "MESSAGE_READ";
  frame["from_quendal_id"] = toStd(senderId);
  frame["message_id"] = toStd(messageId);
  frame["read_at"] = readAtMs;
  // Behind the frames waiting for room under the node's limit: true once written or waiting.
  return sendRawPaced(std::move(frame));
}

// Asks the key cache first and the node second. Only a key that was found is cached, so an unknown
// citizen or a silent node is asked again at the next call.
QCoro::Task<std::optional<QString>> MessagingRequests::lookupMessagingKey(QString citizenId) {
  if (auto cached = MessageEncryptor::getCachedKey(toStd(citizenId))) co_return toQ(*cached);
  Json frame = Json::object();
  frame["type"] = "PUBLIC_KEY_QUERY";
  frame["target_id"] = toStd(citizenId);
  frame["target_quendal_id"] = toStd(citizenId);
  // The answer names the citizen it is about; another citizen's key answers another look-up.
  auto job = request(std::move(frame), "PUBLIC_KEY_RESULT", kKeyWait, QStringLiteral("target_id"),
                     citizenId);
  std::optional<Json> reply = co_await std::move(job);
  if (!reply) co_return std::nullopt;
  const QString key = jsonText(*reply, "x25519_public_key_hex");
  // An answer without a usable key ends like no answer; caching the empty text would make later
  // look-ups report a key.
  if (key.isEmpty()) co_return std::nullopt;
  MessageEncryptor::cacheKey(toStd(citizenId), toStd(key));
  co_return key;
}

// ---- groups --------------------------------------------------------------------------------

QCoro::Task<std::optional<std::vector<Json>>> MessagingRequests::listGroups(QString memberId) {
  Json frame = Json::object();
  frame["type"] = "GROUP_LIST";
  frame["member_id"] = toStd(memberId);
  auto job = request(std::move(frame), "GROUP_LIST_RESULT", kGroupWait);
  std::optional<Json> reply = co_await std::move(job);
  // Nothing means the node did not answer; an empty list means it answered without groups.
  if (!reply) co_return std::nullopt;
  co_return listOf(*reply, "groups");
}

QCoro::Task<std::optional<Json>> MessagingRequests::createGroup(QString creatorId, QString groupId,
                                                                QStringList memberIds,
                                                                QString name) {
  // Members are sent exactly as given. The creator travels in created_by and is not added to this
  // list.
  Json members = Json::array();
  for (const auto& id : memberIds) members.push_back(toStd(id));
  Json frame = Json::object();
  frame["type"] = "GROUP_CREATE";
  frame["group_id"] = toStd(groupId);
  frame["name"] = toStd(name);
  frame["created_by"] = toStd(creatorId);
  frame["member_ids"] = std::move(members);
  // Each answer, refusals included, names the group it is about: another creation running on
  // the same connection (another window, another sheet) must not end this one.
  auto job = request(std::move(frame), "GROUP_CREATED", kGroupWait, QStringLiteral("group_id"),
                     groupId);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<std::vector<Json>>> MessagingRequests::getGroupHistory(QString groupId) {
  Json frame = Json::object();
  frame["type"] = "GROUP_HISTORY";
  frame["group_id"] = toStd(groupId);
  // One request fetches at most this many messages as far as the frame asks; no further page is
  // requested here.
  frame["limit"] = kGroupHistoryLimit;
  auto job = request(std::move(frame), "GROUP_HISTORY_RESULT", kGroupWait,
                     QStringLiteral("group_id"), groupId);
  std::optional<Json> reply = co_await std::move(job);
  if (!reply) co_return std::nullopt;
  co_return listOf(*reply, "messages");
}

QCoro::Task<std::optional<Json>> MessagingRequests::sendGroupMessage(QString text, QString groupId,
                                                                     QString messageId) {
  // The envelopes are an object keyed by recipient, here with the single key "*" in place of one
  // entry per member.
  Json envelopes = Json::object();
  envelopes["*"] = toStd(text);  // the same content for every member
  Json frame = Json::object();
  frame["type"] = "GROUP_SEND";
  frame["msg_id"] = toStd(messageId);
  frame["group_id"] = toStd(groupId);
  frame["envelopes"] = std::move(envelopes);
  frame["media_type"] = "text";
  frame["timestamp"] = RelayConnector::nowMs();
  // Group messages are matched on msg_id, whereas direct messages and reactions use message_id;
  // the name must be the one the frame carries.
  auto job =
      request(std::move(frame), "MESSAGE_ACK", kMessageWait, QStringLiteral("msg_id"), messageId);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<Json>> MessagingRequests::addGroupMember(QString groupId,
                                                                   QString newMemberId) {
  Json frame = Json::object();
  frame["type"] = "GROUP_ADD_MEMBER";
  frame["group_id"] = toStd(groupId);
  frame["new_member_id"] = toStd(newMemberId);
  // The answer is a GROUP_UPDATE matched on the group, not a result type of its own.
  auto job =
      request(std::move(frame), "GROUP_UPDATE", kGroupWait, QStringLiteral("group_id"), groupId);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<void> MessagingRequests::leaveGroup(QString groupId) {
  // While offline the request is dropped without an error and is not kept for later. When
  // connected, only the sending is awaited, not an answer.
  if (!RelayConnector::isConnected()) co_return;
  Json frame = Json::object();
  frame["type"] = "GROUP_LEAVE";
  frame["group_id"] = toStd(groupId);
  co_await RelayConnector::send(frame);
}

// ---- reactions -----------------------------------------------------------------------------

QCoro::Task<bool> MessagingRequests::reactToMessage(QString conversationId, QString emoji,
                                                    QString messageId, QString otherPartyId) {
  auto job = reaction("MESSAGE_REACT", conversationId, emoji, messageId, otherPartyId);
  const bool done = co_await std::move(job);
  co_return done;
}

QCoro::Task<bool> MessagingRequests::unreactToMessage(QString emoji, QString messageId,
                                                      QString otherPartyId) {
  // A removal has no conversation to pass on, which leaves conversation_id out of the frame.
  auto job = reaction("MESSAGE_UNREACT", std::nullopt, emoji, messageId, otherPartyId);
  const bool done = co_await std::move(job);
  co_return done;
}

// ---- forum ---------------------------------------------------------------------------------
// The node names the text `body` and the screens read `content`: both travel, and the node
// answers with both.

QCoro::Task<std::optional<Json>> MessagingRequests::listForumPosts() {
  Json frame = Json::object();
  frame["type"] = "ENCLAVE_LIST";
  // The channel is fixed, and createForumPost writes to the same one, so new posts belong to the
  // list read here.
  frame["channel"] = "general";
  auto job = request(std::move(frame), "ENCLAVE_LIST_RESULT", kForumListWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<Json>> MessagingRequests::createForumPost(QString ownId, QString title,
                                                                    QString text) {
  Json frame = Json::object();
  frame["type"] = "ENCLAVE_POST";
  frame["quendal_id"] = toStd(ownId);
  frame["channel"] = "general";
  // The post id is made here and not handed to the caller separately; each call makes a new one,
  // so repeating a call sends a different post.
  frame["post_id"] = toStd(newRecordId("POST-"));
  frame["title"] = toStd(title);
  frame["content"] = toStd(text);
  frame["body"] = toStd(text);
  // A refusal carries no post id: matched by type.
  auto job = request(std::move(frame), "ENCLAVE_POST_RESULT", kForumWriteWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<std::vector<Json>>> MessagingRequests::getForumReplies(QString postId) {
  Json frame = Json::object();
  frame["type"] = "ENCLAVE_GET";
  frame["post_id"] = toStd(postId);
  // ENCLAVE_GET is answered by a type named after the replies, and only the replies are taken from
  // it.
  auto job = request(std::move(frame), "ENCLAVE_REPLIES_RESULT", kForumListWait,
                     QStringLiteral("post_id"), postId);
  std::optional<Json> reply = co_await std::move(job);
  if (!reply) co_return std::nullopt;
  co_return listOf(*reply, "replies");
}

QCoro::Task<std::optional<Json>> MessagingRequests::replyToForumPost(QString ownId, QString postId,
                                                                     QString text) {
  Json frame = Json::object();
  frame["type"] = "ENCLAVE_REPLY";
  frame["quendal_id"] = toStd(ownId);
  frame["post_id"] = toStd(postId);
  // The reply gets its own id, but the wait below is matched on the post it belongs to.
  frame["reply_id"] = toStd(newRecordId("REPLY-"));
  frame["content"] = toStd(text);
  frame["body"] = toStd(text);
  auto job = request(std::move(frame), "ENCLAVE_REPLY_RESULT", kForumWriteWait,
                     QStringLiteral("post_id"), postId);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

// ---- names ---------------------------------------------------------------------------------

QCoro::Task<QString> MessagingRequests::getPalmNameFromRelay(QString citizenId) {
  // Declared outside the try block so that the answer outlives it; after an exception it is still
  // empty and the method returns an empty name.
  std::optional<Json> reply;
  try {
    Json frame = Json::object();
    frame["type"] = "PALM_NAME_QUERY";
    frame["quendal_id"] = toStd(citizenId);
    auto job = request(std::move(frame), "PALM_NAME_RESULT", kPalmNameWait,
                       QStringLiteral("quendal_id"), citizenId);
    std::optional<Json> answer = co_await std::move(job);
    reply = std::move(answer);
  } catch (const std::exception& error) {
    diagLine(QStringLiteral("[PALM] name query failed: ") + QString::fromUtf8(error.what()));
  }
  if (!reply) co_return QString();
  const QString name = jsonText(*reply, "palm_name");
  // A name from the node has to pass the same validity check as a stored one; a malformed name
  // counts as unknown.
  co_return PalmNameEngine::isValidPalmName(name) ? name : QString();
}

// Starts at most one query per citizen for as long as the cache entry exists. A name already known
// calls onKnown at once, before this method returns; otherwise it is called when the query brings
// a name.
void MessagingRequests::prefetchPalmName(QString citizenId, std::function<void()> onKnown) {
  auto& cache = nameCache();
  if (auto it = cache.find(citizenId); it != cache.end()) {
    // An empty entry covers both a query still running and one that found nothing. In either case
    // this caller's onKnown is not kept, and no new query starts.
    if (!it->second.isEmpty() && onKnown) onKnown();
    return;
  }
  cache[citizenId] = QString();  // no second query while this one runs
  // The lambda takes its values as parameters, not captures: parameters are kept in the
  // coroutine's frame, while the closure is a temporary that is gone before the answer comes.
  platform::Background::detach(
      [](QString id, std::function<void()> callback) -> QCoro::Task<void> {
        auto job = getPalmNameFromRelay(id);
        const QString name = co_await std::move(job);
        // The cache is fetched again after the wait. An empty result is stored as well, which
        // keeps the citizen from being asked again.
        nameCache()[id] = name;
        if (!name.isEmpty() && callback) callback();
      }(std::move(citizenId), std::move(onKnown)),
      "NAMES");
}

// Reads the cache only and never starts a query; empty means not asked, still waiting or not
// known.
QString MessagingRequests::cachedPalmNameFor(const QString& citizenId) {
  const auto& cache = nameCache();
  auto it = cache.find(citizenId);
  return it == cache.end() ? QString() : it->second;
}

// Settles the own name once and then answers from memory. The order is: the name derived from the
// own ID, then a valid stored name, then the default.
QString MessagingRequests::getPalmName() {
  if (!ownPalmName().isEmpty()) return ownPalmName();
  const QString ownId = Preferences::getString(QStringLiteral("quendal_id"));
  const QString stored = Preferences::getString(QStringLiteral("palm_name"));
  // With an ID present, the derived name wins over the stored one, and the stored copy is
  // corrected only when it differs.
  if (!ownId.isEmpty()) {
    ownPalmName() = PalmNameEngine::fallbackName(ownId);
    if (stored != ownPalmName()) Preferences::setString(QStringLiteral("palm_name"), ownPalmName());
  } else if (!stored.isEmpty() && PalmNameEngine::isValidPalmName(stored)) {
    ownPalmName() = stored;
  } else {
    // The default is remembered but not written to the preferences. It would still be returned
    // after an ID appears, until clearOwnPalmName is called.
    ownPalmName() = kDefaultPalmName;
  }
  return ownPalmName();
}

// Unlike getPalmName, this neither derives nor stores anything, so it can be empty.
QString MessagingRequests::cachedOwnPalmName() {
  return ownPalmName();
}

// Forgets only the copy in memory; the stored preference stays. Call it when the own ID changes,
// so that the next getPalmName derives the name anew.
void MessagingRequests::clearOwnPalmName() {
  ownPalmName().clear();
}

QString MessagingRequests::getNickname(const QString& relayId) {
  return relayNickname(relayId);
}

// Checks the two text fields before passing a delivered message on. Absent or null values are let
// through; a number or object in either field drops the whole message with a log line.
void MessagingRequests::_handleMoxLinkDelivered(const Json& message) {
  for (const char* key : {"sender_quendal_id", "encrypted_payload"}) {
    const Json* value = json::find(message, key);
    if (value && !value->is_null() && !value->is_string()) {
      diagLine(QStringLiteral("[RELAY] MOX_LINK_DELIVERED dropped: %1 is not text")
                   .arg(QString::fromLatin1(key)));
      return;
    }
  }
  // Listeners run after the dispatcher has returned, like every other stream delivery.
  QMetaObject::invokeMethod(
      &RelayConnector::streams(),
      [message] {
        // The message is captured by copy because this runs later from the event loop, when the
        // dispatcher's reference may be gone. Each delivery goes out twice, first as a general
        // inbound frame and then on the message stream.
        Q_EMIT RelayConnector::streams().inboundFrame(message, FrameOrigin::mainSocket);
        Q_EMIT RelayConnector::streams().messageStream(message);
      },
      Qt::QueuedConnection);
}

// Sets these two hooks and leaves any others as they were. The lambdas capture nothing, so they
// can be kept for any length of time.
void MessagingRequests::fillHooks(RelayHooks& hooks) {
  hooks.onLinkDelivered = [](const Json& message) { _handleMoxLinkDelivered(message); };
  hooks.lookupMessagingKey = [](QString citizenId) { return lookupMessagingKey(citizenId); };
}

}  // namespace mox::sdk
