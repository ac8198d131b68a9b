#include "requests/request_family_kit.h"

#include "relay/relay_connector.h"

namespace mox::sdk {

namespace {
std::optional<std::chrono::milliseconds> gWaitCap;
}  // namespace

Json RequestKit::noResponse() {
  return Json{{"success", false}, {"error", "No response from relay"}};
}

std::chrono::milliseconds RequestKit::wait(std::chrono::milliseconds nominal) {
  if (gWaitCap && *gWaitCap < nominal) return *gWaitCap;
  return nominal;
}

void RequestKit::setWaitCapForTests(std::optional<std::chrono::milliseconds> cap) {
  gWaitCap = cap;
}

QCoro::Task<std::optional<Json>> RequestKit::ask(Json request, const char* replyType,
                                                 std::chrono::milliseconds nominalWait) {
  const QString type = QString::fromUtf8(replyType);
  auto job = RelayConnector::sendAndWait(request, type, wait(nominalWait));
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

std::vector<Json> RequestKit::mapsIn(const std::optional<Json>& reply,
                                     std::initializer_list<const char*> keys) {
  std::vector<Json> out;
  if (!reply || !reply->is_object()) return out;
  for (const char* key : keys) {
    auto it = reply->find(key);
    if (it == reply->end() || !it->is_array()) continue;
    for (const Json& item : *it) {
      if (item.is_object()) out.push_back(item);
    }
    break;
  }
  return out;
}

Json RequestKit::orElse(std::optional<Json> reply, Json fallback) {
  if (reply) return std::move(*reply);
  return fallback;
}

}  // namespace mox::sdk
