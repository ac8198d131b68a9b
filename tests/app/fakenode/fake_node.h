#pragma once
// A scripted node for the app's request families: a TLS WebSocket server on a free loopback
// port with a self-signed certificate. It greets, acknowledges HELLO, answers PING, records
// every frame, and answers each operation as the test scripted it: a reply built from the
// request, a refusal, or silence (the default) so that the app's wait runs out.
//
// Replies are node frames (`op` and `type`) with the field names the node uses.
// Header only, so this folder builds no test executable of its own.

#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/envelope.h"

namespace mox::fakenode {

using json::Json;

// RSA key generation is slow: one certificate per test executable.
inline const crypto::SelfSignedCertificate& nodeCertificate() {
  static const crypto::SelfSignedCertificate certificate =
      crypto::makeSelfSignedCertificate("127.0.0.1");
  return certificate;
}

// The operation a request names, by its code or its full name (app names, e.g.
// "EXCHANGE_CONFIRM" for a settlement, "JUSTICE_DISPUTE_OPEN").
inline std::string operationOf(const Json& frame) {
  return protocol::dispatchName(frame).value_or(std::string());
}

class ScriptedNode : public QObject {
 public:
  // Builds the reply's fields from the request; nothing means "stay silent this time".
  using Handler = std::function<std::optional<Json>(const Json& request)>;

  ScriptedNode() : _server(QStringLiteral("scripted-node"), QWebSocketServer::SecureMode) {
    const auto& cert = nodeCertificate();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(cert.certificatePem)));
    config.setPrivateKey(QSslKey(QByteArray::fromStdString(cert.privateKeyPem), QSsl::Rsa));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    _server.setSslConfiguration(config);
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QWebSocketServer::newConnection, this, [this] { _accept(); });
  }
  ~ScriptedNode() override {
    for (auto* client : _clients) client->abort();
    _server.close();
  }

  QString hostPort() const { return QStringLiteral("127.0.0.1:%1").arg(_server.serverPort()); }

  // ---- scripts, one per operation (a later script replaces an earlier one)
  // Answers `operation` with a `replyType` frame whose fields `build` makes from the request;
  // `delay` holds the answer back.
  void reply(const std::string& operation, const std::string& replyType,
             std::function<Json(const Json& request)> build,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    on(
        operation, replyType,
        [build](const Json& request) { return std::optional(build(request)); }, delay);
  }
  // Answers with {success false, error, ...extra}.
  void refuse(const std::string& operation, const std::string& replyType, const std::string& error,
              Json extra = Json::object()) {
    on(operation, replyType, [error, extra](const Json&) {
      Json fields = {{"success", false}, {"error", error}};
      for (const auto& [key, value] : extra.items()) fields[key] = value;
      return std::optional(fields);
    });
  }
  // Never answers `operation` (also the behaviour of any operation without a script).
  void silence(const std::string& operation) { _scripts.erase(operation); }
  // The general form: `handler` decides per request (nothing: silence). An empty `replyType`
  // takes the reply's type from the fields' `type`.
  void on(const std::string& operation, const std::string& replyType, Handler handler,
          std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    _scripts[operation] = Script{replyType, std::move(handler), delay};
  }

  // ---- what arrived
  const std::vector<Json>& frames() const { return _frames; }
  std::vector<Json> framesOf(const std::string& operation) const {
    std::vector<Json> out;
    for (const auto& frame : _frames) {
      if (operationOf(frame) == operation) out.push_back(frame);
    }
    return out;
  }
  std::optional<Json> lastOf(const std::string& operation) const {
    auto all = framesOf(operation);
    if (all.empty()) return std::nullopt;
    return all.back();
  }
  void forget() { _frames.clear(); }

  // Sends a node frame of `type` to every connected client.
  void push(const std::string& type, const Json& fields) {
    for (auto* client : _clients) _send(client, protocol::nodeFrame(type, fields));
  }

 private:
  struct Script {
    std::string replyType;
    Handler handler;
    std::chrono::milliseconds delay;
  };

  static void _send(QWebSocket* client, const Json& frame) {
    client->sendTextMessage(QString::fromStdString(json::compact(frame)));
  }

  void _accept() {
    while (auto* client = _server.nextPendingConnection()) {
      _clients.push_back(client);
      QObject::connect(client, &QWebSocket::disconnected, this, [this, client] {
        std::erase(_clients, client);
        client->deleteLater();
      });
      QObject::connect(client, &QWebSocket::textMessageReceived, this,
                       [this, client](const QString& text) { _received(client, text); });
      _send(client, protocol::nodeFrame("RELAY_HELLO", Json{{"ts", 0}}));
    }
  }

  void _received(QWebSocket* client, const QString& text) {
    auto frame = json::parse(text.toStdString());
    if (!frame || !frame->is_object()) return;
    _frames.push_back(*frame);
    const std::string operation = operationOf(*frame);
    if (operation == "HELLO") {
      _send(client, protocol::nodeFrame("HELLO_ACK", Json{{"node_id", "scripted"},
                                                          {"quendal_id", (*frame)["quendal_id"]}}));
      return;
    }
    if (operation == "PING") {
      _send(client, protocol::nodeFrame("PONG", Json{{"ts", 0}}));
      return;
    }
    auto script = _scripts.find(operation);
    if (script == _scripts.end()) return;
    auto fields = script->second.handler(*frame);
    if (!fields) return;
    // A script without a reply type lets the handler choose it in the fields' `type`.
    const std::string type = script->second.replyType.empty() ? fields->value("type", std::string())
                                                              : script->second.replyType;
    Json reply = protocol::nodeFrame(type, *fields);
    if (script->second.delay.count() == 0) {
      _send(client, reply);
      return;
    }
    QPointer<QWebSocket> target(client);
    QTimer::singleShot(script->second.delay, this, [target, reply] {
      if (target) _send(target, reply);
    });
  }

  QWebSocketServer _server;
  std::vector<QWebSocket*> _clients;
  std::vector<Json> _frames;
  std::map<std::string, Script> _scripts;
};

// Copies `keys` of the request into a reply, as the node repeats a request's own keys.
inline Json echo(const Json& request, std::initializer_list<const char*> keys, Json fields) {
  Json out = Json::object();
  for (const char* key : keys) {
    if (request.contains(key)) out[key] = request.at(key);
  }
  for (const auto& [key, value] : fields.items()) out[key] = value;
  return out;
}

}  // namespace mox::fakenode
