#pragma once
// Group conversations: creating a group, sending to it, listing one's groups, reading a
// group's history page by page, adding members (admin only) and leaving. Members who are not
// connected get invitations and messages from the offline queue when they come back.

#include <cstdint>

#include "gateway/citizen_gateway.h"
#include "gateway/engine_kit.h"
#include "messaging/group_store.h"

namespace mox::node {

class GroupEngine {
 public:
  static constexpr std::int64_t kDefaultMaxMembers = 50;
  static constexpr std::size_t kMaxNameCharacters = 64;
  static constexpr std::int64_t kDefaultHistoryLimit = 50;
  static constexpr std::int64_t kMaxHistoryLimit = 200;

  GroupEngine(CitizenGateway& gateway, DatabaseSource database);
  void registerHandlers();

  GroupStore& store() { return _store; }

 private:
  void _create(const GatewayCall& call);
  void _send(const GatewayCall& call);
  void _list(const GatewayCall& call);
  void _history(const GatewayCall& call);
  void _addMember(const GatewayCall& call);
  void _leave(const GatewayCall& call);

  std::int64_t _maxMembers();
  void _invite(const GroupRecord& group, const std::string& memberId, const std::string& by);

  CitizenGateway& _gateway;
  Replies _replies{_gateway, true};
  DatabaseSource _database;
  GroupStore _store;
};

}  // namespace mox::node
