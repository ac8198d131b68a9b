/*
 * Holds the basic reads and writes on wallets, supply pools and transaction history that the
 * engines combine into operations. Wallet changes go through a version check: read the row,
 * compute the new balance, write only if the version is unchanged, and retry otherwise. Functions
 * that form a complete move report it to the open EventCapture after the write succeeded, while
 * the lower-level helpers report nothing, so a caller that uses those directly must see to the
 * event itself. None of them opens a transaction; grouping several writes is up to the caller.
 */
#include "ledger/ledger_store.h"

#include <algorithm>
#include <stdexcept>

#include "common/crypto/crypto.h"
#include "common/protocol/frame_text.h"
#include "ledger/holds.h"
#include "ledger/ledger_events.h"

namespace mox::node::ledger {

// Can run at every start, since tables and columns are added only when missing. The transactions
// table is only extended here, not created, so it has to exist already.
void ensureLedgerSchema(sqlite::Database& db) {
  // `citizens` may not exist yet on a fresh database (the gateway starts after the engines);
  // its base columns match the gateway's.
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS citizens (
  quendal_id            TEXT PRIMARY KEY,
  public_key            TEXT NOT NULL DEFAULT '',
  messaging_public_key  TEXT NOT NULL DEFAULT '',
  palm_name             TEXT NOT NULL DEFAULT '',
  enrolled_at           INTEGER NOT NULL DEFAULT 0,
  liveness_ts           INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS payment_requests (
  request_id    TEXT PRIMARY KEY,
  requester_id  TEXT NOT NULL,
  amount_seeds  INTEGER NOT NULL DEFAULT 0,
  memo          TEXT NOT NULL DEFAULT '',
  status        TEXT NOT NULL,
  created_at    INTEGER NOT NULL,
  expires_at    INTEGER NOT NULL,
  paid_at       INTEGER,
  payer_id      TEXT NOT NULL DEFAULT '',
  paid_tx_id    TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS issuance_claims (
  quendal_id      TEXT NOT NULL,
  epoch_id        INTEGER NOT NULL,
  credited_seeds  INTEGER NOT NULL,
  claimed_at      INTEGER NOT NULL,
  PRIMARY KEY (quendal_id, epoch_id)
);
CREATE TABLE IF NOT EXISTS automation_policies (
  quendal_id  TEXT PRIMARY KEY,
  enabled     INTEGER NOT NULL DEFAULT 0,
  per_tx_cap  INTEGER NOT NULL DEFAULT 0,
  daily_cap   INTEGER NOT NULL DEFAULT 0,
  allowlist   TEXT NOT NULL DEFAULT '[]',
  pending     TEXT NOT NULL DEFAULT '',
  pending_at  INTEGER NOT NULL DEFAULT 0,
  updated_at  INTEGER NOT NULL
);
)sql");
  // What enrollment keeps for the duplicate check and the wallet. Never the key hash nor the
  // palm helper data: those secrets stay on the citizen's device.
  for (const auto& [column, declaration] :
       {std::pair{"public_key", "TEXT NOT NULL DEFAULT ''"},
        {"palm_name", "TEXT NOT NULL DEFAULT ''"},
        {"enrolled_at", "INTEGER NOT NULL DEFAULT 0"},
        {"palm_embedding", "TEXT NOT NULL DEFAULT ''"},
        {"face_embedding", "TEXT NOT NULL DEFAULT ''"},
        {"hand_type", "TEXT NOT NULL DEFAULT ''"},
        {"slot_id", "INTEGER NOT NULL DEFAULT 0"},
        {"palm_registered_at", "INTEGER NOT NULL DEFAULT 0"},
        {"enrollment_reward_seeds", "INTEGER NOT NULL DEFAULT 0"}}) {
    sqlite::addColumnIfMissing(db, "citizens", column, declaration);
  }
  sqlite::addColumnIfMissing(db, "transactions", "signed_frame", "TEXT NOT NULL DEFAULT ''");
  ensureHoldsSchema(db);
  ensureEventsSchema(db);
}

// Returns nullopt when the citizen has no wallet, which callers keep apart from a wallet holding
// 0. The selected columns must stay in the order of WalletRow's fields, as they are filled by
// position.
std::optional<WalletRow> readWallet(sqlite::Database& db, std::string_view citizenId) {
  auto st = db.cached(
      "SELECT balance_seeds, locked_seeds, last_nonce, version FROM balances "
      "WHERE quendal_id = ?1");
  st.bindAll(citizenId);
  if (!st.step()) return std::nullopt;
  return WalletRow{st.columnInt64(0), st.columnInt64(1), st.columnInt64(2), st.columnInt64(3)};
}

bool createWallet(sqlite::Database& db, std::string_view citizenId, std::int64_t nowMs) {
  // An existing wallet is left untouched, balance included, and the result is false. The move is
  // noted only for a row really inserted, so a repeated call adds nothing to the event.
  const bool created = db.execute(
                           "INSERT OR IGNORE INTO balances (quendal_id, balance_seeds, "
                           "locked_seeds, last_nonce, version, updated_at) "
                           "VALUES (?1, 0, 0, 0, 0, ?2)",
                           citizenId, nowMs) == 1;
  if (created)
    EventCapture::note(json::Json{{"op", "wallet"}, {"citizen", std::string(citizenId)}});
  return created;
}

// Writes only if the row still has the version the caller read. Two writers that both read version
// 5 can't both succeed: the first moves it to 6, the second matches no row and gets false. A
// missing wallet gives false as well. A newLastNonce of nullopt keeps the stored nonce through
// COALESCE. No move is noted here; creditWallet and debitWallet do that.
bool compareAndSet(sqlite::Database& db, std::string_view citizenId, std::int64_t expectedVersion,
                   std::int64_t newBalance, std::optional<std::int64_t> newLastNonce,
                   std::int64_t nowMs) {
  if (newBalance < 0) throw std::logic_error("a wallet may never go negative");
  return db.execute(
             "UPDATE balances SET balance_seeds = ?3, last_nonce = COALESCE(?4, last_nonce), "
             "version = version + 1, updated_at = ?5 WHERE quendal_id = ?1 AND version = ?2",
             citizenId, expectedVersion, newBalance, newLastNonce, nowMs) == 1;
}

// Adds in SQL relative to the stored balance, so it needs no prior read and no retry. It still
// raises the version, which makes a compareAndSet based on an older read fail instead of
// overwriting this credit. Unlike creditWallet it notes no move. False means there is no wallet.
bool addToBalance(sqlite::Database& db, std::string_view citizenId, std::int64_t seeds,
                  std::int64_t nowMs) {
  if (seeds < 0) throw std::logic_error("a credit is never negative");
  return db.execute(
             "UPDATE balances SET balance_seeds = balance_seeds + ?2, version = version + 1, "
             "updated_at = ?3 WHERE quendal_id = ?1",
             citizenId, seeds, nowMs) == 1;
}

// Takes what the pool can give, which may be less than asked: a request for 100 with 40 remaining
// returns 40. Callers must go on with the returned amount, not the requested one. An unknown or
// empty pool, or a request of 0 or less, returns 0 with no write and no move.
std::int64_t takeFromPool(sqlite::Database& db, std::string_view poolId, std::int64_t seeds,
                          std::int64_t nowMs) {
  if (seeds <= 0) return 0;
  auto row = db.queryOne("SELECT remaining_seeds FROM supply_pools WHERE pool_id = ?1", poolId);
  if (!row) return 0;
  const auto taken = std::min<std::int64_t>(seeds, (*row)["remaining_seeds"].get<std::int64_t>());
  if (taken <= 0) return 0;
  // The same amount leaves remaining_seeds and enters distributed_seeds, so their sum stays
  // constant. The amount comes from the read above, so both statements belong in one transaction
  // of the caller.
  db.execute(
      "UPDATE supply_pools SET remaining_seeds = remaining_seeds - ?2, "
      "distributed_seeds = distributed_seeds + ?2, updated_at = ?3 WHERE pool_id = ?1",
      poolId, taken, nowMs);
  EventCapture::note(json::Json{{"op", "take"}, {"pool", std::string(poolId)}, {"seeds", taken}});
  return taken;
}

// Raises remaining_seeds only; distributed_seeds stays as it is. An unknown pool throws, because
// the coins would otherwise vanish without a trace. No move is noted; returnToPool does that.
void addPoolSeeds(sqlite::Database& db, std::string_view poolId, std::int64_t seeds,
                  std::int64_t nowMs) {
  if (db.execute("UPDATE supply_pools SET remaining_seeds = remaining_seeds + ?2, "
                 "updated_at = ?3 WHERE pool_id = ?1",
                 poolId, seeds, nowMs) != 1) {
    throw std::runtime_error("no supply pool " + std::string(poolId));
  }
}

// Integer division groups inflows into periods of kInflowPeriodMs, so all times within one period
// share a period_id.
void recordPoolInflow(sqlite::Database& db, std::string_view poolId, std::int64_t seeds,
                      std::string_view source, std::int64_t nowMs) {
  db.execute(
      "INSERT INTO pool_inflows (period_id, pool_id, source, seeds, ts) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      nowMs / kInflowPeriodMs, poolId, source, seeds, nowMs);
}

bool poolExists(sqlite::Database& db, std::string_view poolId) {
  return db.queryOne("SELECT 1 FROM supply_pools WHERE pool_id = ?1", poolId).has_value();
}

void returnToPool(sqlite::Database& db, std::string_view poolId, std::int64_t seeds,
                  std::string_view source, std::int64_t nowMs) {
  if (seeds <= 0) return;
  // Comes before the inflow row because it throws for an unknown pool, so no inflow is recorded
  // for a pool that does not exist.
  addPoolSeeds(db, poolId, seeds, nowMs);
  recordPoolInflow(db, poolId, seeds, source, nowMs);
  // Skips building the JSON when no capture would receive it.
  if (!EventCapture::capturing()) return;
  EventCapture::note(json::Json{{"op", "give"},
                                {"pool", std::string(poolId)},
                                {"seeds", seeds},
                                {"source", std::string(source)}});
}

// Each attempt reads the wallet afresh, so a retry adds to the balance the other writer left.
// False means either that there is no wallet or that every attempt lost the race; in both cases
// nothing was written and no move noted.
bool creditWallet(sqlite::Database& db, std::string_view citizenId, std::int64_t seeds,
                  std::int64_t nowMs, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto wallet = readWallet(db, citizenId);
    if (!wallet) return false;
    if (compareAndSet(db, citizenId, wallet->version, wallet->balanceSeeds + seeds, std::nullopt,
                      nowMs)) {
      EventCapture::note(
          json::Json{{"op", "credit"}, {"citizen", std::string(citizenId)}, {"seeds", seeds}});
      return true;
    }
  }
  return false;
}

DebitOutcome debitWallet(sqlite::Database& db, std::string_view citizenId, std::int64_t seeds,
                         std::int64_t nowMs, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto wallet = readWallet(db, citizenId);
    if (!wallet) return DebitOutcome::NoWallet;
    // Checked again on every attempt against the fresh balance. If a debit of 80 first sees 100
    // but another writer leaves 50 before the update, the retry ends in InsufficientBalance. The
    // check also keeps compareAndSet from throwing on a negative balance.
    if (wallet->balanceSeeds < seeds) return DebitOutcome::InsufficientBalance;
    if (compareAndSet(db, citizenId, wallet->version, wallet->balanceSeeds - seeds, std::nullopt,
                      nowMs)) {
      EventCapture::note(
          json::Json{{"op", "debit"}, {"citizen", std::string(citizenId)}, {"seeds", seeds}});
      return DebitOutcome::Debited;
    }
  }
  // Every attempt lost to another writer and nothing was taken, so the caller may try again.
  return DebitOutcome::Raced;
}

void recordTransaction(sqlite::Database& db, const LedgerEntry& e, std::string_view signedFrame) {
  // Parameter ?12 fills both created_at and confirmed_at, as a row is written only once it is
  // confirmed. The arguments are bound by position, so a new column means renumbering those after
  // it.
  db.execute(
      "INSERT INTO transactions (tx_id, tx_hash, kind, from_id, to_id, amount_seeds, fee_seeds, "
      "memo, payment_request_id, nonce, signature, status, created_at, confirmed_at, "
      "source_node, signed_frame) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "'confirmed', ?12, ?12, ?13, ?14)",
      e.txId, e.txHash, e.kind, e.fromId, e.toId, e.amountSeeds, e.feeSeeds, e.memo,
      e.paymentRequestId, e.nonce, e.signature, e.confirmedAt, e.sourceNode, signedFrame);
  if (!EventCapture::capturing()) return;
  // The move leaves out the nonce, the payment request id and the signed frame, which are stored
  // only in the row above.
  EventCapture::note(json::Json{{"op", "tx"},
                                {"tx_id", e.txId},
                                {"tx_hash", e.txHash},
                                {"kind", e.kind},
                                {"from_id", e.fromId},
                                {"to_id", e.toId},
                                {"amount_seeds", e.amountSeeds},
                                {"fee_seeds", e.feeSeeds},
                                {"memo", e.memo},
                                {"signature", e.signature},
                                {"confirmed_at", e.confirmedAt},
                                {"source_node", e.sourceNode}});
}

// Hashes the fields joined by "|". A missing nonce leaves its place empty, as in
// "T|A|B|500|0||1000" for 500 seeds, no fee and time 1000, so it differs from a nonce of 0.
// Another order or number format would give a different hash for the same transaction.
std::string transactionHash(std::string_view txId, std::string_view fromId, std::string_view toId,
                            std::int64_t amountSeeds, std::int64_t feeSeeds,
                            std::optional<std::int64_t> nonce, std::int64_t confirmedAt) {
  std::string text;
  text.append(txId).append("|").append(fromId).append("|").append(toId);
  text += "|" + std::to_string(amountSeeds) + "|" + std::to_string(feeSeeds) + "|" +
          (nonce ? std::to_string(*nonce) : std::string()) + "|" + std::to_string(confirmedAt);
  return crypto::sha256Hex(std::string_view(text));
}

// The amount appears in coins and in seeds, the unit the ledger counts in. confirmed_at and
// timestamp hold the same value.
json::Json transferReceivedFields(const LedgerEntry& e) {
  return json::Json{{"tx_id", e.txId},
                    {"tx_hash", e.txHash},
                    {"from_id", e.fromId},
                    {"amount", seedsToCoins(e.amountSeeds)},
                    {"amount_seeds", e.amountSeeds},
                    {"memo", e.memo},
                    {"confirmed_at", e.confirmedAt},
                    {"source", "transfer"},
                    {"timestamp", e.confirmedAt}};
}

// Writes the same fields in the same order as transferReceivedFields, but straight into the frame
// text without building a Json object. A field changed in one has to be changed in the other, or
// receivers would get two shapes of the same notice.
void writeTransferReceived(protocol::NodeFrameText& frame, const LedgerEntry& e) {
  frame.text("tx_id", e.txId)
      .text("tx_hash", e.txHash)
      .text("from_id", e.fromId)
      .number("amount", seedsToCoins(e.amountSeeds))
      .integer("amount_seeds", e.amountSeeds)
      .text("memo", e.memo)
      .integer("confirmed_at", e.confirmedAt)
      .text("source", "transfer")
      .integer("timestamp", e.confirmedAt);
}

}  // namespace mox::node::ledger
