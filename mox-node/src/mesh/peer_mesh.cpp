/*
 * Keeps authenticated links to other nodes and carries signed messages over them. Accepted and
 * dialled links both pass through _opened, which sends a hello; once the other side has proved its
 * key, _onVerified enters the link in _byNode. Later frames gather in the link's inbox, where
 * _drain checks signatures and _process and _dispatch pass messages to handlers. _send seals at
 * once, or queues in the link's outbox for the signer threads. Links, targets and pending requests
 * have no lock and belong to the io loop; the outbox is shared with the signers. tick drops
 * stalled links and redials lost ones.
 */
#include "mesh/peer_mesh.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/redirect_error.hpp>

#include "common/util/time.h"
#include "gateway/tls_certificate.h"

namespace mox::node::mesh {

using json::Json;
using Steady = std::chrono::steady_clock;

// One envelope, or the messages gathered for a peer that takes batches.
struct PeerMesh::Outgoing {
  // The loop adds messages under the link's lock until handedOver is set; after that the signers
  // read them without the lock.
  std::vector<PeerMessage> messages;
  std::vector<std::string> texts;  // once sealed
  bool sealed = false;
  bool handedOver = false;  // to the signers: no more messages join it
};

// One connection from opening to close. It is held by shared_ptr because drains, signer jobs and
// posted work can outlast its entry in _links. First hello is set, then verified; info is filled
// in only at verification.
struct PeerMesh::LinkState {
  ws::LinkPtr link;
  bool dialledByUs = false;
  std::string dialedAddress;  // host:port we dialled, when we did
  std::string challenge;      // ours, for the other side to sign
  std::optional<PeerHello> hello;
  bool verified = false;
  PeerInfo info;
  Steady::time_point openedAt;
  Steady::time_point lastHeard;
  Steady::time_point lastPing;
  std::deque<Json> inbox;  // signed envelopes waiting to be checked and handled
  // Set while a _drain coroutine runs for this link, so that linkFrame starts no second one and
  // envelopes are handled in the order they arrived.
  bool draining = false;
  // Messages sent to the peer, in order, until they leave: the signers seal them and send on
  // those sealed at the front; the loop seals what is left as the link closes. Under `sending`,
  // which the loop and the signers share.
  std::mutex sending;
  std::deque<std::shared_ptr<Outgoing>> outbox;
  bool sealPosted = false;  // the loop hands over what gathered for a peer that takes batches
  // A dial-back link we opened: told the verified node's id, then closed.
  DialBackDone dialBackDone;
  bool dialBack = false;  // dialled by us only to show a peer it can be reached

  std::string label() const {
    return info.nodeId.empty() ? link->remoteAddress() : info.nodeId.substr(0, 12);
  }
};

// An address to dial, kept in _targets under that address. inFlight stays set from the dial until
// the link is verified or has failed, and _dialDue skips the target meanwhile.
struct PeerMesh::DialTarget {
  std::string address;
  std::string host;
  std::uint16_t port = 0;
  std::string nodeId;  // once known
  bool seed = false;
  bool self = false;  // it turned out to be this node
  bool inFlight = false;
  int failures = 0;
  Steady::time_point due;
};

// A request waiting for its reply. The timer is both the deadline and the wake-up: cancelling it
// resumes request(), which then returns whatever answer holds.
struct PeerMesh::Pending {
  explicit Pending(asio::io_context& io) : timer(io) {}
  std::string nodeId;
  asio::steady_timer timer;
  std::optional<PeerMessage> answer;
};

namespace {

// What a batch of envelopes looks like after the helper thread checked their signatures.
struct CheckedBatch {
  std::vector<Json> envelopes;
  std::vector<bool> valid;
};

// Takes the envelopes over and hands them back with the result, so a helper thread works on data
// of its own. valid[i] belongs to envelopes[i].
CheckedBatch checkSignatures(std::vector<Json> envelopes, const crypto::Bytes& key) {
  CheckedBatch batch;
  batch.valid.reserve(envelopes.size());
  for (const auto& envelope : envelopes) {
    batch.valid.push_back(peerSignatureValid(envelope, crypto::asBytes(key)));
  }
  batch.envelopes = std::move(envelopes);
  return batch;
}

}  // namespace

PeerMesh::PeerMesh(asio::io_context& io, MeshIdentity identity, MeshSettings settings,
                   MeshTimings timings)
    : _io(io),
      _identity(std::move(identity)),
      _settings(std::move(settings)),
      _timings(timings),
      _steady([] { return Steady::now(); }),
      _wallMs(&util::nowMs) {
  // The mesh handles this type itself. Opening it to any peer lets nodes that the authoriser would
  // turn down still pass on addresses.
  registerHandler(kPoolShare, [this](const PeerMessage& message) { _onPoolShare(message); });
  openToAnyPeer(kPoolShare);
}

PeerMesh::~PeerMesh() {
  stop();
}

// The steady clock drives timeouts and due times; the wall clock gives the timestamps that other
// nodes compare with their own.
void PeerMesh::setClocks(SteadyClock steady, WallClockMs wallMs) {
  _steady = std::move(steady);
  _wallMs = std::move(wallMs);
}

// ---- Component

asio::awaitable<void> PeerMesh::start() {
  _lifeline.start();
  auto loading = loadOrMakeTlsIdentity(_settings.dataDir, _helpers);
  ws::TlsIdentity identity = co_await std::move(loading);

  ws::ServerEvents events;
  events.opened = [this](const ws::LinkPtr& link) { linkOpened(link, false, {}); };
  events.json = [this](const ws::LinkPtr& link, Json&& frame, std::size_t) {
    linkFrame(link, std::move(frame));
  };
  events.alive = [this](const ws::LinkPtr& link) { linkAlive(link); };
  events.closed = [this](const ws::LinkPtr& link) { linkClosed(link); };
  ws::ServerOptions options;
  options.maxMessageBytes = kMaxPeerMessageBytes;
  options.maxConnections = _connectionCap;
  options.handshakes = _handshakes;
  options.handshakeTimeout =
      std::chrono::duration_cast<std::chrono::seconds>(_timings.handshakeTimeout);
  _server =
      std::make_unique<ws::Server>(_io, _network ? _network : NetworkLanes(_io.get_executor()),
                                   std::move(identity), std::move(events), options);
  try {
    _server->listen(_settings.listenAddress, _settings.port);
  } catch (const std::exception& e) {
    // Without the reset a failed start would leave a server object behind; this way port() goes
    // back to 0.
    _server.reset();
    throw StartupError("peer mesh cannot listen on port " + std::to_string(_settings.port) + ": " +
                       e.what());
  }
  // A dialer set beforehand is kept. The default one looks at _server on each call, because stop()
  // resets it.
  if (!_dialer) {
    _dialer = [this](const std::string& host, std::uint16_t port, ws::Server::DialDone done) {
      if (_server) _server->dial(host, port, std::move(done));
    };
  }
  _ticker = std::make_unique<asio::steady_timer>(_io);
  asio::co_spawn(_io, _tickLoop(), asio::detached);
  spdlog::info("      ✓ Peer mesh: wss on port {}", port());
  // Comes last because begin dials at once, and by then the server and the dialer must be in
  // place.
  begin();
}

void PeerMesh::begin() {
  _lifeline.start();
  _running = true;
  // Set before any target is added: _addTarget compares against it to leave this node out.
  _selfId = _identity.nodeId();
  _publicKey = _identity.publicKey();
  // Both periods count from now, so the first periodic refresh and share come a full period after
  // the start.
  _lastPoolRefresh = _lastPoolShare = _steady();
  // Bootstrap addresses go in first, as seeds. A pool entry with the same address then only adds
  // its node id and leaves the seed mark in place.
  for (const auto& address : _settings.bootstrap) _addTarget(address, {}, true);
  if (_pool) {
    _pool->ensureSchema();
    for (const auto& entry : _pool->seenSince(_wallMs() - kPoolFeedWindowMs, kMaxDialTargets)) {
      _addTarget(entry.address, entry.nodeId, false);
    }
  }
  if (!_settings.bootstrap.empty()) {
    spdlog::info("[MESH] Bootstrap peers: {}", fmt::join(_settings.bootstrap, ", "));
  }
  _dialDue();
}

void PeerMesh::stop() noexcept {
  // The tick loop, signature checks on the helpers, requests waiting for answers and dials in
  // flight all end here or find the mesh stopped when they resume.
  _lifeline.end();
  _running = false;
  if (_ticker) _ticker->cancel();
  _ticker.reset();
  if (_server) _server->stop();
  _server.reset();
  // Each request() holds its Pending by shared_ptr, so it can still wake after the map is cleared.
  // It sees the ended lifeline and leaves _pending alone.
  for (auto& [id, pending] : _pending) pending->timer.cancel();
  _pending.clear();
  for (auto& [id, state] : _links) {
    // Messages that _send has already accepted are sealed here and go ahead of the close.
    _sealNow(*state);
    if (state->link->isOpen()) state->link->close(1001, "NODE_STOPPING");
  }
  _links.clear();
  // Follows the sealing above: a signer that gets its turn only now finds its unit already sealed
  // and drops its own result.
  _signing.wait();
  _byNode.clear();
  _targets.clear();
}

std::uint16_t PeerMesh::port() const {
  return _server ? _server->port() : 0;
}

asio::awaitable<void> PeerMesh::_tickLoop() {
  const auto alive = _lifeline.token();
  while (alive && _ticker) {
    _ticker->expires_after(kTickInterval);
    boost::system::error_code ec;
    co_await _ticker->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // alive is tested before _ticker, because the mesh and its members may be gone when the wait
    // ends.
    if (ec || !alive || !_ticker) break;
    // Caught in each round, so that one failed tick does not end the loop.
    try {
      tick();
    } catch (const std::exception& e) {
      spdlog::error("[MESH] upkeep failed: {}", e.what());
    }
  }
}

// ---- dialling

void PeerMesh::_addTarget(const std::string& address, const std::string& nodeId, bool seed) {
  const auto port = portOf(address);
  const auto host = hostOf(address);
  // Ignores an address without a port or host, and this node where the id is known. If the id is
  // unknown, the handshake finds out and marks the target as self.
  if (!port || host.empty() || (!nodeId.empty() && nodeId == _selfId)) return;
  auto it = _targets.find(address);
  // A known address is not added twice: it gains a missing node id, and it can become a seed but
  // not stop being one.
  if (it != _targets.end()) {
    if (!nodeId.empty() && it->second->nodeId.empty()) it->second->nodeId = nodeId;
    it->second->seed = it->second->seed || seed;
    return;
  }
  // Seeds are exempt from the cap, which bounds what the pool and other peers can add.
  if (!seed && _targets.size() >= kMaxDialTargets) return;
  auto target = std::make_unique<DialTarget>();
  target->address = address;
  target->host = host;
  target->port = *port;
  target->nodeId = nodeId;
  target->seed = seed;
  target->due = _steady();
  _targets.emplace(address, std::move(target));
}

// Dials each target that is due and has no link yet. A link counts if it matches by node id, by
// the peer's mesh address or by the address we dialled, so a peer that came in by itself is not
// dialled again.
void PeerMesh::_dialDue() {
  if (!_running || !_dialer) return;
  const auto now = _steady();
  std::vector<std::string> forgotten;
  for (auto& [address, target] : _targets) {
    if (target->self || target->inFlight || target->due > now) continue;
    if (!target->nodeId.empty() && _byNode.contains(target->nodeId)) continue;
    const bool linked = std::any_of(_links.begin(), _links.end(), [&](const auto& entry) {
      return entry.second->info.meshAddress == address || entry.second->dialedAddress == address;
    });
    if (linked) continue;
    // A seed is retried without end. Any other target is dropped when it comes due after reaching
    // the failure limit.
    if (!target->seed && target->failures >= kMaxFailuresBeforeForgetting) {
      forgotten.push_back(address);
      continue;
    }
    _dial(*target);
  }
  // Erased after the walk, since erasing an entry inside the loop would invalidate the iterator in
  // use.
  for (const auto& address : forgotten) {
    spdlog::info("[MESH] Giving up on {} after {} failed attempts", address,
                 kMaxFailuresBeforeForgetting);
    _targets.erase(address);
  }
}

void PeerMesh::_dial(DialTarget& target) {
  target.inFlight = true;
  spdlog::debug("[MESH] Dialling {}", target.address);
  // The callback carries the address and not the target, because stop() may have cleared _targets
  // by the time the dial ends. _dialFailed looks the target up again.
  _dialer(target.host, target.port,
          [this, address = target.address](const ws::LinkPtr& link, const std::string& error) {
            if (!link) {
              spdlog::debug("[MESH] {} unreachable: {}", address, error);
              _dialFailed(address);
              return;
            }
            linkOpened(link, true, address);
          });
}

void PeerMesh::_dialFailed(const std::string& address) {
  auto it = _targets.find(address);
  if (it == _targets.end()) return;
  auto& target = *it->second;
  target.inFlight = false;
  ++target.failures;
  // The delay doubles from redialFirst up to redialMax: were the first delay 5 s, the third
  // failure would shift by 2 and wait 20 s, if the maximum allows it. Holding the shift at 20
  // keeps the multiplier from overflowing after many failures.
  const auto shift = std::min(target.failures - 1, 20);
  const auto delay = std::min<std::chrono::milliseconds>(_timings.redialFirst * (1LL << shift),
                                                         _timings.redialMax);
  target.due = _steady() + delay;
  if (target.seed && target.failures == 1) {
    spdlog::warn("[MESH] Bootstrap peer {} not reachable yet; retrying with back-off", address);
  }
}

// ---- transport events

void PeerMesh::linkOpened(const ws::LinkPtr& link, bool dialledByUs,
                          const std::string& dialedAddress) {
  // Only accepted links have to find room; _makeRoom leaves dialled ones out of its count as well.
  if (!dialledByUs && !_makeRoom(link)) return;
  _opened(link, dialledByUs, dialedAddress, nullptr);
}

bool PeerMesh::_makeRoom(const ws::LinkPtr& newcomer) {
  if (_connectionCap == 0) return true;
  // The server counts links from the accept on and closes what comes beyond the cap: this
  // keeps an eighth of it free, so that a newcomer can get through its TLS handshake and take
  // the place of a link that has been in the peer handshake longest (a peer proves its key
  // within a round trip or two; a crowd of strangers never does).
  const std::size_t room = std::max<std::size_t>(1, _connectionCap / 8);
  // With a cap of 64, room is 8 and the threshold 56, so the 57th inbound link needs an unverified
  // one to give way. With a cap of 1 the subtraction would give 0, so the threshold is held at 1.
  const std::size_t threshold = _connectionCap > room ? _connectionCap - room : 1;
  std::size_t inbound = 0;
  LinkState* longest = nullptr;
  for (const auto& [id, state] : _links) {
    // A link being closed can stay in _links until linkClosed runs, so isOpen decides whether it
    // still takes up room.
    if (state->dialledByUs || !state->link->isOpen()) continue;
    ++inbound;
    if (!state->verified && (!longest || state->openedAt < longest->openedAt)) {
      longest = state.get();
    }
  }
  if (inbound < threshold) return true;
  // All inbound links that count are verified, so none gives way and the newcomer is turned away.
  if (!longest) {
    newcomer->close(static_cast<std::uint16_t>(PeerClose::Full),
                    std::string(peerCloseReason(PeerClose::Full)));
    return false;
  }
  _close(*longest, PeerClose::Full);
  return true;
}

// Registers the link and sends our hello without waiting for the other side's. A null dialBackDone
// means an ordinary link.
void PeerMesh::_opened(const ws::LinkPtr& link, bool dialledByUs, const std::string& dialedAddress,
                       DialBackDone dialBackDone) {
  if (!_running) {
    link->close(1001, "NODE_STOPPING");
    return;
  }
  auto state = std::make_shared<LinkState>();
  state->link = link;
  state->dialledByUs = dialledByUs;
  state->dialedAddress = dialedAddress;
  // Read before the move on the next line, after which the parameter's content is unspecified.
  // Code further down must ask the state instead.
  state->dialBack = dialBackDone != nullptr;
  state->dialBackDone = std::move(dialBackDone);
  // Drawn anew for each link, so that a proof signed for an earlier link does not fit this one.
  state->challenge = crypto::randomHex(32);
  state->openedAt = state->lastHeard = state->lastPing = _steady();
  _links.emplace(link->id(), state);
  PeerHello hello;
  hello.nodeId = _selfId;
  hello.publicKeyHex = crypto::toHex(_publicKey);
  hello.challenge = state->challenge;
  hello.network = _settings.network;
  hello.version = _settings.version;
  hello.meshPort = _settings.port;
  hello.citizenPort = _settings.citizenPort;
  hello.ts = _wallMs();
  // Tells the other side which address reached it; a node with no configured address may adopt it
  // as its own.
  hello.dialed = dialedAddress;
  hello.dialBack = state->dialBackDone != nullptr;
  hello.batches = true;
  link->sendText(json::compact(hello.toJson()));
}

// Routes a frame by the state of its link: handshake frames are handled at once, while envelopes
// on a verified link join the inbox. Those that arrive while _drain is waiting are taken in its
// next round.
void PeerMesh::linkFrame(const ws::LinkPtr& link, Json&& frame) {
  auto it = _links.find(link->id());
  if (it == _links.end() || !link->isOpen()) return;
  auto state = it->second;
  state->lastHeard = _steady();
  if (!state->verified) {
    _onHandshakeFrame(state, frame);
    return;
  }
  state->inbox.push_back(std::move(frame));
  if (!state->draining) {
    state->draining = true;
    asio::co_spawn(_io, _drain(state), asio::detached);
  }
}

void PeerMesh::linkAlive(const ws::LinkPtr& link) {
  if (auto it = _links.find(link->id()); it != _links.end()) it->second->lastHeard = _steady();
}

// Cleans up after a link, whichever side closed it. Only the end of the link that _byNode names
// counts as the peer leaving, cancels its requests and tells the listeners.
void PeerMesh::linkClosed(const ws::LinkPtr& link) {
  auto it = _links.find(link->id());
  if (it == _links.end()) return;
  auto state = it->second;
  _links.erase(it);
  state->inbox.clear();
  if (state->dialledByUs && !state->dialBack) {
    if (auto target = _targets.find(state->dialedAddress); target != _targets.end()) {
      // A dialled link that closes before verification counts as a failed dial and lengthens the
      // back-off. A verified one resets it.
      if (state->verified) {
        target->second->inFlight = false;
        target->second->failures = 0;
        target->second->due = _steady() + _timings.redialFirst;
      } else {
        _dialFailed(state->dialedAddress);
      }
    }
  }
  if (!state->verified) return;
  auto kept = _byNode.find(state->info.nodeId);
  if (kept == _byNode.end() || kept->second != link->id()) return;  // a duplicate went
  _byNode.erase(kept);
  spdlog::info("[MESH] Peer {} at {} left", state->label(), state->info.meshAddress);
  // Requests still open to this peer end now instead of running to their timeout.
  for (auto& [id, pending] : _pending) {
    if (pending->nodeId == state->info.nodeId) pending->timer.cancel();
  }
  // Whoever dialled, both ends try to meet again.
  if (auto target = _targets.find(state->info.meshAddress); target != _targets.end()) {
    target->second->failures = 0;
    target->second->due = _steady() + _timings.redialFirst;
  } else {
    _addTarget(state->info.meshAddress, state->info.nodeId, false);
    // Looked up again because _addTarget may have refused the address, for instance at the cap. A
    // new target would be due at once, so its first dial is put off here.
    if (auto added = _targets.find(state->info.meshAddress); added != _targets.end()) {
      added->second->due = _steady() + _timings.redialFirst;
    }
  }
  for (const auto& [joined, left] : _peerListeners) {
    if (left) left(state->info);
  }
}

void PeerMesh::tick() {
  const auto now = _steady();
  // Closing a link can lead to linkClosed, which erases from _links. The copy keeps this walk
  // valid and the states alive even if that happens at once.
  std::vector<LinkPtr> all;
  all.reserve(_links.size());
  for (const auto& [id, state] : _links) all.push_back(state);
  for (const auto& state : all) {
    if (!state->link->isOpen()) continue;
    if (!state->verified) {
      // Counted from the opening and not from the last frame, so sending frames does not extend
      // the time allowed for the handshake.
      if (now - state->openedAt >= _timings.handshakeTimeout) {
        _close(*state, PeerClose::HandshakeTimeout);
      }
      continue;
    }
    // lastHeard moves with each frame and each alive event from the transport, so a link need not
    // carry messages to stay up.
    if (now - state->lastHeard >= _timings.silenceLimit) {
      spdlog::info(
          "[MESH] Peer {} silent for {} s; dropping the link", state->label(),
          std::chrono::duration_cast<std::chrono::seconds>(now - state->lastHeard).count());
      _close(*state, PeerClose::Silent);
      continue;
    }
    if (now - state->lastPing >= _timings.pingInterval) {
      state->lastPing = now;
      state->link->ping();
    }
  }
  _replay.prune(_wallMs());
  if (now - _lastPoolRefresh >= _timings.poolRefresh) {
    _lastPoolRefresh = now;
    // Renews the record of each linked peer, so that a long-lived link does not age out of the
    // time window that seenSince is asked for.
    for (const auto& [nodeId, linkId] : _byNode) {
      if (auto it = _links.find(linkId); it != _links.end()) _recordInPool(*it->second);
    }
  }
  if (now - _lastPoolShare >= _timings.poolShare) {
    _lastPoolShare = now;
    for (const auto& [nodeId, linkId] : _byNode) _sharePool(nodeId);
  }
  _dialDue();
}

// ---- handshake

void PeerMesh::_onHandshakeFrame(const LinkPtr& state, const Json& frame) {
  // Each side answers the other's hello with a signature over the challenge in it, and waits for
  // the same in return. Exactly one hello is accepted, then a proof. A second hello, a proof that
  // comes too early or any other type closes the link as NotVerified.
  const auto type = json::getString(frame, "type");
  if (type == kPeerHello && !state->hello) {
    auto hello = PeerHello::fromJson(frame);
    if (!hello) return _close(*state, PeerClose::BadHello);
    if (hello->network != _settings.network) {
      spdlog::warn("[MESH] {} belongs to network \"{}\", not ours", state->link->remoteAddress(),
                   hello->network);
      return _close(*state, PeerClose::WrongNetwork);
    }
    if (hello->nodeId == _selfId) {
      // The accepting end of such a connection has no dialled address and finds no target here.
      if (auto target = _targets.find(state->dialedAddress); target != _targets.end()) {
        target->second->self = true;  // our own address: never dialled again
      }
      return _close(*state, PeerClose::SelfConnection);
    }
    // Positive when the peer's clock is ahead of ours. The log line cuts to whole seconds: an
    // offset of 95500 ms past the limit would show as 95 s.
    const auto offset = hello->ts - _wallMs();
    if (std::llabs(offset) > kMaxClockSkewMs) {
      spdlog::warn(
          "[MESH] The clock of {} is {} s off ours; its messages would be refused. Set the "
          "clock of one of the two machines right.",
          state->link->remoteAddress(), offset / 1000);
      return _close(*state, PeerClose::ClockSkew);
    }
    // The signer's id comes before the other side's, and the check of the peer's proof below
    // mirrors that order; changing only one of them would fail every handshake. The signature is
    // made before hello is moved into the state.
    const auto signature = _identity.sign(
        crypto::asBytes(proofText(_settings.network, hello->challenge, _selfId, hello->nodeId)));
    state->hello = std::move(hello);
    state->link->sendText(json::compact(
        Json{{"type", std::string(kPeerProof)}, {"signature", crypto::toHex(signature)}}));
    return;
  }
  if (type == kPeerProof && state->hello) {
    const auto signature = crypto::fromHex(json::getString(frame, "signature"));
    const auto key = crypto::fromHex(state->hello->publicKeyHex);
    const auto expected =
        proofText(_settings.network, state->challenge, state->hello->nodeId, _selfId);
    // A signature or key that is not valid hex fails in the same way as a wrong one.
    if (!signature || !key || !crypto::ed25519Verify(*key, crypto::asBytes(expected), *signature)) {
      spdlog::warn("[MESH] {} failed to prove it holds the key of node {}",
                   state->link->remoteAddress(), state->hello->nodeId.substr(0, 12));
      return _close(*state, PeerClose::BadProof);
    }
    // Either end may have marked the link as a dial-back. Such a link proves who is there and
    // closes, without entering _byNode or reaching the peer listeners.
    if (state->dialBackDone || state->hello->dialBack) return _onDialBackVerified(state);
    _onVerified(state);
    return;
  }
  _close(*state, PeerClose::NotVerified);
}

// ---- dial-back

void PeerMesh::_onDialBackVerified(const LinkPtr& state) {
  // The exchange empties the callback as it takes it, so it runs at most once. The end that was
  // dialled has no callback and tells its listener instead, with the address the dialler used.
  if (auto done = std::exchange(state->dialBackDone, nullptr)) {
    done(state->hello->nodeId);
  } else if (_dialBackListener) {
    _dialBackListener(state->hello->nodeId, state->link->remoteAddress(), state->hello->dialed);
  }
  _sealNow(*state);
  state->link->close(1000, "DIAL_BACK_DONE");
}

asio::awaitable<std::optional<std::string>> PeerMesh::dialBack(std::string address,
                                                               std::chrono::milliseconds timeout) {
  const auto port = portOf(address);
  const auto host = hostOf(address);
  if (!_running || !_dialer || !port || host.empty()) co_return std::nullopt;
  struct Wait {
    explicit Wait(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::optional<std::string> nodeId;
  };
  // Shared with the callbacks, which may still run after the timeout has ended this coroutine;
  // they then write to a Wait that nobody reads.
  auto wait = std::make_shared<Wait>(_io);
  wait->timer.expires_after(timeout);
  _dialer(host, *port,
          [this, alive = _lifeline.token(), wait, address](const ws::LinkPtr& link,
                                                           const std::string&) {
            // A failed dial ends the wait early. A link that comes up after the mesh has stopped
            // is closed without touching the mesh.
            if (!link || !alive) {
              if (link) link->close(1001, "NODE_STOPPING");
              wait->timer.cancel();
              return;
            }
            _opened(link, true, address, [wait](const std::string& nodeId) {
              wait->nodeId = nodeId;
              wait->timer.cancel();
            });
          });
  boost::system::error_code ec;
  // Ends at the timeout or when a callback cancels it. nodeId is filled in only after the
  // answering node has proved its key, so an unfinished handshake yields nullopt.
  co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return wait->nodeId;
}

// Settles which of two links to the same node survives. When both nodes have dialled each other,
// each end must pick the same link, or each could close the one the other keeps. With ids "3f" and
// "a1", both keep the link that "3f" dialled.
bool PeerMesh::_preferred(const LinkState& candidate, const LinkState& current) const {
  const auto dialler = [this](const LinkState& s) {
    return s.dialledByUs ? _selfId : s.info.nodeId;
  };
  const auto a = dialler(candidate);
  const auto b = dialler(current);
  // The link dialled by the lower id, on both ends alike; between two links dialled by the
  // same node, the newer one (the older may be a leftover of a restart).
  return a != b ? a < b : true;
}

// Makes a proved link the peer's link: fills in info, settles duplicates, then updates the pool
// and tells the listeners. info.nodeId has to be set before the duplicate check, since _preferred
// reads it.
void PeerMesh::_onVerified(const LinkPtr& state) {
  const auto& hello = *state->hello;
  state->verified = true;
  auto& info = state->info;
  info.nodeId = hello.nodeId;
  info.publicKeyHex = hello.publicKeyHex;
  // For an inbound link the peer's address is joined with the listening port from its hello,
  // because the port its connection came from is not one to dial.
  info.meshAddress = state->dialledByUs
                         ? state->dialedAddress
                         : joinHostPort(state->link->remoteAddress(), hello.meshPort);
  info.citizenAddress = joinHostPort(hostOf(info.meshAddress), hello.citizenPort);
  info.version = hello.version;
  info.dialledByUs = state->dialledByUs;
  info.verifiedAt = _wallMs();

  if (state->dialledByUs) {
    if (auto target = _targets.find(state->dialedAddress); target != _targets.end()) {
      info.bootstrap = target->second->seed;
      target->second->inFlight = false;
      target->second->failures = 0;
      target->second->nodeId = info.nodeId;
    }
  }
  bool replacing = false;
  if (auto existing = _byNode.find(info.nodeId); existing != _byNode.end()) {
    auto current = _links.find(existing->second);
    if (current != _links.end() && current->second->link->isOpen()) {
      if (!_preferred(*state, *current->second)) {
        // This link is marked verified but is not in _byNode, so linkClosed does not report the
        // peer as gone.
        _close(*state, PeerClose::DuplicateLink);
        return;
      }
      _close(*current->second, PeerClose::DuplicateLink);
      replacing = true;
    }
  }
  // From here on _verifiedLink finds the peer, which the pool share and the listeners below need
  // in order to send to it.
  _byNode[info.nodeId] = state->link->id();
  // Replacing a link spares only this log line; the pool share and the joined listeners run again
  // for the new link.
  if (!replacing) {
    spdlog::info("[MESH] Peer {} verified at {} ({})", info.nodeId.substr(0, 12), info.meshAddress,
                 state->dialledByUs ? "dialled" : "inbound");
  }
  _recordInPool(*state);
  // Only an inbound link shows that others can reach this node.
  if (!state->dialledByUs) _proof.peerReachedUs(state->link->remoteAddress(), hello.dialed);
  _sharePool(info.nodeId);
  for (const auto& [joined, left] : _peerListeners) {
    if (joined) joined(info);
  }
}

void PeerMesh::_recordInPool(const LinkState& state) {
  if (!_pool) return;
  // An exception let through here would keep _onVerified from reaching the listeners, so it ends
  // as a warning.
  try {
    _pool->record(state.info.nodeId, state.info.meshAddress, state.info.version, _wallMs());
  } catch (const std::exception& e) {
    spdlog::warn("[MESH] recording {} in the pool failed: {}", state.label(), e.what());
  }
}

// Envelopes still waiting in the inbox are dropped, while messages already queued for the peer are
// sealed and go out ahead of the close.
void PeerMesh::_close(LinkState& state, PeerClose code) {
  state.inbox.clear();
  _sealNow(state);
  state.link->close(static_cast<std::uint16_t>(code), std::string(peerCloseReason(code)));
}

// ---- signed messages

asio::awaitable<void> PeerMesh::_drain(LinkPtr state) {
  // Takes all that has gathered in the inbox as one batch, checks the signatures, then handles the
  // envelopes one at a time in order of arrival. A slow async handler therefore holds up later
  // envelopes of this link, but not those of other links.
  const auto alive = _lifeline.token();  // a coroutine may outlive the mesh's run
  while (!state->inbox.empty() && state->link->isOpen()) {
    std::vector<Json> batch(std::make_move_iterator(state->inbox.begin()),
                            std::make_move_iterator(state->inbox.end()));
    state->inbox.clear();
    // The handshake has already decoded this key and closes the link if it cannot, so the empty
    // fallback is not expected to be used.
    const auto key = crypto::fromHex(state->info.publicKeyHex).value_or(crypto::Bytes{});
    CheckedBatch checked;
    if (state->hello->batches && batch.size() <= kChecksHere) {
      // A peer that batches sends few envelopes: checked here, each costs less than waiting
      // behind the loop's other work for a helper's answer.
      checked = checkSignatures(std::move(batch), key);
    } else if (_signers && batch.size() > 1) {
      auto envelopes = std::make_shared<std::vector<Json>>(std::move(batch));
      auto valid = co_await _checkInParallel(envelopes, key);
      // The mesh may have ended during the wait; returning here keeps the code below from using
      // its members.
      if (!alive) co_return;
      checked.envelopes = std::move(*envelopes);  // every share is done with it
      checked.valid.assign(valid.begin(), valid.end());
    } else if (_helpers) {
      auto job = _helpers->run([batch = std::move(batch), key]() mutable {
        return checkSignatures(std::move(batch), key);
      });
      CheckedBatch done = co_await std::move(job);
      if (!alive) co_return;
      checked = std::move(done);
    } else {
      checked = checkSignatures(std::move(batch), key);
    }
    // The link is tested before each envelope, so a close midway drops the rest of the batch.
    for (std::size_t i = 0; i < checked.envelopes.size() && state->link->isOpen(); ++i) {
      // Read before the envelope is moved away, for the error line below.
      const auto type = json::getString(checked.envelopes[i], "type");
      // Counts envelopes in progress on all links; afterHandling runs its work at once only when
      // there are none.
      ++_handling;
      try {
        co_await _process(state, std::move(checked.envelopes[i]), checked.valid[i]);
      } catch (const std::exception& e) {
        spdlog::error("[MESH] {} from {} failed: {}", type, state->label(), e.what());
      }
      if (!alive) co_return;
      --_handling;
      _runAfterHandling();
    }
  }
  // There is no wait between the last look at the inbox and this line, so no frame can arrive in
  // between and be left without a drain.
  state->draining = false;
}

asio::awaitable<std::vector<char>> PeerMesh::_checkInParallel(
    std::shared_ptr<std::vector<Json>> envelopes, crypto::Bytes key) {
  // Shares of the batch checked at once on the signature threads: one thread checking a busy
  // link's every message held each cross-node transfer behind the ones before it.
  auto valid = std::make_shared<std::vector<char>>(envelopes->size(), 0);
  const auto sharedKey = std::make_shared<const crypto::Bytes>(std::move(key));
  // Needs at least one envelope, since with none no share would end the wait below. _drain calls
  // this with two or more.
  const std::size_t size = envelopes->size();
  // Rounded up and then capped: were kPerShare 8, 20 envelopes would give (20 + 7) / 8 = 3 shares,
  // as far as kCheckShares allows.
  const std::size_t shares = std::min(kCheckShares, (size + kPerShare - 1) / kPerShare);
  auto left = std::make_shared<std::size_t>(shares);
  // Set never to expire, the timer serves as a signal that the last share gives by cancelling it.
  auto allDone = std::make_shared<asio::steady_timer>(_io, asio::steady_timer::time_point::max());
  for (std::size_t share = 0; share < shares; ++share) {
    // The shares meet without gap or overlap: 10 envelopes in 3 shares give 0 to 3, 3 to 6 and 6
    // to 10, with the upper bound left out.
    const std::size_t from = size * share / shares;
    const std::size_t to = size * (share + 1) / shares;
    _signing.post(*_signers, [envelopes, valid, sharedKey, from, to, left, allDone,
                              loop = _io.get_executor()] {
      // Threads write neighbouring elements at the same time, which vector<char> permits; the
      // packed bits of vector<bool> would make that a data race.
      for (std::size_t i = from; i < to; ++i) {
        (*valid)[i] = peerSignatureValid((*envelopes)[i], crypto::asBytes(*sharedKey));
      }
      // Counting down on the loop spares the counter a lock. It also means the cancel cannot come
      // before the wait below has begun, because this coroutine holds the loop until then.
      asio::post(loop, [left, allDone] {
        if (--*left == 0) allDone->cancel();
      });
    });
  }
  boost::system::error_code ec;
  co_await allDone->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return std::move(*valid);
}

asio::awaitable<void> PeerMesh::_process(const LinkPtr& state, Json envelope, bool valid) {
  // Kept for the refusal lines, since the envelope is moved away next.
  const auto type = json::getString(envelope, "type");
  auto message = openPeerMessage(std::move(envelope));
  if (!message) co_return _refuse(*state, type, "malformed envelope");
  // The signature was checked with the key of this link's node, so only that node may be named as
  // the sender.
  if (message->from != state->info.nodeId) {
    co_return _refuse(*state, type, "sender is not the node of this link");
  }
  if (message->to != _selfId) co_return _refuse(*state, type, "addressed to another node");
  if (!valid) co_return _refuse(*state, type, "bad signature");
  // Comes after the signature check, so that an envelope with a bad signature does not reach the
  // replay guard.
  const auto verdict = _replay.admit(message->from, message->id, message->ts, _wallMs());
  if (verdict != ReplayGuard::Verdict::Fresh) co_return _refuse(*state, type, verdictText(verdict));
  // A batch envelope has passed all checks as one message; its contents are then opened and
  // dispatched one by one.
  if (message->type != kPeerBatch) co_return co_await _dispatch(state, *message);

  auto messages = openPeerBatch(std::move(*message));
  if (!messages) co_return _refuse(*state, type, "malformed batch");
  const auto alive = _lifeline.token();
  for (auto& one : *messages) {
    if (!state->link->isOpen()) co_return;
    // Each message keeps its own id and age: a batch cannot carry one seen before.
    const auto seen = _replay.admit(one.from, one.id, one.ts, _wallMs());
    // A stale or repeated message is skipped by itself, and the rest of the batch is still
    // handled.
    if (seen != ReplayGuard::Verdict::Fresh) {
      _refuse(*state, one.type, verdictText(seen));
      continue;
    }
    const auto oneType = one.type;  // the handler may take the message
    try {
      co_await _dispatch(state, one);
    } catch (const std::exception& e) {
      spdlog::error("[MESH] {} from {} failed: {}", oneType, state->label(), e.what());
    }
    if (!alive) co_return;
  }
}

asio::awaitable<void> PeerMesh::_dispatch(const LinkPtr& state, PeerMessage& message) {
  // An answer counts only if it comes from the node that was asked. It goes straight to the
  // waiting request, past the authoriser and the handlers.
  if (!message.re.empty()) {
    auto pending = _pending.find(message.re);
    if (pending != _pending.end() && pending->second->nodeId == message.from) {
      // The first answer is kept. Another one that arrives before request() has resumed is
      // dropped.
      if (!pending->second->answer) {
        pending->second->answer = std::move(message);
        pending->second->timer.cancel();
      }
      co_return;
    }
    // An answer to a message that was sent, not asked with request() (an acknowledgement of
    // something broadcast), or one that came after its request gave up: the handler of its
    // type, when there is one, is who waits for it.
  }
  // Types opened with openToAnyPeer skip the authoriser. When none is set, any verified peer may
  // send any type.
  if (_authoriser && !_openTypes.contains(message.type) && !_authoriser(message.from)) {
    co_return _unauthorised(*state, message.type);
  }
  auto handler = _handlers.find(message.type);
  if (handler == _handlers.end()) {
    spdlog::debug("[MESH] No handler for {} from {}", message.type, state->label());
    co_return;
  }
  // The first kind of handler only reads the message, the second may take its content over, and
  // the third is awaited, which holds up what follows on this link.
  if (auto* handle = std::get_if<Handler>(&handler->second)) {
    (*handle)(message);
  } else if (auto* take = std::get_if<TakingHandler>(&handler->second)) {
    (*take)(std::move(message));
  } else {
    co_await std::get<AsyncHandler>(handler->second)(message);
  }
}

void PeerMesh::_refuse(const LinkState& state, std::string_view type, std::string_view reason) {
  ++_refused;
  spdlog::warn("[MESH] Refused {} from {}: {}", type.empty() ? "a message" : type, state.label(),
               reason);
}

void PeerMesh::_unauthorised(const LinkState& state, std::string_view type) {
  ++_refused;
  constexpr std::size_t kMaxLogged = 10'000;
  // Emptying the set at 10000 entries bounds its memory; the price is that some warnings appear
  // again. Each refusal is counted, but only the first per node and type is logged.
  if (_unauthorisedLogged.size() >= kMaxLogged) _unauthorisedLogged.clear();
  if (!_unauthorisedLogged.insert(state.info.nodeId + " " + std::string(type)).second) return;
  spdlog::warn("[MESH] Refused {} from peer {}: not authorised to replicate here", type,
               state.info.nodeId);
}

// The pointer leads into _links and is good only until that entry is erased. Work that outlasts
// the call has to copy the shared_ptr, as _send does for its posted job.
const PeerMesh::LinkPtr* PeerMesh::_verifiedLink(std::string_view nodeId) const {
  auto kept = _byNode.find(std::string(nodeId));
  if (kept == _byNode.end()) return nullptr;
  auto it = _links.find(kept->second);
  if (it == _links.end() || !it->second->link->isOpen()) return nullptr;
  return &it->second;
}

// Returns false when there is no open verified link or the type is kept from this peer. True means
// the message was handed on for sending, not that it arrived.
bool PeerMesh::_send(std::string_view nodeId, std::string_view type, const Json& body,
                     const std::string& id, const std::string& re) {
  const auto* link = _verifiedLink(nodeId);
  if (!link) return false;
  auto& state = **link;
  if (_authoriser && _authorisedOnlyTypes.contains(std::string(type)) &&
      !_authoriser(std::string(nodeId))) {
    return false;
  }
  PeerMessage message;
  message.type = std::string(type);
  message.from = _selfId;
  message.to = std::string(nodeId);
  message.id = id;
  message.ts = _wallMs();
  message.re = re;
  message.body = body;
  // Without signer threads the message is signed on the loop and leaves at once, past the outbox.
  if (!_signers) {
    state.link->sendText(json::compact(sealPeerMessage(message, _identity.sign)));
    return true;
  }
  std::shared_ptr<Outgoing> alone;  // for a peer that takes no batches
  {
    std::lock_guard lock(state.sending);
    auto& outbox = state.outbox;
    // A peer without batches gets one unit per message. For the others the last unit stays open
    // until it is handed over: three sends in one turn of the loop share a unit, and a send after
    // the hand-over starts the next.
    if (!state.hello->batches || outbox.empty() || outbox.back()->handedOver) {
      outbox.push_back(std::make_shared<Outgoing>());
    }
    outbox.back()->messages.push_back(std::move(message));
    if (!state.hello->batches) alone = outbox.back();
  }
  if (alone) {
    _handToSigner(*link, alone);
    return true;
  }
  // What a peer that takes batches is sent while the loop works through its queue leaves as
  // one batch, handed to the signers when the loop comes to it: a batch costs one signature.
  if (!state.sealPosted) {
    state.sealPosted = true;
    asio::post(_io, _lifeline.guard([this, link = *link] {
      link->sealPosted = false;
      if (!link->link->isOpen()) return;  // sealed and sent as it closed
      std::shared_ptr<Outgoing> gathered;
      {
        std::lock_guard lock(link->sending);
        // Only the last unit can still be open, because a new one is started only once the one
        // before it has been handed over.
        if (!link->outbox.empty() && !link->outbox.back()->handedOver) {
          gathered = link->outbox.back();
        }
      }
      if (gathered) _handToSigner(link, gathered);
    }));
  }
  return true;
}

void PeerMesh::_handToSigner(const LinkPtr& link, const std::shared_ptr<Outgoing>& unit) {
  {
    std::lock_guard lock(link->sending);
    unit->handedOver = true;  // its messages are only read from now on
  }
  // Frames the loop queued for the link before go first: the signer may send straight on.
  link->link->flush();
  const bool sendsFromSigner = link->link->takesFramesFromAnyThread();
  // Units may be sealed out of order, on several signers; whoever seals the one at the front
  // sends on every sealed one from there, so they leave in order. A link that takes frames only
  // from the loop gets them there, which costs a wait behind the loop's work.
  _signing.post(*_signers, [link, unit, sendsFromSigner, sign = _identity.sign, ts = _wallMs(),
                            loop = _io.get_executor(), sendOnLoop = _lifeline.guard([this, link] {
                              std::lock_guard lock(link->sending);
                              _sendSealed(*link);
                            })]() mutable {
    // Sealing happens outside the lock, so the loop can go on queueing behind this unit. _sealNow
    // may read the same messages meanwhile, which is why neither side changes them.
    auto texts = sealPeerMessages(unit->messages, sign, ts);
    std::lock_guard lock(link->sending);
    if (unit->sealed) return;  // sealed and sent by the loop as the link closed
    unit->texts = std::move(texts);
    unit->sealed = true;
    if (!sendsFromSigner) {
      asio::post(loop, std::move(sendOnLoop));
      return;
    }
    // If the second of two units is sealed first, the front is still open and nothing leaves;
    // sealing the first then sends both. The lock stays held while sending, or two signers could
    // pass their units on in the wrong order.
    while (!link->outbox.empty() && link->outbox.front()->sealed) {
      link->link->sendFromAnyThread(std::move(link->outbox.front()->texts));
      link->outbox.pop_front();
    }
  });
}

// The caller must hold `sending` and be on the loop, since this walks the outbox that the signers
// also empty.
void PeerMesh::_sendSealed(LinkState& state) {
  while (!state.outbox.empty() && state.outbox.front()->sealed) {
    for (auto& text : state.outbox.front()->texts) state.link->sendText(std::move(text));
    state.outbox.pop_front();
  }
}

// Seals on the loop what the signers have not finished, so the whole outbox leaves in order before
// a close. A signer still at work on one of these units finds it sealed and discards its own
// texts.
void PeerMesh::_sealNow(LinkState& state) {
  std::lock_guard lock(state.sending);
  for (auto& unit : state.outbox) {
    if (unit->sealed) continue;
    unit->texts = sealPeerMessages(unit->messages, _identity.sign, _wallMs());
    unit->sealed = true;
  }
  _sendSealed(state);
}

// ---- PeerNetwork

void PeerMesh::registerHandler(std::string_view type, Handler handler) {
  _addHandler(type, std::move(handler));
}

void PeerMesh::registerTakingHandler(std::string_view type, TakingHandler handler) {
  _addHandler(type, std::move(handler));
}

// Runs the work now when no envelope is being handled. Otherwise it runs after the next envelope
// is done or in the posted turn of the loop, whichever comes first. Only the first entry posts,
// because one run takes the whole list.
void PeerMesh::afterHandling(std::function<void()> then) {
  if (_handling == 0) return then();
  _afterHandling.push_back(std::move(then));
  // An async handler of another envelope may be waiting: this does not wait for it.
  if (_afterHandling.size() == 1) asio::post(_io, _lifeline.guard([this] { _runAfterHandling(); }));
}

void PeerMesh::_runAfterHandling() {
  // Moved out before anything runs, so that work which calls afterHandling again fills a new list
  // instead of changing the one being walked.
  auto waiting = std::move(_afterHandling);
  _afterHandling.clear();
  for (auto& then : waiting) {
    try {
      then();
    } catch (const std::exception& e) {
      spdlog::error("[MESH] work after handling messages failed: {}", e.what());
    }
  }
}

void PeerMesh::openToAnyPeer(std::string_view type) {
  _openTypes.emplace(type);
}

void PeerMesh::keepFromUnauthorised(std::string_view type) {
  _authorisedOnlyTypes.emplace(type);
}

void PeerMesh::registerAsyncHandler(std::string_view type, AsyncHandler handler) {
  _addHandler(type, std::move(handler));
}

// The three kinds of handler share one map, so a type has a single handler whatever its kind, and
// a second registration throws.
void PeerMesh::_addHandler(std::string_view type,
                           std::variant<Handler, TakingHandler, AsyncHandler> handler) {
  if (!_handlers.emplace(std::string(type), std::move(handler)).second) {
    throw std::logic_error("a second handler for peer message " + std::string(type));
  }
}

std::size_t PeerMesh::broadcast(std::string_view type, const Json& body) {
  std::size_t sent = 0;
  std::vector<std::string> peers;
  peers.reserve(_byNode.size());
  for (const auto& [nodeId, linkId] : _byNode) peers.push_back(nodeId);
  // Each peer's copy gets a message id of its own. _send returns a bool, so the sum is the number
  // of peers the message was handed on for.
  for (const auto& nodeId : peers) sent += _send(nodeId, type, body, newMessageId(), {});
  return sent;
}

bool PeerMesh::sendTo(std::string_view nodeId, std::string_view type, const Json& body) {
  return _send(nodeId, type, body, newMessageId(), {});
}

// Puts the id of the message being answered into re, by which _dispatch on the asking node finds
// the waiting request.
bool PeerMesh::reply(const PeerMessage& message, std::string_view type, const Json& body) {
  return _send(message.from, type, body, newMessageId(), message.id);
}

asio::awaitable<std::optional<PeerMessage>> PeerMesh::request(std::string_view nodeId,
                                                              std::string_view type, Json body,
                                                              std::chrono::milliseconds timeout) {
  const auto id = newMessageId();
  auto pending = std::make_shared<Pending>(_io);
  pending->nodeId = std::string(nodeId);
  // The request is entered in _pending only after the send succeeded. No wait lies in between, so
  // the answer cannot be dispatched before the entry exists.
  if (!_send(nodeId, type, body, id, {})) co_return std::nullopt;
  _pending.emplace(id, pending);
  pending->timer.expires_after(timeout);
  const auto alive = _lifeline.token();
  boost::system::error_code ec;
  co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Once the mesh has stopped, the map is already cleared and may be gone, so it is touched only
  // while alive.
  if (alive) _pending.erase(id);
  // Empty when the time ran out, the peer left or the mesh stopped before an answer came.
  co_return std::move(pending->answer);
}

std::vector<PeerInfo> PeerMesh::verifiedPeers() const {
  std::vector<PeerInfo> out;
  for (const auto& [nodeId, linkId] : _byNode) {
    if (const auto* link = _verifiedLink(nodeId)) out.push_back((*link)->info);
  }
  // Sorted so that the result does not depend on the order of the map.
  std::sort(out.begin(), out.end(),
            [](const PeerInfo& a, const PeerInfo& b) { return a.nodeId < b.nodeId; });
  return out;
}

std::optional<PeerInfo> PeerMesh::peer(std::string_view nodeId) const {
  if (const auto* link = _verifiedLink(nodeId)) return (*link)->info;
  return std::nullopt;
}

// Either callback may be empty; the places that call them test for that.
void PeerMesh::addPeerListener(PeerListener joined, PeerListener left) {
  _peerListeners.emplace_back(std::move(joined), std::move(left));
}

// ---- the pool

void PeerMesh::_sharePool(std::string_view nodeId) {
  if (!_pool) return;
  Json nodes = Json::array();
  try {
    for (const auto& entry : _pool->seenSince(_wallMs() - kPoolFeedWindowMs, kMaxPoolShareNodes)) {
      // The peer is not told about itself.
      if (entry.nodeId == nodeId) continue;
      nodes.push_back(Json{{"node_id", entry.nodeId},
                           {"address", entry.address},
                           {"last_seen", entry.lastSeenMs},
                           {"version", entry.version}});
    }
  } catch (const std::exception& e) {
    spdlog::warn("[MESH] reading the pool failed: {}", e.what());
    return;
  }
  // Sent even when the list is empty. sendTo returns false if the link has closed in the meantime,
  // and that is ignored.
  sendTo(nodeId, kPoolShare, Json{{"nodes", std::move(nodes)}});
}

void PeerMesh::_onPoolShare(const PeerMessage& message) {
  const auto* nodes = json::find(message.body, "nodes");
  if (!nodes || !nodes->is_array()) return;
  std::size_t taken = 0;
  for (const auto& entry : *nodes) {
    // Counts the entries looked at and not the ones accepted, so an overlong list costs no more
    // than the limit.
    if (taken++ >= kMaxPoolShareNodes) break;
    const auto nodeId = json::getString(entry, "node_id");
    const auto address = json::getString(entry, "address");
    if (!isNodeId(nodeId) || nodeId == _selfId || _byNode.contains(nodeId)) continue;
    if (address.size() > 300 || !portOf(address)) continue;
    // Only the internet's addresses, written as such: a name could lead anywhere.
    if (!_settings.dialSharedPrivate && !isPublicAddress(hostOf(address))) continue;
    _addTarget(address, nodeId, false);
  }
  // New targets are due at once, so they are dialled now instead of at the next tick.
  _dialDue();
}

}  // namespace mox::node::mesh
