#pragma once
// A node's public HTTP port, scripted: a plain HTTP/1.1 server on one loopback address that
// reads one request per connection, records its path and JSON body, and answers with the
// status and body the test chose, or holds the connection without answering.

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"

namespace mox::fakenode {

class ScriptedHttpNode : public QObject {
 public:
  struct Answer {
    int status = 200;
    QByteArray body;
    bool hold = false;        // never answer
    bool noLength = false;    // no Content-Length: the body ends when the connection closes
    qsizetype cutAfter = -1;  // ≥ 0: only this many body bytes, then the connection drops
  };
  struct Received {
    QString path;
    QByteArray contentType;
    std::optional<json::Json> body;
  };

  // Listens on `address` (any 127.x.y.z) and `port` (0: a free one).
  explicit ScriptedHttpNode(const QString& address = QStringLiteral("127.0.0.1"),
                            quint16 port = 0) {
    _server.listen(QHostAddress(address), port);
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] { _accept(); });
  }
  ~ScriptedHttpNode() override {
    for (auto* socket : _sockets) socket->abort();
  }

  bool listening() const { return _server.isListening(); }
  quint16 port() const { return _server.serverPort(); }
  const std::vector<Received>& received() const { return _received; }

  std::function<Answer(const Received&)> answer = [](const Received&) {
    return Answer{200, R"({"success":true})", false};
  };

  static Answer json(int status, const json::Json& body) {
    return Answer{status, QByteArray::fromStdString(json::compact(body)), false};
  }

 private:
  void _accept() {
    while (auto* socket = _server.nextPendingConnection()) {
      _sockets.push_back(socket);
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        _tryAnswer(socket, *buffer);
      });
      QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        std::erase(_sockets, socket);
        socket->deleteLater();
      });
    }
  }

  void _tryAnswer(QTcpSocket* socket, const QByteArray& buffer) {
    const auto headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    const QByteArray head = buffer.left(headEnd);
    qsizetype length = 0;
    Received request;
    const auto lines = head.split('\n');
    if (!lines.isEmpty()) request.path = QString::fromLatin1(lines[0].split(' ').value(1));
    for (const auto& raw : lines) {
      const QByteArray line = raw.trimmed();
      const auto colon = line.indexOf(':');
      if (colon < 0) continue;
      const QByteArray name = line.left(colon).trimmed().toLower();
      const QByteArray value = line.mid(colon + 1).trimmed();
      if (name == "content-length") length = value.toLongLong();
      if (name == "content-type") request.contentType = value;
    }
    const QByteArray body = buffer.mid(headEnd + 4);
    if (body.size() < length) return;
    request.body = json::parse(body.left(length).toStdString());
    _received.push_back(request);
    const Answer reply = answer(request);
    if (reply.hold) return;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\n";
    out += "Content-Type: application/json\r\nConnection: close\r\n";
    if (!reply.noLength) out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    out += "\r\n";
    out += reply.cutAfter >= 0 ? reply.body.left(reply.cutAfter) : reply.body;
    socket->write(out);
    if (reply.cutAfter >= 0) {
      socket->flush();
      socket->abort();
      return;
    }
    socket->disconnectFromHost();
  }

  QTcpServer _server;
  std::vector<QTcpSocket*> _sockets;
  std::vector<Received> _received;
};

}  // namespace mox::fakenode
