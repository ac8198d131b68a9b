#pragma once
// Requests that serve messaging and naming: direct messages and read receipts, a peer's
// messaging key, groups, reactions, the citizens' forum, palm names (the own one, and other
// citizens' names kept for the life of the process) and the two-word nickname of a node.
//
// A missing answer is reported as nothing (std::nullopt), never as an empty list or a refusal,
// so that a screen can keep what it shows.

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "relay/relay_connector.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace messaging_requests_detail {
struct State;
}  // namespace messaging_requests_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::messaging_requests_detail::State>;

namespace mox::sdk {

class MessagingRequests {
 public:
  // The state behind these functions (the names learned); the start-up owns one.
  using Instance = platform::Owned<messaging_requests_detail::State>;

  static constexpr std::chrono::milliseconds kKeyWait{8'000};
  static constexpr std::chrono::milliseconds kMessageWait{10'000};
  static constexpr std::chrono::milliseconds kGroupWait{10'000};
  static constexpr std::chrono::milliseconds kReactionWait{6'000};
  static constexpr std::chrono::milliseconds kPalmNameWait{8'000};
  static constexpr std::chrono::milliseconds kForumListWait{8'000};
  static constexpr std::chrono::milliseconds kForumWriteWait{10'000};
  static constexpr int kGroupHistoryLimit = 50;
  static inline const QString kDefaultPalmName = QStringLiteral("MOX Citizen");
  static inline const QString kDefaultNickname = QStringLiteral("MOX Relay");

  MessagingRequests() = delete;

  // ---- direct messages
  // MESSAGE_SEND; the node's MESSAGE_SEND_RESULT for this message id (`success`, `status`
  // "delivered"/"forwarded"/"offline"/"error", `error`), or nothing.
  static QCoro::Task<std::optional<json::Json>> sendDirectMessage(QString recipientId,
                                                                  QString messageId,
                                                                  QString encryptedPayload,
                                                                  QString messageType);
  // MESSAGE_READ to the message's sender, written without envelope; true when written.
  static bool sendReadReceipt(QString senderId, QString messageId, qint64 readAtMs);
  // The peer's X25519 messaging key (hex) from the key cache or the node, or nothing.
  static QCoro::Task<std::optional<QString>> lookupMessagingKey(QString citizenId);

  // ---- groups
  static QCoro::Task<std::optional<std::vector<json::Json>>> listGroups(QString memberId);
  static QCoro::Task<std::optional<json::Json>> createGroup(QString creatorId, QString groupId,
                                                            QStringList memberIds, QString name);
  static QCoro::Task<std::optional<std::vector<json::Json>>> getGroupHistory(QString groupId);
  static QCoro::Task<std::optional<json::Json>> sendGroupMessage(QString text, QString groupId,
                                                                 QString messageId);
  static QCoro::Task<std::optional<json::Json>> addGroupMember(QString groupId,
                                                               QString newMemberId);
  // Written only while connected; no answer is awaited.
  static QCoro::Task<void> leaveGroup(QString groupId);

  // ---- reactions: true when the node confirmed the change
  static QCoro::Task<bool> reactToMessage(QString conversationId, QString emoji, QString messageId,
                                          QString otherPartyId);
  static QCoro::Task<bool> unreactToMessage(QString emoji, QString messageId, QString otherPartyId);

  // ---- forum
  // ENCLAVE_LIST_RESULT (`posts`, `enclave_active`), or nothing (also for a forum that is
  // switched off, which the node answers with another type).
  static QCoro::Task<std::optional<json::Json>> listForumPosts();
  // The post and reply ids are made here, so the answer can be matched to the request.
  static QCoro::Task<std::optional<json::Json>> createForumPost(QString ownId, QString title,
                                                                QString text);
  static QCoro::Task<std::optional<std::vector<json::Json>>> getForumReplies(QString postId);
  static QCoro::Task<std::optional<json::Json>> replyToForumPost(QString ownId, QString postId,
                                                                 QString text);

  // ---- names
  // The node's palm name for a citizen when it is a valid one, else empty text.
  static QCoro::Task<QString> getPalmNameFromRelay(QString citizenId);
  // Asks at most once per citizen and process; `onKnown` runs when a name is or becomes known.
  static void prefetchPalmName(QString citizenId, std::function<void()> onKnown);
  static QString cachedPalmNameFor(const QString& citizenId);
  static QString getPalmName();
  // This device's own palm name when one is cached already (no deriving); else empty text.
  static QString cachedOwnPalmName();
  // Recovery and enrollment: the next getPalmName derives the name again.
  static void clearOwnPalmName();
  static QString getNickname(const QString& relayId);

  // Installs the link-delivery handler and the cached key look-up into the connection's hooks.
  static void fillHooks(RelayHooks& hooks);

 private:
  friend struct MessagingRequestsTestAccess;
  // The inbound dispatch calls this for every MOX_LINK_DELIVERED: a frame whose sender or
  // payload is present but not text is dropped; any other goes on the message stream.
  static void _handleMoxLinkDelivered(const json::Json& message);
};

}  // namespace mox::sdk
