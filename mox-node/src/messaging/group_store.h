#pragma once
// Group conversations kept by the node: each group, its members (the creator is its admin)
// and its messages. A message holds one envelope per member (or one "*" envelope for all),
// stored as the sender gave them, so that members who were away can read the history.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "messaging/messaging_common.h"

namespace mox::node {

struct GroupRecord {
  std::string groupId;
  std::string name;
  std::string createdBy;
  std::int64_t createdAt = 0;
};

struct GroupMessage {
  std::string msgId;
  std::string groupId;
  std::string senderId;
  json::Json envelopes;  // member ID (or "*") → content
  std::string mediaType;
  std::int64_t ts = 0;
};

class GroupStore {
 public:
  explicit GroupStore(DatabaseSource source);

  std::optional<GroupRecord> group(std::string_view groupId);
  // Creates the group with its members, the first being the admin. False when the id exists.
  bool create(const GroupRecord& group, const std::vector<std::string>& members);
  std::vector<std::string> members(std::string_view groupId);
  std::int64_t memberCount(std::string_view groupId);
  bool isMember(std::string_view groupId, std::string_view citizenId);
  bool isAdmin(std::string_view groupId, std::string_view citizenId);
  // True when the citizen was not a member before.
  bool addMember(std::string_view groupId, std::string_view citizenId, std::int64_t nowMs);
  // True when the citizen was a member.
  bool removeMember(std::string_view groupId, std::string_view citizenId);

  // False when the group already holds a message with this id (a resend).
  bool addMessage(const GroupMessage& message, std::int64_t nowMs);
  // Messages older than `beforeTs`, newest first, at most `limit`.
  std::vector<GroupMessage> history(std::string_view groupId, std::int64_t beforeTs,
                                    std::int64_t limit);
  // The groups the citizen belongs to, newest first.
  std::vector<GroupRecord> groupsOf(std::string_view citizenId);

  // What one member reads of a message: their own envelope, else the one for everybody.
  static std::string contentFor(const json::Json& envelopes, std::string_view memberId);

 private:
  SchemaGuard _db;
};

}  // namespace mox::node
