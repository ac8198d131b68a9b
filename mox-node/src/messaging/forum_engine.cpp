/*
 * Answers the four ENCLAVE_ requests and enforces the forum's rules, while ForumStore keeps the
 * rows. Nothing arrives here until registerHandlers has run. Each handler reads its fields from
 * the call's frame, tests its conditions in a fixed order and leaves at the first that fails, so a
 * refused request stores nothing. Posting and replying share one path: store the record, answer
 * the caller, then push the same JSON through pushToAll.
 */
#include "messaging/forum_engine.h"

#include <algorithm>

#include "storage/governance_params.h"

namespace mox::node {
namespace {

using json::Json;

}  // namespace

// Members are initialised in declaration order, so _database takes its copy before the parameter
// is moved into _store. Swapping the two in the class would copy from a moved-from source.
ForumEngine::ForumEngine(CitizenGateway& gateway, DatabaseSource database)
    : _gateway(gateway), _database(database), _store(std::move(database)) {}

// The handlers capture this, so the engine must stay alive and in place for as long as the gateway
// can call them.
void ForumEngine::registerHandlers() {
  _gateway.registerHandler("ENCLAVE_LIST", [this](const GatewayCall& call) { _list(call); });
  _gateway.registerHandler("ENCLAVE_POST", [this](const GatewayCall& call) { _post(call); });
  _gateway.registerHandler("ENCLAVE_GET", [this](const GatewayCall& call) { _get(call); });
  _gateway.registerHandler("ENCLAVE_REPLY", [this](const GatewayCall& call) { _reply(call); });
}

bool ForumEngine::active() {
  // Only the exact texts "1" and "true" open the forum; "TRUE" or "yes" leaves it closed.
  const auto value = storage::GovernanceParams(_database()).get(kSwitch);
  return value == "1" || value == "true";
}

// The body goes out twice, as content and as body, so clients may read either name. Both keys must
// stay in step.
Json ForumEngine::postJson(const ForumPost& p) {
  return Json{{"post_id", p.postId},       {"author_id", p.authorId},    {"channel", p.channel},
              {"title", p.title},          {"content", p.body},          {"body", p.body},
              {"created_at", p.createdAt}, {"reply_count", p.replyCount}};
}

Json ForumEngine::replyJson(const ForumReply& r) {
  return Json{{"reply_id", r.replyId}, {"post_id", r.postId}, {"author_id", r.authorId},
              {"content", r.body},     {"body", r.body},      {"created_at", r.createdAt}};
}

void ForumEngine::_list(const GatewayCall& call) {
  const bool open = active();
  Json posts = Json::array();
  if (open) {
    // The clamp keeps a client from asking for an unbounded page: a limit of 500 becomes 200, and
    // 0 or -3 becomes 1. SQLite would read a negative LIMIT as no limit at all.
    const auto limit = std::clamp<std::int64_t>(
        json::getInt(call.frame, "limit", kDefaultListLimit), 1, kMaxListLimit);
    const auto offset = std::max<std::int64_t>(0, json::getInt(call.frame, "offset", 0));
    for (const auto& post : _store.posts(limit, offset)) posts.push_back(postJson(post));
  }
  // A closed forum still gets a normal result, with an empty list and enclave_active false, so the
  // client can tell it from an open forum without posts.
  _gateway.send(
      *call.session, "ENCLAVE_LIST_RESULT",
      Json{{"posts", std::move(posts)}, {"enclave_active", open}, {"ts", _gateway.nowMs()}});
}

void ForumEngine::_post(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& frame = call.frame;
  auto refuse = [&](std::string_view error) {
    _replies.refuse(call, "ENCLAVE_POST_RESULT", Json::object(), error);
  };
  if (!session.signedHello()) return refuse("SIGNATURE_REQUIRED");
  if (!active()) return refuse("ENCLAVE_NOT_ACTIVE");
  // A frame may name its author, but not someone other than the connection's citizen. The stored
  // author comes from the session in any case.
  if (namesAnotherActor(call, {"quendal_id", "author_id"})) return refuse("SENDER_MISMATCH");
  const auto title = firstText(frame, {"title"});
  const auto body = firstText(frame, {"content", "body"});
  if (!title || !body) return refuse("MISSING_FIELDS");
  const auto givenId = firstText(frame, {"post_id"});
  if (givenId && !isValidRecordId(*givenId)) return refuse("INVALID_POST_ID");

  // The values are positional and must follow the field order of ForumPost. A made id is "POST-"
  // plus 16 hex digits, 21 characters, and so meets the same rule as a client's id. The reply
  // count of a new post is 0.
  ForumPost post{givenId.value_or(makeRecordId("POST")),
                 session.citizenId(),
                 firstText(frame, {"channel"}).value_or("general"),
                 *title,
                 *body,
                 _gateway.nowMs(),
                 0};
  // The insert itself detects a taken id, so no separate lookup is needed beforehand.
  if (!_store.addPost(post)) return refuse("POST_ID_EXISTS");
  auto published = postJson(post);
  // The answer takes a copy of the JSON; only the push after it may move the value away.
  _replies.succeed(call, "ENCLAVE_POST_RESULT", {{"post_id", post.postId}}, {{"post", published}});
  _gateway.pushToAll(_gateway.makeFrame("ENCLAVE_NEW_POST", Json{{"post", std::move(published)}}));
}

void ForumEngine::_get(const GatewayCall& call) {
  const auto postId = firstText(call.frame, {"post_id"});
  // Even a refusal carries post_id and an empty replies array, so the result keeps the same basic
  // shape. The id is echoed as "" when the frame had none.
  auto refuse = [&](std::string_view error) {
    _replies.refuse(call, "ENCLAVE_REPLIES_RESULT",
                    {{"post_id", postId.value_or("")}, {"replies", Json::array()}}, error);
  };
  if (!active()) return refuse("ENCLAVE_NOT_ACTIVE");
  if (!postId) return refuse("MISSING_FIELDS");
  const auto post = _store.post(*postId);
  if (!post) return refuse("POST_NOT_FOUND");
  Json replies = Json::array();
  for (const auto& reply : _store.replies(*postId)) replies.push_back(replyJson(reply));
  _replies.succeed(call, "ENCLAVE_REPLIES_RESULT", {{"post_id", *postId}},
                   {{"post", postJson(*post)}, {"replies", std::move(replies)}});
}

void ForumEngine::_reply(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& frame = call.frame;
  const auto postId = firstText(frame, {"post_id"});
  auto refuse = [&](std::string_view error) {
    _replies.refuse(call, "ENCLAVE_REPLY_RESULT", {{"post_id", postId.value_or("")}}, error);
  };
  if (!session.signedHello()) return refuse("SIGNATURE_REQUIRED");
  if (!active()) return refuse("ENCLAVE_NOT_ACTIVE");
  if (namesAnotherActor(call, {"quendal_id", "author_id"})) return refuse("SENDER_MISMATCH");
  const auto body = firstText(frame, {"content", "body"});
  if (!postId || !body) return refuse("MISSING_FIELDS");
  const auto givenId = firstText(frame, {"reply_id"});
  if (givenId && !isValidRecordId(*givenId)) return refuse("INVALID_REPLY_ID");
  // The replies table has no foreign key to the posts, so this lookup is what stops a reply from
  // being stored under a post that does not exist.
  if (!_store.post(*postId)) return refuse("POST_NOT_FOUND");

  ForumReply reply{givenId.value_or(makeRecordId("REPLY")), *postId, session.citizenId(), *body,
                   _gateway.nowMs()};
  if (!_store.addReply(reply)) return refuse("REPLY_ID_EXISTS");
  auto published = replyJson(reply);
  _replies.succeed(call, "ENCLAVE_REPLY_RESULT", {{"post_id", reply.postId}},
                   {{"reply_id", reply.replyId}, {"reply", published}});
  _gateway.pushToAll(
      _gateway.makeFrame("ENCLAVE_NEW_REPLY", Json{{"reply", std::move(published)}}));
}

}  // namespace mox::node
