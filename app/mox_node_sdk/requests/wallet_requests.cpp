// The wallet's requests to the node.

#include "requests/wallet_requests.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/crypto/crypto.h"
#include "keys/key_manager.h"
#include "platform/async_mutex.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/owned_state_impl.h"
#include "platform/preferences.h"
#include "platform/qt_text.h"
#include "relay/paced_raw_write.h"
#include "relay/pool_sockets.h"
#include "wallet/transaction_store.h"
#include "wallet/wallet_engine.h"

namespace mox::sdk::wallet_requests_detail {
// Sends the wallet's operations to the node as JSON frames and keeps what the answers settle. Most
// operations build a frame, pass it to RelayConnector with the reply type they expect, and give
// nothing when no reply comes. Transfers take a longer path: the heal step picks a nonce, the
// transfer tries the main connection and then the pool sockets, and a confirmed answer is written
// to the device before it is returned. The counter, waits, sync handler and balance lock shared
// along the way live in this struct, so its owner must have created it before the operations that
// read it run.
struct State {
  // Only ever incremented: two transfers in the same millisecond still get different ids.
  qint64 txCounter = 0;
  // Empty until setOnLedgerSync fills it, so it is tested before the call.
  WalletRequests::LedgerSyncHandler onLedgerSync;
  // Read when the primary attempt starts; poolWait is read only once that attempt has ended
  // without an answer, so a change in between still affects the pool stage.
  std::chrono::milliseconds primaryWait = WalletRequests::kTransferPrimaryWait;
  std::chrono::milliseconds poolWait = WalletRequests::kTransferPoolWait;
  std::chrono::milliseconds balanceWait = WalletRequests::kBalanceWait;
  // One balance query on the wire at a time (see queryBalanceFull). Shared with the queries,
  // which may outlive this state.
  std::shared_ptr<platform::AsyncMutex> balanceTurn = std::make_shared<platform::AsyncMutex>();
};
}  // namespace mox::sdk::wallet_requests_detail

// Pairs with the extern template declaration in the header: State is complete only in this
// translation unit, so the owner's code has to be instantiated here.
template class mox::platform::Owned<mox::sdk::wallet_requests_detail::State>;

namespace mox::sdk {

using json::Json;
using platform::diagLine;
using platform::Preferences;

namespace {

// Looked up again at each use, so no reference to the state is held across a co_await.
wallet_requests_detail::State& state() {
  return WalletRequests::Instance::current();
}

using platform::toQ;
using platform::toStd;

// Rethrows the stored exception to reach its text. The pointer must not be null, which is why
// callers test it first.
QString errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// A number field read as whole seeds; nothing when absent or not a number.
std::optional<qint64> seedsOf(const Json& reply, const char* key) {
  auto value = json::optDouble(reply, key);
  if (!value) return std::nullopt;
  // Drops a fraction towards zero: 12.9 becomes 12, -12.9 becomes -12. The figure passes through a
  // double, so whole numbers are exact only up to 2^53.
  return static_cast<qint64>(std::trunc(*value));
}

// The node's balance figure: its own name first, then the older one.
std::optional<qint64> balanceOf(const Json& reply) {
  // Tests for presence, not for a non-zero value: a `seeds` of 0 is a real balance and must not
  // fall through to the older field.
  if (auto seeds = seedsOf(reply, "seeds")) return seeds;
  return seedsOf(reply, "balance_seeds");
}

// Gives empty text both for a missing identity and for a provisional one, so callers have a single
// case to test.
QCoro::Task<QString> ownId() {
  auto id = co_await KeyManager::getQuendalId();
  // A provisional identity is not a citizen the node knows.
  if (!id || id->startsWith(QStringLiteral("PV-"))) co_return QString();
  co_return *id;
}

// The list runs from oldest to newest, and an id already in it keeps its place. With `trim`, the
// oldest entries go first: at a cap of 500, adding a 501st id removes one from the front. Without
// `trim` the list may stay above the cap until a later confirmed transfer with a request id trims
// it.
void rememberUsedRequestId(const QString& requestId, bool trim) {
  if (requestId.isEmpty()) return;
  auto ids = Preferences::getStringList(WalletRequests::kUsedRequestIdsPreference);
  if (!ids.contains(requestId)) ids.push_back(requestId);
  while (trim && ids.size() > WalletRequests::kMaxUsedRequestIds) ids.removeFirst();
  Preferences::setStringList(WalletRequests::kUsedRequestIdsPreference, ids);
}

// Writes a confirmed transfer to the device: the sender's new balance, a "sent" record and the
// paid request id. Each store's failure is logged; the transfer itself stands regardless.
QCoro::Task<void> recordConfirmedTransfer(QString senderId, QString recipientId, qint64 amountSeeds,
                                          QString memo, QString paymentRequestId, Json answer) {
  const QString txHash = toQ(json::getString(answer, "tx_hash"));
  diagLine(QStringLiteral("[MOX-AUDIT] tx.confirmed tx_hash=%1 to=%2 amount_seeds=%3")
               .arg(txHash, recipientId)
               .arg(amountSeeds));
  // Held here and logged after the block, so that a failed balance write does not keep the "sent"
  // record and the request id from being stored.
  std::exception_ptr failure;
  try {
    if (auto balance = seedsOf(answer, "new_balance_sender")) {
      // Listeners are notified only after the update has succeeded; if it throws, the notification
      // is skipped too.
      co_await WalletEngine::updateBalance(static_cast<double>(*balance));
      RelayConnector::notifySeedsChanged(*balance);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) diagLine(QStringLiteral("[TRANSFER] balance not recorded: ") + errorText(failure));

  const qint64 now = platform::Clock::nowMs();
  Json record = Json::object();
  // An answer without a hash still needs a record id, so one is made from the device clock, such
  // as "tx-1700000000000"; `tx_hash` then stays empty.
  record["tx_id"] = txHash.isEmpty() ? "tx-" + std::to_string(now) : toStd(txHash);
  record["type"] = "sent";
  record["amount_seeds"] = amountSeeds;
  record["counterparty_id"] = toStd(recipientId);
  record["from_id"] = toStd(senderId);
  record["tx_hash"] = toStd(txHash);
  record["timestamp"] = now;
  record["status"] = "confirmed";
  record["relay_id"] = toStd(RelayConnector::currentRelayId());
  record["answered_by"] = json::getString(answer, "answered_by");
  // A memo of spaces alone leaves no field in the record, although the frame carried it as typed.
  if (!memo.trimmed().isEmpty()) record["memo"] = toStd(memo.trimmed());
  co_await TransactionStore::save(std::move(record));  // logs its own errors
  rememberUsedRequestId(paymentRequestId, true);
}

}  // namespace

QString WalletRequests::_generateTxId(const QString& senderId, const QString& recipientId,
                                      qint64 amountSeeds) {
  // Incremented before it is read, so the first transfer hashes text such as
  // "A:B:500:1:1700000000000". The counter starts again with each new state; the clock at the end
  // keeps ids from different runs apart.
  ++state().txCounter;
  const QString text = senderId + QLatin1Char(':') + recipientId + QLatin1Char(':') +
                       QString::number(amountSeeds) + QLatin1Char(':') +
                       QString::number(state().txCounter) + QLatin1Char(':') +
                       QString::number(RelayConnector::nowMs());
  return toQ(crypto::sha256Hex(toStd(text)).substr(0, 32));
}

// Matches whole codes only. Any other error, a missing answer included, must not count here,
// because a match makes transferWithNonceHeal send the transfer again.
bool WalletRequests::isNonceError(const QString& error) {
  return error == QLatin1String("NONCE_ALREADY_CONFIRMED") ||
         error == QLatin1String("NONCE_ALREADY_USED") || error == QLatin1String("NONCE_FUTURE");
}

QCoro::Task<std::optional<Json>> WalletRequests::queryBalanceFull(
    QString citizenId, std::optional<std::chrono::milliseconds> wait) {
  // A balance answer names nothing of the query it answers: answers are paired with queries
  // in the order they went out, so neither the answer of an earlier query still on its way nor
  // the late answer of one that ran out passes for this one's (from before a payment landed,
  // say). One query at a time keeps a refresh from overtaking the one it follows.
  const auto turn = state().balanceTurn;
  // Held until this coroutine ends, so the lock covers the wait for the answer as well. Time spent
  // queuing is not part of `wait`: with 10 s each, the second of two simultaneous callers may wait
  // almost 20 s. `turn` is declared before the guard, so the mutex outlives the release.
  auto guard = co_await turn->lock();
  Json query = Json::object();
  query["type"] = "MOX_BALANCE_QUERY";
  query["quendal_id"] = toStd(citizenId);
  auto job = RelayConnector::sendAndWaitInTurn(query, QStringLiteral("MOX_BALANCE_RESULT"),
                                               wait.value_or(state().balanceWait));
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<Json>> WalletRequests::requestLedgerSync(QString citizenId,
                                                                   std::chrono::milliseconds wait) {
  Json request = Json::object();
  request["type"] = "LEDGER_SYNC_REQUEST";
  request["quendal_id"] = toStd(citizenId);
  // Matched by type alone; no field is named to tell one answer from another, as transferMox does
  // with `tx_id`.
  auto job = RelayConnector::sendAndWait(request, QStringLiteral("LEDGER_SYNC_RESPONSE"), wait);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<qint64>> WalletRequests::queryBalance(QString citizenId) {
  auto job = queryBalanceFull(citizenId);
  std::optional<Json> reply = co_await std::move(job);
  if (!reply) co_return std::nullopt;
  // An answer without a figure becomes 0 for the caller, while a missing answer has already
  // returned nothing. The check below asks balanceOf again so that this 0 is not written to the
  // wallet.
  const qint64 seeds = balanceOf(*reply).value_or(0);
  // Only an answer that carries a figure says what the own wallet holds now.
  const QString own = co_await ownId();
  // The emptiness test matters: ownId gives empty text for a provisional identity, which would
  // otherwise equal an empty `citizenId`.
  if (balanceOf(*reply) && !citizenId.isEmpty() && citizenId == own) {
    std::exception_ptr failure;
    try {
      co_await WalletEngine::updateBalance(static_cast<double>(seeds));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) diagLine(QStringLiteral("[BALANCE] not recorded: ") + errorText(failure));
  }
  co_return seeds;
}

// Builds one frame and uses it for both stages, so the main connection and the pool sockets carry
// the same `tx_id` and nonce and describe one transfer, not two. The nonce preference is left to
// the caller.
QCoro::Task<Json> WalletRequests::transferMox(QString senderId, QString recipientId,
                                              qint64 amountSeeds, qint64 transferNonce,
                                              QString memo, QString paymentRequestId) {
  const QString txId = _generateTxId(senderId, recipientId, amountSeeds);
  // Key order matters: the node checks the signature over the frame as it was signed.
  Json request = Json::object();
  request["type"] = "MOX_TRANSFER";
  request["from_quendal_id"] = toStd(senderId);
  request["to_quendal_id"] = toStd(recipientId);
  request["amount_seeds"] = amountSeeds;
  request["tx_id"] = toStd(txId);
  request["nonce"] = transferNonce;
  request["tx_nonce"] = transferNonce;
  // Optional fields are left out when empty rather than sent blank, which also keeps them out of
  // the signed text.
  if (!memo.isEmpty()) request["memo"] = toStd(memo);
  if (!paymentRequestId.isEmpty()) request["payment_request_id"] = toStd(paymentRequestId);

  diagLine(QStringLiteral("[TRANSFER] tx_id: %1 | amount_seeds: %2").arg(txId).arg(amountSeeds));
  diagLine(QStringLiteral("[TRANSFER] Trying primary relay first..."));
  auto primaryJob = RelayConnector::sendAndWait(request, QStringLiteral("MOX_TRANSFER_RESULT"),
                                                state().primaryWait, QStringLiteral("tx_id"), txId);
  std::optional<Json> answer = co_await std::move(primaryJob);
  // A refusal is an answer too and ends the search; the pool is tried only when the main
  // connection gave no reply at all.
  if (answer) {
    diagLine(QStringLiteral("[TRANSFER] Primary relay responded: success=") +
             toQ(json::compact(answer->value("success", Json()))));
  } else {
    diagLine(QStringLiteral("[TRANSFER] Primary relay timed out. Trying %1 pool relays...")
                 .arg(PoolSockets::openCount()));
    // After a primary attempt the frame already carries that attempt's envelope; the pool
    // sockets get it unchanged.
    auto poolJob = PoolSockets::requestOnPool(request, QStringLiteral("MOX_TRANSFER_RESULT"), txId,
                                              state().poolWait);
    std::optional<Json> pooled = co_await std::move(poolJob);
    answer = std::move(pooled);
  }
  // Says only that no reply arrived. The node may still have carried out the transfer, so nothing
  // is recorded here and the outcome stays open.
  if (!answer) {
    co_return Json{{"success", false}, {"error", kNoResponseError}};
  }
  if (json::getBool(*answer, "success")) {
    auto recordJob = recordConfirmedTransfer(senderId, recipientId, amountSeeds, memo,
                                             paymentRequestId, *answer);
    co_await std::move(recordJob);
  } else if (json::getString(*answer, "error") == "PAYMENT_REQUEST_ALREADY_PAID") {
    // Kept so that the same request link is refused before anything is sent next time.
    rememberUsedRequestId(paymentRequestId, false);
  }
  co_return *answer;
}

// With 41 stored, 42 is stored and sent. If the node answers with a nonce error and
// `expected_nonce` 45, or only `last_confirmed_nonce` 44, then 45 is stored and sent, and the next
// transfer takes 46.
QCoro::Task<Json> WalletRequests::transferWithNonceHeal(QString senderId, QString recipientId,
                                                        qint64 amountSeeds, QString memo,
                                                        QString paymentRequestId,
                                                        std::function<bool()> mayRetry) {
  // Stored before sending: a transfer that never got an answer still used its nonce.
  const qint64 nonce = Preferences::getInt(kTxNoncePreference, 0) + 1;
  // No co_await stands between reading and storing the nonce, so transfers started in turn on one
  // thread take different ones.
  Preferences::setInt(kTxNoncePreference, nonce);
  auto firstJob = transferMox(senderId, recipientId, amountSeeds, nonce, memo, paymentRequestId);
  Json first = co_await std::move(firstJob);
  const QString error = toQ(json::getString(first, "error"));
  // A missing answer also leaves here without a retry: a second call would make a new `tx_id`, and
  // if the first transfer had gone through, the recipient could be paid twice.
  if (json::getBool(first, "success") || !isNonceError(error)) co_return first;

  std::optional<qint64> healed = json::optInt(first, "expected_nonce");
  if (!healed) {
    if (auto last = json::optInt(first, "last_confirmed_nonce")) healed = *last + 1;
  }
  // Without a usable hint there is nothing to adopt. Nonces start at 1, so a hint of 0 or below is
  // ignored and the stored value stays as the first attempt left it.
  if (!healed || *healed < 1) co_return first;
  Preferences::setInt(kTxNoncePreference, *healed);
  diagLine(QStringLiteral("[NONCE-HEAL] %1 — relay expects %2, retrying").arg(error).arg(*healed));
  // An empty `mayRetry` counts as consent. It is asked after the first answer, so it can reflect
  // what changed during the wait.
  if (mayRetry && !mayRetry()) co_return first;
  // One retry only: a second nonce error is the answer.
  auto retryJob = transferMox(senderId, recipientId, amountSeeds, *healed, memo, paymentRequestId);
  Json retry = co_await std::move(retryJob);
  co_return retry;
}

// Merges first and confirms second: if the merge throws, no confirmation goes out, and the node is
// not told that records arrived which the device failed to keep.
QCoro::Task<void> WalletRequests::syncTransactionHistory(QString ownCitizenId) {
  if (ownCitizenId.isEmpty()) co_return;
  std::exception_ptr failure;
  try {
    Json request = Json::object();
    request["type"] = "TX_HISTORY_REQUEST";
    request["quendal_id"] = toStd(ownCitizenId);
    auto job =
        RelayConnector::sendAndWait(request, QStringLiteral("TX_HISTORY_RESULT"), kHistoryWait);
    std::optional<Json> reply = co_await std::move(job);
    // No answer, a refusal and an empty list all end quietly; only exceptions reach the log below.
    if (!reply || !json::getBool(*reply, "success")) co_return;
    const Json* list = json::find(*reply, "transactions");
    if (!list || !list->is_array() || list->empty()) co_return;
    std::vector<Json> records(list->begin(), list->end());
    co_await TransactionStore::mergeAll(records, ownCitizenId);

    Json ids = Json::array();
    for (const auto& record : records) {
      if (!record.is_object()) continue;
      const Json* id = json::find(record, "tx_id");
      // `tx_hash` stands in only when `tx_id` is absent or null. An empty `tx_id` is not replaced,
      // and that record is left out of the confirmation.
      if (!id || id->is_null()) id = json::find(record, "tx_hash");
      if (!id || id->is_null()) continue;
      // Stops the whole confirmation, not just this record; the records merged above stay on the
      // device.
      if (!id->is_string()) throw std::invalid_argument("transaction id is not text");
      if (!id->get<std::string>().empty()) ids.push_back(*id);
    }
    if (ids.empty()) co_return;
    Json confirmed = Json::object();
    confirmed["type"] = "TX_HISTORY_CONFIRMED";
    confirmed["quendal_id"] = toStd(ownCitizenId);
    confirmed["confirmed_tx_ids"] = ids;
    auto confirmJob = RelayConnector::sendAndWait(
        confirmed, QStringLiteral("TX_HISTORY_DELETE_RESULT"), kHistoryDeleteWait);
    std::optional<Json> deleted = co_await std::move(confirmJob);
    (void)deleted;  // nothing in it changes what the device keeps
    diagLine(QStringLiteral("[TX_SYNC] Synced %1 transactions").arg(ids.size()));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    diagLine(QStringLiteral("[TX_SYNC] syncTransactionHistory error: ") + errorText(failure));
  }
}

QCoro::Task<std::optional<Json>> WalletRequests::claimIssuance(QStringList epochIds) {
  Json ids = Json::array();
  // Ids keep the caller's order. An empty list still sends a claim, with an empty array.
  for (const auto& id : epochIds) ids.push_back(toStd(id));
  Json request = Json::object();
  request["type"] = "ISSUANCE_CLAIM";
  request["epoch_ids"] = std::move(ids);
  auto job =
      RelayConnector::sendAndWait(request, QStringLiteral("ISSUANCE_CLAIM_RESULT"), kIssuanceWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<Json>> WalletRequests::createPaymentRequest(
    qint64 amountSeeds, qint64 expiresAtMs, QString memo, QString requestId, QString requesterId) {
  // The node reads a lifetime in hours; the absolute expiry travels too.
  const qint64 leftMs = expiresAtMs - RelayConnector::nowMs();
  // Rounds up to whole hours: 90 minutes left is 5,400,000 ms and gives 2, while exactly one hour
  // gives 1. An expiry already past is raised to 1, and 31 days, 744 hours, is cut to 720 while
  // `expires_at` keeps the full date.
  const qint64 hours =
      std::clamp<qint64>((leftMs + 3'600'000 - 1) / 3'600'000, 1, kMaxRequestHours);
  Json request = Json::object();
  request["type"] = "MOX_REQUEST_CREATE";
  request["requester_id"] = toStd(requesterId);
  request["request_id"] = toStd(requestId);
  request["amount_seeds"] = amountSeeds;
  request["memo"] = toStd(memo);
  request["expires_at"] = expiresAtMs;
  request["expires_in_hours"] = hours;
  auto job = RelayConnector::sendAndWait(request, QStringLiteral("MOX_REQUEST_CREATED"),
                                         kPaymentRequestWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<Json>> WalletRequests::addGuardian(QString ownCitizenId,
                                                             QString guardianId) {
  Json request = Json::object();
  request["type"] = "GUARDIAN_ADD";
  request["citizen_id"] = toStd(ownCitizenId);
  request["guardian_id"] = toStd(guardianId);
  // A refusal need not name the guardian: matched by type.
  auto job =
      RelayConnector::sendAndWait(request, QStringLiteral("GUARDIAN_ADD_RESULT"), kGuardianWait);
  // A refusal comes back as a reply with its own fields; nothing means that no answer came within
  // the wait.
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

// Missing fields fall back to 0, an empty array and no pending items, so the handler can rely on
// getting an array. The balance here is in coins, unlike the seeds used by the balance query.
void WalletRequests::_handleLedgerSync(const Json& message) {
  const double balance = json::getDouble(message, "balance", 0.0);
  const Json* list = json::find(message, "transactions");
  const Json transactions = list && list->is_array() ? *list : Json::array();
  const qint64 pending = json::getInt(message, "pending_count", 0);
  // The handler runs before the acknowledgement, so the data has been handed over by the time the
  // node hears of it.
  if (state().onLedgerSync) state().onLedgerSync(balance, transactions);
  // Not awaited: the task runs on by itself, which is why it catches and logs its own failures.
  if (pending > 0) _sendLedgerSyncAck(pending);
}

QCoro::Task<void> WalletRequests::_sendLedgerSyncAck(qint64 pendingCount) {
  std::exception_ptr failure;
  try {
    // The stored id comes first because it needs no suspension; the key manager is asked only when
    // it is empty.
    QString id = Preferences::getString(QStringLiteral("quendal_id"));
    if (id.isEmpty()) id = co_await ownId();
    if (id.isEmpty()) {
      diagLine(QString::fromUtf8("[RELAY] LEDGER_SYNC_ACK skipped — quendal_id unavailable"));
      co_return;
    }
    Json ack = Json::object();
    ack["type"] = "LEDGER_SYNC_ACK";
    ack["quendal_id"] = toStd(id);
    ack["timestamp"] = RelayConnector::nowMs();
    // A refused write is turned into an exception so that it ends in the same log line as other
    // failures.
    if (!sendRawPaced(std::move(ack))) throw std::runtime_error("not connected");
    diagLine(QStringLiteral("[RELAY] LEDGER_SYNC_ACK sent for %1 (%2 offline txs)")
                 .arg(id)
                 .arg(pendingCount));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) diagLine(QStringLiteral("[RELAY] LEDGER_SYNC_ACK error: ") + errorText(failure));
}

void WalletRequests::setOnLedgerSync(LedgerSyncHandler handler) {
  // Replaces the earlier handler; passing an empty one turns delivery off.
  state().onLedgerSync = std::move(handler);
}

void WalletRequests::fillHooks(RelayHooks& hooks) {
  // Captures nothing: the handler is looked up in the state when a message arrives, so it may be
  // set before or after the hooks are filled.
  hooks.onLedgerSync = [](const Json& message) { _handleLedgerSync(message); };
}

void WalletRequests::setTransferWaits(std::chrono::milliseconds primary,
                                              std::chrono::milliseconds pool) {
  state().primaryWait = primary;
  state().poolWait = pool;
}

void WalletRequests::setBalanceWait(std::chrono::milliseconds wait) {
  // Queries still queuing for their turn pick this up too, since the default is read after the
  // lock is taken; one already sent keeps its wait.
  state().balanceWait = wait;
}

}  // namespace mox::sdk
