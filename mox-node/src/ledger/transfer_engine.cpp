#include "ledger/transfer_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

#include "common/protocol/envelope.h"
#include "common/protocol/frame_text.h"
#include "ledger/ledger_events.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"

namespace mox::node {
namespace {

using json::Json;

constexpr std::size_t kMaxTxIdLength = 128;
constexpr std::size_t kMaxMemoLength = 500;
constexpr std::string_view kSignatureRequiredMessage =
    "This operation requires a signed connection — please update your MOX app.";

// The first present text of the keys, else empty.
std::string firstText(const Json& frame, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto text = json::optString(frame, key); text && !text->empty()) return *text;
  }
  return {};
}

const Json* firstPresent(const Json& frame, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const auto* value = json::find(frame, key); value && !value->is_null()) return value;
  }
  return nullptr;
}

bool isZero(const Json& value) {
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get<std::string>().empty() || value.get<std::string>() == "0";
  return false;
}

std::optional<std::int64_t> positiveInteger(const Json& value) {
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::int64_t> timestampOf(const Json& frame) {
  if (auto value = json::optInt(frame, "timestamp")) return value;
  if (auto text = json::optString(frame, "timestamp");
      text && !text->empty() && text->size() <= 19 &&
      text->find_first_not_of("0123456789") == std::string::npos) {
    return std::stoll(*text);
  }
  return std::nullopt;
}

// A frame written as text, for the rarer paths that store or hand it on: read back, it is the
// frame the text was written from.
Json frameOf(std::string_view text) {
  return json::parse(text).value_or(Json::object());
}

Json refusal(std::string_view txId, std::string_view error, Json extra = Json::object()) {
  Json result{{"tx_id", std::string(txId)}, {"success", false}, {"error", std::string(error)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) result[it.key()] = it.value();
  return result;
}

}  // namespace

std::int64_t transferFee(std::int64_t amountSeeds, double rate, double maxCoins) {
  if (!(rate > 0) || amountSeeds <= 0) return 0;
  auto fee = static_cast<std::int64_t>(std::floor(static_cast<long double>(amountSeeds) * rate));
  if (maxCoins > 0) {
    fee = std::min(fee, static_cast<std::int64_t>(std::llround(maxCoins * 1'000'000.0)));
  }
  return std::max<std::int64_t>(fee, 0);
}

TransferEngine::TransferEngine(CitizenGateway& gateway, DatabaseSource db, AutomationPolicy& policy,
                               PaymentRequests& requests)
    : _gateway(gateway), _db(std::move(db)), _policy(policy), _requests(requests) {}

void TransferEngine::registerHandlers() {
  _gateway.registerHandler("MOX_TRANSFER", [this](const GatewayCall& call) { _handle(call); });
  _gateway.addBeforeHandling([this, transfer = CitizenGateway::operationName("MOX_TRANSFER")](
                                 const std::string& operation) {
    if (operation != transfer) flush();
  });
  _gateway.addHandlingGate(
      {[this, transfer = CitizenGateway::operationName("MOX_TRANSFER")](
           const Session& session, const std::string& operation) {
         return operation != transfer && _mustHold(session);
       },
       [this](const Session& session, std::function<void()> open) {
         if (_failed) return;  // never opens: the node is stopping
         _held.push_back({session.id(), _committedBatches, std::move(open)});
       }});
}

bool TransferEngine::_mustHold(const Session& session) const {
  return _failed || _durableBatches < _committedBatches || _unanswered.contains(session.id());
}

void TransferEngine::_openGates() {
  if (_failed) return;
  std::vector<std::function<void()>> ready;
  std::erase_if(_held, [&](Held& held) {
    if (held.batches > _durableBatches || _unanswered.contains(held.sessionId)) return false;
    ready.push_back(std::move(held.open));
    return true;
  });
  for (auto& open : ready) open();
}

void TransferEngine::_handle(const GatewayCall& call) {
  if (_failed) return;
  _answerDurable();
  const auto& session = *call.session;
  ++_unanswered[session.id()];
  Pending transfer{call.session,
                   session.citizenId(),
                   session.signedHello(),
                   {},
                   std::make_shared<const Json>(call.frame)};
  // The record keeps the frame's compact text: it is written here too, off the loop.
  std::packaged_task<Checked()> check([frame = transfer.frame, citizenId = transfer.citizenId,
                                       key = session.publicKey(),
                                       signedHello = transfer.signedHello] {
    return Checked{signedHello && protocol::verifyTransferSignature(*frame, citizenId, key),
                   json::compact(*frame)};
  });
  transfer.checked = check.get_future();
  if (_checkers) {
    // Checks that arrive together leave together: a hand-over to the checkers may wake one
    // of them, which costs the loop more than the hand-over itself. Idle checkers, or a full
    // share, take them at once: waiting for the loop's next turn would only delay them.
    _toCheck.push_back(std::move(check));
    if (_sharesChecking == 0 || _toCheck.size() >= kChecksPerHandOver) {
      _dispatchChecks();
    } else if (_toCheck.size() == 1) {
      asio::post(_gateway.io(), _lifeline.guard([this] { _dispatchChecks(); }));
    }
  } else {
    check();
  }
  if (_peerLocks && !transfer.citizenId.empty()) {
    switch (_peerLocks->tryHold(transfer.citizenId)) {
      case PeerSpendLocks::Answer::Granted:
        transfer.peerLockHeld = true;
        break;
      case PeerSpendLocks::Answer::Denied:
        transfer.peerLockDenied = true;
        break;
      case PeerSpendLocks::Answer::Ask: {
        // Waits for the deciding node's word; the checks before the lock still run in order.
        auto waiting = std::make_shared<Pending>(std::move(transfer));
        const auto citizenId = waiting->citizenId;
        _peerLocks->ask(citizenId, json::getString(*waiting->frame, "tx_id"),
                        [this, waiting](bool granted) {
                          waiting->peerLockHeld = granted;
                          waiting->peerLockDenied = !granted;
                          _enqueue(std::move(*waiting));
                        });
        return;
      }
    }
  }
  _enqueue(std::move(transfer));
}

void TransferEngine::_dispatchChecks() {
  if (_toCheck.empty()) return;
  auto checks = std::move(_toCheck);
  _toCheck.clear();
  for (std::size_t at = 0; at < checks.size(); at += kChecksPerHandOver) {
    const auto end = std::min(checks.size(), at + kChecksPerHandOver);
    std::vector<std::packaged_task<Checked()>> share(
        std::make_move_iterator(checks.begin() + static_cast<std::ptrdiff_t>(at)),
        std::make_move_iterator(checks.begin() + static_cast<std::ptrdiff_t>(end)));
    // The loop hears when a share is done, so that it settles those transfers without ever
    // waiting for a check still running.
    ++_sharesChecking;
    asio::post(_checkers, [share = std::move(share), loop = _gateway.io().get_executor(),
                           done = _lifeline.guard([this] {
                             --_sharesChecking;
                             _checksDone();
                           })]() mutable {
      for (auto& check : share) check();
      asio::post(loop, std::move(done));
    });
  }
}

void TransferEngine::_checksDone() {
  if (_answerDurable()) return;  // what is ready is settled on the turn after the answers
  if (_failed || _flushPosted || _queue.empty()) return;
  _settleGathered();
}

void TransferEngine::_settleGathered() {
  // Answers leave the loop only when its turn ends: a batch settled on this turn would hold
  // them back.
  if (_answerDurable()) return;
  // While a sync runs, what arrives could not be answered before the next one anyway: it
  // gathers into batches of a good size, so that a commit writes the pages it touches once for
  // many transfers rather than once for each, while the disk works; the rest is settled as
  // the sync ends.
  const bool syncing = _syncsAsked > 0;
  if (syncing && _queue.size() < kGatheredWhileSyncing) return;
  _settleBatch(false, syncing ? kGatheredWhileSyncing : 1);
}

void TransferEngine::_enqueue(Pending transfer) {
  _queue.push_back(std::move(transfer));
  if (_flushPosted) return;
  if (_syncsAsked > 0 && _queue.size() < kGatheredWhileSyncing) return;
  _postSettle();
}

void TransferEngine::flush() {
  _flushPosted = false;
  _settleBatch(true);
}

std::deque<TransferEngine::Pending> TransferEngine::_takeReady(std::size_t atLeast) {
  // A citizen whose transfer is still being checked keeps its later ones back too: they
  // settle in the order they came, each on the nonce of the one before.
  std::unordered_set<std::string_view> waitingCitizens;
  std::unordered_set<const Session*> waitingSessions;
  std::vector<bool> take(_queue.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < _queue.size(); ++i) {
    const auto& transfer = _queue[i];
    const bool behind = transfer.citizenId.empty()
                            ? waitingSessions.contains(transfer.session.get())
                            : waitingCitizens.contains(transfer.citizenId);
    if (!behind && transfer.checked.wait_for(std::chrono::seconds(0)) ==
                       std::future_status::ready) {
      take[i] = true;
      ++count;
    } else if (transfer.citizenId.empty()) {
      waitingSessions.insert(transfer.session.get());
    } else {
      waitingCitizens.insert(transfer.citizenId);
    }
  }
  std::deque<Pending> ready;
  if (count < atLeast) return ready;
  std::deque<Pending> rest;
  for (std::size_t i = 0; i < _queue.size(); ++i) {
    (take[i] ? ready : rest).push_back(std::move(_queue[i]));
  }
  _queue = std::move(rest);
  return ready;
}

void TransferEngine::_settleBatch(bool all, std::size_t atLeast) {
  _answerDurable();
  // Every check must be on its way: those of this batch, and those it leaves for later.
  _dispatchChecks();
  if (_queue.empty()) return;
  std::deque<Pending> batch;
  if (all) {
    batch = std::move(_queue);
    _queue.clear();
  } else {
    batch = _takeReady(atLeast);
    if (batch.empty()) return;  // the ends of their checks bring them back
  }
  std::vector<Outcome> outcomes;
  outcomes.reserve(batch.size());
  auto* wal = _wal();
  const bool deferred = wal != nullptr;
  try {
    auto& db = _db();
    std::optional<storage::WalSync::Unsynced> unsynced;
    if (deferred) unsynced.emplace(db);
    // A savepoint per transfer copies every page the transfer touches before writing it; only
    // a transfer refused after its first write needs one. So the batch goes without them, and
    // should one such transfer turn up it is rolled back and settled again, each transfer in a
    // savepoint. A capture of ledger moves would keep the moves of the first attempt: with
    // one open, every transfer is guarded from the start.
    try {
      _settleAll(db, batch, outcomes, ledger::EventCapture::capturing());
    } catch (const Unwind&) {
      outcomes.clear();
      _settleAll(db, batch, outcomes, true);
    }
  } catch (const std::exception& e) {
    spdlog::error("[TRANSFER] {} transfers could not be committed: {}", batch.size(), e.what());
    outcomes.resize(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto& outcome = outcomes[i];
      if (!outcome.result.is_null() && outcome.recipientId.empty()) continue;  // refused anyway
      outcome = Outcome();
      outcome.result = refusal(json::getString(*batch[i].frame, "tx_id"), "CREDIT_FAILED");
    }
  }
  if (!deferred) {
    for (std::size_t i = 0; i < batch.size(); ++i) _deliver(batch[i], outcomes[i]);
    return;
  }
  _committedBatches = wal->countCommit();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    _unsynced.push_back({_committedBatches, std::move(batch[i]), std::move(outcomes[i])});
  }
  // One sync runs and one more may wait behind it: the waiting one begins as the running one
  // ends and covers everything committed by then, this batch included. When both are taken,
  // the second may have begun already; the end of the first asks again if need be.
  if (_syncsAsked < 2) _startSync(*wal);
}

storage::WalSync* TransferEngine::_wal() const {
  return _durability ? _durability() : nullptr;
}

void TransferEngine::_startSync(storage::WalSync& wal) {
  ++_syncsAsked;
  wal.sync(_gateway.io().get_executor(), _lifeline.guard([this](bool ok, std::uint64_t covered) {
    --_syncsAsked;
    if (_failed) return;
    if (ok) {
      _syncDone(covered);
    } else {
      _failStop();
    }
  }));
}

void TransferEngine::_syncDone(std::uint64_t covered) {
  auto done = _takeDurable(covered);
  // What no sync has begun for yet: the batch committed after both syncs were asked for.
  if (auto* wal = _wal(); wal && !_unsynced.empty() && _syncsAsked == 0) _startSync(*wal);
  _answer(done);
}

TransferEngine::Settled TransferEngine::_takeDurable(std::uint64_t covered) {
  _durableBatches = std::max(_durableBatches, covered);
  Settled done;
  while (!_unsynced.empty() && _unsynced.front().batch <= covered) {
    done.push_back(std::move(_unsynced.front()));
    _unsynced.pop_front();
  }
  return done;
}

void TransferEngine::_answer(Settled& done) {
  // The answers go first: each one lets its citizen send the next transfer, and they leave
  // the loop only once this turn ends. What gathered meanwhile is settled on a turn of its own.
  for (auto& settled : done) _deliver(settled.transfer, settled.outcome);
  if (!_queue.empty()) _postSettle();
  _openGates();
}

bool TransferEngine::_answerDurable() {
  // The sync thread's word comes before its completion, which may wait behind other work of
  // the loop: what is on disk is answered at once.
  auto* wal = _wal();
  if (!wal || _failed || _unsynced.empty() || _unsynced.front().batch > wal->durable()) {
    return false;
  }
  auto done = _takeDurable(wal->durable());
  _answer(done);
  return true;
}

void TransferEngine::_postSettle() {
  if (_flushPosted) return;
  _flushPosted = true;
  asio::post(_gateway.io(), _lifeline.guard([this] {
    _flushPosted = false;
    _settleGathered();
  }));
}

void TransferEngine::_failStop() {
  // Committed in the log, perhaps not on the disk: answering success could be a lie after a
  // power cut, and answering failure a lie after a mere restart. So nothing is answered.
  spdlog::critical(
      "[TRANSFER] the ledger log could not be synced: {} settled transfers stay unanswered, "
      "no more are taken, and the node stops",
      _unsynced.size() + _queue.size());
  _failed = true;
  _unsynced.clear();
  _queue.clear();
  _held.clear();
  if (_syncFailed) _syncFailed();
}

void TransferEngine::stop() {
  if (_failed) {
    _lifeline.end();
    return;
  }
  flush();
  auto* wal = _wal();
  if (wal && !_unsynced.empty() && !wal->syncNow()) {
    _failStop();
    _lifeline.end();
    return;
  }
  auto held = std::move(_unsynced);
  _unsynced.clear();
  for (auto& settled : held) _deliver(settled.transfer, settled.outcome);
  _durableBatches = _committedBatches;
  _syncsAsked = 0;  // their completions no longer come
  _openGates();
  _lifeline.end();
}

void TransferEngine::_settleAll(sqlite::Database& db, std::deque<Pending>& batch,
                                std::vector<Outcome>& outcomes, bool guarded) {
  sqlite::Transaction tx(db);
  // Governance changes only through other frames, which settle the batch first.
  storage::GovernanceParams governance(db);
  Rules rules{
      governance.get("tx_signature_enforce") == "reject",
      governance.getDouble("tx_fee_rate", 0.0),
      governance.getDouble("tx_fee_max_mox", 0.0),
      _policy.anyStored(),
      _gateway.nodeId(),
      {},
      !ledger::EventCapture::capturing() && ledger::poolExists(db, ledger::kOperatorPool)};
  rules.frameMark = _gateway.frameMark();
  FeeTally fees;
  for (auto& transfer : batch) {
    outcomes.push_back(_settle(db, rules, transfer, fees, guarded));
    // A failing disk can make SQLite roll the whole transaction back on its own: what the
    // batch settled so far is gone, and nothing more may be written outside it.
    if (!db.inTransaction()) throw sqlite::Error(SQLITE_ABORT, "the batch was rolled back");
  }
  // The pool ends as it would have with each fee added by its own transfer.
  if (fees.seeds > 0) ledger::addPoolSeeds(db, ledger::kOperatorPool, fees.seeds, fees.lastAt);
  // Notices for recipients who are away are stored with the transfers that made them.
  for (auto& outcome : outcomes) {
    if (outcome.recipientId.empty() || _gateway.isOnline(outcome.recipientId)) continue;
    _gateway.deliverOrQueue(outcome.recipientId, frameOf(outcome.noticeText));
    outcome.noticeQueued = true;
  }
  tx.commit();
}

TransferEngine::Outcome TransferEngine::_settle(sqlite::Database& db, const Rules& rules,
                                                Pending& transfer, FeeTally& fees, bool guarded) {
  const Json& frame = *transfer.frame;
  Outcome outcome;
  const auto txId = json::getString(frame, "tx_id");
  auto refuse = [&](std::string_view error, Json extra = Json::object()) {
    outcome.result = refusal(txId, error, std::move(extra));
    return outcome;
  };

  // ---- what the request says
  const auto senderId = [&] {
    auto named = firstText(frame, {"from_id", "from_quendal_id"});
    return named.empty() ? transfer.citizenId : named;
  }();
  const auto recipientId = firstText(frame, {"to_id", "to_quendal_id"});
  const Json* amountField = json::find(frame, "amount_seeds");
  const Json* nonceField = firstPresent(frame, {"tx_nonce", "nonce"});
  if (txId.empty() || txId.size() > kMaxTxIdLength || senderId.empty() || recipientId.empty() ||
      !amountField || amountField->is_null() || isZero(*amountField) || !nonceField) {
    return refuse("MISSING_FIELDS");
  }
  if (senderId != transfer.citizenId) return refuse("SENDER_MISMATCH");
  if (!transfer.signedHello) {
    return refuse("SIGNATURE_REQUIRED", Json{{"message", std::string(kSignatureRequiredMessage)}});
  }
  if (!transfer.checkedResult) transfer.checkedResult = transfer.checked.get();
  const auto& checked = *transfer.checkedResult;
  if (!checked.signatureValid) {
    if (rules.rejectBadSignatures) return refuse("INVALID_SIGNATURE");
    spdlog::warn("[TRANSFER] {} from {}: signature does not verify (enforcement off)", txId,
                 senderId);
  }
  // Paying oneself would only burn a nonce and a fee.
  if (recipientId == senderId) return refuse("INVALID_RECIPIENT");
  const auto amount = positiveInteger(*amountField);
  if (!amount || *amount > storage::kSupplyCapSeeds) return refuse("INVALID_AMOUNT");
  const auto nonce = positiveInteger(*nonceField);
  const auto now = _gateway.nowMs();
  const auto timestamp = timestampOf(frame);
  if (!timestamp || std::llabs(now - *timestamp) > kTransferClockSkewMs) {
    return refuse("STALE_TIMESTAMP");
  }
  if (rules.automationPolicies) {
    if (auto blocked = _policy.check(senderId, recipientId, *amount, now)) {
      return refuse(blocked->error, blocked->details);
    }
  }
  const auto paymentRequestId = json::getString(frame, "payment_request_id");
  if (!paymentRequestId.empty() && _requests.isPaid(paymentRequestId)) {
    return refuse("PAYMENT_REQUEST_ALREADY_PAID");
  }
  auto sender = ledger::readWallet(db, senderId);
  if (!sender) return refuse("SENDER_NOT_ENROLLED");

  // ---- the nonce chain: each transfer carries the last one's nonce plus one
  const auto expected = sender->lastNonce + 1;
  if (!nonce || *nonce != expected) {
    if (nonce && *nonce < expected) {
      // The same transfer sent again (another socket, a retry): answer what it got.
      auto done = db.queryOne(
          "SELECT t.tx_hash, t.confirmed_at, t.fee_seeds FROM nonces n JOIN transactions t "
          "ON t.tx_id = n.tx_id WHERE n.quendal_id = ?1 AND n.nonce = ?2 AND n.tx_id = ?3",
          senderId, *nonce, txId);
      if (done) {
        outcome.result = Json{{"tx_id", txId},
                              {"tx_hash", json::getString(*done, "tx_hash")},
                              {"success", true},
                              {"confirmed_at", json::getInt(*done, "confirmed_at")},
                              {"fee_seeds", json::getInt(*done, "fee_seeds")},
                              {"new_balance_sender", sender->balanceSeeds},
                              {"duplicate", true}};
        return outcome;
      }
    }
    return refuse(nonce && *nonce < expected ? "NONCE_ALREADY_USED" : "NONCE_FUTURE",
                  Json{{"expected_nonce", expected}});
  }

  auto lock = _locks.acquire(senderId, txId);
  if (!lock) return refuse("SPEND_LOCK_HELD");
  if (transfer.peerLockDenied) return refuse("SPEND_LOCK_DENIED_BY_PEER");

  const auto fee = transferFee(*amount, rules.feeRate, rules.feeMaxCoins);
  const auto required = *amount + fee;
  if (sender->balanceSeeds < required) {
    return refuse("INSUFFICIENT_BALANCE",
                  Json{{"balance_seeds", sender->balanceSeeds}, {"required_seeds", required}});
  }

  // ---- all of it or nothing: one savepoint of the batch's transaction when guarded
  const auto memo = json::getString(frame, "memo").substr(0, kMaxMemoLength);
  const auto txHash =
      ledger::transactionHash(txId, senderId, recipientId, *amount, fee, *nonce, now);
  std::int64_t newSenderBalance = 0;
  ledger::LedgerEntry entry;
  try {
    // A savepoint per attempt: a lost race undoes that attempt, and a later failure the whole
    // transfer. Nothing is written before the balances move, so one savepoint serves both.
    // Unguarded, a lost race has written nothing either.
    std::optional<sqlite::Transaction> tx;
    bool moved = false;
    for (int attempt = 0; attempt < kCompareAndSetAttempts && !moved; ++attempt) {
      tx.reset();
      if (guarded) tx.emplace(db);
      // The row just read serves the first attempt; a lost race reads it again.
      auto from = attempt == 0 ? sender : ledger::readWallet(db, senderId);
      if (!from) return refuse("CREDIT_FAILED");
      if (from->lastNonce + 1 != *nonce) {
        return refuse("NONCE_ALREADY_USED", Json{{"expected_nonce", from->lastNonce + 1}});
      }
      if (from->balanceSeeds < required) {
        return refuse("INSUFFICIENT_BALANCE",
                      Json{{"balance_seeds", from->balanceSeeds}, {"required_seeds", required}});
      }
      if (ledger::compareAndSet(db, senderId, from->version, from->balanceSeeds - required, *nonce,
                                now)) {
        // The recipient's row is credited as it stands: read first, it would only tell
        // whether it exists, which the write tells as well (and then the debit is undone).
        if (!ledger::addToBalance(db, recipientId, *amount, now)) {
          if (!guarded) throw Unwind{};
          return refuse("RECIPIENT_NOT_FOUND");
        }
        newSenderBalance = from->balanceSeeds - required;
        moved = true;
      }
    }
    if (!moved) return refuse("CONCURRENT_MODIFICATION");
    db.execute("INSERT INTO nonces (quendal_id, nonce, tx_id, used_at) VALUES (?1, ?2, ?3, ?4)",
               senderId, *nonce, txId, now);
    if (!rules.feesPerBatch) {
      ledger::returnToPool(db, ledger::kOperatorPool, fee, "tx_fee", now);
    } else if (fee > 0) {
      ledger::recordPoolInflow(db, ledger::kOperatorPool, fee, "tx_fee", now);
    }
    entry = {txId,
             txHash,
             "transfer",
             senderId,
             recipientId,
             *amount,
             fee,
             memo,
             paymentRequestId,
             *nonce,
             json::getString(frame, "signature"),
             now,
             rules.nodeId};
    ledger::recordTransaction(db, entry, checked.signedText);
    if (!paymentRequestId.empty()) {
      outcome.paidRequest = _requests.markPaid(paymentRequestId, recipientId, senderId, txId, now);
    }
    if (tx) tx->commit();
    if (rules.feesPerBatch && fee > 0) {
      fees.seeds += fee;
      fees.lastAt = now;
    }
  } catch (const std::exception& e) {
    if (!guarded) throw Unwind{};
    // Nothing was kept: the savepoint is undone.
    outcome.paidRequest.reset();
    // A transaction id used before (a client's retry under a new nonce, or another client's
    // id) is the sender's mistake, not the node's: looked up only once the insert has failed,
    // so a transfer that goes through pays nothing for it.
    const auto* fault = dynamic_cast<const sqlite::Error*>(&e);
    if (fault && fault->primaryCode() == SQLITE_CONSTRAINT &&
        db.queryOne("SELECT 1 AS x FROM transactions WHERE tx_id = ?1", txId)) {
      return refuse("TX_ID_EXISTS");
    }
    spdlog::error("[TRANSFER] {} from {} to {} failed: {}", txId, senderId, recipientId, e.what());
    return refuse("CREDIT_FAILED");
  }

  // The answer's text is written here, field by field: every settled transfer has one.
  outcome.resultText = protocol::NodeFrameText("MOX_TRANSFER_RESULT")
                           .text("tx_id", txId)
                           .text("tx_hash", txHash)
                           .boolean("success", true)
                           .integer("confirmed_at", now)
                           .integer("fee_seeds", fee)
                           .integer("new_balance_sender", newSenderBalance)
                           .text("answered_by", rules.nodeId)
                           .text("_n", rules.frameMark)
                           .take();
  protocol::NodeFrameText notice("MOX_TRANSFER_RECEIVED");
  ledger::writeTransferReceived(notice, entry);
  outcome.noticeText = notice.text("_n", rules.frameMark).take();
  outcome.recipientId = recipientId;
  if (_replicator) {
    outcome.entry = std::move(entry);
    outcome.signedFrame = checked.signedText;
  }
  return outcome;
}

void TransferEngine::_deliver(const Pending& transfer, Outcome& outcome) {
  const bool moved = !outcome.recipientId.empty();
  if (moved && _replicator) {
    // The result leaves once a peer holds the transfer too (or the wait is given up).
    auto held = std::make_shared<std::pair<Pending, Outcome>>(
        Pending{transfer.session, transfer.citizenId, transfer.signedHello, {}, transfer.frame},
        std::move(outcome));
    _replicator(held->second.entry, held->second.signedFrame,
                [this, held] { _sendResult(held->first, held->second); });
  }
  // Sent to peers before the lock goes, so the next holder's ledger has it.
  if (transfer.peerLockHeld && _peerLocks) _peerLocks->release(transfer.citizenId);
  if (!moved || !_replicator) _sendResult(transfer, outcome);
}

void TransferEngine::_sendResult(const Pending& transfer, Outcome& outcome) {
  if (outcome.recipientId.empty()) {
    spdlog::info("[TRANSFER] {} refused: {}", json::getString(outcome.result, "tx_id"),
                 json::getString(outcome.result, "error"));
  }
  // One text for every connection: the result goes to the sender's greeted connections,
  // whichever socket carried it.
  auto text = outcome.resultText.empty()
                  ? json::compact(_gateway.makeFrame("MOX_TRANSFER_RESULT",
                                                     std::move(outcome.result)))
                  : std::move(outcome.resultText);
  if (_gateway.pushText(transfer.citizenId, text) == 0) {
    _gateway.sendText(*transfer.session, std::move(text));
  }
  if (auto left = _unanswered.find(transfer.session->id());
      left != _unanswered.end() && --left->second == 0) {
    _unanswered.erase(left);
    _openGates();
  }
  if (outcome.recipientId.empty()) return;
  try {
    // A recipient online here gets the notice's text as it is; one away gets the frame stored
    // or handed on.
    if (!outcome.noticeQueued && (!_gateway.isOnline(outcome.recipientId) ||
                                  _gateway.pushText(outcome.recipientId, outcome.noticeText) == 0)) {
      _gateway.deliverOrQueue(outcome.recipientId, frameOf(outcome.noticeText));
    }
    if (outcome.paidRequest) {
      const auto notice = frameOf(outcome.noticeText);
      _requests.notifyPaid(*outcome.paidRequest, transfer.citizenId,
                           json::getInt(notice, "amount_seeds"), json::getString(notice, "memo"),
                           json::getString(notice, "tx_id"), _gateway.nowMs());
    }
  } catch (const std::exception& e) {
    // Storing a notice for an absent citizen failed: the transfer stands, and the recipient's
    // history shows it.
    spdlog::error("[TRANSFER] notice of {} to {} lost: {}",
                  json::getString(*transfer.frame, "tx_id"), outcome.recipientId, e.what());
  }
}

}  // namespace mox::node
