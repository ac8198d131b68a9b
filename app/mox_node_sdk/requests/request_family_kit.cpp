#include "requests/request_family_kit.h"

#include <qcoro/qcorotimer.h>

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

bool refusedForFrameLimit(const std::optional<Json>& reply) {
  return reply && reply->is_object() && json::getString(*reply, "error") == "RATE_LIMITED";
}

// A request the node refused for its frame limit was never read, so asking again is safe.
// Screens reload right after a change, in the burst of frames the change sets off: a refused
// reload would otherwise leave what was there before the change on screen. The pause is not
// capped for tests: shorter than the node's window, it would only be refused again.
QCoro::Task<std::optional<Json>> askUntilRead(Json request, QString replyType,
                                              std::chrono::milliseconds timeout,
                                              std::optional<QString> matchField,
                                              std::optional<QString> matchValue) {
  for (int attempt = 1;; ++attempt) {
    Json frame = request;  // each try goes out with an envelope of its own
    auto job = RelayConnector::sendAndWait(frame, replyType, timeout, matchField, matchValue);
    std::optional<Json> reply = co_await std::move(job);
    if (!refusedForFrameLimit(reply) || attempt >= RequestKit::kRefusedTries) co_return reply;
    co_await QCoro::sleepFor(RequestKit::kRefusedPause);
  }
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
  auto job = askUntilRead(std::move(request), QString::fromUtf8(replyType), wait(nominalWait),
                          std::nullopt, std::nullopt);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<Json>> RequestKit::askMatching(Json request, const char* replyType,
                                                         std::chrono::milliseconds nominalWait,
                                                         const char* matchField) {
  const QString field = QString::fromUtf8(matchField);
  const QString value = QString::fromStdString(json::getString(request, matchField));
  auto job = askUntilRead(std::move(request), QString::fromUtf8(replyType), wait(nominalWait),
                          field, value);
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
