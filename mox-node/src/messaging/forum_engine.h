#pragma once
// The citizens' forum ("Enclave"): one network-wide list of posts with replies. It is open
// only while citizen governance has switched it on (`mox_enclave`); while it is off the list
// says so and posts and replies are refused. Authors are the connection's citizen; post and
// reply ids are made here when the client sends none. Texts are accepted as `content` or
// `body` and answered under both names.

#include <cstdint>

#include "gateway/citizen_gateway.h"
#include "gateway/engine_kit.h"
#include "messaging/forum_store.h"

namespace mox::node {

class ForumEngine {
 public:
  static constexpr std::string_view kSwitch = "mox_enclave";
  static constexpr std::int64_t kDefaultListLimit = 50;
  static constexpr std::int64_t kMaxListLimit = 200;

  ForumEngine(CitizenGateway& gateway, DatabaseSource database);
  void registerHandlers();

  bool active();
  ForumStore& store() { return _store; }

  static json::Json postJson(const ForumPost& post);
  static json::Json replyJson(const ForumReply& reply);

 private:
  void _list(const GatewayCall& call);
  void _post(const GatewayCall& call);
  void _get(const GatewayCall& call);
  void _reply(const GatewayCall& call);

  CitizenGateway& _gateway;
  Replies _replies{_gateway, true};
  DatabaseSource _database;
  ForumStore _store;
};

}  // namespace mox::node
