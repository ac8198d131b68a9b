// Request and reply: a signed request, then the first inbound frame that answers it.

#include <QObject>

#include <algorithm>
#include <array>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "common/protocol/codebook.h"
#include "common/protocol/envelope.h"
#include "relay/relay_connector.h"
#include "relay/relay_connector_state.h"
#include "platform/diag.h"

namespace mox::sdk {

using namespace relay_detail;
using platform::diagLine;

namespace {

// A pool frame arrives as the node sent it, possibly named by its code alone.
std::string frameName(const Json& frame) {
  auto type = frame.find("type");
  if (type != frame.end() && type->is_string()) return type->get<std::string>();
  auto op = frame.find("op");
  if (op != frame.end() && op->is_string()) {
    if (auto name = protocol::decode(op->get<std::string>())) return std::string(*name);
  }
  return {};
}

constexpr int kResilienceAttempts = 3;
constexpr std::chrono::milliseconds kKeyLookupTimeout{8'000};

// A request carrying one of these is answered by a reply that repeats it.
constexpr std::array<const char*, 6> kCorrelationKeys = {"tx_id",      "order_id", "message_id",
                                                         "request_id", "case_id",  "session_id"};

std::optional<QString> fieldAsText(const Json& frame, const std::string& key) {
  auto it = frame.find(key);
  if (it == frame.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return toQ(it->get<std::string>());
  return toQ(json::compact(*it));
}

class Wait : public QObject {
  Q_OBJECT
 public:
  std::optional<Json> reply;
  void complete(const Json& frame) {
    if (reply) return;
    reply = frame;
    QObject::disconnect(subscription);
    Q_EMIT completed();
  }
  QMetaObject::Connection subscription;
 Q_SIGNALS:
  void completed();
};

// The reply a refused request ends with: the refusal in the shape of a failed reply of the
// awaited type, its code as the error ({"success": false, "error": "RATE_LIMITED", ...}).
Json refusalReply(const Json& refusal, const std::string& replyType) {
  Json reply = refusal;
  reply.erase("op");
  reply["type"] = replyType;
  reply["success"] = false;
  const auto code = fieldAsText(refusal, "code");
  reply["error"] = code ? toStd(*code) : std::string("ERROR");
  return reply;
}

// The operation a request asks for, by the name the node dispatches it under (and so names it
// in a refusal): one operation may travel under more than one name.
std::string operationOf(const Json& request) {
  return protocol::dispatchName(request).value_or(frameName(request));
}

// The operation an ERROR names as the one it refused; empty when it names none.
std::string refusedRequest(const Json& frame) {
  if (frameName(frame) != "ERROR") return {};
  auto request = frame.find("request");
  if (request == frame.end() || !request->is_string()) return {};
  return request->get<std::string>();
}

// An ERROR of the current connection that names a request ends the oldest wait for that
// request whose keys it does not contradict, whether an ask or an in-turn wait.
void takeRefusal(const Json& frame, FrameOrigin origin) {
  if (origin != FrameOrigin::mainSocket) return;
  const std::string request = refusedRequest(frame);
  if (request.empty()) return;
  auto& s = state();
  const auto code = fieldAsText(frame, "code").value_or(QStringLiteral("ERROR"));
  for (auto it = s.asks.begin(); it != s.asks.end();) {
    const auto ask = *it;
    const bool contradicts =
        std::any_of(ask->correlation.begin(), ask->correlation.end(), [&](const auto& key) {
          const auto repeated = fieldAsText(frame, key.first);
          return repeated && *repeated != key.second;
        });
    if (ask->request != request || ask->socket.lock() != s.mainSocket || contradicts) {
      ++it;
      continue;
    }
    it = s.asks.erase(it);
    if (ask->refuse(frame)) {
      diagLine(QString::fromUtf8("[RELAY] %1 refused by the node: %2").arg(toQ(request), code));
      return;
    }
  }
  if (s.turnSocket.lock() != s.mainSocket) return;
  for (auto& [type, queue] : s.turns) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if ((*it)->request != request) continue;
      const auto turn = *it;
      queue.erase(it);
      if (turn->answer) {
        diagLine(QString::fromUtf8("[RELAY] %1 refused by the node: %2").arg(toQ(request), code));
        turn->answer(refusalReply(frame, type));
      }
      return;
    }
  }
}

void listenForRefusals() {
  auto& s = state();
  if (!s.refusalListener) {
    s.refusalListener = QObject::connect(&hub(), &RelayStreams::inboundFrame, &hub(), &takeRefusal);
  }
}

QCoro::Task<std::optional<Json>> sendAndWaitImpl(Json& frame, QString expectedType,
                                                 std::chrono::milliseconds timeout,
                                                 std::optional<QString> matchField,
                                                 std::optional<QString> matchValue,
                                                 bool poolFramesToo) {
  if (!state().isConnected || !RelayConnector::hasMessageStream()) co_return std::nullopt;
  // The request's own keys, read before the envelope is added.
  std::vector<std::pair<std::string, QString>> correlation;
  for (const char* key : kCorrelationKeys) {
    if (auto value = fieldAsText(frame, key); value && !value->isEmpty()) {
      correlation.emplace_back(key, *value);
    }
  }
  auto wait = std::make_shared<Wait>();
  const std::string type = toStd(expectedType);
  const std::string field = matchField ? toStd(*matchField) : std::string();
  // Subscribed before sending, so a fast reply cannot be missed.
  wait->subscription =
      QObject::connect(&hub(), &RelayStreams::inboundFrame, wait.get(),
                       [wait = wait.get(), type, field, matchField, matchValue, correlation,
                        poolFramesToo](const Json& reply, FrameOrigin origin) {
                         if (origin == FrameOrigin::poolSocket && !poolFramesToo) return;
                         if (frameName(reply) != type) return;
                         if (matchField && fieldAsText(reply, field) != matchValue) return;
                         for (const auto& [key, value] : correlation) {
                           const auto replied = fieldAsText(reply, key);
                           if (replied && *replied != value) return;
                         }
                         wait->complete(reply);
                       });
  listenForRefusals();
  auto ask = std::make_shared<AskWait>();
  ask->request = operationOf(frame);
  ask->correlation = correlation;
  ask->socket = state().mainSocket;
  ask->refuse = [weak = std::weak_ptr<Wait>(wait), type](const Json& refusal) {
    auto waiting = weak.lock();
    if (!waiting || waiting->reply) return false;
    waiting->complete(refusalReply(refusal, type));
    return true;
  };
  state().asks.push_back(ask);
  const auto forget = [&ask] {
    // The state is gone when the services stopped meanwhile.
    if (!RelayConnector::Instance::exists()) return;
    auto& asks = state().asks;
    asks.erase(std::remove(asks.begin(), asks.end(), ask), asks.end());
  };
  if (!co_await RelayConnector::send(frame)) {
    QObject::disconnect(wait->subscription);
    forget();
    co_return std::nullopt;
  }
  if (!wait->reply) co_await qCoro(wait.get(), &Wait::completed, timeout);
  QObject::disconnect(wait->subscription);
  forget();
  co_return wait->reply;
}

// A reply of the current connection reaches the in-turn wait whose request is the oldest still
// owed one; the reply of a wait that ran out goes nowhere.
void takeTurn(const Json& frame, FrameOrigin origin) {
  if (origin != FrameOrigin::mainSocket) return;
  auto& s = state();
  if (s.turnSocket.lock() != s.mainSocket) {
    // Requests sent on a connection that has gone are answered on it or not at all.
    s.turns.clear();
    return;
  }
  const std::string name = frameName(frame);
  if (name == "ERROR") {
    if (!refusedRequest(frame).empty()) return;  // takeRefusal's
    // A refusal (too many frames, a damaged store) takes the place of the reply of whichever
    // request it refused, and says not which. Counting it as the reply a wait that ran out
    // still expects keeps a lost reply from making every later one pass for late.
    for (auto& [type, queue] : s.turns) {
      if (queue.empty()) continue;
      if (!queue.front()->answer) {
        queue.pop_front();
      } else {
        queue.front()->refused = true;
      }
    }
    return;
  }
  auto it = s.turns.find(name);
  if (it == s.turns.end() || it->second.empty()) return;
  const auto turn = std::move(it->second.front());
  it->second.pop_front();
  if (turn->answer) {
    turn->answer(frame);
  } else {
    diagLine(QString::fromUtf8("[RELAY] late %1 passed over: its wait had run out").arg(toQ(name)));
  }
}

void giveUpTurn(const std::string& type, const std::shared_ptr<TurnWait>& turn) {
  turn->answer = nullptr;
  if (!RelayConnector::Instance::exists() || !turn->refused) return;
  // Refused rather than slow, most likely: no late reply is due.
  auto& queue = state().turns[type];
  queue.erase(std::remove(queue.begin(), queue.end(), turn), queue.end());
}

}  // namespace

QCoro::Task<std::optional<Json>> RelayConnector::sendAndWait(Json& frame, QString expectedType,
                                                             std::chrono::milliseconds timeout,
                                                             std::optional<QString> matchField,
                                                             std::optional<QString> matchValue) {
  co_return co_await sendAndWaitImpl(frame, std::move(expectedType), timeout, std::move(matchField),
                                     std::move(matchValue), false);
}

QCoro::Task<std::optional<Json>> RelayConnector::sendAndWaitAnySocket(
    Json& frame, QString expectedType, std::chrono::milliseconds timeout,
    std::optional<QString> matchField, std::optional<QString> matchValue) {
  co_return co_await sendAndWaitImpl(frame, std::move(expectedType), timeout, std::move(matchField),
                                     std::move(matchValue), true);
}

QCoro::Task<std::optional<Json>> RelayConnector::sendAndWaitInTurn(
    Json& frame, QString expectedType, std::chrono::milliseconds timeout) {
  if (!state().isConnected || !hasMessageStream()) co_return std::nullopt;
  if (!state().turnListener) {
    state().turnListener = QObject::connect(&hub(), &RelayStreams::inboundFrame, &hub(), &takeTurn);
  }
  listenForRefusals();
  const std::string request = operationOf(frame);
  if (!co_await send(frame)) co_return std::nullopt;
  // The frame is written and no reply can have been read yet: replies are handled from the
  // event loop, which has not run since.
  auto& s = state();
  if (s.turnSocket.lock() != s.mainSocket) {
    s.turns.clear();
    s.turnSocket = s.mainSocket;
  }
  const std::string type = toStd(expectedType);
  auto wait = std::make_shared<Wait>();
  auto turn = std::make_shared<TurnWait>();
  turn->request = request;
  turn->answer = [weak = std::weak_ptr<Wait>(wait)](const Json& reply) {
    if (auto waiting = weak.lock()) waiting->complete(reply);
  };
  s.turns[type].push_back(turn);
  if (!wait->reply) co_await qCoro(wait.get(), &Wait::completed, timeout);
  if (!wait->reply) giveUpTurn(type, turn);
  co_return wait->reply;
}

QCoro::Task<std::optional<Json>> RelayConnector::sendWithResilience(
    Json& frame, QString expectedType, std::function<void(const QString&)> onStatus,
    std::chrono::milliseconds timeout) {
  auto report = [&onStatus](const QString& text) {
    if (onStatus) onStatus(text);
  };
  for (int attempt = 1; attempt <= kResilienceAttempts; ++attempt) {
    const bool last = attempt == kResilienceAttempts;
    QString failure;
    try {
      if (!isConnected()) {
        report(attempt == 1 ? QString::fromUtf8("Connecting to MOX Network...")
                            : QString::fromUtf8("Reconnecting to network (attempt %1 of %2)...")
                                  .arg(attempt)
                                  .arg(kResilienceAttempts));
        if (co_await connect()) {
          report(QString::fromUtf8("Connected. Processing..."));
        } else {
          if (last) co_return std::nullopt;
          report(QString::fromUtf8("Connection failed. Trying another relay..."));
          co_await QCoro::sleepFor(timings().resilienceLongPause);
          continue;
        }
      }
      auto reply = co_await sendAndWait(frame, expectedType, timeout);
      if (reply) co_return reply;
      report(QString::fromUtf8("No response from relay. Trying another relay..."));
      disconnect();  // the next attempt races the nodes again
      if (last) co_return std::nullopt;
      co_await QCoro::sleepFor(timings().resilienceShortPause);
      continue;
    } catch (const std::exception& error) {
      failure = QString::fromUtf8(error.what());
    }
    diagLine(QString::fromUtf8("[RESILIENT] Attempt %1 failed: %2").arg(attempt).arg(failure));
    if (last) co_return std::nullopt;
    report(QString::fromUtf8("Connection issue. Retrying..."));
    disconnect();
    co_await QCoro::sleepFor(timings().resilienceLongPause);
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> RelayConnector::lookupMessagingKey(QString citizenId) {
  if (state().hooks.lookupMessagingKey)
    co_return co_await state().hooks.lookupMessagingKey(citizenId);
  Json query = Json::object();
  query["type"] = "PUBLIC_KEY_QUERY";
  query["target_id"] = toStd(citizenId);
  query["target_quendal_id"] = toStd(citizenId);
  auto reply =
      co_await sendAndWait(query, QString::fromUtf8("PUBLIC_KEY_RESULT"), kKeyLookupTimeout);
  if (!reply) co_return std::nullopt;
  // A reply about another citizen answers another look-up.
  for (const char* key : {"target_id", "quendal_id", "target_quendal_id"}) {
    auto id = fieldAsText(*reply, key);
    if (id && !id->isEmpty() && *id != citizenId) co_return std::nullopt;
  }
  auto key = fieldAsText(*reply, "x25519_public_key_hex");
  if (!key || key->isEmpty()) co_return std::nullopt;
  co_return key;
}

}  // namespace mox::sdk

#include "relay_connector_requests.moc"
