#pragma once
// Rows of the messaging database as records: a direct message, a contact, a conversation.
// Each is read from a row map whose keys are the column names; a required column of another
// type fails the read (RecordError), so a damaged row never turns into a half-filled record.

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

#include "common/json/json.h"

namespace mox::sdk {

struct RecordError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// emoji → the citizen IDs who reacted with it
using Reactions = QMap<QString, QStringList>;

namespace ConversationUtils {
// Both sides name a conversation alike: the two IDs in ascending code-unit order joined by "::".
QString conversationId(const QString& a, const QString& b);
}  // namespace ConversationUtils

// Delivery states, in the order a message moves through them; a status never moves back.
namespace MessageStatus {
inline const QString sending = QStringLiteral("sending");
inline const QString queued = QStringLiteral("queued");
inline const QString relayed = QStringLiteral("relayed");
inline const QString sent = QStringLiteral("sent");
inline const QString offline = QStringLiteral("offline");
inline const QString failed = QStringLiteral("failed");
inline const QString delivered = QStringLiteral("delivered");
inline const QString read = QStringLiteral("read");
// sending 0; queued, offline, relayed, sent (and failed or any other) 1; delivered 2; read 3.
int rank(const QString& status);
}  // namespace MessageStatus

struct LocalMessage {
  QString id;
  QString conversationId;
  QString fromQuendalId;
  std::optional<QString> toQuendalId;
  QString contentType;
  QString encryptedContent;
  std::optional<QString> decryptedContent;
  QString status = MessageStatus::sending;
  qint64 sentAt = 0;
  std::optional<qint64> deliveredAt;
  std::optional<qint64> readAt;
  std::optional<QString> replyToId;
  Reactions reactions;

  static LocalMessage fromRow(const json::Json& row);
  json::Json toRow() const;

  static Reactions reactionsFromText(const std::optional<std::string>& text);
  static std::string reactionsToText(const Reactions& reactions);
};

struct Contact {
  QString quendalId;
  QString nickname;
  std::optional<QString> customLabel;
  qint64 lastContactAt = 0;
  bool isFavourite = false;

  static Contact fromRow(const json::Json& row);
};

struct Conversation {
  QString id;
  QString participantId;
  std::optional<QString> lastMessagePreview;
  std::optional<qint64> lastMessageAt;
  qint64 unreadCount = 0;

  static Conversation fromRow(const json::Json& row);
};

}  // namespace mox::sdk
