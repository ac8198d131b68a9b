#include "requests/request_family_kit.h"

#include "relay/relay_connector.h"
#include "platform/owned_state_impl.h"

namespace mox::sdk::request_kit_detail {
struct State {
  std::optional<std::chrono::milliseconds> waitCap;
};
}  // namespace mox::sdk::request_kit_detail

template class mox::platform::Owned<mox::sdk::request_kit_detail::State>;

namespace mox::sdk {

namespace {
std::optional<std::chrono::milliseconds>& waitCap() {
  return RequestKit::Instance::current().waitCap;
}
}  // namespace

Json RequestKit::noResponse() {
  return Json{{"success", false}, {"error", "No response from relay"}};
}

std::chrono::milliseconds RequestKit::wait(std::chrono::milliseconds nominal) {
  if (const auto cap = waitCap(); cap && *cap < nominal) return *cap;
  return nominal;
}

void RequestKit::setWaitCap(std::optional<std::chrono::milliseconds> cap) {
  waitCap() = cap;
}

QCoro::Task<std::optional<Json>> RequestKit::ask(Json request, const char* replyType,
                                                 std::chrono::milliseconds nominalWait) {
  const QString type = QString::fromUtf8(replyType);
  auto job = RelayConnector::sendAndWait(request, type, wait(nominalWait));
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<Json>> RequestKit::askMatching(Json request, const char* replyType,
                                                         std::chrono::milliseconds nominalWait,
                                                         const char* matchField) {
  const QString type = QString::fromUtf8(replyType);
  const QString field = QString::fromUtf8(matchField);
  const QString value = QString::fromStdString(json::getString(request, matchField));
  auto job = RelayConnector::sendAndWait(request, type, wait(nominalWait), field, value);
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
