#pragma once
// A scripted node for the connection's edge cases: a TLS WebSocket server on a free loopback
// port with a self-signed certificate of its own. It greets, acknowledges signed HELLOs,
// answers PING with PONG, records every frame, and lets a test answer or push anything else.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/codebook.h"
#include "common/protocol/envelope.h"

namespace mox::relaytest {

using json::Json;

// One certificate per test executable is plenty, and RSA key generation is slow.
inline const crypto::SelfSignedCertificate& sharedCertificate(int which = 0) {
  static const crypto::SelfSignedCertificate first = crypto::makeSelfSignedCertificate("127.0.0.1");
  static const crypto::SelfSignedCertificate second =
      crypto::makeSelfSignedCertificate("127.0.0.1");
  return which == 0 ? first : second;
}

// The operation a frame names, by its type or its code.
inline std::string frameName(const Json& frame) {
  if (auto name = protocol::dispatchName(frame)) return *name;
  return {};
}

class FakeNode : public QObject {
 public:
  using FrameHandler = std::function<void(QWebSocket* client, const Json& frame)>;
  // The node id its greeting names.
  static inline const std::string kNodeId = std::string(64, 'f');

  explicit FakeNode(int certificate = 0, quint16 port = 0)
      : _server(QStringLiteral("fake-node"), QWebSocketServer::SecureMode) {
    const auto& cert = sharedCertificate(certificate);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(cert.certificatePem)));
    config.setPrivateKey(QSslKey(QByteArray::fromStdString(cert.privateKeyPem), QSsl::Rsa));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    _server.setSslConfiguration(config);
    _fingerprint = QString::fromStdString(
        crypto::certificateSha256Fingerprint(cert.certificatePem).value_or(""));
    _server.listen(QHostAddress::LocalHost, port);
    QObject::connect(&_server, &QWebSocketServer::newConnection, this, [this] { _accept(); });
  }
  ~FakeNode() override {
    for (auto* client : _clients) client->abort();
    _server.close();
  }

  quint16 port() const { return _server.serverPort(); }
  QString hostPort() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }
  QString fingerprint() const { return _fingerprint; }

  // Behaviour switches.
  bool greet = true;       // send RELAY_HELLO on every new connection
  bool ackHello = true;    // answer HELLO with HELLO_ACK
  bool answerPing = true;  // answer PING with PONG
  FrameHandler onFrame;    // sees every frame after the built-in answers

  const std::vector<Json>& frames() const { return _frames; }
  std::vector<Json> framesNamed(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& f : _frames) {
      if (frameName(f) == name) out.push_back(f);
    }
    return out;
  }
  int connectionCount() const { return _connections; }
  int openClients() const { return static_cast<int>(_clients.size()); }

  static void sendTo(QWebSocket* client, const Json& frame) {
    client->sendTextMessage(QString::fromStdString(json::compact(frame)));
  }
  void push(const Json& frame) {
    for (auto* client : _clients) sendTo(client, frame);
  }
  void closeAll(int code) {
    for (auto* client : _clients) client->close(static_cast<QWebSocketProtocol::CloseCode>(code));
  }

 private:
  void _accept() {
    while (auto* client = _server.nextPendingConnection()) {
      ++_connections;
      _clients.push_back(client);
      QObject::connect(client, &QWebSocket::disconnected, this, [this, client] {
        std::erase(_clients, client);
        client->deleteLater();
      });
      QObject::connect(client, &QWebSocket::textMessageReceived, this,
                       [this, client](const QString& text) { _received(client, text); });
      if (greet) {
        sendTo(client, protocol::nodeFrame("RELAY_HELLO", Json{{"ts", 0}, {"node_id", kNodeId}}));
      }
    }
  }

  void _received(QWebSocket* client, const QString& text) {
    auto frame = json::parse(text.toStdString());
    if (!frame || !frame->is_object()) return;
    _frames.push_back(*frame);
    const std::string name = frameName(*frame);
    if (name == "HELLO" && ackHello) {
      sendTo(client,
             protocol::nodeFrame(
                 "HELLO_ACK", Json{{"node_id", "fake"}, {"quendal_id", (*frame)["quendal_id"]}}));
    } else if (name == "PING" && answerPing) {
      sendTo(client, protocol::nodeFrame("PONG", Json{{"ts", 0}}));
    }
    if (onFrame) onFrame(client, *frame);
  }

  QWebSocketServer _server;
  QString _fingerprint;
  std::vector<QWebSocket*> _clients;
  std::vector<Json> _frames;
  int _connections = 0;
};

// Accepts TCP connections and never answers: a node that is too slow to matter.
class SilentNode : public QObject {
 public:
  SilentNode() {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
      while (auto* socket = _server.nextPendingConnection()) _held.push_back(socket);
    });
  }
  quint16 port() const { return _server.serverPort(); }
  int accepted() const { return static_cast<int>(_held.size()); }

 private:
  QTcpServer _server;
  std::vector<QTcpSocket*> _held;
};

}  // namespace mox::relaytest
