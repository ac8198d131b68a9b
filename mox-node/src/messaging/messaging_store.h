#pragma once
// What the node keeps about direct messages: the metadata of each message (who wrote to whom,
// its kind and time, how it was delivered) and the emoji reactions on it. Message payloads are
// sealed between the two citizens and never stored here. Also the two public facts about a
// citizen that messaging needs: the published messaging key and the palm name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "messaging/messaging_common.h"

namespace mox::node {

struct DirectMessageRecord {
  std::string messageId;
  std::string senderId;
  std::string recipientId;
  std::string messageType;
  std::int64_t sentAt = 0;
  std::string status;  // "delivered", "forwarded", "offline", "read"
};

class MessagingStore {
 public:
  static constexpr std::int64_t kDefaultRetentionDays = 90;

  explicit MessagingStore(DatabaseSource source);
  MessagingStore(const MessagingStore&) = delete;
  MessagingStore& operator=(const MessagingStore&) = delete;

  // Records the metadata; a retry of the same message by its sender refreshes it. Another
  // citizen's message under the same id is left as it is.
  void recordMessage(const DirectMessageRecord& record, std::int64_t nowMs);
  std::optional<DirectMessageRecord> message(std::string_view messageId);
  void setStatus(std::string_view messageId, std::string_view status);
  // Metadata and reactions older than the governance retention; returns rows removed. Also
  // done once when the store first opens the database.
  std::int64_t purgeExpired(std::int64_t nowMs);

  // True when the reaction is new.
  bool addReaction(std::string_view messageId, std::string_view reactorId, std::string_view emoji,
                   std::int64_t nowMs);
  // True when there was such a reaction.
  bool removeReaction(std::string_view messageId, std::string_view reactorId,
                      std::string_view emoji);
  // emoji → reactor IDs, in the order the reactions came.
  json::Json reactions(std::string_view messageId);

  // The messaging key the citizen published in a signed handshake; nothing when unknown.
  std::optional<std::string> messagingKey(std::string_view citizenId);
  // The citizen's palm name, "" when none is known.
  std::string palmName(std::string_view citizenId);

 private:
  std::int64_t _purgeExpired(sqlite::Database& db, std::int64_t nowMs);

  SchemaGuard _db;
};

}  // namespace mox::node
