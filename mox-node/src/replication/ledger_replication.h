#pragma once
// The replicated ledger: every node holds every citizen's wallet and agrees on it with its
// peers.
//  - Each confirmed transfer and enrollment reward goes to every verified peer as it is made
//    (TX_REPLICATE); the transfer's result waits for the first peer's acknowledgement, at most
//    kAckWait, so a payment confirmed to a citizen is held by two nodes.
//  - Spend locks: one node decides, for each citizen, which node may settle that citizen's
//    transfers — the node where the citizen enrolled, or when it is away the lowest node id of
//    this node and its peers. A node that is not the decider asks it first (SPEND_LOCK_REQUEST)
//    and holds the lock until its transfers are settled and sent on (SPEND_LOCK_RELEASE), or
//    for kLockLeaseMs at most. So one citizen's coins cannot be spent through two nodes at once.
//  - Ledger events (exchange escrow, issuance, vaults, bonds, fees, enrollments without a
//    reward) are written by their engines in the transaction that makes them; this node looks
//    for new ones of its own every kOutboxInterval and sends them on as TX_REPLICATE too (no
//    acknowledgement is waited for). The engine records they carry are stored through the
//    appliers given to onRecord.
//  - Anti-entropy: nodes compare a fingerprint of the entries they hold, ids and contents
//    (LEDGER_DIGEST), when they meet and every kAntiEntropyInterval, and on a difference trade
//    ids with their versions (LEDGER_IDS) and send each other what the other lacks (LEDGER_FETCH,
//    LEDGER_ENTRIES). Two versions of one event (two nodes decided the same thing apart) are a
//    conflict: logged, the version of the object's home kept (a transfer's home: where its
//    sender enrolled; else the first made), the other undone where it was applied, on every
//    node by the same rule (ledger_entries.h: replaceEntry). Two transfers under one nonce of
//    their sender (spent twice through nodes cut off from each other) are settled alike: the
//    one that gives way is undone and voided everywhere. Balances are never
//    copied: they follow from applying the same entries (ledger_entries.h), so a node that was
//    away, or was killed mid-transfer, ends with the ledger of the others and loses no transfer.
//
// Peer message bodies:
//   TX_REPLICATE        {entry, sent_to?}: a ledger entry (ledger_entries.h); answered by TX_ACK.
//                       A node that applies one for the first time passes it on to its other
//                       peers, but for those its origin names in `sent_to` (the node ids it
//                       sent the entry to itself; the comparison of ledgers brings it to one
//                       that lost it on the way).
//   TX_ACK              {tx_id, state}: "applied", "known", "parked" or "refused". An entry
//                       refused is logged once with the sender's id, counted against it and
//                       passed on to nobody; a sender keeps at most kMaxParkedPerPeer entries
//                       parked here, each for kParkedLifetimeMs at most.
//   SPEND_LOCK_REQUEST  {quendal_id, tx_id}: to the deciding node; answered by
//   SPEND_LOCK_GRANTED  {quendal_id, last_nonce}: the citizen's last nonce the decider holds; a
//                       holder whose own ledger is behind it gives the lock back unused.
//   SPEND_LOCK_DENIED   {quendal_id, holder}: another node holds the lock.
//   SPEND_LOCK_RELEASE  {quendal_id}: the holder is done.
//   LEDGER_DIGEST       {count, fingerprint}: of the entries the sender holds.
//   LEDGER_IDS          {ids, versions, after, through}: the entry ids the sender holds in the
//                       range, each with its version (a transaction's hash, an event's content
//                       hash) at the same index in `versions`; the range is
//                       (after, through], sorted (sent on a different digest). The ids go in
//                       pages of at most kIdsPageBytes, each naming its range, so that a long
//                       ledger stays under the peer message cap; the last page has no
//                       `through` and reaches the end, the first has an empty `after`.
//   LEDGER_FETCH        {ids}: entries the sender lacks; answered by LEDGER_ENTRIES.
//   LEDGER_ENTRIES      {entries}: entries, oldest first, at most kEntriesPerMessage.
// All of them need a peer the operator registry authorised (peer_authority.h); TX_REPLICATE
// and LEDGER_ENTRIES, which carry the citizens' templates, go to no other.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/json/json.h"
#include "ledger/ledger_store.h"
#include "ledger/spend_locks.h"
#include "mesh/peer_network.h"
#include "replication/ledger_entries.h"
#include "startup/component.h"
#include "startup/lifeline.h"
#include "storage/database_source.h"

namespace mox::node::storage {
class WalSync;
}

namespace mox::node::replication {

inline constexpr std::string_view kTxReplicate = "TX_REPLICATE";
inline constexpr std::string_view kTxAck = "TX_ACK";
inline constexpr std::string_view kSpendLockRequest = "SPEND_LOCK_REQUEST";
inline constexpr std::string_view kSpendLockGranted = "SPEND_LOCK_GRANTED";
inline constexpr std::string_view kSpendLockDenied = "SPEND_LOCK_DENIED";
inline constexpr std::string_view kSpendLockRelease = "SPEND_LOCK_RELEASE";
inline constexpr std::string_view kLedgerDigest = "LEDGER_DIGEST";
inline constexpr std::string_view kLedgerIds = "LEDGER_IDS";
inline constexpr std::string_view kLedgerFetch = "LEDGER_FETCH";
inline constexpr std::string_view kLedgerEntries = "LEDGER_ENTRIES";

class LedgerReplication final : public Component, public PeerSpendLocks {
 public:
  static constexpr std::chrono::milliseconds kAckWait{2'000};
  static constexpr std::chrono::milliseconds kLockWait{2'000};
  static constexpr std::int64_t kLockLeaseMs = 10'000;
  // A holder asks again this long before its lease ends, so a long run of transfers stays held.
  static constexpr std::int64_t kLockRenewMarginMs = 3'000;
  static constexpr std::chrono::milliseconds kAntiEntropyInterval{10'000};
  static constexpr std::size_t kEntriesPerMessage = 200;
  static constexpr std::size_t kMaxIdsPerMessage = 50'000;
  // The ids' JSON text in one LEDGER_IDS page: well under the peer message cap.
  static constexpr std::size_t kIdsPageBytes = 1024 * 1024;
  static constexpr std::chrono::milliseconds kOutboxInterval{200};
  // Citizens' signatures of entries that arrived together go to the checkers in up to
  // kCheckShares shares of at least kPerShare (handing over a smaller one costs too much).
  static constexpr std::size_t kCheckShares = 4;
  static constexpr std::size_t kPerShare = 4;
  static constexpr std::size_t kCitizenHomesKept = 100'000;
  // Entries one peer may keep waiting here for what they depend on, and for how long.
  static constexpr std::int64_t kMaxParkedPerPeer = 2'000;
  static constexpr std::int64_t kParkedLifetimeMs = 3'600'000;

  // An entry applied here that credits a citizen: (citizen, entry).
  using ArrivalHook = std::function<void(const std::string& citizenId, const json::Json& entry)>;

  LedgerReplication(asio::io_context& io, mesh::PeerNetwork& network, DatabaseSource db);
  ~LedgerReplication() override;
  LedgerReplication(const LedgerReplication&) = delete;
  LedgerReplication& operator=(const LedgerReplication&) = delete;

  void setClock(std::function<std::int64_t()> nowMs) { _nowMs = std::move(nowMs); }
  // The log's group sync, when the node has one: entries from peers are then committed without
  // waiting for the disk on the loop, and acknowledged and passed on once a sync covers them.
  void setDurability(std::function<storage::WalSync*()> source) { _durability = std::move(source); }
  // Where the citizens' signatures on transfers from peers are checked (NodeThreads' signature
  // checkers), ahead of applying them: on the loop they took more of it than the rest of
  // applying. Entries still apply in the order they came. On the loop when not set.
  void setSignatureCheckers(asio::any_io_executor checkers) { _checkers = std::move(checkers); }
  // Every hook hears of every entry applied here.
  void onArrival(ArrivalHook hook) { _onArrival.push_back(std::move(hook)); }
  // The node whose decision an entry is: the home of the object it settles (an order, a vault),
  // empty when it has none. Of two versions of one event, the home's is kept.
  void setHomeOf(std::function<std::string(const json::Json& entry)> homeOf) {
    _homeOf = std::move(homeOf);
  }
  // How the records of one engine that travel with ledger events are stored here.
  void onRecord(std::string engine, RecordApplier applier) {
    _records[std::move(engine)] = std::move(applier);
  }

  // After the ledger's tables: the parked entries that can apply, then the periodic comparison.
  std::string_view name() const override { return "ledger replication"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  // Sends a confirmed entry made here to every peer; `then` runs at the first acknowledgement,
  // at once without peers, or after kAckWait.
  void replicate(const std::string& txId, std::function<void()> then = nullptr);
  // The same for a transfer just recorded here, without reading it back.
  void replicate(const ledger::LedgerEntry& recorded, std::string_view signedFrame,
                 std::function<void()> then);
  // Compares ledgers with every peer now (the timer does it every kAntiEntropyInterval).
  void compareWithPeers();
  // Sends the ledger events made here since the last look now, not at the next kOutboxInterval.
  void sendNewEvents();

  // Entries refused from a peer so far: each one it sent that did not verify here.
  std::size_t refusedFrom(const std::string& nodeId) const {
    const auto it = _refusals.find(nodeId);
    return it == _refusals.end() ? 0 : it->second;
  }

  // ---- PeerSpendLocks
  Answer tryHold(const std::string& citizenId) override;
  void ask(const std::string& citizenId, const std::string& txId,
           std::function<void(bool granted)> done) override;
  void release(const std::string& citizenId) override;

 private:
  struct Lock {
    std::string holder;  // node id; empty: free
    std::int64_t expiresAt = 0;
    int uses = 0;  // transfers of this node under the lock, not yet sent on
    bool asking = false;
    std::vector<std::function<void(bool)>> waiters;
  };
  struct AckWait;

  std::string _deciderOf(const std::string& citizenId);
  // The node where a citizen enrolled, empty when not known here yet. Asked three times for
  // each transfer, so those known are kept; a replaced entry forgets them all.
  std::string _homeOfCitizen(const std::string& citizenId);
  asio::awaitable<void> _ask(std::string citizenId, std::string txId, std::string decider);
  // The grants heard since the last pass, checked against this ledger together.
  void _checkGrants();
  // The last nonce of each citizen's wallet here (none without a wallet), all read in one read
  // transaction; nothing, and logged, when the reading fails.
  std::optional<std::vector<std::optional<std::int64_t>>> _lastNonces(
      const std::vector<std::string>& citizenIds, std::string_view askedFor);
  // The end of a question: its waiters hear whether this node holds the lock now.
  void _answerAsked(const std::string& citizenId, bool granted);
  void _onLockRequest(const mesh::PeerMessage& message);
  // The grants decided while a peer's envelope was handled, each with the citizen's last nonce,
  // read in one read transaction.
  void _answerLockRequests();
  void _onLockRelease(const mesh::PeerMessage& message);
  void _peerLeft(const mesh::PeerInfo& peer);

  // A TX_REPLICATE, and the key its citizen's signature was found good against beforehand.
  struct Received {
    mesh::PeerMessage message;
    crypto::Bytes signatureGoodFor;
  };
  // One whose signature is being checked; it waits, and those behind it, until that ends.
  struct Arrival {
    Received received;
    bool ready = false;
  };
  // Entries from peers committed in one transaction, waiting to be acknowledged and passed on.
  struct AppliedRun {
    std::uint64_t commit = 0;  // the log's commit number, with a group sync
    std::vector<Received> received;
    std::vector<ApplyResult> results;
    std::vector<json::Json> unparked;
  };
  void _replicate(const std::string& txId, std::optional<json::Json> entry,
                  std::function<void()> then);
  void _onReplicate(mesh::PeerMessage&& message);
  // Hands the signatures of the entries arrived since the last time to the checkers.
  void _dispatchChecks();
  // Moves the arrivals checked, up to the first still being checked, on to be applied.
  void _moveReady();
  void _postApply();
  // Runs `step` on a turn of the loop to come, once however often asked before it runs.
  void _postOnce(bool& posted, void (LedgerReplication::*step)());
  // Applies the entries received since the last time in one transaction, so that one wait for
  // the disk makes a run of them durable; then, once it is, acknowledges each and passes it on.
  void _applyReceived();
  void _answer(AppliedRun& run);
  storage::WalSync* _wal() const;
  void _startSync(storage::WalSync& wal);
  // Answers the runs a finished sync covers.
  void _answerDurable(std::uint64_t covered);
  void _onAck(const mesh::PeerMessage& message);
  // Applies entries from a peer, then whatever parked entries they unblock.
  std::vector<std::string> _take(const std::vector<json::Json>& entries, const std::string& from);
  // Applies one entry a peer sent: a refusal is logged once and counted against the peer, and
  // what waits is kept within the peer's share.
  ApplyResult _takeOne(const json::Json& entry, const std::string& from,
                       crypto::ByteView signatureGoodFor = {});
  void _applied(const json::Json& entry);
  // Of two versions of one entry, whether `entry` is kept: the one its object's home made, else
  // the first made (then the lower node id) — a rule every node computes alike.
  bool _prevails(const json::Json& entry, const json::Json& other) const;
  // A peer's version of an entry held here in another version: logged; when the peer's
  // prevails, ours is undone and theirs applied (Applied), else the peer is sent ours (Known).
  // Refused when the peer's version is no valid entry (`why` says why).
  ApplyResult _settleConflict(const json::Json& theirs, const std::string& from, std::string& why);
  // A peer's transfer under a nonce of its sender that `oursId` used here (spent twice across a
  // split): settled by the same rule as two versions of one entry (ledger_entries.h:
  // settleNonce); logged.
  ApplyResult _settleNonce(const json::Json& theirs, const std::string& oursId,
                           const std::string& from, std::string& why);
  // Hands an entry just applied to the peers other than the one it came from and those its
  // origin sent it to (`sentTo`), so that nodes not linked to its origin have it too; each node
  // does so once, when it first applies it.
  void _passOn(const json::Json& entry, const std::string& from,
               const json::Json* sentTo = nullptr);

  json::Json _digest();
  void _onDigest(const mesh::PeerMessage& message);
  void _onIds(const mesh::PeerMessage& message);
  void _onFetch(const mesh::PeerMessage& message);
  void _onEntries(const mesh::PeerMessage& message);
  void _sendEntries(const std::string& nodeId, const std::vector<std::string>& ids);
  void _armTimer();
  void _armOutbox();

  asio::io_context& _io;
  mesh::PeerNetwork& _network;
  DatabaseSource _db;
  std::function<std::int64_t()> _nowMs;
  std::vector<ArrivalHook> _onArrival;
  RecordAppliers _records;
  std::int64_t _outboxRow = 0;  // the last ledger_events row looked at
  std::unique_ptr<asio::steady_timer> _outbox;
  std::unordered_map<std::string, Lock> _locks;
  std::vector<mesh::PeerMessage> _granting;  // lock questions granted, not answered yet
  struct Grant {
    std::string citizenId;
    std::string decider;
    std::int64_t lastNonceThere = 0;
  };
  std::vector<Grant> _grantsToCheck;  // grants heard, not yet checked against this ledger
  bool _grantChecksPosted = false;
  std::unordered_map<std::string, std::string> _citizenHomes;       // citizen id to node id
  std::unordered_map<std::string, std::shared_ptr<AckWait>> _acks;  // by tx id
  std::vector<Received> _received;  // TX_REPLICATE not applied yet, in order
  bool _applyPosted = false;
  asio::any_io_executor _checkers;
  std::deque<std::shared_ptr<Arrival>> _arriving;  // in order, ahead of _received
  std::vector<std::shared_ptr<Arrival>> _toCheck;  // arrived this turn
  bool _checksPosted = false;
  std::function<storage::WalSync*()> _durability;
  std::deque<AppliedRun> _unsynced;  // committed, not yet known to be on the disk
  bool _syncFailed = false;          // nothing committed since can be said to be held
  int _syncsAsked = 0;               // by this replication, not ended yet
  std::unordered_map<std::string, std::size_t> _refusals;  // by peer
  std::unordered_set<std::string> _refusalsLogged;         // peer + entry id
  std::unordered_set<std::string> _conflictsLogged;        // entry id + version
  std::function<std::string(const json::Json&)> _homeOf;
  std::unique_ptr<asio::steady_timer> _timer;
  // Guards timer completions, peer handlers and lock questions: none runs once stopped.
  Lifeline _lifeline;
};

}  // namespace mox::node::replication
