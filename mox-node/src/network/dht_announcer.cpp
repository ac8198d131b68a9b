/*
 * Looks up this network's info hash on the BitTorrent DHT and, when the node can be reached,
 * announces its port there. start() opens one UDP socket and launches two coroutines: one receives
 * datagrams, the other runs a lookup cycle, sleeps and repeats. They meet in the _pending table,
 * where a cycle files each query under its transaction id and the receiver attaches the answer. A
 * shared flag and the socket pointer tell them after each wait whether to go on.
 */
#include "network/dht_announcer.h"

#include <array>

#include <spdlog/spdlog.h>
#include <boost/asio/redirect_error.hpp>

#include "common/crypto/crypto.h"
#include "common/dht/lookup_state.h"
#include "gateway/node_pool.h"
#include "mesh/peer_messages.h"

namespace mox::node::network {

using udp = asio::ip::udp;
namespace krpc = dht::krpc;

// A query waiting for its answer: from whom, and what came back.
struct DhtAnnouncer::Pending {
  udp::endpoint to;
  std::optional<krpc::Message> answer;
};

DhtAnnouncer::DhtAnnouncer(asio::io_context& io, DhtOptions options)
    : _io(io), _options(std::move(options)) {
  // SHA-1 turns the network name into a 20-byte DHT key, so nodes configured with the same name
  // meet under the same hash. The node id is random and new for each announcer.
  const auto hash = crypto::sha1(crypto::asBytes(_options.network));
  _infoHash.assign(hash.begin(), hash.end());
  const auto id = crypto::randomBytes(krpc::kIdSize);
  _nodeId.assign(id.begin(), id.end());
}

// The flag is cleared before anything is cancelled. The coroutines hold their own copy of it and
// test it on resuming, when this object may already be gone.
DhtAnnouncer::~DhtAnnouncer() {
  *_alive = false;
  stop();
}

// Gives 0 when there is no socket, and also when its local address cannot be read.
std::uint16_t DhtAnnouncer::udpPort() const {
  boost::system::error_code ec;
  return _socket ? _socket->local_endpoint(ec).port() : 0;
}

asio::awaitable<void> DhtAnnouncer::start() {
  if (_options.routers.empty()) {
    spdlog::info("      DHT announcement off (no DHT routers set)");
    co_return;
  }
  _socket = std::make_unique<udp::socket>(_io);
  boost::system::error_code ec;
  _socket->open(udp::v4(), ec);
  if (!ec) _socket->bind(udp::endpoint(udp::v4(), _options.udpPort), ec);
  // Port 0 already means any free port, so there is nothing to fall back on when that fails. If
  // opening the socket was what failed, the second bind fails too and the check below gives up.
  if (ec && _options.udpPort != 0) {
    spdlog::warn("[DHT] UDP port {} is taken ({}); using any free port", _options.udpPort,
                 ec.message());
    ec.clear();
    _socket->bind(udp::endpoint(udp::v4(), 0), ec);
  }
  if (ec) {
    spdlog::warn("[DHT] No UDP socket ({}); the node is not announced on the DHT", ec.message());
    _socket.reset();
    co_return;
  }
  // The timer must exist before the cycle loop starts, because the loop ends at once without one.
  _cycleTimer = std::make_unique<asio::steady_timer>(_io);
  asio::co_spawn(_io, _receiveLoop(), asio::detached);
  asio::co_spawn(_io, _cycleLoop(), asio::detached);
  spdlog::info("      ✓ DHT: UDP port {}, info hash {}", udpPort(),
               crypto::toHex(crypto::asBytes(_infoHash)));
}

// Can be called repeatedly, and is called again by the destructor. Closing the socket ends the
// waiting receive with operation_aborted; a running cycle notices the missing socket when its
// current wait is over.
void DhtAnnouncer::stop() noexcept {
  if (_cycleTimer) _cycleTimer->cancel();
  _cycleTimer.reset();
  if (_socket) {
    boost::system::error_code ignored;
    _socket->close(ignored);
  }
  _socket.reset();
  _pending.clear();
}

std::string DhtAnnouncer::_nextTid() {
  return krpc::transactionId(++_tidCounter);
}

// The table and the caller share the entry. The receiver can therefore drop it from the table as
// soon as it is answered, while the cycle still reads the answer through its own pointer. The
// entry is filed before sending so that an answer always finds it.
std::shared_ptr<DhtAnnouncer::Pending> DhtAnnouncer::_send(const udp::endpoint& to,
                                                           std::string_view tid,
                                                           const std::string& datagram) {
  auto pending = std::make_shared<Pending>();
  pending->to = to;
  _pending[std::string(tid)] = pending;
  boost::system::error_code ignored;
  // A failed send is not reported; it looks the same as a query nobody answered.
  if (_socket) _socket->send_to(asio::buffer(datagram), to, 0, ignored);
  return pending;
}

asio::awaitable<void> DhtAnnouncer::_receiveLoop() {
  const auto alive = _alive;
  std::array<char, kMaxDatagram> buffer{};
  while (*alive && _socket) {
    udp::endpoint from;
    boost::system::error_code ec;
    const auto n = co_await _socket->async_receive_from(
        asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
    // Tested before anything else, since a stop during the wait may have removed the socket or the
    // whole object.
    if (!*alive || !_socket) co_return;
    if (ec == asio::error::operation_aborted) co_return;
    // Other receive errors concern a single datagram and must not end the loop, which would leave
    // every later query unanswered.
    if (ec || !from.address().is_v4()) continue;
    auto message = krpc::parse(std::string_view(buffer.data(), n));
    if (!message) continue;
    if (message->kind == krpc::Message::Kind::Query) {
      if (auto answer = krpc::answerQuery(*message, _nodeId)) {
        _socket->send_to(asio::buffer(*answer), from, 0, ec);
      }
      continue;
    }
    // An answer counts only for a query of ours to that very address.
    const auto it = _pending.find(message->tid);
    if (it == _pending.end() || it->second->to != from) continue;
    // Erasing the entry means a second datagram with the same transaction id is ignored.
    it->second->answer = std::move(*message);
    _pending.erase(it);
  }
}

// Takes the first IPv4 address of each router, one router after another. Entries without a host or
// port and names that do not resolve are skipped, so the list may come back empty.
asio::awaitable<std::vector<udp::endpoint>> DhtAnnouncer::_resolveRouters() {
  std::vector<udp::endpoint> out;
  udp::resolver resolver(_io);
  for (const auto& router : _options.routers) {
    const auto host = hostOf(router);
    const auto port = mesh::portOf(router);
    if (host.empty() || !port) continue;
    boost::system::error_code ec;
    auto resolving = resolver.async_resolve(udp::v4(), host, std::to_string(*port),
                                            asio::redirect_error(asio::use_awaitable, ec));
    const auto results = co_await std::move(resolving);
    if (!ec && !results.empty()) out.push_back(results.begin()->endpoint());
  }
  co_return out;
}

// Returns true only if at least one contact acknowledged an announcement; a pure lookup, a stop or
// silence gives false.
asio::awaitable<bool> DhtAnnouncer::_cycle(bool announce) {
  const auto alive = _alive;
  dht::LookupState lookup(_infoHash);
  std::vector<std::shared_ptr<Pending>> asked;
  auto resolving = _resolveRouters();
  const auto routers = co_await std::move(resolving);
  if (!*alive || !_socket) co_return false;
  for (const auto& router : routers) {
    const auto tid = _nextTid();
    asked.push_back(_send(router, tid, krpc::encodeGetPeers(tid, _nodeId, _infoHash)));
  }
  // Walk toward the info hash until the time is up or nobody is left to ask.
  asio::steady_timer tick(_io);
  const auto deadline = std::chrono::steady_clock::now() + _options.lookupTime;
  while (std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(kTick);
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!*alive || !_socket) co_return false;
    bool waiting = false;
    for (auto& pending : asked) {
      if (!pending) continue;
      // Each answer goes to the lookup once, with the address it was asked at, and its slot is
      // then emptied. The slots are removed after the loop so that the iteration is not disturbed.
      if (pending->answer) {
        lookup.onResponse(*pending->answer, pending->to.address().to_v4().to_uint(),
                          pending->to.port());
        pending.reset();
      } else {
        waiting = true;
      }
    }
    std::erase(asked, nullptr);
    for (const auto& contact : lookup.next(kQueriesPerTick)) {
      const udp::endpoint to(asio::ip::address_v4(contact.ipv4), contact.port);
      const auto tid = _nextTid();
      asked.push_back(_send(to, tid, krpc::encodeGetPeers(tid, _nodeId, _infoHash)));
      // A query just sent keeps the walk going. It also continues to the deadline while no contact
      // has supplied a token, as there would be nobody to announce to.
      waiting = true;
    }
    // Everyone asked has answered and nobody new was named: the walk is over.
    if (!waiting && lookup.exhausted() && !lookup.closestWithTokens(1).empty()) break;
  }
  if (!announce) {
    asked.clear();
    // A use count of 1 means only the table still holds the entry. The list of asked contacts has
    // to be cleared first, or its pointers would keep the count at 2 and nothing would be removed.
    std::erase_if(_pending, [](const auto& entry) { return entry.second.use_count() == 1; });
    spdlog::info(
        "[DHT] {} peer(s) under the network's info hash; this node is not announced (not known "
        "to be reachable from outside)",
        lookup.peers().size());
    co_return false;
  }
  const auto port = _port ? _port() : 0;
  // A DHT contact accepts an announcement only with the token it handed out itself, so only
  // contacts that answered with one qualify, and each gets its own back.
  const auto responders = lookup.closestWithTokens(kMaxAnnounces);
  std::vector<std::shared_ptr<Pending>> announces;
  for (const auto& [contact, token] : responders) {
    const udp::endpoint to(asio::ip::address_v4(contact.ipv4), contact.port);
    const auto tid = _nextTid();
    announces.push_back(
        _send(to, tid, krpc::encodeAnnouncePeer(tid, _nodeId, _infoHash, port, token)));
  }
  std::size_t acknowledged = 0;
  if (!announces.empty()) {
    tick.expires_after(kAnnounceWait);
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!*alive) co_return false;
    for (const auto& pending : announces) {
      // An error reply is an answer too, but only a real response adds one to the count.
      acknowledged += pending->answer && pending->answer->kind == krpc::Message::Kind::Response;
    }
  }
  const auto contacted = announces.size();
  // Queries never answered are forgotten, so a late answer matches nothing.
  asked.clear();
  announces.clear();
  std::erase_if(_pending, [](const auto& entry) { return entry.second.use_count() == 1; });
  spdlog::info(
      "[DHT] {} peer(s) under the network's info hash; port {} announced to {} of {} "
      "contact(s)",
      lookup.peers().size(), port, acknowledged, contacted);
  co_return acknowledged > 0;
}

// Runs cycles until stopped, choosing the pause by whether an announcement has ever succeeded.
asio::awaitable<void> DhtAnnouncer::_cycleLoop() {
  const auto alive = _alive;
  bool announced = false;
  bool quietLogged = false;
  while (*alive && _cycleTimer) {
    // Cycles start at a steady rate, however long the walk took.
    const auto started = std::chrono::steady_clock::now();
    // Every cycle looks the network up; only a node others can dial is announced.
    const bool reachable = !_reachable || _reachable();
    // With no reachability check installed the node counts as reachable. Resetting the flag here
    // makes the notice appear once per unreachable spell, not on every cycle.
    if (reachable) {
      quietLogged = false;
    } else if (!quietLogged) {
      quietLogged = true;
      spdlog::info("[DHT] Not announcing: this node is not known to be reachable from outside");
    }
    auto cycle = _cycle(reachable);
    // The await stands on the left of the || on purpose: the other way round, a true announced
    // would short-circuit and no further cycle would run. Once true it stays true, so later
    // failures keep the refresh interval.
    announced = co_await std::move(cycle) || announced;
    if (!*alive || !_cycleTimer) co_return;
    // Measured from the start of the cycle: with an interval of 60 s and a walk of 20 s, the wait
    // is 40 s. If the walk took longer than the interval, the next cycle begins at once.
    _cycleTimer->expires_at(started +
                            (announced ? _options.refreshInterval : _options.retryInterval));
    boost::system::error_code ec;
    co_await _cycleTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !*alive) co_return;
  }
}

}  // namespace mox::node::network
