#include "replication/ledger_replication.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

#include "common/util/time.h"
#include "ledger/ledger_events.h"
#include "replication/ledger_entries.h"
#include "storage/wal_sync.h"

namespace mox::node::replication {
namespace {

using json::Json;

std::vector<std::string> textList(const Json& body, std::string_view key, std::size_t max) {
  std::vector<std::string> out;
  const auto* list = json::find(body, key);
  if (!list || !list->is_array()) return out;
  for (const auto& value : *list) {
    if (out.size() >= max) break;
    if (value.is_string()) out.push_back(value.get<std::string>());
  }
  return out;
}

// The sorted ids and their versions as LEDGER_IDS pages, each under the page size and the id
// count a reader takes.
std::vector<Json> idPages(const EntryVersions& sorted) {
  std::vector<Json> pages;
  std::string after;
  std::size_t at = 0;
  do {
    Json ids = Json::array();
    Json versions = Json::array();
    std::size_t bytes = 0;
    while (at < sorted.size() && ids.size() < LedgerReplication::kMaxIdsPerMessage) {
      const auto& [id, version] = sorted[at];
      const auto size = Json(id).dump().size() + Json(version).dump().size() + 2;  // commas
      if (!ids.empty() && bytes + size > LedgerReplication::kIdsPageBytes) break;
      bytes += size;
      ids.push_back(id);
      versions.push_back(version);
      ++at;
    }
    Json page{{"ids", std::move(ids)}, {"versions", std::move(versions)}, {"after", after}};
    if (at < sorted.size()) {
      after = sorted[at - 1].first;
      page["through"] = after;
    }
    pages.push_back(std::move(page));
  } while (at < sorted.size());
  return pages;
}

}  // namespace

// A transfer's result waiting for the first peer to hold the transfer.
struct LedgerReplication::AckWait {
  std::function<void()> then;
  std::unique_ptr<asio::steady_timer> timer;
  void fire() {
    if (timer) timer->cancel();
    if (auto run = std::exchange(then, nullptr)) run();
  }
};

LedgerReplication::LedgerReplication(asio::io_context& io, mesh::PeerNetwork& network,
                                     DatabaseSource db)
    : _io(io), _network(network), _db(std::move(db)), _nowMs([] { return util::nowMs(); }) {
  // A stopped replication hears no peer: what arrives then is compared again at the next start.
  const auto on = [this](void (LedgerReplication::*member)(const mesh::PeerMessage&)) {
    return [this, member](const mesh::PeerMessage& m) {
      if (_lifeline.alive()) (this->*member)(m);
    };
  };
  _network.registerTakingHandler(kTxReplicate, [this](mesh::PeerMessage&& m) {
    if (_lifeline.alive()) _onReplicate(std::move(m));
  });
  _network.registerHandler(kTxAck, on(&LedgerReplication::_onAck));
  _network.registerHandler(kSpendLockRequest, on(&LedgerReplication::_onLockRequest));
  _network.registerHandler(kSpendLockRelease, on(&LedgerReplication::_onLockRelease));
  _network.registerHandler(kLedgerDigest, on(&LedgerReplication::_onDigest));
  _network.registerHandler(kLedgerIds, on(&LedgerReplication::_onIds));
  _network.registerHandler(kLedgerFetch, on(&LedgerReplication::_onFetch));
  _network.registerHandler(kLedgerEntries, on(&LedgerReplication::_onEntries));
  // Entries carry the citizens' face and palm templates: they go to authorised peers only, and
  // a peer authorised later catches up at the next comparison.
  _network.keepFromUnauthorised(kTxReplicate);
  _network.keepFromUnauthorised(kLedgerEntries);
  _network.addPeerListener(
      [this](const mesh::PeerInfo& peer) {
        if (_timer) _network.sendTo(peer.nodeId, kLedgerDigest, _digest());
      },
      [this](const mesh::PeerInfo& peer) {
        if (_lifeline.alive()) _peerLeft(peer);
      });
}

LedgerReplication::~LedgerReplication() {
  _lifeline.end();
}

asio::awaitable<void> LedgerReplication::start() {
  _lifeline.start();
  auto& db = _db();
  ensureReplicationSchema(db);
  ledger::ensureEventsSchema(db);
  // Events made before this start reach peers through the comparison of ledgers.
  _outboxRow =
      json::getInt(*db.queryOne("SELECT COALESCE(MAX(rowid), 0) AS r FROM ledger_events"), "r");
  for (const auto& entry : applyParked(db, _records)) _applied(entry);
  _timer = std::make_unique<asio::steady_timer>(_io);
  _armTimer();
  _outbox = std::make_unique<asio::steady_timer>(_io);
  _armOutbox();
  compareWithPeers();
  co_return;
}

void LedgerReplication::stop() noexcept {
  // Timer completions already queued, answers to lock questions and acknowledgements that
  // come later find the replication stopped and do nothing.
  _lifeline.end();
  // Entries from peers committed but not yet synced: synced now, then acknowledged.
  if (auto* wal = _wal(); wal && !_unsynced.empty() && !_syncFailed) {
    if (wal->syncNow()) {
      _answerDurable(std::numeric_limits<std::uint64_t>::max());
    } else {
      spdlog::critical(
          "[REPLICATION] the ledger log could not be synced at the stop: {} runs "
          "of entries from peers stay unacknowledged",
          _unsynced.size());
    }
  }
  _unsynced.clear();
  _syncsAsked = 0;  // their completions no longer come
  // Entries not applied yet are not acknowledged: their peers send them again when ledgers
  // are next compared.
  _arriving.clear();
  _toCheck.clear();
  _received.clear();
  _checksPosted = _applyPosted = _grantChecksPosted = false;
  _grantsToCheck.clear();  // their waiters are refused below
  _granting.clear();       // left unanswered, as the node stops
  if (_timer) _timer->cancel();
  _timer.reset();
  if (_outbox) _outbox->cancel();
  _outbox.reset();
  // Results still waiting for a peer leave now.
  auto waiting = std::move(_acks);
  _acks.clear();
  for (auto& [id, wait] : waiting) wait->fire();
  // Transfers waiting for a spend lock hear now that they will not get it.
  std::vector<std::function<void(bool)>> refused;
  for (auto& [citizenId, lock] : _locks) {
    for (auto& waiter : lock.waiters) refused.push_back(std::move(waiter));
  }
  _locks.clear();
  for (auto& waiter : refused) waiter(false);
}

void LedgerReplication::_armTimer() {
  if (!_timer) return;
  _timer->expires_after(kAntiEntropyInterval);
  _timer->async_wait(_lifeline.guard([this](const boost::system::error_code& ec) {
    if (ec || !_timer) return;
    try {
      if (const auto dropped = dropParkedBefore(_db(), _nowMs() - kParkedLifetimeMs)) {
        spdlog::info("[REPLICATION] {} entries waited over an hour for what they need: dropped",
                     dropped);
      }
      for (const auto& entry : applyParked(_db(), _records)) _applied(entry);
      compareWithPeers();
    } catch (const std::exception& e) {
      spdlog::error("[REPLICATION] comparing ledgers failed: {}", e.what());
    }
    _armTimer();
  }));
}

void LedgerReplication::_armOutbox() {
  if (!_outbox) return;
  _outbox->expires_after(kOutboxInterval);
  _outbox->async_wait(_lifeline.guard([this](const boost::system::error_code& ec) {
    if (ec || !_outbox) return;
    sendNewEvents();
    _armOutbox();
  }));
}

void LedgerReplication::sendNewEvents() {
  try {
    for (const auto& id : ledger::eventsMadeAfter(_db(), _network.selfId(), _outboxRow)) {
      replicate(id);
    }
  } catch (const std::exception& e) {
    spdlog::error("[REPLICATION] reading new ledger events failed: {}", e.what());
  }
}

// ---- replication of new entries

void LedgerReplication::replicate(const std::string& txId, std::function<void()> then) {
  std::optional<Json> entry;
  try {
    entry = readEntry(_db(), txId);
  } catch (const std::exception& e) {
    spdlog::error("[REPLICATION] {} could not be read: {}", txId, e.what());
  }
  _replicate(txId, std::move(entry), std::move(then));
}

void LedgerReplication::replicate(const ledger::LedgerEntry& recorded, std::string_view signedFrame,
                                  std::function<void()> then) {
  _replicate(recorded.txId, entryOfRecorded(recorded, signedFrame), std::move(then));
}

void LedgerReplication::_replicate(const std::string& txId, std::optional<Json> entry,
                                   std::function<void()> then) {
  std::size_t sent = 0;
  if (entry) {
    // The peers it goes to are named in it: they need not pass it on to each other, only to
    // nodes not linked to this one.
    const auto peers = _network.verifiedPeers();
    Json to = Json::array();
    for (const auto& peer : peers) to.push_back(peer.nodeId);
    const Json body{{"entry", std::move(*entry)}, {"sent_to", std::move(to)}};
    for (const auto& peer : peers) {
      if (_network.sendTo(peer.nodeId, kTxReplicate, body)) ++sent;
    }
  }
  if (!then) return;
  // Without peers, or once stopping, nobody is waited for.
  if (sent == 0 || !_timer) return then();
  auto wait = std::make_shared<AckWait>();
  wait->then = std::move(then);
  wait->timer = std::make_unique<asio::steady_timer>(_io, kAckWait);
  _acks[txId] = wait;
  wait->timer->async_wait(
      [this, txId, wait, alive = _lifeline.token()](const boost::system::error_code&) {
        if (alive) {
          if (auto it = _acks.find(txId); it != _acks.end() && it->second == wait) _acks.erase(it);
        }
        wait->fire();
      });
}

void LedgerReplication::_onAck(const mesh::PeerMessage& message) {
  const auto txId = json::getString(message.body, "tx_id");
  auto it = _acks.find(txId);
  if (it == _acks.end()) return;
  const auto state = json::getString(message.body, "state");
  if (state != "applied" && state != "known") return;
  auto wait = std::move(it->second);
  _acks.erase(it);
  wait->fire();
}

void LedgerReplication::_onReplicate(mesh::PeerMessage&& message) {
  const auto* entry = json::find(message.body, "entry");
  if (!entry || !entry->is_object()) return;
  if (!_checkers) {
    _received.push_back({std::move(message), {}});
    return _postApply();
  }
  auto arrival = std::make_shared<Arrival>();
  arrival->received.message = std::move(message);
  _arriving.push_back(arrival);
  _toCheck.push_back(std::move(arrival));
  // The messages of a peer's batch come one by one on this turn: their checks leave together.
  _postOnce(_checksPosted, &LedgerReplication::_dispatchChecks);
}

void LedgerReplication::_dispatchChecks() {
  auto arrivals = std::move(_toCheck);
  _toCheck.clear();
  auto waiting = std::make_shared<std::vector<std::shared_ptr<Arrival>>>();
  auto checks = std::make_shared<std::vector<SignatureCheck>>();
  // The keys are read in one read transaction: each statement on its own would open one, and
  // take and drop the log's locks, for every entry.
  std::optional<sqlite::Transaction> reading;
  try {
    reading.emplace(_db(), sqlite::TransactionMode::Deferred);
  } catch (const std::exception& e) {
    spdlog::warn("[REPLICATION] reading the senders' keys failed: {}", e.what());
  }
  for (auto& arrival : arrivals) {
    std::optional<SignatureCheck> check;
    try {
      if (reading) check = signatureToCheck(_db(), arrival->received.message.body["entry"]);
    } catch (const std::exception& e) {
      spdlog::warn("[REPLICATION] the sender's key of {} could not be read: {}",
                   json::getString(arrival->received.message.body["entry"], "tx_id"), e.what());
    }
    if (!check) {
      arrival->ready = true;  // nothing to check ahead: whatever it needs is checked as it applies
      continue;
    }
    waiting->push_back(std::move(arrival));
    checks->push_back(std::move(*check));
  }
  reading.reset();  // read only: rolled back
  const std::size_t size = checks->size();
  const std::size_t shares = std::min(kCheckShares, (size + kPerShare - 1) / kPerShare);
  for (std::size_t share = 0; share < shares; ++share) {
    const std::size_t from = size * share / shares;
    const std::size_t to = size * (share + 1) / shares;
    // The checker reads only its share of the checks; the verdicts come back to the loop, which
    // alone touches the arrivals.
    auto done = _lifeline.guard([this, waiting, checks, from](std::vector<char> valid) {
      for (std::size_t i = 0; i < valid.size(); ++i) {
        auto& arrival = *(*waiting)[from + i];
        if (valid[i]) arrival.received.signatureGoodFor = (*checks)[from + i].publicKey;
        arrival.ready = true;
      }
      _moveReady();
    });
    asio::post(_checkers,
               [checks, from, to, loop = _io.get_executor(), done = std::move(done)]() mutable {
                 std::vector<char> valid(to - from, 0);
                 for (std::size_t i = from; i < to; ++i)
                   valid[i - from] = (*checks)[i].valid() ? 1 : 0;
                 asio::post(loop, [done = std::move(done), valid = std::move(valid)]() mutable {
                   done(std::move(valid));
                 });
               });
  }
  _moveReady();
}

void LedgerReplication::_moveReady() {
  while (!_arriving.empty() && _arriving.front()->ready) {
    _received.push_back(std::move(_arriving.front()->received));
    _arriving.pop_front();
  }
  if (!_received.empty()) _postApply();
}

void LedgerReplication::_postApply() {
  // Entries that arrive while the loop waits gather, and the next turn takes them all: a
  // transaction each would make every entry wait for the disk by itself.
  _postOnce(_applyPosted, &LedgerReplication::_applyReceived);
}

void LedgerReplication::_postOnce(bool& posted, void (LedgerReplication::*step)()) {
  if (posted) return;
  posted = true;
  asio::post(_io, _lifeline.guard([this, &posted, step] {
    posted = false;
    (this->*step)();
  }));
}

void LedgerReplication::_applyReceived() {
  AppliedRun run;
  run.received = std::move(_received);
  _received.clear();
  run.results.assign(run.received.size(), ApplyResult::Refused);
  auto* wal = _syncFailed ? nullptr : _wal();
  // The sync thread's word comes before its completion, which may wait behind other work here.
  if (wal) _answerDurable(wal->durable());
  try {
    auto& db = _db();
    // With the log's group sync the disk is waited for on the sync thread, not here, so that
    // lock questions and acknowledgements are not held up behind it.
    std::optional<storage::WalSync::Unsynced> unsynced;
    if (wal) unsynced.emplace(db);
    sqlite::Transaction batch(db);
    for (std::size_t i = 0; i < run.received.size(); ++i) {
      const auto& [message, goodFor] = run.received[i];
      const auto& entry = message.body["entry"];
      // Each in a savepoint of its own: one that fails leaves no trace, and the others stand.
      try {
        sqlite::Transaction one(db);
        run.results[i] = _takeOne(entry, message.from, goodFor);
        one.commit();
      } catch (const std::exception& e) {
        run.results[i] = ApplyResult::Refused;
        spdlog::error("[REPLICATION] {} from {} not applied: {}", json::getString(entry, "tx_id"),
                      message.from.substr(0, 12), e.what());
      }
    }
    if (std::find(run.results.begin(), run.results.end(), ApplyResult::Applied) !=
        run.results.end()) {
      run.unparked = applyParked(db, _records);
    }
    batch.commit();
  } catch (const std::exception& e) {
    spdlog::error("[REPLICATION] {} entries could not be committed: {}", run.received.size(),
                  e.what());
    std::fill(run.results.begin(), run.results.end(), ApplyResult::Refused);
    run.unparked.clear();
  }
  if (_syncFailed) return;        // the peers send them again at the next comparison
  if (!wal) return _answer(run);  // durable when the commit returned
  // The acknowledgements say the entries are held here: they wait for the disk.
  run.commit = wal->countCommit();
  _unsynced.push_back(std::move(run));
  // As the transfers' own: one sync runs, one more may wait behind it and cover this run.
  if (_syncsAsked < 2) _startSync(*wal);
}

storage::WalSync* LedgerReplication::_wal() const {
  return _durability ? _durability() : nullptr;
}

void LedgerReplication::_startSync(storage::WalSync& wal) {
  ++_syncsAsked;
  wal.sync(_io.get_executor(), _lifeline.guard([this](bool ok, std::uint64_t covered) {
    --_syncsAsked;
    if (_syncFailed) return;
    if (!ok) {
      // Nothing since the last good sync can be said to be held: no acknowledgement goes, and
      // the peers send those entries again when ledgers are next compared.
      spdlog::critical(
          "[REPLICATION] the ledger log could not be synced: {} runs of entries "
          "from peers stay unacknowledged",
          _unsynced.size());
      _syncFailed = true;
      _unsynced.clear();
      return;
    }
    _answerDurable(covered);
    // What no sync has begun for yet: committed after both syncs were asked for.
    if (auto* now = _wal(); now && !_unsynced.empty() && _syncsAsked == 0) _startSync(*now);
  }));
}

void LedgerReplication::_answerDurable(std::uint64_t covered) {
  while (!_unsynced.empty() && _unsynced.front().commit <= covered) {
    auto run = std::move(_unsynced.front());
    _unsynced.pop_front();
    _answer(run);
  }
}

void LedgerReplication::_answer(AppliedRun& run) {
  std::string lastFrom;
  for (std::size_t i = 0; i < run.received.size(); ++i) {
    const auto& message = run.received[i].message;
    const auto& entry = message.body["entry"];
    if (run.results[i] == ApplyResult::Applied) {
      _applied(entry);
      _passOn(entry, message.from, json::find(message.body, "sent_to"));
      lastFrom = message.from;
    }
    _network.reply(message, kTxAck,
                   Json{{"tx_id", json::getString(entry, "tx_id")},
                        {"state", std::string(applyResultText(run.results[i]))}});
  }
  for (const auto& entry : run.unparked) {
    _applied(entry);
    _passOn(entry, lastFrom);
  }
}

void LedgerReplication::_passOn(const Json& entry, const std::string& from, const Json* sentTo) {
  const auto sentThere = [sentTo](const std::string& nodeId) {
    if (!sentTo || !sentTo->is_array()) return false;
    return std::any_of(sentTo->begin(), sentTo->end(), [&](const Json& id) {
      return id.is_string() && id.get_ref<const std::string&>() == nodeId;
    });
  };
  std::optional<Json> body;
  for (const auto& peer : _network.verifiedPeers()) {
    if (peer.nodeId == from || sentThere(peer.nodeId)) continue;
    if (!body) body = Json{{"entry", entry}};
    _network.sendTo(peer.nodeId, kTxReplicate, *body);
  }
}

void LedgerReplication::_applied(const Json& entry) {
  for (const auto& hook : _onArrival) hook(json::getString(entry, "to_id"), entry);
}

ApplyResult LedgerReplication::_takeOne(const Json& entry, const std::string& from,
                                        crypto::ByteView signatureGoodFor) {
  auto& db = _db();
  std::string why;
  auto result = applyEntry(db, entry, _records, &why, signatureGoodFor);
  const auto txId = json::getString(entry, "tx_id");
  if (result == ApplyResult::Known) {
    const auto held = versionHeld(db, txId);
    if (!held.empty() && held != entryVersion(entry)) result = _settleConflict(entry, from, why);
  } else if (result == ApplyResult::Parked) {
    if (const auto taken = nonceTakenBy(db, entry)) result = _settleNonce(entry, *taken, from, why);
  }
  if (result == ApplyResult::Parked) {
    if (!keepParkedFrom(db, txId, from, _nowMs(), kMaxParkedPerPeer)) {
      spdlog::warn("[REPLICATION] {} from {} dropped: the peer keeps {} entries waiting here", txId,
                   from.substr(0, 12), kMaxParkedPerPeer);
    }
  } else if (result == ApplyResult::Refused) {
    ++_refusals[from];
    if (_refusalsLogged.size() > 10'000) _refusalsLogged.clear();
    if (_refusalsLogged.insert(from + "|" + txId).second) {
      spdlog::warn("[REPLICATION] Refused {} from peer {}: {} ({} refused from it)",
                   txId.substr(0, 80), from, why.empty() ? "it does not fit this ledger" : why,
                   _refusals[from]);
    }
  }
  return result;
}

bool LedgerReplication::_prevails(const Json& entry, const Json& other) const {
  const auto home = _homeOf ? _homeOf(entry) : std::string();
  const auto source = json::getString(entry, "source_node");
  const auto otherSource = json::getString(other, "source_node");
  if (!home.empty() && (source == home) != (otherSource == home)) return source == home;
  // No home to go by (or neither made by it): the first decision stands, on every node alike.
  const auto at = json::getInt(entry, "confirmed_at");
  const auto otherAt = json::getInt(other, "confirmed_at");
  if (at != otherAt) return at < otherAt;
  if (source != otherSource) return source < otherSource;
  return entryVersion(entry) < entryVersion(other);
}

ApplyResult LedgerReplication::_settleConflict(const Json& theirs, const std::string& from,
                                               std::string& why) {
  auto& db = _db();
  const auto txId = json::getString(theirs, "tx_id");
  const auto ours = readEntry(db, txId);
  if (!ours) return ApplyResult::Known;
  const bool theirsPrevails = _prevails(theirs, *ours);
  const auto kept = json::getString(theirsPrevails ? theirs : *ours, "source_node");
  if (_conflictsLogged.size() > 10'000) _conflictsLogged.clear();
  const bool firstTime = _conflictsLogged.insert(txId + "|" + entryVersion(theirs)).second;
  if (!theirsPrevails) {
    if (firstTime) {
      spdlog::warn(
          "[REPLICATION] Conflict: {} was decided apart by {} and {}; the version of "
          "{} is kept",
          txId, json::getString(*ours, "source_node").substr(0, 12),
          json::getString(theirs, "source_node").substr(0, 12), kept.substr(0, 12));
      // The peer holds the version that gives way: it gets ours, and undoes its own.
      _network.sendTo(from, kTxReplicate, Json{{"entry", *ours}});
    }
    return ApplyResult::Known;
  }
  const auto result = replaceEntry(db, theirs, _records, &why);
  _citizenHomes.clear();  // an enrollment replaced may name another node
  if (result == ApplyResult::Refused) return result;  // no valid entry: refused as any other
  if (result != ApplyResult::Applied) {
    if (firstTime) {
      spdlog::error("[REPLICATION] Conflict on {} with {}: this node's version stays: {}", txId,
                    json::getString(theirs, "source_node").substr(0, 12),
                    why.empty() ? std::string(applyResultText(result)) : why);
    }
    return ApplyResult::Known;
  }
  spdlog::warn(
      "[REPLICATION] Conflict: {} was decided apart by {} and {}; this node's version "
      "undone, {}'s applied",
      txId, json::getString(*ours, "source_node").substr(0, 12), kept.substr(0, 12),
      kept.substr(0, 12));
  return ApplyResult::Applied;
}

ApplyResult LedgerReplication::_settleNonce(const Json& theirs, const std::string& oursId,
                                            const std::string& from, std::string& why) {
  auto& db = _db();
  const auto ours = readEntry(db, oursId);
  if (!ours) return ApplyResult::Parked;
  const bool theirsPrevails = _prevails(theirs, *ours);
  const auto txId = json::getString(theirs, "tx_id");
  const auto result = settleNonce(db, theirs, theirsPrevails, &why);
  if (result == ApplyResult::Refused || result == ApplyResult::Parked) return result;
  const auto sender = json::getString(theirs, "from_id");
  if (result == ApplyResult::Known && theirsPrevails) {
    spdlog::error("[REPLICATION] Conflict on nonce {} of {} ({} and {}): this node's stays: {}",
                  json::getInt(theirs, "nonce"), sender, oursId, txId, why);
    return result;
  }
  spdlog::warn(
      "[REPLICATION] Conflict: {} and {} spend nonce {} of {}; {} is kept, the other "
      "undone",
      oursId, txId, json::getInt(theirs, "nonce"), sender, theirsPrevails ? txId : oursId);
  // The peer holds the one that gives way: it gets ours, and undoes its own.
  if (!theirsPrevails) _network.sendTo(from, kTxReplicate, Json{{"entry", *ours}});
  return result;
}

std::vector<std::string> LedgerReplication::_take(const std::vector<Json>& entries,
                                                  const std::string& from) {
  std::vector<std::string> applied;
  auto& db = _db();
  for (const auto& entry : entries) {
    if (_takeOne(entry, from) != ApplyResult::Applied) continue;
    applied.push_back(json::getString(entry, "tx_id"));
    _applied(entry);
  }
  for (const auto& unparked : applyParked(db, _records)) {
    applied.push_back(json::getString(unparked, "tx_id"));
    _applied(unparked);
  }
  return applied;
}

// ---- anti-entropy

Json LedgerReplication::_digest() {
  const auto held = entryVersions(_db());
  return Json{{"count", static_cast<std::int64_t>(held.size())},
              {"fingerprint", fingerprint(held)}};
}

void LedgerReplication::compareWithPeers() {
  if (_network.verifiedPeers().empty()) return;
  _network.broadcast(kLedgerDigest, _digest());
}

void LedgerReplication::_onDigest(const mesh::PeerMessage& message) {
  const auto held = entryVersions(_db());
  if (json::getString(message.body, "fingerprint") == fingerprint(held)) return;
  for (auto& page : idPages(held)) _network.sendTo(message.from, kLedgerIds, std::move(page));
}

void LedgerReplication::_onIds(const mesh::PeerMessage& message) {
  const auto theirs = textList(message.body, "ids", kMaxIdsPerMessage);
  const auto theirVersions = textList(message.body, "versions", kMaxIdsPerMessage);
  std::map<std::string, std::string> theirMap;
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    theirMap[theirs[i]] = i < theirVersions.size() ? theirVersions[i] : std::string();
  }
  // Compared within the page's range only: the rest of both ledgers comes in other pages.
  const auto mine = entryVersionsBetween(_db(), json::getString(message.body, "after"),
                                         json::getString(message.body, "through"));
  std::map<std::string, std::string> mineMap(mine.begin(), mine.end());
  std::vector<std::string> lackHere;
  for (const auto& id : theirs) {
    if (!mineMap.contains(id)) lackHere.push_back(id);
  }
  std::vector<std::string> lackThere;
  std::size_t conflicts = 0;
  for (const auto& [id, version] : mine) {
    const auto there = theirMap.find(id);
    if (there == theirMap.end()) {
      lackThere.push_back(id);
    } else if (!there->second.empty() && there->second != version) {
      // One id, two contents: each side gets the other's version and keeps the one that
      // prevails, by the same rule on both.
      ++conflicts;
      lackHere.push_back(id);
      lackThere.push_back(id);
    }
  }
  if (!lackHere.empty() || !lackThere.empty()) {
    spdlog::info(
        "[REPLICATION] Ledger differs from {}: {} entries to fetch, {} to send, {} in conflict",
        message.from.substr(0, 12), lackHere.size() - conflicts, lackThere.size() - conflicts,
        conflicts);
  }
  if (!lackHere.empty()) _network.sendTo(message.from, kLedgerFetch, Json{{"ids", lackHere}});
  _sendEntries(message.from, lackThere);
}

void LedgerReplication::_onFetch(const mesh::PeerMessage& message) {
  _sendEntries(message.from, textList(message.body, "ids", kMaxIdsPerMessage));
}

void LedgerReplication::_sendEntries(const std::string& nodeId,
                                     const std::vector<std::string>& ids) {
  std::vector<Json> entries;
  auto& db = _db();
  for (const auto& id : ids) {
    if (auto entry = readEntry(db, id)) entries.push_back(std::move(*entry));
  }
  // Oldest first, so that a receiver can mostly apply them as they come.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return json::getInt(a, "confirmed_at") < json::getInt(b, "confirmed_at");
  });
  for (std::size_t at = 0; at < entries.size(); at += kEntriesPerMessage) {
    Json part = Json::array();
    for (std::size_t i = at; i < std::min(entries.size(), at + kEntriesPerMessage); ++i) {
      part.push_back(entries[i]);
    }
    _network.sendTo(nodeId, kLedgerEntries, Json{{"entries", std::move(part)}});
  }
}

void LedgerReplication::_onEntries(const mesh::PeerMessage& message) {
  const auto* list = json::find(message.body, "entries");
  if (!list || !list->is_array()) return;
  try {
    const auto applied = _take(std::vector<Json>(list->begin(), list->end()), message.from);
    if (!applied.empty()) {
      spdlog::info("[REPLICATION] {} entries from {} applied", applied.size(),
                   message.from.substr(0, 12));
    }
  } catch (const std::exception& e) {
    spdlog::error("[REPLICATION] entries from {} not applied: {}", message.from.substr(0, 12),
                  e.what());
  }
}

// ---- spend locks

std::string LedgerReplication::_homeOfCitizen(const std::string& citizenId) {
  if (const auto known = _citizenHomes.find(citizenId); known != _citizenHomes.end()) {
    return known->second;
  }
  // Where the citizen enrolled: the reward's node, or the enrollment's when there was none.
  const auto row = _db().queryOne(
      "SELECT source_node FROM transactions WHERE tx_id = ?1 AND kind = 'enrollment_reward' "
      "UNION ALL SELECT source_node FROM ledger_events WHERE event_id = ?1",
      "ENROLL-" + citizenId);
  auto home = row ? json::getString(*row, "source_node") : std::string();
  if (home.empty()) return home;  // not enrolled here yet: asked again next time
  if (_citizenHomes.size() >= kCitizenHomesKept) _citizenHomes.clear();
  _citizenHomes.emplace(citizenId, home);
  return home;
}

std::string LedgerReplication::_deciderOf(const std::string& citizenId) {
  const auto& self = _network.selfId();
  const auto home = _homeOfCitizen(citizenId);
  if (home == self || (!home.empty() && _network.peer(home))) return home;
  // The citizen's own node is away: the lowest id among the nodes here decides.
  std::string lowest = self;
  for (const auto& peer : _network.verifiedPeers()) lowest = std::min(lowest, peer.nodeId);
  return lowest;
}

PeerSpendLocks::Answer LedgerReplication::tryHold(const std::string& citizenId) {
  const auto& self = _network.selfId();
  const auto now = _nowMs();
  auto& lock = _locks[citizenId];
  if (lock.asking) return Answer::Ask;
  const auto decider = _deciderOf(citizenId);
  if (decider == self) {
    if (!lock.holder.empty() && lock.holder != self && now < lock.expiresAt) {
      return Answer::Denied;
    }
    lock.holder = self;
    lock.expiresAt = now + kLockLeaseMs;
    ++lock.uses;
    return Answer::Granted;
  }
  if (lock.holder == self && now < lock.expiresAt - kLockRenewMarginMs) {
    ++lock.uses;
    return Answer::Granted;
  }
  return Answer::Ask;
}

void LedgerReplication::ask(const std::string& citizenId, const std::string& txId,
                            std::function<void(bool granted)> done) {
  if (!_lifeline.alive()) return done(false);
  auto& lock = _locks[citizenId];
  lock.waiters.push_back(std::move(done));
  if (lock.asking) return;
  lock.asking = true;
  asio::co_spawn(_io, _ask(citizenId, txId, _deciderOf(citizenId)), asio::detached);
}

asio::awaitable<void> LedgerReplication::_ask(std::string citizenId, std::string txId,
                                              std::string decider) {
  const auto alive = _lifeline.token();
  auto asking = _network.request(decider, kSpendLockRequest,
                                 Json{{"quendal_id", citizenId}, {"tx_id", txId}}, kLockWait);
  const auto answer = co_await std::move(asking);
  if (!alive) co_return;  // stop() has answered the waiters
  if (answer && answer->type == kSpendLockGranted) {
    // Grants come many to an envelope: their wallets are read together, on the loop's next
    // pass, rather than each in a read transaction of its own.
    _grantsToCheck.push_back(
        {std::move(citizenId), std::move(decider), json::getInt(answer->body, "last_nonce")});
    _postOnce(_grantChecksPosted, &LedgerReplication::_checkGrants);
    co_return;
  }
  spdlog::info("[REPLICATION] Spend lock of {} for {} refused by {}", citizenId, txId,
               decider.substr(0, 12));
  _answerAsked(citizenId, false);
}

std::optional<std::vector<std::optional<std::int64_t>>> LedgerReplication::_lastNonces(
    const std::vector<std::string>& citizenIds, std::string_view askedFor) {
  // In one read transaction: each read on its own would take and drop the log's locks.
  try {
    auto& db = _db();
    sqlite::Transaction reading(db, sqlite::TransactionMode::Deferred);
    std::vector<std::optional<std::int64_t>> nonces;
    nonces.reserve(citizenIds.size());
    for (const auto& citizenId : citizenIds) {
      const auto wallet = ledger::readWallet(db, citizenId);
      nonces.push_back(wallet ? std::optional(wallet->lastNonce) : std::nullopt);
    }
    return nonces;
  } catch (const std::exception& e) {
    spdlog::error("[REPLICATION] the wallets of {} {} could not be read: {}", citizenIds.size(),
                  askedFor, e.what());
    return std::nullopt;
  }
}

void LedgerReplication::_checkGrants() {
  auto grants = std::move(_grantsToCheck);
  _grantsToCheck.clear();
  std::vector<std::string> citizenIds;
  for (const auto& grant : grants) citizenIds.push_back(grant.citizenId);
  const auto nonces = _lastNonces(citizenIds, "granted spend locks");
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const auto& grant = grants[i];
    // A ledger behind the decider's could let coins already spent there be spent again.
    const bool behind = !nonces || !(*nonces)[i] || *(*nonces)[i] < grant.lastNonceThere;
    if (behind) {
      spdlog::warn("[REPLICATION] Spend lock of {} given back: this ledger is behind {}",
                   grant.citizenId, grant.decider.substr(0, 12));
      _network.sendTo(grant.decider, kSpendLockRelease, Json{{"quendal_id", grant.citizenId}});
    }
    _answerAsked(grant.citizenId, !behind);
  }
}

void LedgerReplication::_answerAsked(const std::string& citizenId, bool granted) {
  auto& lock = _locks[citizenId];
  lock.asking = false;
  auto waiters = std::move(lock.waiters);
  lock.waiters.clear();
  if (granted) {
    lock.holder = _network.selfId();
    lock.expiresAt = _nowMs() + kLockLeaseMs;
    lock.uses += static_cast<int>(waiters.size());
  } else if (lock.uses == 0) {
    _locks.erase(citizenId);
  }
  for (auto& waiter : waiters) waiter(granted);
}

void LedgerReplication::release(const std::string& citizenId) {
  auto it = _locks.find(citizenId);
  if (it == _locks.end() || it->second.uses == 0) return;
  if (--it->second.uses > 0 || it->second.asking) return;
  const auto decider = _deciderOf(citizenId);
  _locks.erase(it);
  if (decider != _network.selfId()) {
    _network.sendTo(decider, kSpendLockRelease, Json{{"quendal_id", citizenId}});
  }
}

void LedgerReplication::_onLockRequest(const mesh::PeerMessage& message) {
  const auto citizenId = json::getString(message.body, "quendal_id");
  if (citizenId.empty()) return;
  const auto now = _nowMs();
  auto& lock = _locks[citizenId];
  const bool heldElsewhere = !lock.holder.empty() && lock.holder != message.from &&
                             (lock.uses > 0 || now < lock.expiresAt);
  if (heldElsewhere || lock.asking) {
    _network.reply(message, kSpendLockDenied,
                   Json{{"quendal_id", citizenId}, {"holder", lock.holder}});
    if (lock.holder.empty() && !lock.asking) _locks.erase(citizenId);
    return;
  }
  lock.holder = message.from;
  lock.expiresAt = now + kLockLeaseMs;
  lock.uses = 0;
  // A peer's questions come many to an envelope: a read of its own for each would take and
  // drop the log's locks every time.
  _granting.push_back(message);
  if (_granting.size() == 1)
    _network.afterHandling(_lifeline.guard([this] { _answerLockRequests(); }));
}

void LedgerReplication::_answerLockRequests() {
  auto granting = std::move(_granting);
  _granting.clear();
  std::vector<std::string> citizenIds;
  for (const auto& message : granting) {
    citizenIds.push_back(json::getString(message.body, "quendal_id"));
  }
  const auto nonces = _lastNonces(citizenIds, "spend lock questions");
  for (std::size_t i = 0; i < granting.size(); ++i) {
    const auto& message = granting[i];
    const auto& citizenId = citizenIds[i];
    if (nonces) {
      _network.reply(message, kSpendLockGranted,
                     Json{{"quendal_id", citizenId}, {"last_nonce", (*nonces)[i].value_or(0)}});
      continue;
    }
    // Without the nonce the grant would say nothing safe: the asker hears no at once.
    if (auto it = _locks.find(citizenId); it != _locks.end() && it->second.holder == message.from &&
                                          it->second.uses == 0 && !it->second.asking) {
      _locks.erase(it);
    }
    _network.reply(message, kSpendLockDenied, Json{{"quendal_id", citizenId}, {"holder", ""}});
  }
}

void LedgerReplication::_onLockRelease(const mesh::PeerMessage& message) {
  const auto citizenId = json::getString(message.body, "quendal_id");
  auto it = _locks.find(citizenId);
  if (it != _locks.end() && it->second.holder == message.from) _locks.erase(it);
}

void LedgerReplication::_peerLeft(const mesh::PeerInfo& peer) {
  std::erase_if(_locks, [&](const auto& item) {
    return item.second.holder == peer.nodeId && !item.second.asking && item.second.uses == 0;
  });
}

}  // namespace mox::node::replication
