/*
 * Keeps this node's standing in the operator registry and pays other operators for proven service.
 * On the registry side the node asks a random panel of peers for signed verdicts, bundles them
 * into a record, stores it and spreads it, while records from peers are checked, stored and passed
 * on. On the payout side a timer runs rounds that challenge each verified peer, count the answers
 * and, when a period is over, issue payouts for the peers that qualify. Message handlers are live
 * from construction, but most do nothing until start() has created the tables and set `_running`.
 * Timers and coroutines hold a copy of `_alive` and test it after waiting.
 */
#include "operators/operator_engine.h"

#include <algorithm>
#include <random>

#include <spdlog/spdlog.h>

#include "common/util/time.h"
#include "ledger/ledger_events.h"
#include "operators/peer_authority.h"

namespace mox::node::operators {
namespace {

using json::Json;

// Shortened for the log only; an id under 12 characters is kept whole.
std::string shortId(std::string_view nodeId) {
  return std::string(nodeId.substr(0, 12));
}

// Tells whether asking can stop. Both an empty status, before any record, and a pending one are
// unsettled.
bool settled(std::string_view status) {
  return status == kRegistered || status == kRevoked;
}

}  // namespace

OperatorEngine::OperatorEngine(asio::io_context& io, mesh::PeerNetwork& network, DatabaseSource db,
                               OperatorIdentity identity, OperatorSettings settings)
    : _io(io),
      _network(network),
      _db(std::move(db)),
      _identity(std::move(identity)),
      _settings(std::move(settings)),
      _nowMs([] { return util::nowMs(); }) {
  _network.registerHandler(kVetRequest, [this](const mesh::PeerMessage& m) { _onVetRequest(m); });
  _network.registerHandler(kRecord, [this](const mesh::PeerMessage& m) { _onRecord(m); });
  _network.registerHandler(kChallenge, [this](const mesh::PeerMessage& m) { _onChallenge(m); });
  _network.registerHandler(kProofReport, [this](const mesh::PeerMessage& m) { _onReport(m); });
  // Proof reports are not in this list, so they stay under the network's ordinary rule for who may
  // send them.
  for (const auto type : {kVetRequest, kRecord, kChallenge}) _network.openToAnyPeer(type);
  _network.addPeerListener([this](const mesh::PeerInfo& peer) { _peerJoined(peer); }, {});
}

// The flag is shared with the waiting timers and coroutines, which see false here and return
// without touching the destroyed engine.
OperatorEngine::~OperatorEngine() {
  *_alive = false;
}

// Creates the tables before setting `_running`, because the methods that test that flag go on to
// read them. It then ends in one of three ways: without an operator ID the node only takes part in
// the proof rounds, an existing registration is taken up again, and otherwise vetting begins.
asio::awaitable<void> OperatorEngine::start() {
  auto& db = _db();
  ensureRegistrySchema(db);
  ensureProofSchema(db);
  ensurePayoutSchema(db);
  ensureFounderSchema(db);
  _running = true;
  // Peers verified earlier already went through this in _peerJoined(), but the write may have
  // failed while the tables were missing, so it is tried again.
  for (const auto& peer : _network.verifiedPeers()) _maybeFounder(peer);
  _timer = std::make_unique<asio::steady_timer>(_io);
  // Periods that ended before this start are paid by the peers that watched them end.
  _closedThrough = _timings.periodOf(_nowMs()) - 1;
  _rounds = std::make_unique<asio::steady_timer>(_io);
  // Started before the operator ID is looked at, so a node without an operator challenges its
  // peers too.
  _armRounds();
  if (_settings.operatorId.empty()) {
    spdlog::info("[OPERATOR] No operator ID: this node stays out of the operator registry");
    co_return;
  }
  // A stored registration counts only for the operator configured now; after a change of operator
  // ID the node has to be vetted again.
  if (const auto own = findEntry(db, _identity.nodeId());
      own && own->operatorId == _settings.operatorId && own->status == kRegistered) {
    _status = own->status;
    // A record with no peers asked is one the node made alone. It is valid here, but is to be
    // replaced once peers can vet it.
    _alone = own->asked == 0;
    spdlog::info("[OPERATOR] Registered for operator {}", _settings.operatorId);
    if (_alone) _maybeVet();
    co_return;
  }
  _maybeVet();  // peers met before this engine started
  _arm(kAloneWait);
  co_return;
}

// Cancelled waits come back with an error and do nothing. Coroutines already waiting for a peer
// notice `_running` when they resume.
void OperatorEngine::stop() noexcept {
  _running = false;
  if (_timer) _timer->cancel();
  _timer.reset();
  if (_rounds) _rounds->cancel();
  _rounds.reset();
}

double OperatorEngine::proofScore() {
  // Before start() the tables may not exist, so zero is returned without touching the database.
  return _running ? operators::proofScore(_db(), _identity.nodeId()) : 0.0;
}

std::int64_t OperatorEngine::operatorsRegistered() {
  return _running ? operators::operatorsRegistered(_db()) : 0;
}

// There is one timer for all retries: setting a new expiry cancels the wait before it, so the
// latest call decides when the next attempt happens.
void OperatorEngine::_arm(std::chrono::milliseconds after) {
  if (!_timer) return;
  _timer->expires_after(after);
  _timer->async_wait([this, alive = _alive](const boost::system::error_code& ec) {
    // The error and the `alive` flag come first, because the members after them may only be read
    // while the engine exists.
    if (ec || !*alive || !_running || settled(_status)) return;
    // Registering alone takes all three: no verified peer, no bootstrap peer configured and no
    // status so far. A node that has been left pending therefore never registers itself this way.
    if (_network.verifiedPeers().empty() && !_settings.hasBootstrap && _status.empty()) {
      // The first node of its network: nobody else could vet it.
      _adopt(signRecord(_identity.nodeId(), _identity.publicKeyHex(), _settings.operatorId, 0, {},
                        _nowMs(), _identity.sign));
      return;
    }
    _maybeVet();
    // Repeats until the status is settled; the check at the top of the handler then ends the
    // chain.
    _arm(kVetRetry);
  });
}

bool OperatorEngine::peerAuthorised(const std::string& nodeId) {
  // The set is read once and kept. _adopt(), _onRecord() and _maybeFounder() drop it after they
  // change what it is built from, and any new code that writes there must do the same. After a
  // failed read it stays empty, so the next call tries again.
  if (!_authorised) {
    try {
      _authorised = authorisedNodes(_db());
    } catch (const std::exception& e) {
      spdlog::warn("[OPERATOR] The registry cannot be read yet: {}", e.what());
      return false;
    }
  }
  return _authorised->contains(nodeId);
}

void OperatorEngine::_maybeFounder(const mesh::PeerInfo& peer) {
  // Only a bootstrap peer met during the node's first run can become a founder; without a
  // `firstRun` callback no peer does.
  if (!peer.bootstrap || !_settings.firstRun || !_settings.firstRun()) return;
  try {
    if (!addFounder(_db(), peer.nodeId, _nowMs())) return;
  } catch (const std::exception& e) {
    spdlog::warn("[OPERATOR] Recording {} as a first node failed: {}", shortId(peer.nodeId),
                 e.what());
    return;
  }
  _authorised.reset();
  spdlog::info("[OPERATOR] Node {} is one of this network's first nodes (MOX_PEERS at the first "
               "start): its records count here",
               shortId(peer.nodeId));
}

void OperatorEngine::_peerJoined(const mesh::PeerInfo& peer) {
  // Before the engine runs too: the peer's first messages are handled as soon as it is verified.
  _maybeFounder(peer);
  if (!_running) return;
  // A new peer is sent the whole registry as known here, which is how a node that was away catches
  // up.
  for (const auto& record : allRecords(_db())) {
    // A record made alone is no peer's business: no peer would take it.
    if (json::getInt(record, "asked") == 0) continue;
    _network.sendTo(peer.nodeId, kRecord, Json{{"record", record}});
  }
  // A node registered alone is settled, yet it asks too, because now there is a peer that can vet
  // it.
  if (!_settings.operatorId.empty() && (!settled(_status) || _alone)) _maybeVet();
}

void OperatorEngine::_maybeVet() {
  // Only one vetting runs at a time. The flag is set before the coroutine is spawned, so a second
  // peer joining in the same moment does not start another.
  if (_vetting || _network.verifiedPeers().empty()) return;
  _vetting = true;
  asio::co_spawn(_io, _vet(), asio::detached);
}

asio::awaitable<void> OperatorEngine::_vet() {
  // Copied into the coroutine, because after a wait the engine, and `_alive` with it, may be gone.
  const auto alive = _alive;
  auto peers = _network.verifiedPeers();
  static thread_local std::mt19937 pick(std::random_device{}());
  // Shuffled before the cut, so that each vetting draws its panel at random instead of asking the
  // same first peers.
  std::shuffle(peers.begin(), peers.end(), pick);
  if (peers.size() > kVetPanel) peers.resize(kVetPanel);
  const auto self = _identity.nodeId();
  std::vector<Json> verdicts;
  // The peers are asked one after another, each with up to kVerdictWait to answer, so a silent
  // panel takes that long for every member.
  for (const auto& peer : peers) {
    auto asking = _network.request(peer.nodeId, kVetRequest,
                                   Json{{"operator_id", _settings.operatorId}}, kVerdictWait);
    const auto answer = co_await std::move(asking);
    if (!*alive) co_return;
    if (!answer || answer->type != kVerdict) continue;
    const auto* verdict = json::find(answer->body, "verdict");
    // The voter must be the peer that was asked, so no peer can hand in a verdict under another's
    // name, and the verdict must hold for this very node and operator.
    if (verdict && json::getString(*verdict, "voter") == peer.nodeId &&
        verdictValid(*verdict, self, _settings.operatorId)) {
      verdicts.push_back(*verdict);
    }
  }
  // Cleared after the last wait and before the early returns, otherwise no later vetting could
  // start.
  _vetting = false;
  // Things may have changed during the waits: stop() may have run, or a record from a peer may
  // have settled the status.
  if (!_running || (settled(_status) && !_alone)) co_return;
  const bool unanswered = verdicts.size() < peers.size();
  // The size of the panel goes into the record, not the number of answers: five peers asked and
  // three valid verdicts give an `asked` of 5 with three verdicts.
  auto record = signRecord(self, _identity.publicKeyHex(), _settings.operatorId, peers.size(),
                           verdicts, _nowMs(), _identity.sign);
  if (_alone) {
    // A node registered alone keeps that standing until its peers register it as well.
    if (json::getString(record, "status") != kRegistered) co_return;
    _alone = false;
  }
  _adopt(record);
  // A peer that did not answer may have been starting: ask again soon rather than in a round.
  if (unanswered && !settled(_status)) _arm(kVetRetrySoon);
}

// Makes a record signed by this node its own standing: stores it, takes over its status and
// announces it. A revocation is first held against the registry, and one that is not upheld is
// neither stored nor sent.
void OperatorEngine::_adopt(const Json& record) {
  if (json::getString(record, "status") == kRevoked && !revocationUpheld(_db(), record)) {
    // Refusals of a few, not of the registry: this node stays pending and asks again.
    _status = kPending;
    spdlog::warn("[OPERATOR] Refused by peers that are not the registry's majority: still "
                 "pending for operator {}",
                 _settings.operatorId);
    return;
  }
  // With any other outcome the status stays as it was and nothing is announced.
  if (storeRecord(_db(), record, RecordSource::Own) != StoreOutcome::Stored) return;
  _authorised.reset();
  _status = json::getString(record, "status");
  // Read by _peerJoined() and _vet(), which go on asking for a regular registration despite the
  // settled status.
  if (json::getInt(record, "asked") == 0) _alone = true;
  std::size_t approvals = 0;
  for (const auto& v : record["verdicts"]) approvals += json::getBool(v, "approve");
  const auto asked = json::getInt(record, "asked");
  if (asked == 0) {
    spdlog::info("[OPERATOR] Registered for operator {} (alone on the network)",
                 _settings.operatorId);
  } else {
    spdlog::info("[OPERATOR] Vetted for operator {}: {} ({} of {} peers approve, {} answered)",
                 _settings.operatorId, _status, approvals, asked, record["verdicts"].size());
  }
  if (_status == kRevoked) {
    spdlog::warn("[OPERATOR] The network refused this node: citizens are turned away (4090)");
  }
  // Follows the same rule as _peerJoined(): a record without any peers asked stays at home.
  if (asked > 0) _network.broadcast(kRecord, Json{{"record", record}});
}

// Answers with a signed verdict on the sender. If the database cannot be used yet no reply is
// sent, and the asking node counts this one as unanswered.
void OperatorEngine::_onVetRequest(const mesh::PeerMessage& message) {
  const auto operatorId = json::getString(message.body, "operator_id");
  VetCheck check;
  try {
    // A node starting meets its peers before this engine starts: answer already, so that a
    // candidate does not wait a round for want of an answer.
    auto& db = _db();
    if (!_running) ensureRegistrySchema(db);
    check = checkCandidate(db, message.from, operatorId);
  } catch (const std::exception& e) {
    spdlog::info("[OPERATOR] Node {} asks to be vetted before this node can tell: {}",
                 shortId(message.from), e.what());
    return;
  }
  spdlog::info("[OPERATOR] Node {} asks to serve for {}: {}{}", shortId(message.from), operatorId,
               check.approve ? "approved" : "refused",
               check.reason.empty() ? "" : " (" + check.reason + ")");
  // The verdict names message.from and not an id taken from the body, so a node can only ask about
  // itself.
  _network.reply(message, kVerdict,
                 Json{{"verdict", signVerdict(message.from, operatorId, check, _network.selfId(),
                                              _identity.publicKeyHex(), _nowMs(),
                                              _identity.sign)}});
}

// Takes in a registry record from a peer and passes it on if it was new here. Records thus travel
// from node to node, and each may arrive several times by different ways.
void OperatorEngine::_onRecord(const mesh::PeerMessage& message) {
  if (!_running) return;
  const auto* record = json::find(message.body, "record");
  if (!record) return;
  const auto nodeId = json::getString(*record, "node_id");
  // The majority is looked at only for a record that passes checkedRecord(); one that does not
  // goes on to storeRecord(), which can give the reason for a refusal.
  if (json::getString(*record, "status") == kRevoked && checkedRecord(*record) &&
      !revocationUpheld(_db(), *record)) {
    spdlog::warn("[OPERATOR] A revocation of {} from {} refused: not the registry's majority",
                 shortId(nodeId), shortId(message.from));
    return;
  }
  std::string why;
  switch (storeRecord(_db(), *record, RecordSource::Peer, &why)) {
    case StoreOutcome::Refused:
      _refusals.refuse(message.from, "the registry record of " + nodeId, why);
      return;
    // Ends the spreading: a record already known is not sent on, so it stops circulating once
    // every node has it.
    case StoreOutcome::Unchanged:
      return;
    case StoreOutcome::Stored:
      _authorised.reset();
      break;
  }
  spdlog::info("[OPERATOR] Registry: node {} of operator {} {}", shortId(nodeId),
               json::getString(*record, "operator_id"), json::getString(*record, "status"));
  // Peers can change this node's own standing, for instance by a revocation. A vetting that is
  // still running sees the new status when it resumes.
  if (nodeId == _identity.nodeId() &&
      json::getString(*record, "operator_id") == _settings.operatorId) {
    _status = json::getString(*record, "status");
  }
  for (const auto& peer : _network.verifiedPeers()) {
    // Neither the peer it came from nor the node it is about needs it from here.
    if (peer.nodeId != message.from && peer.nodeId != nodeId) {
      _network.sendTo(peer.nodeId, kRecord, Json{{"record", *record}});
    }
  }
}

}  // namespace mox::node::operators

namespace mox::node::operators {

// ---- proof of service and payouts

void OperatorEngine::_armRounds() {
  // stop() drops the timer, so a round that ends after it arms nothing.
  if (!_rounds) return;
  _rounds->expires_after(std::chrono::milliseconds(_timings.challengeMs));
  _rounds->async_wait([this, alive = _alive](const boost::system::error_code& ec) {
    if (ec || !*alive || !_running) return;
    try {
      // Exceptions are caught around the round alone, so that one failure does not keep the next
      // round from being armed.
      _round();
    } catch (const std::exception& e) {
      spdlog::error("[OPERATOR] Proof of service round failed: {}", e.what());
    }
    _armRounds();
  });
}

// One round reports this node's counts for the current period, starts a challenge to each verified
// peer and closes the periods that are due.
void OperatorEngine::_round() {
  auto& db = _db();
  const auto self = _identity.nodeId();
  const auto now = _nowMs();
  Json measures = Json::array();
  for (const auto& m : measuresBy(db, self, _timings.periodOf(now))) measures.push_back(m.toJson());
  if (!measures.empty()) _network.broadcast(kProofReport, Json{{"measures", std::move(measures)}});
  for (const auto& peer : _network.verifiedPeers()) {
    // Each peer gets its own coroutine, so a slow one does not hold up the others or the round.
    asio::co_spawn(_io, _challenge(peer), asio::detached);
  }
  // A period is closed once its last answers had time to come in.
  while (_timings.periodEnd(_closedThrough + 1) + _timings.challengeMs <= now) {
    // If 39 was the last period closed, 40 is closed in the first round that runs at least one
    // challenge interval after its end. The loop catches up when several have passed since the
    // last round.
    _closePeriod(++_closedThrough);
  }
}

asio::awaitable<void> OperatorEngine::_challenge(mesh::PeerInfo peer) {
  const auto alive = _alive;
  const auto self = _identity.nodeId();
  const auto sentAt = _nowMs();
  // Fixed when the challenge is sent, so an answer that arrives after the period has changed is
  // counted in the same period as its challenge.
  const auto period = _timings.periodOf(sentAt);
  // Counted before anything is sent: a peer that stays silent or sends a bad proof then has one
  // more challenge than answers, which is what lowers its result.
  countChallenge(_db(), self, peer.nodeId, sentAt, _timings);
  const auto nonce = crypto::randomHex(16);
  // The wait follows the challenge interval within limits: an interval of 500 ms still gives a
  // peer 1000 ms, and a long one is cut to kVerdictWait.
  const auto wait = std::chrono::milliseconds(std::clamp<std::int64_t>(
      _timings.challengeMs, 1'000, std::chrono::milliseconds(kVerdictWait).count()));
  auto asking = _network.request(peer.nodeId, kChallenge, Json{{"nonce", nonce}}, wait);
  const auto answer = co_await std::move(asking);
  if (!*alive || !_running || !answer || answer->type != kProof) co_return;
  const auto key = crypto::fromHex(peer.publicKeyHex);
  const auto sig = crypto::fromHex(json::getString(answer->body, "sig"));
  // The parsing results are tested before they are dereferenced in the verification. The signed
  // text contains this node's id and the fresh nonce, so a proof made for another prober or an
  // earlier challenge does not verify.
  if (!key || !sig || sig->size() != crypto::kEd25519SignatureSize ||
      json::getString(answer->body, "nonce") != nonce ||
      !crypto::ed25519Verify(*key, crypto::asBytes(challengeText(self, nonce)), *sig)) {
    spdlog::warn("[OPERATOR] Node {} answered a challenge with a bad proof",
                 shortId(peer.nodeId));
    co_return;
  }
  countAnswer(_db(), self, peer.nodeId, period, _nowMs(), _timings);
}

void OperatorEngine::_onChallenge(const mesh::PeerMessage& message) {
  if (!_running) return;
  const auto nonce = json::getString(message.body, "nonce");
  // _challenge() sends 16 random bytes as hex, which makes 32 characters; a nonce of another
  // length gets no answer.
  if (nonce.size() != 32) return;
  // The text is built with the prober's id, the same value _challenge() on the other side uses as
  // its own, so both arrive at the same bytes.
  const auto sig = _identity.sign(crypto::asBytes(challengeText(message.from, nonce)));
  _network.reply(message, kProof, Json{{"nonce", nonce}, {"sig", crypto::toHex(sig)}});
}

void OperatorEngine::_onReport(const mesh::PeerMessage& message) {
  if (!_running) return;
  const auto* measures = json::find(message.body, "measures");
  if (!measures || !measures->is_array()) return;
  // With period 40 running, rows for 39 and 40 are taken, since the last counts of a period can
  // arrive just after it ended.
  const auto period = _timings.periodOf(_nowMs());
  auto& db = _db();
  sqlite::Transaction tx(db);
  for (const auto& row : *measures) {
    const auto m = ServiceMeasure::fromJson(row, message.from);
    // Only what the sender itself measured lately; never a word on itself.
    if (m && m->nodeId != message.from && m->periodId >= period - 1 && m->periodId <= period) {
      storeReport(db, *m);
    }
  }
  tx.commit();
}

// Pays from this node's own measurements alone; reports received from peers are not read here.
void OperatorEngine::_closePeriod(std::int64_t periodId) {
  auto& db = _db();
  const auto self = _identity.nodeId();
  for (const auto& m : measuresBy(db, self, periodId)) {
    if (!m.qualifies(_timings)) {
      spdlog::info("[OPERATOR] Node {} did not serve period {} throughout ({} of {} answered): "
                   "no payout from here",
                   shortId(m.nodeId), periodId, m.answered, m.sent);
      continue;
    }
    const auto rule = payoutRule(db, m.nodeId);
    // Without a payout rule for the node, or with one that grants nothing, no record is signed.
    if (!rule || rule->seeds <= 0) continue;
    _issue(signPayout(m, *rule, self, _identity.publicKeyHex(), _nowMs(), _identity.sign));
  }
}

// Applies a payout and saves it as a ledger event in one transaction, so that the two are
// committed together.
void OperatorEngine::_issue(const Json& record) {
  auto& db = _db();
  const auto txId = json::getString(record, "tx_id");
  if (ledger::readEvent(db, txId)) return;  // another prober paid it already
  {
    sqlite::Transaction tx(db);
    ledger::EventCapture event(txId, std::string(kPayoutKind));
    replication::ApplyResult result;
    {
      // The record redoes every write on the other nodes: the writes themselves do not travel.
      ledger::QuietCapture quiet;
      result = applyPayout(db, record, _timings, _nowMs());
    }
    // Leaves before the event is saved and the transaction committed, so a payout that was not
    // applied is neither logged nor announced.
    if (result != replication::ApplyResult::Applied) return;
    // The quiet scope has ended by now, so this record is captured and becomes what the other
    // nodes receive.
    event.addRecord(kPayoutRecords, record);
    event.save(db, json::getInt(record, "issued_at"), _identity.nodeId());
    tx.commit();
  }
  spdlog::info("[OPERATOR] Paid {} seeds to operator {} for node {}, period {}",
               json::getInt(record, "seeds"), json::getString(record, "operator_id"),
               shortId(json::getString(record, "node_id")), json::getInt(record, "period_id"));
  // Called after the commit, so the listener hears only of payouts that are already stored.
  if (_onPayout) _onPayout(json::getString(record, "operator_id"), payoutReceivedFields(record));
}

}  // namespace mox::node::operators
