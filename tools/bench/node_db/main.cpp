// Measures what page encryption costs node.db: inserts per second (many rows per transaction)
// and small transactions per second (one transfer-like write each), for plain SQLite and for
// the encrypted database in the same run, on the same disk, with the same settings.
//
//   mox_bench_node_db [--rows N] [--transactions N] [--dir FOLDER] [--journal wal|delete]
//
// The figure that matters is the ratio encrypted/plain (target: at least 40%).

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/util/help.h"
#include "storage/encrypted_vfs.h"

namespace {

using mox::sqlite::Database;
using Clock = std::chrono::steady_clock;

// Each database goes through the same two timed phases in run(): a bulk insert loop, then a loop
// of transactions that each make two balance upserts and one insert. The second phase works on a
// transactions table already holding the bulk rows, so its figure depends on --rows too. main
// clears earlier database files, runs plain before encrypted, prints both sets of figures and
// deletes the files again. The ratio is only printed: the exit status is 2 for bad arguments and 1
// for a failure, not for a missed target.
constexpr const char* kUsage =
    "usage: mox_bench_node_db [--rows N] [--transactions N] [--dir FOLDER] [--journal wal|delete]\n"
    "Inserts (N rows, 100000) and small transactions (N, 5000) per second, plain SQLite beside\n"
    "the encrypted node.db, in FOLDER (a temporary one by default).\n";

struct Options {
  int rows = 100000;
  int transactions = 5000;
  std::filesystem::path dir;
  std::string journal = "wal";
};

struct Figures {
  double insertsPerSecond = 0;
  double transactionsPerSecond = 0;
};

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Needs a new database, as the CREATE statements have no IF NOT EXISTS, and no open transaction,
// as SQLite cannot switch to or from WAL inside one. The journal name goes into the SQL as text;
// parse() has limited it to two words.
void prepareSchema(Database& db, const Options& options) {
  db.exec("PRAGMA journal_mode=" + options.journal);
  // In WAL mode NORMAL leaves syncing to checkpoints, while FULL with a rollback journal syncs at
  // every commit, so figures from the two journal modes are not comparable.
  db.exec(options.journal == "wal" ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
  db.exec(
      "CREATE TABLE balances(citizen TEXT PRIMARY KEY, amount INTEGER NOT NULL, version INTEGER "
      "NOT NULL DEFAULT 0);"
      "CREATE TABLE transactions(id INTEGER PRIMARY KEY, sender TEXT NOT NULL, recipient TEXT NOT "
      "NULL, amount INTEGER NOT NULL, memo TEXT, created_at INTEGER NOT NULL);"
      "CREATE INDEX transactions_sender ON transactions(sender, created_at);");
}

// Citizen ids as the ledger stores them (64 hex characters), made once so that hashing is not
// part of what is measured.
const std::string& citizen(int i) {
  static const auto ids = [] {
    std::vector<std::string> out;
    for (int n = 0; n < 997; ++n)
      out.push_back(mox::crypto::sha256Hex("citizen-" + std::to_string(n)));
    return out;
  }();
  // Ids repeat every 997 and i must not be negative. Neighbours still differ at the wrap:
  // citizen(996) is the last id, citizen(997) the first again.
  return ids[static_cast<std::size_t>(i % 997)];
}

// Takes the database by value, so the plain one is gone before main opens the encrypted one.
Figures run(Database db, const Options& options) {
  prepareSchema(db, options);
  Figures figures;

  auto insert = db.prepare(
      "INSERT INTO transactions(sender, recipient, amount, memo, created_at) VALUES (?1, ?2, ?3, "
      "?4, ?5)");
  auto start = Clock::now();
  db.exec("BEGIN");
  for (int i = 0; i < options.rows; ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert.reset();
    insert.bindAll(citizen(i), citizen(i + 1), i % 1000, "transfer number " + std::to_string(i),
                   1700000000 + i);
    while (insert.step()) {
    }
    // 2500 rows commit after i = 999 and i = 1999, and the COMMIT below the loop takes the last
    // 500. With an exact multiple of 1000 that last transaction is empty.
    if (i % 1000 == 999) db.exec("COMMIT; BEGIN");
  }
  db.exec("COMMIT");
  figures.insertsPerSecond = options.rows / seconds(start);

  // Transaction 0 creates citizen 0 at -5 and citizen 7 at +5, both at version 0; transaction 7
  // then takes citizen 7 to 0 at version 1. Balances may go negative, but their sum stays 0.
  auto upsert = db.prepare(
      "INSERT INTO balances(citizen, amount) VALUES (?1, ?2) ON CONFLICT(citizen) DO UPDATE SET "
      "amount = amount + excluded.amount, version = version + 1");
  start = Clock::now();
  for (int i = 0; i < options.transactions; ++i) {
    mox::sqlite::Transaction tx(db);
    upsert.reset();
    upsert.bindAll(citizen(i), -5);
    while (upsert.step()) {
    }
    upsert.reset();
    upsert.bindAll(citizen(i + 7), 5);
    while (upsert.step()) {
    }
    insert.reset();
    insert.bindAll(citizen(i), citizen(i + 7), 5, "small", 1800000000 + i);
    while (insert.step()) {
    }
    tx.commit();
  }
  figures.transactionsPerSecond = options.transactions / seconds(start);
  return figures;
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Every flag takes a value, so a trailing flag is refused.
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--rows") {
      options.rows = std::atoi(value);
    } else if (arg == "--transactions") {
      options.transactions = std::atoi(value);
    } else if (arg == "--dir") {
      options.dir = value;
    } else if (arg == "--journal") {
      options.journal = value;
    } else {
      return false;
    }
  }
  // atoi gives 0 for text without a number, so "--rows abc" is refused here.
  return options.rows > 0 && options.transactions > 0 &&
         (options.journal == "wal" || options.journal == "delete");
}

// A journal left by an interrupted run must go with its database, or SQLite could try to apply it
// to the new file. Files that do not exist are passed over.
void removeDatabase(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(std::filesystem::path(path).concat(suffix));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (mox::util::answerHelp(argc, argv, kUsage)) return 0;
  Options options;
  if (!parse(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  bool ownDir = false;
  if (options.dir.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mox-bench-node-db-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) return 1;
    options.dir = pattern;
    ownDir = true;
  }
  const auto plainPath = options.dir / "plain.db";
  const auto encryptedPath = options.dir / "encrypted.db";
  // A plain.db or encrypted.db already in a folder given with --dir is deleted here.
  removeDatabase(plainPath);
  removeDatabase(encryptedPath);

  int status = 0;
  try {
    const auto key = mox::crypto::randomBytes(mox::node::storage::kDatabaseKeySize);
    // The view has a fixed size of 32 and points into key, which must hold that many bytes and
    // outlive the encrypted run.
    const std::span<const std::uint8_t, 32> keyView(key.data(), 32);
    const Figures plain = run(Database::open(plainPath), options);
    const Figures encrypted =
        run(mox::node::storage::openEncryptedDatabase(encryptedPath, keyView), options);

    std::printf(
        "node.db benchmark: %d rows inserted in transactions of 1000, %d small "
        "transactions (journal %s)\n",
        options.rows, options.transactions, options.journal.c_str());
    std::printf("%-22s %14s %14s %8s\n", "", "plain", "encrypted", "ratio");
    std::printf("%-22s %14.0f %14.0f %7.0f%%\n", "inserts/s", plain.insertsPerSecond,
                encrypted.insertsPerSecond,
                100.0 * encrypted.insertsPerSecond / plain.insertsPerSecond);
    std::printf("%-22s %14.0f %14.0f %7.0f%%\n", "small transactions/s",
                plain.transactionsPerSecond, encrypted.transactionsPerSecond,
                100.0 * encrypted.transactionsPerSecond / plain.transactionsPerSecond);
    std::printf("target: encrypted at least 40%% of plain\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  removeDatabase(plainPath);
  removeDatabase(encryptedPath);
  // A folder given with --dir stays, with whatever else it holds.
  if (ownDir) std::filesystem::remove_all(options.dir);
  return status;
}
