/*
 * Settles a transfer, from one frame to a committed change of two wallets. settle checks the
 * fields and session first, then policy and payment request, then nonce and balance, and a failed
 * check ends it with a refusal. It moves the money, fee, nonce and payment request in one database
 * transaction, repeating the checks that may have gone stale. Its Outcome carries what _handle
 * sends afterwards: the result to the sender and, when money moved, the notices to the recipient
 * and about the paid request.
 */
#include "protocol/transfer_engine.h"

#include <cmath>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "common/protocol/envelope.h"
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

// A key set to null is passed over, so the next name gets its turn.
const Json* firstPresent(const Json& frame, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const auto* value = json::find(frame, key); value && !value->is_null()) return value;
  }
  return nullptr;
}

// Zero, an empty text and "0" count as an amount left out: settle answers MISSING_FIELDS for them,
// and INVALID_AMOUNT for other unusable values.
bool isZero(const Json& value) {
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get<std::string>().empty() || value.get<std::string>() == "0";
  return false;
}

// Fractions and texts give nothing, even 5.0 or "5". An unsigned value above INT64_MAX does not
// fit the signed read, so it is refused by its unsigned value.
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

Json refusal(std::string_view txId, std::string_view error, Json extra = Json::object()) {
  Json result{{"tx_id", std::string(txId)}, {"success", false}, {"error", std::string(error)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) result[it.key()] = it.value();
  return result;
}

}  // namespace

// The fee is rounded down: 10 seeds at a rate of 0.25 give 2. maxCoins is in coins of 1,000,000
// seeds, so 0.5 caps the fee at 500,000 seeds, and 0 means no cap. A rate that is zero, negative
// or NaN gives no fee.
std::int64_t transferFee(std::int64_t amountSeeds, double rate, double maxCoins) {
  if (!(rate > 0) || amountSeeds <= 0) return 0;
  auto fee = static_cast<std::int64_t>(std::floor(static_cast<long double>(amountSeeds) * rate));
  if (maxCoins > 0) {
    fee = std::min(fee, static_cast<std::int64_t>(std::llround(maxCoins * 1'000'000.0)));
  }
  return std::max<std::int64_t>(fee, 0);
}

TransferEngine::TransferEngine(CitizenGateway& gateway, ledger::DatabaseSource db,
                               AutomationPolicy& policy, PaymentRequests& requests)
    : _gateway(gateway), _db(std::move(db)), _policy(policy), _requests(requests) {}

void TransferEngine::registerHandlers() {
  _gateway.registerHandler("MOX_TRANSFER", [this](const GatewayCall& call) { _handle(call); });
}

TransferEngine::Outcome TransferEngine::settle(const Session& session, const Json& frame) {
  Outcome outcome;
  const auto txId = json::getString(frame, "tx_id");
  auto refuse = [&](std::string_view error, Json extra = Json::object()) {
    outcome.result = refusal(txId, error, std::move(extra));
    return outcome;
  };

  // ---- what the request says
  const auto senderId = [&] {
    // A frame may leave its sender out; the session's citizen is then meant.
    auto named = firstText(frame, {"from_id", "from_quendal_id"});
    return named.empty() ? session.citizenId() : named;
  }();
  const auto recipientId = firstText(frame, {"to_id", "to_quendal_id"});
  const Json* amountField = json::find(frame, "amount_seeds");
  const Json* nonceField = firstPresent(frame, {"tx_nonce", "nonce"});
  if (txId.empty() || txId.size() > kMaxTxIdLength || senderId.empty() || recipientId.empty() ||
      !amountField || amountField->is_null() || isZero(*amountField) || !nonceField) {
    return refuse("MISSING_FIELDS");
  }
  if (senderId != session.citizenId()) return refuse("SENDER_MISMATCH");
  if (!session.signedHello()) {
    return refuse("SIGNATURE_REQUIRED", Json{{"message", std::string(kSignatureRequiredMessage)}});
  }
  auto& db = _db();
  storage::GovernanceParams governance(db);
  if (!protocol::verifyTransferSignature(frame, session.citizenId(), session.publicKey())) {
    if (governance.get("tx_signature_enforce") == "reject") return refuse("INVALID_SIGNATURE");
    spdlog::warn("[TRANSFER] {} from {}: signature does not verify (enforcement off)", txId,
                 senderId);
  }
  const auto amount = positiveInteger(*amountField);
  if (!amount || *amount > storage::kSupplyCapSeeds) return refuse("INVALID_AMOUNT");
  const auto nonce = positiveInteger(*nonceField);
  const auto now = _gateway.nowMs();
  const auto timestamp = timestampOf(frame);
  if (!timestamp || std::llabs(now - *timestamp) > kTransferClockSkewMs) {
    return refuse("STALE_TIMESTAMP");
  }
  // The policy sees the amount without the fee, and supplies its own error and details.
  if (auto blocked = _policy.check(senderId, recipientId, *amount, now)) {
    return refuse(blocked->error, blocked->details);
  }
  const auto paymentRequestId = json::getString(frame, "payment_request_id");
  if (!paymentRequestId.empty() && _requests.isPaid(paymentRequestId)) {
    return refuse("PAYMENT_REQUEST_ALREADY_PAID");
  }
  auto sender = ledger::readWallet(db, senderId);
  if (!sender) return refuse("SENDER_NOT_ENROLLED");

  // ---- the nonce chain: each transfer carries the last one's nonce plus one
  const auto expected = sender->lastNonce + 1;
  // With lastNonce 4, a nonce of 5 goes on, 4 may repeat a settled transfer, and 6 gets
  // NONCE_FUTURE. The refusal carries the expected nonce, so the client can fall back in step.
  if (!nonce || *nonce != expected) {
    if (nonce && *nonce < expected) {
      // The same transfer sent again (another socket, a retry): answer what it got.
      auto done = db.queryOne(
          "SELECT t.tx_hash, t.confirmed_at, t.fee_seeds FROM nonces n JOIN transactions t "
          "ON t.tx_id = n.tx_id WHERE n.quendal_id = ?1 AND n.nonce = ?2 AND n.tx_id = ?3",
          senderId, *nonce, txId);
      // Sender, nonce and tx_id must all match, so a different transfer under a used nonce is
      // still refused. Hash and fee are those recorded then, the balance is the current one.
      // recipientId stays empty, which keeps _handle from notifying the recipient twice.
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

  // A transfer that finds the lock held is turned away, not queued. The sender's wallet was read
  // before this point, so the transaction below reads it again.
  auto lock = _locks.acquire(senderId, txId);
  if (!lock) return refuse("SPEND_LOCK_HELD");

  const auto fee = transferFee(*amount, governance.getDouble("tx_fee_rate", 0.0),
                               governance.getDouble("tx_fee_max_mox", 0.0));
  const auto required = *amount + fee;
  if (sender->balanceSeeds < required) {
    return refuse("INSUFFICIENT_BALANCE",
                  Json{{"balance_seeds", sender->balanceSeeds}, {"required_seeds", required}});
  }
  // The loop below updates two separate rows, so paying oneself is refused here along with an
  // unknown recipient.
  if (recipientId == senderId || !ledger::readWallet(db, recipientId)) {
    return refuse("CREDIT_FAILED");
  }

  // ---- one database transaction: all of it or nothing
  const auto memo = json::getString(frame, "memo").substr(0, kMaxMemoLength);
  const auto txHash =
      ledger::transactionHash(txId, senderId, recipientId, *amount, fee, *nonce, now);
  std::int64_t newSenderBalance = 0;
  try {
    // A return or throw before tx.commit() undoes all that was done in this block, wallets
    // included.
    sqlite::Transaction tx(db);
    bool moved = false;
    for (int attempt = 0; attempt < kCompareAndSetAttempts && !moved; ++attempt) {
      sqlite::Transaction step(db);  // a savepoint: a lost race undoes only this attempt
      // Read afresh on each attempt: compareAndSet needs the current versions, and another writer
      // may have used up the nonce or the balance.
      auto from = ledger::readWallet(db, senderId);
      auto to = ledger::readWallet(db, recipientId);
      if (!from || !to) return refuse("CREDIT_FAILED");
      if (from->lastNonce + 1 != *nonce) {
        return refuse("NONCE_ALREADY_USED", Json{{"expected_nonce", from->lastNonce + 1}});
      }
      if (from->balanceSeeds < required) {
        return refuse("INSUFFICIENT_BALANCE",
                      Json{{"balance_seeds", from->balanceSeeds}, {"required_seeds", required}});
      }
      // Both updates must take hold. If the debit succeeds and the credit loses its race, the step
      // ends without its commit, and the debit is undone before the next attempt.
      if (ledger::compareAndSet(db, senderId, from->version, from->balanceSeeds - required, *nonce,
                                now) &&
          ledger::compareAndSet(db, recipientId, to->version, to->balanceSeeds + *amount,
                                std::nullopt, now)) {
        step.commit();
        newSenderBalance = from->balanceSeeds - required;
        moved = true;
      }
    }
    if (!moved) return refuse("CONCURRENT_MODIFICATION");
    // This row lets the lookup above recognise the same transfer when it is sent again.
    db.execute("INSERT INTO nonces (quendal_id, nonce, tx_id, used_at) VALUES (?1, ?2, ?3, ?4)",
               senderId, *nonce, txId, now);
    // The fee moves in the same transaction, so the sums balance: for 1,000 seeds with a fee of
    // 10, the sender loses 1,010, the recipient gains 1,000 and the pool 10.
    ledger::returnToPool(db, ledger::kOperatorPool, fee, "tx_fee", now);
    ledger::recordTransaction(
        db, {txId, txHash, "transfer", senderId, recipientId, *amount, fee, memo, paymentRequestId,
             *nonce, json::getString(frame, "signature"), now, _gateway.nodeId()});
    // Marked inside the transaction, so a request cannot end up paid without the money having
    // moved.
    if (!paymentRequestId.empty()) {
      outcome.paidRequest = _requests.markPaid(paymentRequestId, recipientId, senderId, txId, now);
    }
    tx.commit();
  } catch (const sqlite::Error& e) {
    // A broken constraint (a transaction id used before) or a failing disk: nothing was kept.
    spdlog::error("[TRANSFER] {} from {} to {} failed: {}", txId, senderId, recipientId, e.what());
    // markPaid may have filled this before the failure; clearing it keeps an undone payment from
    // being reported to the caller.
    outcome.paidRequest.reset();
    return refuse("CREDIT_FAILED");
  }

  outcome.result =
      Json{{"tx_id", txId},       {"tx_hash", txHash}, {"success", true},
           {"confirmed_at", now}, {"fee_seeds", fee},  {"new_balance_sender", newSenderBalance}};
  // Set only when money moved, and _handle relies on that to decide whether to notify anyone but
  // the sender.
  outcome.recipientId = recipientId;
  outcome.received = Json{{"tx_id", txId},           {"tx_hash", txHash},
                          {"from_id", senderId},     {"amount", ledger::seedsToCoins(*amount)},
                          {"amount_seeds", *amount}, {"memo", memo},
                          {"confirmed_at", now},     {"source", "transfer"},
                          {"timestamp", now}};
  return outcome;
}

void TransferEngine::_handle(const GatewayCall& call) {
  auto outcome = settle(*call.session, call.frame);
  const auto frame = _gateway.makeFrame("MOX_TRANSFER_RESULT", outcome.result);
  // The result goes to the sender's greeted connections, whichever socket carried it.
  if (_gateway.push(call.session->citizenId(), frame) == 0) {
    _gateway.sendFrame(*call.session, frame);
  }
  if (outcome.recipientId.empty()) {
    spdlog::info("[TRANSFER] {} refused: {}", json::getString(outcome.result, "tx_id"),
                 json::getString(outcome.result, "error"));
    return;
  }
  _gateway.deliverOrQueue(outcome.recipientId,
                          _gateway.makeFrame("MOX_TRANSFER_RECEIVED", outcome.received));
  // By now settle has committed, so the notice cannot speak of a payment that was undone.
  if (outcome.paidRequest) {
    _requests.notifyPaid(*outcome.paidRequest, call.session->citizenId(),
                         json::getInt(outcome.received, "amount_seeds"),
                         json::getString(outcome.received, "memo"),
                         json::getString(outcome.received, "tx_id"), _gateway.nowMs());
  }
}

}  // namespace mox::node
