#pragma once
// MOX_TRANSFER: one citizen pays another on this node. Every check runs before any write, in a
// fixed order; then the sender's nonce, both balances (compare-and-set on their versions), the
// fee into the operator pool, the transaction record and a paid payment request land together,
// or nothing does. The sender's greeted connection gets the result; the recipient gets
// MOX_TRANSFER_RECEIVED, or finds it queued at the next handshake.
//
// Group commit: transfers arriving together are settled one after the other inside one
// database transaction (each in a savepoint of its own, so a refused or failed one leaves no
// trace). The transaction is committed without waiting for the disk; a sync of the log on a
// helper thread then makes it durable, and only then do its results and notices leave. One
// sync runs at a time and covers every batch committed before it began; the next is asked for
// while it runs, so the disk goes from one to the other without waiting for the loop.
// Transfers arriving during a sync gather and are settled in batches of a good size, the rest
// as it ends. Before any other frame is handled the gathered transfers are settled,
// so a frame never sees the ledger without the transfers received before it; and that frame
// waits until what was committed is on disk and its own connection's transfer results are out,
// so no answer shows money the disk does not hold, nor overtakes a held result. Each transfer's
// signature is checked on a helper thread from the moment it arrives; a batch takes the
// transfers whose checks are done, and a citizen's later transfers wait behind one still being
// checked, so that they settle in the order they came. Only a frame of another kind makes the
// loop wait for checks, as it settles everything before it.
//
// A sync that fails leaves committed transfers that may not survive a power cut: none of them
// is answered, no further transfer or frame is taken, and the node is told to stop (a
// supervisor starts it again on the recovered database, where a resent transfer finds its
// stored result or is settled afresh).

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/json/json.h"
#include "gateway/citizen_gateway.h"
#include "ledger/automation_policy.h"
#include "ledger/ledger_store.h"
#include "ledger/payment_requests.h"
#include "ledger/spend_locks.h"
#include "startup/lifeline.h"
#include "storage/database_source.h"
#include "storage/wal_sync.h"

namespace mox::node {

inline constexpr std::int64_t kTransferClockSkewMs = 60'000;
inline constexpr int kCompareAndSetAttempts = 3;
// Transfers gathered while the log is synced that are settled without waiting for its end.
// Small enough that some are settled during most syncs: those ride the next sync, which then
// begins as soon as this one ends instead of waiting for the loop to settle what gathered.
inline constexpr std::size_t kGatheredWhileSyncing = 8;
// Signature checks handed to one checker thread at a time, when many arrive together.
inline constexpr std::size_t kChecksPerHandOver = 8;

// Fee of a transfer: `rate` of the amount, rounded down, at most `maxCoins` coins (0: no cap).
std::int64_t transferFee(std::int64_t amountSeeds, double rate, double maxCoins);

class TransferEngine {
 public:
  TransferEngine(CitizenGateway& gateway, DatabaseSource db, AutomationPolicy& policy,
                 PaymentRequests& requests);
  void registerHandlers();
  // Where group commit comes from; without it every batch waits for the disk as it commits.
  void setDurability(std::function<storage::WalSync*()> source) { _durability = std::move(source); }
  // With peers: the spend lock agreed with them, and the hand-over of each settled transfer (as
  // recorded, with the citizen's signed request), whose result waits until `then` runs (a
  // peer's acknowledgement, or the wait given up).
  using Replicator = std::function<void(const ledger::LedgerEntry& entry,
                                        std::string_view signedFrame, std::function<void()> then)>;
  void setPeers(PeerSpendLocks* locks, Replicator replicator) {
    _peerLocks = locks;
    _replicator = std::move(replicator);
  }
  // The threads that check transfer signatures (NodeThreads); without them the loop checks
  // each one as it arrives.
  void setSignatureCheckers(asio::any_io_executor checkers) { _checkers = std::move(checkers); }
  // Runs once, on the loop, when a sync of the log failed: the node must stop.
  void setSyncFailure(std::function<void()> failed) { _syncFailed = std::move(failed); }

  // Settles the transfers received so far in one database transaction; their results and
  // notices leave once it is durable. Runs by itself soon after a transfer arrives.
  void flush();
  // Settles what is gathered, waits for the disk and sends everything still held; what this
  // engine posted to the loop does nothing afterwards.
  void stop();

 private:
  // What a signature-checker thread finds out about a transfer before it is settled.
  struct Checked {
    bool signatureValid = false;
    std::string signedText;  // the frame's compact text, as its record keeps it
  };
  // A transfer as received, with what its connection said about the sender at that moment.
  struct Pending {
    SessionPtr session;
    std::string citizenId;  // the connection's citizen
    bool signedHello = false;
    std::future<Checked> checked;
    std::shared_ptr<const json::Json> frame;
    bool peerLockHeld = false;    // a use of the citizen's agreed lock, given back once sent
    bool peerLockDenied = false;  // another node settles this citizen's transfers now
    std::optional<Checked> checkedResult = {};  // `checked` once taken: a batch may be settled twice
  };
  struct Outcome {
    json::Json result;  // fields of MOX_TRANSFER_RESULT, unless money moved
    // When money moved: the texts of MOX_TRANSFER_RESULT and of the recipient's
    // MOX_TRANSFER_RECEIVED, written as it settled.
    std::string resultText;
    std::string noticeText;
    std::string recipientId;                    // set when money moved
    ledger::LedgerEntry entry;                  // as recorded, when money moved
    std::string signedFrame;                    // the request it recorded with it
    std::optional<PaymentRequest> paidRequest;  // the request this transfer paid
    bool noticeQueued = false;                  // the recipient's notice is already stored
  };

  struct Unsynced {
    std::uint64_t batch;  // the log's count of the commit
    Pending transfer;
    Outcome outcome;
  };
  using Settled = std::deque<Unsynced>;
  // The governance parameters a batch is settled under.
  struct Rules {
    bool rejectBadSignatures = false;
    double feeRate = 0.0;
    double feeMaxCoins = 0.0;
    bool automationPolicies = false;  // whether any citizen has one to check
    std::string nodeId;
    std::string frameMark;  // what the gateway marks its frames with (`_n`)
    // Fees reach the operator pool once per batch, as one sum (each still has its inflow
    // row); else each transfer adds its own.
    bool feesPerBatch = false;
  };
  // The fees of a batch's settled transfers, and when the last of them was taken.
  struct FeeTally {
    std::int64_t seeds = 0;
    std::int64_t lastAt = 0;
  };

  void _handle(const GatewayCall& call);
  void _enqueue(Pending transfer);
  // Settles the queued transfers in one batch: all of them (waiting for their checks), or
  // only those whose checks are done and that no earlier transfer of their citizen waits for,
  // when there are at least `atLeast` of them.
  void _settleBatch(bool all, std::size_t atLeast = 1);
  std::deque<Pending> _takeReady(std::size_t atLeast);
  // Settles what is ready, unless a sync runs and fewer than a batch's worth are.
  void _settleGathered();
  // A share of checks is done: what it held may be settled now.
  void _checksDone();
  // Hands the checks gathered since the last hand-over to the signature checkers.
  void _dispatchChecks();
  // Checks and writes one transfer inside the batch's open transaction. `guarded`: in a
  // savepoint of its own; else a transfer that would have to undo its writes throws Unwind, and
  // the batch is settled again, guarded.
  Outcome _settle(sqlite::Database& db, const Rules& rules, Pending& transfer, FeeTally& fees,
                  bool guarded);
  // Settles the batch in one transaction and commits it; throws Unwind as _settle does.
  void _settleAll(sqlite::Database& db, std::deque<Pending>& batch, std::vector<Outcome>& outcomes,
                  bool guarded);
  struct Unwind {};
  // Both take the outcome's frames: it is sent once.
  void _deliver(const Pending& transfer, Outcome& outcome);
  void _sendResult(const Pending& transfer, Outcome& outcome);
  storage::WalSync* _wal() const;
  void _startSync(storage::WalSync& wal);
  void _syncDone(std::uint64_t covered);
  // Takes the settled transfers that the syncs so far cover, in order.
  Settled _takeDurable(std::uint64_t covered);
  // Sends their results; what gathered in the meantime is settled on a later turn.
  void _answer(Settled& done);
  // Answers what the disk holds already, ahead of the sync's completion; true when it did (and
  // then what is queued is settled on a later turn).
  bool _answerDurable();
  void _postSettle();
  void _failStop();
  // The handling gate: false lets the session's next frame through now.
  bool _mustHold(const Session& session) const;
  void _openGates();

  CitizenGateway& _gateway;
  DatabaseSource _db;
  AutomationPolicy& _policy;
  PaymentRequests& _requests;
  SpendLocks _locks;
  PeerSpendLocks* _peerLocks = nullptr;
  Replicator _replicator;
  std::deque<Pending> _queue;  // received, not settled yet
  bool _flushPosted = false;
  Settled _unsynced;  // committed, in order, waiting for a sync that covers them
  std::function<storage::WalSync*()> _durability;
  // Syncs this engine asked for that have not ended: others' syncs of the same log bring it
  // no completion, so it never waits on them for its own.
  int _syncsAsked = 0;
  // The last batch committed without waiting for the disk, and the last one on disk now.
  std::uint64_t _committedBatches = 0;
  std::uint64_t _durableBatches = 0;
  // Per session: transfers taken whose result has not been sent yet.
  std::unordered_map<std::uint64_t, std::size_t> _unanswered;
  struct Held {
    std::uint64_t sessionId;
    std::uint64_t batches;  // must be durable first
    std::function<void()> open;
  };
  std::vector<Held> _held;  // frames waiting at the gate
  bool _failed = false;     // a sync failed: nothing more is taken or answered
  std::function<void()> _syncFailed;
  // Signatures are checked off the event loop, several transfers at once.
  asio::any_io_executor _checkers;
  std::vector<std::packaged_task<Checked()>> _toCheck;  // not handed over yet
  std::size_t _sharesChecking = 0;  // handed over, their end not heard of yet
  Lifeline _lifeline;  // the flush and sync completions posted to the loop
};

}  // namespace mox::node
