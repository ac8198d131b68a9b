/*
 * Both fakes bind port 0 on the loopback address, so the system picks a free port, and port() with
 * its text forms passes it on to the code under test. They answer from Qt signals and so need a
 * running event loop. A test sets routes, peers or nodes beforehand and afterwards reads the
 * counters and records that the handlers filled in.
 */
#pragma once
// Loopback stand-ins for what discovery talks to: a tiny HTTP responder (pointer mirrors and
// nodes' /relay-pool) and a tiny KRPC responder (a DHT node that answers get_peers).

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bencode/bencode.h"
#include "discovery/mainline_dht.h"
#include "common/dht/mainline_dht_krpc.h"

namespace mox::testing {

// Answers GET requests by path; a route may hang (accept, read, never answer).
class TinyHttpServer {
 public:
  struct Reply {
    int status = 200;
    QByteArray body;
    bool hang = false;
  };

  TinyHttpServer() {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
      // One signal can stand for several waiting connections, so all of them are taken.
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                         [this, socket] { _serve(socket); });
      }
    });
  }

  void route(const QString& path, Reply reply) { _routes[path] = std::move(reply); }
  int port() const { return _server.serverPort(); }
  QString url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
  }
  // Counts each complete request for the path, including those that hang or have no route. Looking
  // up an unknown path adds nothing to the map.
  int hits(const QString& path) const {
    auto it = _hits.find(path);
    return it == _hits.end() ? 0 : it->second;
  }

 private:
  // Runs each time bytes arrive. A request may come in pieces, so they are collected per socket
  // until the blank line that ends the headers.
  void _serve(QTcpSocket* socket) {
    QByteArray& buffer = _buffers[socket];
    buffer += socket->readAll();
    if (!buffer.contains("\r\n\r\n")) return;
    // "GET /relay-pool HTTP/1.1" splits into three words, and the second is the path.
    QList<QByteArray> line = buffer.left(buffer.indexOf("\r\n")).split(' ');
    QString path = line.size() >= 2 ? QString::fromLatin1(line[1]) : QString();
    // This ends the life of the buffer reference above; the path was copied out before.
    _buffers.erase(socket);
    ++_hits[path];
    auto it = _routes.find(path);
    // A path without a route gets a 404 with an empty JSON object.
    Reply reply = it == _routes.end() ? Reply{404, "{}", false} : it->second;
    if (reply.hang) return;  // the socket stays open and silent until the server goes
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) +
                      " X\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write(head + reply.body);
    // Qt sends what is still waiting to be written before it closes the connection.
    socket->disconnectFromHost();
  }

  QTcpServer _server;
  std::map<QString, Reply> _routes;
  std::map<QString, int> _hits;
  std::map<QTcpSocket*, QByteArray> _buffers;
};

inline std::string compactPeer(std::uint32_t ipv4, std::uint16_t port) {
  return {static_cast<char>(ipv4 >> 24), static_cast<char>(ipv4 >> 16),
          static_cast<char>(ipv4 >> 8),  static_cast<char>(ipv4),
          static_cast<char>(port >> 8),  static_cast<char>(port)};
}

// One DHT node on loopback: answers get_peers with its token, the peers it knows and the
// nodes it refers to; records announce_peer queries.
class TinyDhtNode {
 public:
  struct Announce {
    std::string token;
    std::int64_t port = 0;
    std::int64_t impliedPort = -1;
  };

  // The byte is repeated to fill a 20-byte ID and also ends the token: 'a' gives twenty a's and
  // "tok-a". Nodes used together need different bytes to be told apart.
  explicit TinyDhtNode(char idByte) : _id(20, idByte), _token("tok-" + std::string(1, idByte)) {
    _socket.bind(QHostAddress::LocalHost, 0);
    QObject::connect(&_socket, &QUdpSocket::readyRead, &_socket, [this] { _read(); });
  }

  std::uint16_t port() const { return _socket.localPort(); }
  QString router() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }
  const std::string& id() const { return _id; }
  const std::string& token() const { return _token; }
  // The 20-byte ID and the 6-byte address make 26 bytes. Adding this to another node's `nodes`
  // makes that node refer to this one.
  std::string compactNode() const { return _id + compactPeer(0x7f000001, port()); }

  std::vector<std::string> peers;  // compact peers given as `values`
  std::string nodes;               // compact nodes given as `nodes`
  // Sent before the real answer, from this node: a forged response and noise.
  bool sendForgeries = false;
  std::vector<Announce> announces;
  int getPeers = 0;
  // Turns false at the first query with a missing or different info_hash and is never set back.
  bool sawRightInfohash = true;

 private:
  void _read() {
    while (_socket.hasPendingDatagrams()) {
      QNetworkDatagram d = _socket.receiveDatagram();
      QByteArray bytes = d.data();
      auto msg = bencode::decode(std::string_view(bytes.constData(), bytes.size()));
      // Anything that is not a query with a transaction ID and arguments is dropped without an
      // answer.
      if (!msg || !msg->find("t") || !msg->find("q") || !msg->find("a")) continue;
      std::string tid = *msg->find("t")->bytes();
      std::string q = *msg->find("q")->bytes();
      const bencode::Value& a = *msg->find("a");
      const std::string* hash = a.find("info_hash") ? a.find("info_hash")->bytes() : nullptr;
      QByteArray expected = sdk::DhtDiscovery::infohash();
      if (!hash || *hash != expected.toStdString()) sawRightInfohash = false;
      // The token is recorded as it came and not checked, so a test compares it with token()
      // itself.
      if (q == "announce_peer") {
        Announce an;
        an.token = *a.find("token")->bytes();
        an.port = *a.find("port")->integer();
        an.impliedPort = *a.find("implied_port")->integer();
        announces.push_back(an);
        _send(d, bencode::Dict{{"t", tid}, {"y", "r"}, {"r", bencode::Dict{{"id", _id}}}});
        continue;
      }
      // Every query other than announce_peer is counted and answered as get_peers.
      ++getPeers;
      if (sendForgeries) {
        std::string wrongTid = tid;
        wrongTid[1] = static_cast<char>(wrongTid[1] + 7);
        bencode::List fake{bencode::Value(compactPeer(0x06060606, 7771))};
        _send(d, bencode::Dict{{"t", wrongTid},
                               {"y", "r"},
                               {"r", bencode::Dict{{"id", _id}, {"values", fake}}}});
        _sendRaw(d, "d1:y1:r1:rl");  // malformed
        _sendRaw(d, "not bencode at all");
        // A well-formed message, but a query where the asker waits for a response.
        _send(d, bencode::Dict{
                     {"t", "zz"}, {"y", "q"}, {"q", "ping"}, {"a", bencode::Dict{{"id", _id}}}});
      }
      // The ID and token are always sent, while values and nodes are left out when empty, so a
      // node can give peers, referrals, both or neither.
      bencode::Dict r{{"id", _id}, {"token", _token}};
      if (!peers.empty()) {
        bencode::List values;
        for (const auto& p : peers) values.emplace_back(p);
        r["values"] = values;
      }
      if (!nodes.empty()) r["nodes"] = nodes;
      _send(d, bencode::Dict{{"t", tid}, {"y", "r"}, {"r", r}});
    }
  }
  void _send(const QNetworkDatagram& to, const bencode::Dict& message) {
    _sendRaw(to, bencode::encode(message));
  }
  // Replies go to the address and port the query came from.
  void _sendRaw(const QNetworkDatagram& to, const std::string& bytes) {
    _socket.writeDatagram(QByteArray(bytes.data(), bytes.size()), to.senderAddress(),
                          to.senderPort());
  }

  QUdpSocket _socket;
  std::string _id;
  std::string _token;
};

}  // namespace mox::testing
