#pragma once
// A scripted connection for the messaging services: records what they write and answers
// requests from a handler, with an optional delay so that overlapping work can be observed.

#include <qcoro/qcorotimer.h>

#include <functional>
#include <map>
#include <vector>

#include "messaging/relay_link.h"

namespace mox::sdk::testing {

class FakeRelayLink : public RelayLink {
 public:
  using Responder = std::function<std::optional<json::Json>(const json::Json& request)>;

  bool connected = true;
  bool canConnect = true;       // what ensureConnected achieves
  std::vector<json::Json> raw;  // frames written by sendRaw (never the dropped ones)
  std::vector<json::Json> requests;
  std::map<QString, QString> messagingKeys;
  std::chrono::milliseconds replyDelay{0};
  int inFlight = 0;
  int maxInFlight = 0;
  // Default: the node delivered the message.
  Responder responder = [](const json::Json& request) -> std::optional<json::Json> {
    return json::Json{{"type", "MESSAGE_SEND_RESULT"},
                      {"message_id", request.value("message_id", "")},
                      {"success", true}};
  };

  bool isConnected() const override { return connected; }

  QCoro::Task<bool> ensureConnected() override {
    if (canConnect) connected = true;
    co_return connected;
  }

  QCoro::Task<std::optional<json::Json>> sendAndWait(json::Json frame, QString expectedType,
                                                     std::chrono::milliseconds /*timeout*/,
                                                     QString matchField,
                                                     QString matchValue) override {
    if (!connected) co_return std::nullopt;
    requests.push_back(frame);
    maxInFlight = std::max(maxInFlight, ++inFlight);
    if (replyDelay.count() > 0) co_await QCoro::sleepFor(replyDelay);
    --inFlight;
    auto reply = responder(frame);
    // Only a reply of the awaited type with the awaited key completes the wait; anything else
    // counts as no reply within the limit.
    if (!reply || reply->value("type", "") != expectedType.toStdString()) co_return std::nullopt;
    if (!matchField.isEmpty()) {
      const json::Json* value = json::find(*reply, matchField.toStdString());
      if (!value || !value->is_string() || value->get<std::string>() != matchValue.toStdString()) {
        co_return std::nullopt;
      }
    }
    co_return reply;
  }

  bool sendRaw(json::Json frame) override {
    if (!connected) return false;
    raw.push_back(std::move(frame));
    return true;
  }

  QCoro::Task<std::optional<QString>> lookupMessagingKey(QString citizenId) override {
    const auto it = messagingKeys.find(citizenId);
    if (it == messagingKeys.end()) co_return std::nullopt;
    co_return it->second;
  }

  // Frames of one type among those written raw / sent as requests.
  std::vector<json::Json> rawOfType(const std::string& type) const {
    std::vector<json::Json> out;
    for (const auto& f : raw) {
      if (f.value("type", "") == type) out.push_back(f);
    }
    return out;
  }
};

}  // namespace mox::sdk::testing
