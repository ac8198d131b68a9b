#pragma once
// The citizens' conversations in one place for start-up to wire: direct messages and
// reactions, groups, and the forum. Their tables are made the first time they are used.

#include "messaging/forum_engine.h"
#include "messaging/group_engine.h"
#include "messaging/messaging_engine.h"

namespace mox::node {

class MessagingService {
 public:
  MessagingService(CitizenGateway& gateway, const DatabaseSource& database)
      : messages(gateway, database), groups(gateway, database), forum(gateway, database) {
    messages.registerHandlers();
    groups.registerHandlers();
    forum.registerHandlers();
  }
  MessagingService(const MessagingService&) = delete;
  MessagingService& operator=(const MessagingService&) = delete;

  MessagingEngine messages;
  GroupEngine groups;
  ForumEngine forum;
};

}  // namespace mox::node
