/*
 * Compares the citizen fields a request names with the connection's own citizen, and builds the
 * JSON that answers it. Answers are layered with merged() and leave through Replies::reply().
 * Since a later layer overwrites an earlier one, the order of merging settles which value wins
 * when a key occurs twice.
 */
#include "gateway/engine_kit.h"

#include <algorithm>

namespace mox::node {
namespace {

// Returns a view into `text`, so it lives no longer than the caller's string. For "  ab " first is
// 2 and last is 3, which gives length 2.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

const std::string& actingCitizen(const GatewayCall& call) {
  return call.session->citizenId();
}

bool namesAnotherActor(const json::Json& frame, std::string_view citizenId,
                       std::initializer_list<std::string_view> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view key) {
    const auto* value = json::find(frame, key);
    if (!value || !value->is_string()) return false;
    const auto named = trimmed(value->get_ref<const std::string&>());
    return !named.empty() && named != citizenId;
  });
}

bool namesAnotherActor(const GatewayCall& call, std::initializer_list<std::string_view> keys) {
  return namesAnotherActor(call.frame, actingCitizen(call), keys);
}

json::Json merged(json::Json base, const json::Json& more) {
  if (!more.is_object()) return base;
  for (auto it = more.begin(); it != more.end(); ++it) base[it.key()] = it.value();
  return base;
}

json::Json refusal(std::string_view error, const json::Json& echo) {
  json::Json fields = merged(json::Json{{"success", false}}, echo);
  // Set after the merge, so an `error` inside `echo` gives way to this one.
  fields["error"] = std::string(error);
  return fields;
}

void Replies::reply(const GatewayCall& call, std::string_view type, json::Json fields) const {
  // Stamped last, replacing any "ts" the caller put in `fields`.
  if (_stamped) fields["ts"] = _gateway.nowMs();
  _gateway.send(*call.session, type, fields);
}

void Replies::succeed(const GatewayCall& call, std::string_view type, const json::Json& echo,
                      const json::Json& fields) const {
  // A key in both `echo` and `fields` ends with the value from `fields`.
  reply(call, type, merged(merged(json::Json{{"success", true}}, echo), fields));
}

void Replies::refuse(const GatewayCall& call, std::string_view type, const json::Json& echo,
                     std::string_view error, const json::Json& extra) const {
  reply(call, type, merged(refusal(error, echo), extra));
}

}  // namespace mox::node
