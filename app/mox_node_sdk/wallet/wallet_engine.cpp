/*
 * Keeps the wallet's balance row and transfer rows in one SQLite file. Each operation first awaits
 * the values it needs, such as the own ID and the clock, then packs them into a job that runs on
 * the shared WorkerDatabase, so the SQL never waits on a coroutine. Pushed messages pass through
 * IncomingTransfer::fromMessage before receiveMOX stores them. Credits are plain UPDATEs on the
 * own ID's wallet row, so initialise has to create that row before a credit can land.
 */
#include "wallet/wallet_engine.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "common/sqlite/sqlite.h"
#include "keys/key_manager.h"
#include "platform/owned_state_impl.h"
#include "platform/app_paths.h"
#include "platform/clock.h"
#include "platform/sqlite_worker.h"
#include "platform/worker_database.h"

namespace mox::sdk {
namespace {

using mox::json::Json;
using mox::platform::SqliteWorker;
namespace sql = mox::sqlite;

// Neither `tx_hash` nor `quendal_id` is UNIQUE here. One row per hash or ID holds only because
// receiveMOX and initialise look before they insert, inside the same transaction. A new insert
// path has to do the same.
const char* const kSchema = R"sql(
CREATE TABLE wallet (
  id INTEGER PRIMARY KEY,
  quendal_id TEXT NOT NULL,
  balance REAL NOT NULL DEFAULT 0,
  last_updated INTEGER NOT NULL
);
CREATE TABLE transactions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tx_hash TEXT NOT NULL,
  from_id TEXT NOT NULL,
  to_id TEXT NOT NULL,
  amount REAL NOT NULL,
  timestamp INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  witness_count INTEGER NOT NULL DEFAULT 0,
  signed_payload TEXT NOT NULL
);
CREATE TABLE growth_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  epoch INTEGER NOT NULL,
  citizen_count INTEGER NOT NULL,
  mox_price REAL NOT NULL,
  timestamp INTEGER NOT NULL
);
)sql";

void prepare(sql::Database& db) {
  sql::migrate(db, {{WalletEngine::kSchemaVersion, kSchema}});
}

}  // namespace
}  // namespace mox::sdk

namespace mox::sdk::wallet_engine_detail {
struct State {
  platform::WorkerDatabase database{[] { return WalletEngine::path(); }, prepare};
};
}  // namespace mox::sdk::wallet_engine_detail

// Pairs with the `extern template` in the header, which stops other sources from instantiating
// Owned for a State they can't see. It has to come after State's full definition.
template class mox::platform::Owned<mox::sdk::wallet_engine_detail::State>;

namespace mox::sdk {
namespace {

platform::WorkerDatabase& database() {
  return WalletEngine::Instance::current().database;
}

// The job runs while the calling coroutine is suspended, so the callers capture by value or by
// move, never by reference.
template <class T>
QCoro::Task<T> onDb(std::function<T(sql::Database&)> job) {
  return database().run<T>(std::move(job));
}

// Turns a missing ID into an empty string, which the callers test for. Use requireOwnId where
// going on without an ID would be wrong.
QCoro::Task<QString> ownId() {
  const auto id = co_await KeyManager::getQuendalId();
  co_return id.value_or(QString());
}

QCoro::Task<QString> requireOwnId() {
  const auto id = co_await KeyManager::getQuendalId();
  if (!id || id->isEmpty()) throw std::runtime_error("KeyManager not initialised");
  co_return *id;
}

// An absent field and a JSON null count as the same thing: empty text if optional, otherwise an
// exception. A value of another type throws even for an optional field, so a numeric `tx_id`
// rejects the message and is not read as "no id".
std::string requireText(const Json& message, const char* name, bool optional) {
  const auto it = message.find(name);
  if (it == message.end() || it->is_null()) {
    if (optional) return {};
    throw std::invalid_argument(std::string(name) + " missing");
  }
  if (!it->is_string()) throw std::invalid_argument(std::string(name) + " is not text");
  return it->get<std::string>();
}

// `amount_seeds` wins whenever it is present and not null, and any fraction is cut off: 12.9 gives
// 12. Only without it is `amount` read as coins, so 1.5 gives 1500000 seeds.
qint64 seedsOf(const Json& message) {
  if (const auto it = message.find("amount_seeds"); it != message.end() && !it->is_null()) {
    if (!it->is_number()) throw std::invalid_argument("amount_seeds is not a number");
    return static_cast<qint64>(std::trunc(it->get<double>()));
  }
  const auto it = message.find("amount");
  if (it == message.end() || !it->is_number()) throw std::invalid_argument("amount missing");
  // Rounding absorbs the small binary error of a decimal coin amount, where truncation could lose
  // a seed. 1.2345678 coins become 1234568 seeds.
  return std::llround(it->get<double>() * 1'000'000.0);
}

}  // namespace

IncomingTransfer IncomingTransfer::fromMessage(const Json& message, TransferSource source) {
  if (!message.is_object()) throw std::invalid_argument("transfer is not an object");
  IncomingTransfer transfer;
  transfer.source = source;
  const bool mesh = source == TransferSource::NearbyMesh;
  transfer.fromId = QString::fromStdString(requireText(message, mesh ? "from" : "from_id", false));
  transfer.txHash = QString::fromStdString(requireText(message, "tx_hash", false));
  transfer.signedPayload = QString::fromStdString(requireText(message, "signed_payload", true));
  transfer.nodeTxId = QString::fromStdString(requireText(message, "tx_id", true));
  transfer.amountSeeds = seedsOf(message);
  // Checked after conversion, so it also stops negative amounts and coin amounts that round to
  // nothing: 0.0000004 coins is 0.4 seeds, which rounds to 0.
  if (transfer.amountSeeds < 1) throw std::invalid_argument("amount below one seed");
  return transfer;
}

QString WalletEngine::path() {
  return mox::platform::AppPaths::moxDatabasesDir() + QLatin1Char('/') +
         QString::fromLatin1(kFileName);
}

QCoro::Task<void> WalletEngine::initialise() {
  const std::string id = (co_await requireOwnId()).toStdString();
  const qint64 now = mox::platform::Clock::nowMs();
  std::function<void(sql::Database&)> job = [id, now](sql::Database& db) {
    sql::Transaction transaction(db);
    // Running this again at a later start finds the row and leaves its balance as it is.
    if (!db.queryOne("SELECT id FROM wallet WHERE quendal_id = ?", id)) {
      db.execute("INSERT INTO wallet (quendal_id, balance, last_updated) VALUES (?, 0.0, ?)", id,
                 now);
    }
    transaction.commit();
  };
  co_await onDb<void>(std::move(job));
}

QCoro::Task<double> WalletEngine::getBalance() {
  const std::string id = (co_await ownId()).toStdString();
  if (id.empty()) co_return 0.0;
  std::function<double(sql::Database&)> job = [id](sql::Database& db) {
    auto statement = db.prepare("SELECT balance FROM wallet WHERE quendal_id = ? LIMIT 1");
    statement.bind(1, id);
    if (!statement.step()) return 0.0;
    const int type = statement.columnType(0);
    // SQLite reads non-numeric text as 0.0 when asked for a double, so without this check a
    // damaged balance would look like an empty wallet.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
      throw std::runtime_error("wallet balance is not a number");
    }
    return statement.columnDouble(0);
  };
  co_return co_await onDb<double>(std::move(job));
}

// Replaces the balance and does not add to it, so earlier credits are overwritten: 500 credited
// locally and then a call with 700 leaves 700.
QCoro::Task<void> WalletEngine::updateBalance(double balanceSeeds) {
  const std::string id = (co_await ownId()).toStdString();
  if (id.empty()) co_return;
  const qint64 now = mox::platform::Clock::nowMs();
  std::function<void(sql::Database&)> job = [id, balanceSeeds, now](sql::Database& db) {
    db.execute("UPDATE wallet SET balance = ?, last_updated = ? WHERE quendal_id = ?", balanceSeeds,
               now, id);
  };
  co_await onDb<void>(std::move(job));
}

QCoro::Task<void> WalletEngine::receiveMOX(IncomingTransfer transfer) {
  const std::string own = (co_await requireOwnId()).toStdString();
  // Rows carry the time this app handled the transfer; the message's own time is not read.
  const qint64 now = mox::platform::Clock::nowMs();
  // The lookup, the insert and the credit are one transaction in one worker job, so two
  // deliveries of the same transfer arriving together are credited once.
  std::function<void(sql::Database&)> job = [own, now,
                                             transfer = std::move(transfer)](sql::Database& db) {
    const std::string hash = transfer.txHash.toStdString();
    const bool confirmed = transfer.nodeConfirmed();
    // The amount column is REAL. A double holds whole seeds exactly up to 2^53.
    const auto amount = static_cast<double>(transfer.amountSeeds);
    sql::Transaction tx(db);
    if (const auto known = db.queryOne(
            "SELECT id, status, amount FROM transactions WHERE tx_hash = ? LIMIT 1", hash)) {
      // The node vouching for a transfer first heard of elsewhere confirms the stored row, at
      // the amount stored with it.
      if (confirmed && (*known)["status"] == "pending") {
        // From here on the status is no longer 'pending', so a further node-confirmed repeat skips
        // this branch and can't credit again.
        db.execute("UPDATE transactions SET status = 'confirmed', witness_count = 1 WHERE id = ?",
                   (*known)["id"].get<std::int64_t>());
        // If the row was stored with 500 seeds and the confirming message says 700, 500 are
        // credited.
        db.execute("UPDATE wallet SET balance = balance + ?, last_updated = ? WHERE quendal_id = ?",
                   (*known)["amount"].get<double>(), now, own);
        tx.commit();
      }
      // For a repeat that confirms nothing, no statement has written, so there is nothing to
      // commit.
      return;
    }
    db.execute(
        "INSERT INTO transactions (tx_hash, from_id, to_id, amount, timestamp, status, "
        "witness_count, signed_payload) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        hash, transfer.fromId.toStdString(), own, amount, now,
        std::string(confirmed ? "confirmed" : "pending"), confirmed ? 1 : 0,
        transfer.signedPayload.toStdString());
    // A pending row leaves the balance alone here. Its credit comes later, from a node-confirmed
    // repeat above or from confirmTransaction.
    if (confirmed) {
      db.execute("UPDATE wallet SET balance = balance + ?, last_updated = ? WHERE quendal_id = ?",
                 amount, now, own);
    }
    tx.commit();
  };
  co_await onDb<void>(std::move(job));
}

// Credits what is still pending for the own ID and then marks the rows. A second call finds no
// pending row, so its credit stays 0.
QCoro::Task<void> WalletEngine::confirmTransaction(QString txHash) {
  const std::string own = (co_await ownId()).toStdString();
  const qint64 now = mox::platform::Clock::nowMs();
  std::function<void(sql::Database&)> job = [own, now,
                                             hash = txHash.toStdString()](sql::Database& db) {
    sql::Transaction tx(db);
    double credit = 0;
    if (!own.empty()) {
      // This has to run before the UPDATE below, which clears the 'pending' status it selects on.
      // The `to_id` condition keeps transfers addressed to others out of the balance.
      const auto rows = db.query(
          "SELECT amount FROM transactions WHERE tx_hash = ? AND status = 'pending' AND to_id = ?",
          hash, own);
      for (const auto& row : rows) {
        if (row["amount"].is_number()) credit += row["amount"].get<double>();
      }
    }
    db.execute("UPDATE transactions SET status = 'confirmed' WHERE tx_hash = ?", hash);
    // Without a credit the wallet row is not touched, so `last_updated` keeps its time.
    if (credit != 0) {
      db.execute("UPDATE wallet SET balance = balance + ?, last_updated = ? WHERE quendal_id = ?",
                 credit, now, own);
    }
    tx.commit();
  };
  co_await onDb<void>(std::move(job));
}

// Returns the rows of every recipient, not just the current own ID. Ordering by `id` keeps
// insertion order even if the device clock was set back in between.
QCoro::Task<std::vector<Json>> WalletEngine::getTransactions() {
  std::function<std::vector<Json>(sql::Database&)> job = [](sql::Database& db) {
    return db.query(
        "SELECT tx_hash, from_id, to_id, amount, timestamp, status, witness_count, "
        "signed_payload FROM transactions ORDER BY id");
  };
  co_return co_await onDb<std::vector<Json>>(std::move(job));
}

QCoro::Task<void> WalletEngine::closeDb() {
  co_await database().close();
}

}  // namespace mox::sdk
