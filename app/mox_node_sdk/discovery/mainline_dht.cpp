/*
 * Finds and announces peers on the BitTorrent mainline DHT over UDP. Both public operations go
 * through _run, which binds a socket, sends a first query to each router it can resolve, then lets
 * a timer drive further queries while incoming responses feed the shared lookup state. A lookup
 * can end early once it has enough peers; an announce runs its full time and then sends its port
 * to the closest contacts that gave tokens. Settings and the ignored-query count live in the
 * current instance, while everything else belongs to a single run.
 */
#include "discovery/mainline_dht.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

#include <map>
#include <memory>
#include <string>

#include <qcoro/qcorotimer.h>

#include "common/crypto/crypto.h"
#include "common/dht/lookup_state.h"
#include "common/dht/mainline_dht_krpc.h"
#include "platform/diag.h"
#include "platform/owned_state_impl.h"

namespace mox::sdk::dht_discovery_detail {
struct State {
  DhtDiscovery::Settings settings = DhtDiscovery::defaultSettings();
  // A running total across the runs on this state; finish logs the total, not a figure for its own
  // run.
  quint64 ignoredQueries = 0;
};
}  // namespace mox::sdk::dht_discovery_detail

template class mox::platform::Owned<mox::sdk::dht_discovery_detail::State>;

namespace mox::sdk {

namespace krpc = mox::dht::krpc;

namespace {

dht_discovery_detail::State& state() {
  return DhtDiscovery::Instance::current();
}

// The lookup target: the 20-byte SHA-1 of the network id, computed on first use and kept, so the
// returned reference stays valid.
const std::string& infohashBytes() {
  static const std::string hash =
      crypto::asString(crypto::sha1(crypto::asBytes(std::string_view(DhtDiscovery::kNetworkId))));
  return hash;
}

void log(const QString& line) {
  platform::diagLine(QStringLiteral("[DHT] ") + line);
}

// Resolves a router's host to its first IPv4 address within the resolve limit. The limit is a
// single-shot timer that the lookup's answer cuts short, so the wait needs no extra object.
QCoro::Task<std::optional<QHostAddress>> resolveIpv4(QString host) {
  QHostAddress literal;
  // A literal address needs no DNS query. An IPv6 literal is turned down, since the socket is
  // bound to IPv4.
  if (literal.setAddress(host)) {
    if (literal.protocol() == QAbstractSocket::IPv4Protocol) co_return literal;
    co_return std::nullopt;
  }
  QTimer limit;
  limit.setSingleShot(true);
  limit.start(DhtDiscovery::kResolveTimeout);
  std::optional<QHostAddress> found;
  // The timer is also the context object of the callback. If the limit passes first, the coroutine
  // ends, the timer is destroyed and Qt drops the late answer, so the references to found and
  // limit are never used after their frame is gone.
  QHostInfo::lookupHost(host, &limit, [&found, &limit](const QHostInfo& info) {
    for (const QHostAddress& a : info.addresses()) {
      if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        found = a;
        break;
      }
    }
    // Restarting with 0 makes the timer fire on the next pass of the event loop, which resumes the
    // waiting coroutine.
    limit.start(0);
  });
  co_await limit;
  co_return found;
}

// One lookup or announce: owns its socket and all state, and releases them when it ends.
class Run {
 public:
  Run(std::optional<int> port, int resultCap, int stopOnMeshPeers)
      : _port(port), _resultCap(resultCap), _stopOnMeshPeers(stopOnMeshPeers) {
    // Each run takes a fresh random node id, used in all its queries.
    auto id = crypto::randomBytes(krpc::kIdSize);
    _nodeId.assign(id.begin(), id.end());
    _end.setSingleShot(true);
  }

  bool bind(QString* error) {
    // Port 0 lets the system pick a free port.
    if (!_socket.bind(QHostAddress::AnyIPv4, 0)) {
      *error = _socket.errorString();
      return false;
    }
    QObject::connect(&_socket, &QUdpSocket::readyRead, &_socket, [this] { _readDatagrams(); });
    return true;
  }

  void queryRouter(const QHostAddress& address, quint16 port) {
    _sendGetPeers(address.toIPv4Address(), port);
    ++_routersContacted;
  }

  QCoro::Task<void> waitForEnd(std::chrono::milliseconds runTime) {
    // Nobody knows this socket when no router was reached, so nothing can ever answer it.
    if (_ended || _routersContacted == 0) co_return;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &tick, [this] { _queryQueue(); });
    tick.start(DhtDiscovery::kTick);
    _end.start(runTime);
    co_await _end;
    // Set after the deadline too, so responses that arrive during the announce phase no longer
    // restart the end timer.
    _ended = true;
  }

  QCoro::Task<void> announcePhase() {
    if (!_port) co_return;
    // A node accepts an announce only with the token it handed out in an earlier get_peers
    // response, so contacts without one are of no use here.
    const auto closest = _lookup.closestWithTokens(DhtDiscovery::kMaxAnnounces);
    if (closest.empty()) co_return;
    const std::string& target = infohashBytes();
    for (const auto& [contact, token] : closest) {
      std::string tid = _nextTid();
      _sendQuery(contact.ipv4, contact.port, tid,
                 krpc::encodeAnnouncePeer(tid, _nodeId, target, *_port, token));
    }
    QTimer settle;
    settle.setSingleShot(true);
    // Keeps the run, and with it the socket, alive for a moment after the last send while the
    // event loop handles what is pending.
    settle.start(DhtDiscovery::kAnnounceSettle);
    co_await settle;
    log(QStringLiteral("announced port %1 to %2 contact(s)").arg(*_port).arg(closest.size()));
  }

  QStringList finish() {
    // Cuts the readyRead handler off before closing, so no datagram can change the results any
    // more.
    QObject::disconnect(&_socket, nullptr, nullptr, nullptr);
    _socket.close();
    log(QStringLiteral("lookup finished — %1 dial target(s), %2 inbound quer(ies) ignored")
            .arg(_results.size())
            .arg(state().ignoredQueries));
    return _results;
  }

 private:
  std::string _nextTid() {
    // The first id uses 1; after 65535 the counter wraps to 0.
    _counter = static_cast<std::uint16_t>(_counter + 1);
    return krpc::transactionId(_counter);
  }

  // Sends one query and remembers whom it went to, so that only that node's answer to it
  // counts. Send errors are ignored: the run ends at its deadline either way.
  void _sendQuery(std::uint32_t ipv4, std::uint16_t port, const std::string& tid,
                  const std::string& datagram) {
    // Recorded before sending, so the entry is there when the answer comes. An id reused after a
    // wrap replaces its old entry.
    _waiting[tid] = krpc::endpointText(ipv4, port);
    _socket.writeDatagram(QByteArray(datagram.data(), static_cast<qsizetype>(datagram.size())),
                          QHostAddress(ipv4), port);
  }

  void _sendGetPeers(std::uint32_t ipv4, std::uint16_t port) {
    std::string tid = _nextTid();
    _sendQuery(ipv4, port, tid, krpc::encodeGetPeers(tid, _nodeId, infohashBytes()));
  }

  void _queryQueue() {
    // Asking a limited number of contacts per tick spreads the traffic over the run instead of
    // sending it in one burst.
    for (const krpc::Contact& c : _lookup.next(DhtDiscovery::kQueriesPerTick)) {
      _sendGetPeers(c.ipv4, c.port);
    }
  }

  void _readDatagrams() {
    // Drains the socket completely, because Qt does not emit readyRead again while an earlier
    // datagram is still unread.
    while (_socket.hasPendingDatagrams()) {
      QNetworkDatagram d = _socket.receiveDatagram();
      bool isV4 = false;
      quint32 ipv4 = d.senderAddress().toIPv4Address(&isV4);
      if (!isV4 || d.senderPort() <= 0) continue;
      // Held in a named variable because the view passed to _handle points into its bytes.
      QByteArray data = d.data();
      _handle(std::string_view(data.constData(), static_cast<std::size_t>(data.size())), ipv4,
              static_cast<std::uint16_t>(d.senderPort()));
    }
  }

  void _handle(std::string_view datagram, std::uint32_t ipv4, std::uint16_t port) {
    auto message = krpc::parse(datagram);
    if (!message) return;
    // Queries from other nodes are counted and left unanswered: this side takes part as a client.
    if (message->kind == krpc::Message::Kind::Query) {
      ++state().ignoredQueries;
      return;
    }
    if (message->kind != krpc::Message::Kind::Response) return;
    // A response counts only as the answer to a query of this run that went to its sender
    // and has not been answered yet: a forged or replayed datagram cannot inject peers.
    std::string sender = krpc::endpointText(ipv4, port);
    auto waiting = _waiting.find(message->tid);
    if (waiting == _waiting.end() || waiting->second != sender) return;
    _waiting.erase(waiting);

    // The size before the response marks where the new peers begin. With 3 known and 5 afterwards,
    // the loop handles indexes 3 and 4; this relies on peers() growing at its end.
    const std::size_t known = _lookup.peers().size();
    _lookup.onResponse(*message, ipv4, port);
    const auto& peers = _lookup.peers();
    for (std::size_t i = known; i < peers.size(); ++i) {
      _results.append(QString::fromStdString(peers[i]));
      // The colon is part of the match, so a longer port number that merely ends in the same
      // digits is not counted.
      if (peers[i].ends_with(":" + std::to_string(DhtDiscovery::kMeshPort))) ++_meshPeers;
    }
    if (!_port) {
      // Checked after the whole response has been added, so the list can exceed the cap: with a
      // cap of 10, 8 results and 5 new peers leave 13. Announce runs skip these checks and go on
      // collecting tokens until their deadline.
      bool capped = _results.size() >= _resultCap;
      bool meshStop = _stopOnMeshPeers >= 1 && _meshPeers >= _stopOnMeshPeers;
      if (capped || meshStop) _stop();
    }
  }

  void _stop() {
    if (_ended) return;
    _ended = true;
    // The end timer is active only inside waitForEnd. A stop that comes earlier, while a later
    // router is still being resolved, is kept in _ended, and waitForEnd then returns at once.
    if (_end.isActive()) _end.start(0);
  }

  QUdpSocket _socket;
  QTimer _end;
  std::optional<int> _port;
  int _resultCap;
  int _stopOnMeshPeers;
  std::string _nodeId;
  std::uint16_t _counter = 0;
  bool _ended = false;
  int _routersContacted = 0;
  QStringList _results;
  int _meshPeers = 0;
  // The walk itself (whom to ask next, peers found, tokens), shared with the node's announcer.
  dht::LookupState _lookup{infohashBytes()};
  std::map<std::string, std::string> _waiting;  // transaction id → "a.b.c.d:port" asked
};

}  // namespace

DhtDiscovery::Settings DhtDiscovery::defaultSettings() {
  Settings s;
  s.routers = {
      QStringLiteral("router.bittorrent.com:6881"), QStringLiteral("dht.transmissionbt.com:6881"),
      QStringLiteral("router.utorrent.com:6881"), QStringLiteral("dht.libtorrent.org:25401")};
  return s;
}

DhtDiscovery::Settings DhtDiscovery::settings() {
  return state().settings;
}
void DhtDiscovery::setSettings(Settings settings) {
  state().settings = std::move(settings);
}

QByteArray DhtDiscovery::infohash() {
  const std::string& h = infohashBytes();
  return QByteArray(h.data(), static_cast<qsizetype>(h.size()));
}

quint64 DhtDiscovery::ignoredQueries() {
  return state().ignoredQueries;
}

QCoro::Task<QStringList> DhtDiscovery::lookup() {
  // The final 1 ends the lookup as soon as one peer on the mesh port is known.
  QStringList all = co_await _run(std::nullopt, state().settings.lookupRunTime, kLookupResultCap, 1);
  QStringList kept;
  for (const QString& peer : all) {
    QStringList parts = peer.split(QLatin1Char(':'));
    bool ok = false;
    // The conversion runs before ok is read, so text that is not a number is rejected along with
    // other ports.
    if (parts.size() == 2 && parts[1].toInt(&ok) == kMeshPort && ok) kept.append(peer);
  }
  log(QStringLiteral("%1 announced, %2 on the MOX mesh port — %3 discarded before dialling")
          .arg(all.size())
          .arg(kept.size())
          .arg(all.size() - kept.size()));
  co_return kept;
}

QCoro::Task<QStringList> DhtDiscovery::announce(int meshPort) {
  co_return co_await _run(meshPort, state().settings.announceRunTime, 0, 0);
}

QCoro::Task<QStringList> DhtDiscovery::_run(std::optional<int> port,
                                            std::chrono::milliseconds runTime, int resultCap,
                                            int stopOnMeshPeers) {
  // On the heap and owned by this coroutine, which gives the object a fixed address for the signal
  // handlers that capture it.
  auto run = std::make_unique<Run>(port, port ? 0 : resultCap, stopOnMeshPeers);
  QString error;
  if (!run->bind(&error)) {
    log(QStringLiteral("cannot open UDP socket (%1) — other discovery paths still apply")
            .arg(error));
    co_return QStringList{};
  }
  // A copy, because the loop suspends while resolving and setSettings could replace the list
  // meanwhile.
  const QStringList routers = state().settings.routers;
  for (const QString& router : routers) {
    // Splits at the last colon: "dht.libtorrent.org:25401" gives the host and 25401. An entry
    // without a colon or with an empty host is skipped, as is one with a port outside 1 to 65535.
    const qsizetype colon = router.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) continue;
    bool ok = false;
    int routerPort = router.mid(colon + 1).toInt(&ok);
    if (!ok || routerPort < 1 || routerPort > 65535) continue;
    // Routers are resolved one after another; answers from those already queried are read during
    // the wait.
    auto address = co_await resolveIpv4(router.left(colon));
    if (!address) continue;
    run->queryRouter(*address, static_cast<quint16>(routerPort));
  }
  // The order is fixed: the wait collects the tokens, the announce spends them, and finish closes
  // the socket both of them need.
  co_await run->waitForEnd(runTime);
  co_await run->announcePhase();
  co_return run->finish();
}

}  // namespace mox::sdk
