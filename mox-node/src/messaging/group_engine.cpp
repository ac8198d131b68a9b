/*
 * Handles the GROUP_ requests: it checks who is asking, changes or reads GroupStore, answers the
 * caller and then informs the other members through deliverOrQueue. Identity comes from the
 * session, and rights come from the membership rows, which are looked up for each request. A
 * message travels as a set of envelopes that is stored whole, while each member is sent only the
 * content meant for them. The store is always changed before anyone is told, so invitations and
 * deliveries reflect what is already saved.
 */
#include "messaging/group_engine.h"

#include <algorithm>
#include <limits>

#include "storage/governance_params.h"

namespace mox::node {
namespace {

using json::Json;

}  // namespace

// _database is copied before the parameter is moved into _store, which holds only while _database
// is declared first.
GroupEngine::GroupEngine(CitizenGateway& gateway, DatabaseSource database)
    : _gateway(gateway), _database(database), _store(std::move(database)) {}

void GroupEngine::registerHandlers() {
  _gateway.registerHandler("GROUP_CREATE", [this](const GatewayCall& call) { _create(call); });
  _gateway.registerHandler("GROUP_SEND", [this](const GatewayCall& call) { _send(call); });
  _gateway.registerHandler("GROUP_LIST", [this](const GatewayCall& call) { _list(call); });
  _gateway.registerHandler("GROUP_HISTORY", [this](const GatewayCall& call) { _history(call); });
  _gateway.registerHandler("GROUP_ADD_MEMBER",
                           [this](const GatewayCall& call) { _addMember(call); });
  _gateway.registerHandler("GROUP_LEAVE", [this](const GatewayCall& call) { _leave(call); });
}

// The limit is looked up at each use, so it is not fixed when the engine is built. A lower limit
// removes nobody from an existing group; it only affects later creations and additions.
std::int64_t GroupEngine::_maxMembers() {
  return storage::GovernanceParams(_database()).getInt("group_max_members", kDefaultMaxMembers);
}

// Call this after the member has been stored, because member_count is read from the table here and
// should include the person invited.
void GroupEngine::_invite(const GroupRecord& group, const std::string& memberId,
                          const std::string& by) {
  _gateway.deliverOrQueue(
      memberId,
      _gateway.makeFrame("GROUP_INVITE", Json{{"group_id", group.groupId},
                                              {"group_name", group.name},
                                              {"invited_by", by},
                                              {"member_count", _store.memberCount(group.groupId)},
                                              {"ts", _gateway.nowMs()}}));
}

void GroupEngine::_create(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& frame = call.frame;
  const auto groupId = firstText(frame, {"group_id"});
  auto refuse = [&](std::string_view error) {
    _replies.refuse(call, "GROUP_CREATED", {{"group_id", groupId.value_or("")}}, error);
  };
  if (!session.signedHello()) return refuse("SIGNATURE_REQUIRED");
  const auto& creator = session.citizenId();
  // The frame may leave created_by out, but if it names a creator it has to be this connection's
  // citizen.
  if (namesAnotherActor(frame, creator, {"created_by"})) return refuse("SENDER_MISMATCH");
  const auto name = firstText(frame, {"name"});
  const auto* memberIds = json::find(frame, "member_ids");
  if (!groupId || !name || !memberIds || !memberIds->is_array()) return refuse("MISSING_FIELDS");
  if (!isValidRecordId(*groupId)) return refuse("INVALID_GROUP_ID");
  // An early exit for the common case. The insert in create tests the id again and has the final
  // word.
  if (_store.group(*groupId)) return refuse("GROUP_ALREADY_EXISTS");

  // The creator goes in first because create makes the first entry the admin. Entries that are not
  // strings, are empty or are repeated are skipped: creator A with ["B", "", "A", 7, "B", "C"]
  // gives A, B, C.
  std::vector<std::string> members{creator};
  for (const auto& entry : *memberIds) {
    if (!entry.is_string()) continue;
    auto id = entry.get<std::string>();
    if (id.empty() || std::find(members.begin(), members.end(), id) != members.end()) continue;
    members.push_back(std::move(id));
  }
  // At least 1, so the creator always remains; without that floor, a negative setting would turn
  // into a huge size_t. Surplus members are cut from the end and the request still succeeds: A, B,
  // C with a limit of 2 becomes A, B. The answer lists those who were kept.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(1, _maxMembers()));
  if (members.size() > limit) members.resize(limit);

  // A long name is shortened to 64 characters rather than refused, and the answer returns the
  // shortened form.
  const GroupRecord group{*groupId, cutToCharacters(*name, kMaxNameCharacters), creator,
                          _gateway.nowMs()};
  if (!_store.create(group, members)) return refuse("GROUP_ALREADY_EXISTS");
  _replies.succeed(call, "GROUP_CREATED", {{"group_id", group.groupId}},
                   {{"name", group.name}, {"members", members}});
  // Starts at 1 to leave out the creator, who already has the answer above.
  for (std::size_t i = 1; i < members.size(); ++i) _invite(group, members[i], creator);
}

// Both outcomes go back as MESSAGE_ACK, with the status telling them apart. The steps are check,
// store, acknowledge, deliver, so a "sent" status means the node holds the message, not that any
// member has received it.
void GroupEngine::_send(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& frame = call.frame;
  const auto msgId = firstText(frame, {"msg_id"});
  auto ack = [&](std::string_view status, std::string_view error) {
    Json fields{{"msg_id", msgId.value_or("")}, {"status", std::string(status)}};
    // The error key is present only when there is an error; success passes an empty text.
    if (!error.empty()) fields["error"] = std::string(error);
    fields["ts"] = _gateway.nowMs();
    _gateway.send(session, "MESSAGE_ACK", fields);
  };
  if (!session.signedHello()) return ack("error", "SIGNATURE_REQUIRED");
  const auto groupId = firstText(frame, {"group_id"});
  const auto* envelopes = json::find(frame, "envelopes");
  if (!msgId || !groupId || !envelopes || !envelopes->is_object()) {
    return ack("error", "MISSING_FIELDS");
  }
  const auto& senderId = session.citizenId();
  // A group that does not exist has no member rows, so it gets this same error and needs no check
  // of its own.
  if (!_store.isMember(*groupId, senderId)) return ack("error", "NOT_A_MEMBER");

  const auto now = _gateway.nowMs();
  // The sender's timestamp becomes ts, which orders the history; the node's own time is used when
  // none is given. That own time is also stored separately as created_at.
  GroupMessage message{*msgId,
                       *groupId,
                       senderId,
                       *envelopes,
                       firstText(frame, {"media_type"}).value_or("text"),
                       firstMillis(frame, {"timestamp"}).value_or(now)};
  // A resend of a stored message is acknowledged again but reaches nobody twice.
  const bool fresh = _store.addMessage(message, now);
  // A resend is acknowledged as well, since the sender may have missed the first acknowledgement
  // and would otherwise keep trying.
  ack("sent", {});
  if (!fresh) return;
  // The member list is read now, so someone who has left gets nothing. A member with neither an
  // envelope of their own nor a "*" envelope still gets the frame, with empty content.
  for (const auto& member : _store.members(*groupId)) {
    if (member == senderId) continue;
    _gateway.deliverOrQueue(
        member, _gateway.makeFrame("GROUP_MESSAGE_INCOMING",
                                   Json{{"msg_id", message.msgId},
                                        {"group_id", message.groupId},
                                        {"sender_id", message.senderId},
                                        {"content", GroupStore::contentFor(*envelopes, member)},
                                        {"media_type", message.mediaType},
                                        {"ts", message.ts}}));
  }
}

void GroupEngine::_list(const GatewayCall& call) {
  // Always the connection's own groups: membership is private.
  const auto& citizenId = call.session->citizenId();
  Json groups = Json::array();
  for (const auto& group : _store.groupsOf(citizenId)) {
    Json entry{{"group_id", group.groupId},
               {"name", group.name},
               {"created_by", group.createdBy},
               {"created_at", group.createdAt},
               {"member_count", _store.memberCount(group.groupId)}};
    // The largest int64 as upper bound lets messages dated ahead of the node's clock count too,
    // and a limit of 1 picks the newest. A group without messages simply lacks the two
    // last_message fields.
    const auto latest = _store.history(group.groupId, std::numeric_limits<std::int64_t>::max(), 1);
    if (!latest.empty()) {
      entry["last_message"] = GroupStore::contentFor(latest.front().envelopes, citizenId);
      entry["last_message_at"] = latest.front().ts;
    }
    groups.push_back(std::move(entry));
  }
  _gateway.send(*call.session, "GROUP_LIST_RESULT",
                Json{{"groups", std::move(groups)}, {"ts", _gateway.nowMs()}});
}

void GroupEngine::_history(const GatewayCall& call) {
  const auto& frame = call.frame;
  const auto groupId = firstText(frame, {"group_id"});
  // Without a group id there is nothing to address a result to, so the request ends without an
  // answer.
  if (!groupId) return;
  const auto& citizenId = call.session->citizenId();
  if (!_store.isMember(*groupId, citizenId)) {
    _gateway.send(*call.session, "GROUP_HISTORY_RESULT",
                  Json{{"group_id", *groupId},
                       {"messages", Json::array()},
                       {"error", "NOT_A_MEMBER"},
                       {"ts", _gateway.nowMs()}});
    return;
  }
  // The bound is exclusive: with before_ts 1000, a message at 999 is returned and one at 1000 is
  // not. Without it, reading starts from the node's current time.
  const auto beforeTs = firstMillis(frame, {"before_ts"}).value_or(_gateway.nowMs());
  const auto limit = std::clamp<std::int64_t>(json::getInt(frame, "limit", kDefaultHistoryLimit), 1,
                                              kMaxHistoryLimit);
  Json messages = Json::array();
  // Messages arrive newest first and stay so in the answer. Each is reduced to what this citizen
  // may read, so the envelopes of other members are not sent along.
  for (const auto& m : _store.history(*groupId, beforeTs, limit)) {
    messages.push_back(Json{{"msg_id", m.msgId},
                            {"sender_id", m.senderId},
                            {"content", GroupStore::contentFor(m.envelopes, citizenId)},
                            {"media_type", m.mediaType},
                            {"ts", m.ts}});
  }
  _gateway.send(
      *call.session, "GROUP_HISTORY_RESULT",
      Json{{"group_id", *groupId}, {"messages", std::move(messages)}, {"ts", _gateway.nowMs()}});
}

void GroupEngine::_addMember(const GatewayCall& call) {
  auto& session = *call.session;
  const auto groupId = firstText(call.frame, {"group_id"});
  const auto newMemberId = firstText(call.frame, {"new_member_id"});
  // These three conditions end the request without an answer; the failures further down are
  // reported in a GROUP_UPDATE.
  if (!session.signedHello() || !groupId || !newMemberId) return;
  auto refuse = [&](std::string_view error) {
    _replies.refuse(call, "GROUP_UPDATE", {{"group_id", *groupId}}, error);
  };
  const auto group = _store.group(*groupId);
  if (!group) return refuse("GROUP_NOT_FOUND");
  const auto& requester = session.citizenId();
  if (!_store.isAdmin(*groupId, requester)) return refuse("NOT_ADMIN");
  const bool alreadyMember = _store.isMember(*groupId, *newMemberId);
  // With a limit of 50, a group of 49 accepts one more and a group of 50 refuses. Someone who is
  // already a member takes no new place, so repeating the request succeeds even in a full group.
  if (!alreadyMember && _store.memberCount(*groupId) >= _maxMembers()) {
    return refuse("GROUP_FULL");
  }
  if (!alreadyMember) _store.addMember(*groupId, *newMemberId, _gateway.nowMs());
  _replies.succeed(call, "GROUP_UPDATE", {{"group_id", *groupId}},
                   {{"action", "member_added"}, {"member_id", *newMemberId}});
  // Only a real addition leads to an invitation, so a repeated request does not invite the same
  // person twice.
  if (!alreadyMember) _invite(*group, *newMemberId, requester);
}

void GroupEngine::_leave(const GatewayCall& call) {
  auto& session = *call.session;
  const auto groupId = firstText(call.frame, {"group_id"});
  if (!session.signedHello() || !groupId) return;
  // The delete doubles as the membership test: no row removed means the citizen was not in the
  // group, or that there is no such group.
  if (!_store.removeMember(*groupId, session.citizenId())) {
    return _replies.refuse(call, "GROUP_UPDATE", {{"group_id", *groupId}}, "NOT_A_MEMBER");
  }
  _replies.succeed(call, "GROUP_UPDATE", {{"group_id", *groupId}}, {{"action", "left"}});
}

}  // namespace mox::node
