#pragma once
// A small RAII wrapper over the SQLite C API. Values always travel as bound parameters: no
// caller ever builds SQL text out of data. Every failure throws `Error` carrying SQLite's
// (extended) result code, so callers can tell a busy database from a wrong key
// (SQLITE_NOTADB, "file is not a database") from a broken constraint.
//
// Not thread-safe by itself: a Database and its Statements belong to one thread at a time.
//
// Each Database keeps its prepared statements keyed by SQL text (see Database::cached), so
// the query helpers do not parse the same text again on every call. Program-written constant
// text caches well; values always go in as bound parameters.

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json/json.h"

namespace mox::sqlite {

using Json = mox::json::Json;
using Blob = std::vector<std::uint8_t>;

namespace detail {
class StatementCache;
struct CacheEntry;
}  // namespace detail

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), _code(code) {}
  int code() const noexcept { return _code; }  // extended code (e.g. SQLITE_BUSY_SNAPSHOT)
  int primaryCode() const noexcept { return _code & 0xff; }  // SQLITE_BUSY, SQLITE_NOTADB, ...

 private:
  int _code;
};

struct OpenOptions {
  bool readOnly = false;
  bool create = true;  // create the file when missing (ignored when readOnly)
  std::optional<std::string> vfsName = std::nullopt;  // a registered VFS; else the default
  int busyTimeoutMs = 5000;
  // Read the schema right after opening, so a file that is not a database (or an encrypted
  // one opened with the wrong key) fails in open() instead of at the first statement.
  bool verify = false;
  // The connection is only ever used by one thread at a time: it takes no lock of its own
  // around each call.
  bool oneThreadAtATime = false;
};

// A prepared statement. One from Database::prepare is finalised when destroyed; one from
// Database::cached goes back to its database's cache instead, reset and with its bindings
// cleared.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // ---- binding: indexes start at 1; names carry their prefix (":id", "@id", "$id") or not
  // (then ":id", "@id" and "$id" are tried in turn). Text and blobs are copied.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text);  // nullptr binds NULL
  Statement& bind(int index, std::span<const std::uint8_t> blob);
  Statement& bind(int index, const Blob& blob) {
    return bind(index, std::span<const std::uint8_t>(blob));
  }
  // Scalars only: null, bool, numbers, text, binary. Arrays and objects throw SQLITE_MISMATCH
  // (store their json::compact text explicitly instead).
  Statement& bind(int index, const Json& value);
  // Every integer type and bool (bool binds 0/1). Unsigned values above INT64_MAX throw.
  template <class T>
  requires std::integral<T> Statement& bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
                  sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) _throwRange(index);
    }
    return _bindInt(index, static_cast<std::int64_t>(value));
  }
  // An empty optional binds NULL.
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  template <class T>
  Statement& bind(std::string_view name, T&& value) {
    return bind(parameterIndex(name), std::forward<T>(value));
  }
  // Binds the values to parameters 1, 2, ... in order.
  template <class... Args>
  Statement& bindAll(const Args&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }
  int parameterIndex(std::string_view name) const;  // throws SQLITE_RANGE when unknown
  int parameterCount() const;
  void clearBindings();

  // ---- running
  bool step();   // true: a row is ready; false: done
  void reset();  // ready to run again; bindings stay

  // ---- columns of the current row (indexes start at 0)
  int columnCount() const;
  std::string columnName(int index) const;
  std::optional<int> columnIndex(std::string_view name) const;
  int columnType(
      int index) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  bool columnIsNull(int index) const;
  std::int64_t columnInt64(int index) const;
  double columnDouble(int index) const;
  std::string columnText(int index) const;  // "" for NULL
  Blob columnBlob(int index) const;         // empty for NULL
  // One column as Json: integer, real, text, null; a blob as lower-case hex text.
  Json columnJson(int index) const;
  // The row as an object keyed by column names in column order (alias duplicate names: the
  // last one wins). Blobs are lower-case hex text.
  Json rowAsJson() const;

  sqlite3_stmt* raw() const noexcept { return _stmt; }
  std::string sql() const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : _db(db), _stmt(stmt) {}
  void _release() noexcept;  // back to the cache, or finalised
  Statement& _bindInt(int index, std::int64_t value);
  [[noreturn]] void _throwRange(int index) const;
  void _check(int rc) const;
  sqlite3_stmt* _live() const;

  sqlite3* _db = nullptr;
  sqlite3_stmt* _stmt = nullptr;
  // Set for a statement lent by the cache. Weak: a statement that outlives its Database's
  // close finds the cache gone and finalises itself.
  std::weak_ptr<detail::StatementCache> _cache;
  detail::CacheEntry* _entry = nullptr;
};

class Database {
 public:
  Database() = default;  // closed; every call but isOpen() throws SQLITE_MISUSE
  static Database open(const std::filesystem::path& path, const OpenOptions& options = {});
  // Takes ownership of a connection opened elsewhere (e.g. through a custom VFS); nullptr throws.
  static Database adopt(sqlite3* db);
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  bool isOpen() const noexcept { return _db != nullptr; }
  // Idempotent. Finalises the idle cached statements; statements still alive keep the
  // connection until they are destroyed (cached ones are then finalised, not kept).
  void close();

  // Runs one or more statements without parameters (schema text, pragmas).
  void exec(std::string_view sql);
  // Prepares exactly one statement; trailing text that holds another statement throws.
  // The statement is the caller's own and is never shared.
  Statement prepare(std::string_view sql);
  // A statement for `sql` lent from this connection's cache (prepared on first use). When the
  // Statement is destroyed or assigned over it goes back, reset and with its bindings
  // cleared: a half-read SELECT does not keep its read transaction open, and the next user
  // starts clean. Rules for callers:
  //  - `sql` is program-written text (values are bound), so each text is worth keeping;
  //  - while one is checked out, asking again for the same text prepares a second statement
  //    (a nested loop works, it just parses once more);
  //  - do not keep one beyond the Database's close(): it is then merely finalised when
  //    destroyed, and until then the connection stays open behind the scenes.
  // The cache holds at most kCachedStatements texts; the least recently used idle one makes
  // room for a new text.
  Statement cached(std::string_view sql);
  static constexpr std::size_t kCachedStatements = 256;

  // query, queryOne and execute take their statement from cached(), as does userVersion().
  // Runs `sql` with `params` bound to ?1, ?2, ... and returns every row as Json (rowAsJson).
  template <class... Args>
  std::vector<Json> query(std::string_view sql, const Args&... params) {
    Statement st = cached(sql);
    st.bindAll(params...);
    std::vector<Json> rows;
    while (st.step()) rows.push_back(st.rowAsJson());
    return rows;
  }
  // The first row, or nullopt when there is none.
  template <class... Args>
  std::optional<Json> queryOne(std::string_view sql, const Args&... params) {
    Statement st = cached(sql);
    st.bindAll(params...);
    if (!st.step()) return std::nullopt;
    return st.rowAsJson();
  }
  // Runs `sql` with bound `params` to the end and returns the number of rows changed.
  template <class... Args>
  std::int64_t execute(std::string_view sql, const Args&... params) {
    Statement st = cached(sql);
    st.bindAll(params...);
    while (st.step()) {
    }
    return changes();
  }

  std::int64_t lastInsertRowId() const;
  std::int64_t changes() const;
  bool inTransaction() const;
  int userVersion();
  void setUserVersion(int version);
  sqlite3* raw() const noexcept { return _db; }

 private:
  explicit Database(sqlite3* db);
  sqlite3* _live() const;
  Statement _prepare(std::string_view sql, unsigned flags);

  friend class Transaction;
  void _run(std::string_view sql);  // one statement without parameters, from the cache

  sqlite3* _db = nullptr;
  // Behind a pointer so it moves with the Database and lent statements can see it go away.
  std::shared_ptr<detail::StatementCache> _cache;
  int _savepoints = 0;  // Transactions open as savepoints (see Transaction)
};

enum class TransactionMode { Deferred, Immediate, Exclusive };

// BEGIN (IMMEDIATE by default) on construction; ROLLBACK in the destructor unless commit()
// ran. Inside an open transaction it nests as a SAVEPOINT, so helpers that need atomicity
// compose with callers that already hold a transaction. Transactions nest strictly (each ends
// before the one around it), so a savepoint is named by its depth: the few texts stay
// prepared instead of being parsed for every savepoint.
class Transaction {
 public:
  explicit Transaction(Database& db, TransactionMode mode = TransactionMode::Immediate);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();
  void rollback();
  bool active() const noexcept { return !_done; }

 private:
  Database& _db;
  int _depth = 0;  // 0 for a top-level transaction
  bool _done = false;
};

// ---- schema ----------------------------------------------------------------------------

// One schema step: `sql` (may hold several statements) runs first, then `apply` when set.
// Neither may open or end a transaction of its own.
struct Migration {
  int version = 0;
  std::string sql = {};
  std::function<void(Database&)> apply = nullptr;
};

// Brings the database from its `PRAGMA user_version` to the highest step's version, running
// every step above the current version in ascending order, all in one transaction: either
// every step and the new user_version land, or nothing does. A database already at or above
// the highest version is left alone. Returns the user_version afterwards. Versions must be
// positive and distinct (std::invalid_argument otherwise).
int migrate(Database& db, const std::vector<Migration>& steps);

// True for names of the form [A-Za-z_][A-Za-z0-9_]*: the only table and column names these
// helpers put into SQL text.
bool isValidIdentifier(std::string_view name);

bool hasColumn(Database& db, std::string_view table, std::string_view column);

// Adds `column` to `table` unless it is already there (engines add missing columns as they
// start). `declaration` is the column's type and constraints ("INTEGER NOT NULL DEFAULT 0"),
// written by the program, never taken from outside input. Returns true when it added the
// column. Invalid names throw std::invalid_argument.
bool addColumnIfMissing(Database& db, std::string_view table, std::string_view column,
                        std::string_view declaration);

// Escapes %, _ and \ with a backslash, for `... LIKE ?1 ESCAPE '\'`.
std::string escapeLike(std::string_view text);

}  // namespace mox::sqlite
