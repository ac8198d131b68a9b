#include "common/sqlite/sqlite.h"

#include <functional>
#include <unordered_map>
#include <utility>

namespace mox::sqlite {
namespace detail {

struct CacheEntry {
  sqlite3_stmt* idle = nullptr;  // ready for the next user; null while lent out
  int lent = 0;                  // statements of this text alive right now
  std::uint64_t lastUse = 0;
};

// The prepared statements of one connection, keyed by SQL text. Entries are only ever
// erased while none of their statements is lent, so a lent statement's entry stays put.
class StatementCache {
 public:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, CacheEntry, Hash, std::equal_to<>> entries;
  std::uint64_t clock = 0;

  // The entry for a new text, making room by dropping the least recently used idle one;
  // null when every entry is lent out (the statement is then simply not cached).
  CacheEntry* admit(std::string_view sql) {
    if (entries.size() >= Database::kCachedStatements) {
      auto oldest = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.lent == 0 &&
            (oldest == entries.end() || it->second.lastUse < oldest->second.lastUse)) {
          oldest = it;
        }
      }
      if (oldest == entries.end()) return nullptr;
      sqlite3_finalize(oldest->second.idle);
      entries.erase(oldest);
    }
    return &entries.emplace(std::string(sql), CacheEntry{}).first->second;
  }

  void giveBack(CacheEntry& entry, sqlite3_stmt* stmt) noexcept {
    --entry.lent;
    if (entry.idle) {
      sqlite3_finalize(stmt);  // a second copy made while the first was lent: keep one
      return;
    }
    // An unfinished read would keep its read transaction (and locks) open, and the next
    // user must not inherit values bound here.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    entry.idle = stmt;
  }

  void finalizeIdle() noexcept {
    for (auto& [sql, entry] : entries) sqlite3_finalize(std::exchange(entry.idle, nullptr));
  }
};

}  // namespace detail

namespace {

// The connection records the extended code and message of its last failing call; use them
// when they belong to `rc`, else fall back to the generic text of `rc`.
[[noreturn]] void throwFrom(sqlite3* db, int rc) {
  const int recorded = db ? sqlite3_extended_errcode(db) : rc;
  if (db && (recorded & 0xff) == (rc & 0xff)) throw Error(recorded, sqlite3_errmsg(db));
  throw Error(rc, sqlite3_errstr(rc));
}

[[noreturn]] void throwMisuse(const std::string& message) {
  throw Error(SQLITE_MISUSE, message);
}

bool isBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xF]);
  }
  return out;
}

}  // namespace

// ---- Statement --------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : _db(std::exchange(other._db, nullptr)),
      _stmt(std::exchange(other._stmt, nullptr)),
      _cache(std::move(other._cache)),
      _entry(std::exchange(other._entry, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    _release();
    _db = std::exchange(other._db, nullptr);
    _stmt = std::exchange(other._stmt, nullptr);
    _cache = std::move(other._cache);
    _entry = std::exchange(other._entry, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  _release();
}

void Statement::_release() noexcept {
  sqlite3_stmt* stmt = std::exchange(_stmt, nullptr);
  _db = nullptr;
  std::shared_ptr<detail::StatementCache> cache = _cache.lock();
  _cache.reset();
  detail::CacheEntry* entry = std::exchange(_entry, nullptr);
  if (cache && entry && stmt) {
    cache->giveBack(*entry, stmt);
  } else {
    sqlite3_finalize(stmt);  // own statement, or its database is closed
  }
}

sqlite3_stmt* Statement::_live() const {
  if (!_stmt) throwMisuse("statement is not prepared");
  return _stmt;
}

void Statement::_check(int rc) const {
  if (rc != SQLITE_OK) throwFrom(_db, rc);
}

void Statement::_throwRange(int index) const {
  throw Error(SQLITE_RANGE, "integer out of range for parameter " + std::to_string(index));
}

Statement& Statement::bind(int index, std::nullptr_t) {
  _check(sqlite3_bind_null(_live(), index));
  return *this;
}

Statement& Statement::_bindInt(int index, std::int64_t value) {
  _check(sqlite3_bind_int64(_live(), index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  _check(sqlite3_bind_double(_live(), index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text must stay an empty text.
  const char* data = text.data() ? text.data() : "";
  _check(sqlite3_bind_text64(_live(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const char* text) {
  return text ? bind(index, std::string_view(text)) : bind(index, nullptr);
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // Same trap as text: a null pointer binds NULL, so an empty blob is a zero-length zeroblob.
  if (blob.empty()) {
    _check(sqlite3_bind_zeroblob(_live(), index, 0));
  } else {
    _check(sqlite3_bind_blob64(_live(), index, blob.data(), blob.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

Statement& Statement::bind(int index, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return bind(index, nullptr);
    case Json::value_t::boolean:
      return _bindInt(index, value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      return _bindInt(index, value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return bind(index, value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return bind(index, value.get<double>());
    case Json::value_t::string:
      return bind(index, std::string_view(value.get_ref<const std::string&>()));
    case Json::value_t::binary: {
      const auto& bin = value.get_binary();
      return bind(index, std::span<const std::uint8_t>(bin.data(), bin.size()));
    }
    default:
      throw Error(SQLITE_MISMATCH, "cannot bind a JSON " + std::string(value.type_name()) +
                                       " to parameter " + std::to_string(index));
  }
}

int Statement::parameterIndex(std::string_view name) const {
  sqlite3_stmt* stmt = _live();
  std::string key(name);
  if (!key.empty() && (key[0] == ':' || key[0] == '@' || key[0] == '$' || key[0] == '?')) {
    if (int index = sqlite3_bind_parameter_index(stmt, key.c_str())) return index;
  } else {
    for (char prefix : {':', '@', '$'}) {
      if (int index = sqlite3_bind_parameter_index(stmt, (prefix + key).c_str())) return index;
    }
  }
  throw Error(SQLITE_RANGE, "no parameter named " + key);
}

int Statement::parameterCount() const {
  return sqlite3_bind_parameter_count(_live());
}

void Statement::clearBindings() {
  sqlite3_clear_bindings(_live());
}

bool Statement::step() {
  const int rc = sqlite3_step(_live());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Take the error the connection recorded, then reset so the statement can run again.
  try {
    throwFrom(_db, rc);
  } catch (...) {
    sqlite3_reset(_stmt);
    throw;
  }
}

void Statement::reset() {
  // sqlite3_reset repeats the last step's error; that error was already thrown from step().
  sqlite3_reset(_live());
}

int Statement::columnCount() const {
  return sqlite3_column_count(_live());
}

std::string Statement::columnName(int index) const {
  const char* name = sqlite3_column_name(_live(), index);
  if (!name) throw Error(SQLITE_RANGE, "no column " + std::to_string(index));
  return name;
}

std::optional<int> Statement::columnIndex(std::string_view name) const {
  const int count = columnCount();
  for (int i = 0; i < count; ++i) {
    const char* n = sqlite3_column_name(_stmt, i);
    if (n && name == n) return i;
  }
  return std::nullopt;
}

int Statement::columnType(int index) const {
  return sqlite3_column_type(_live(), index);
}

bool Statement::columnIsNull(int index) const {
  return columnType(index) == SQLITE_NULL;
}

std::int64_t Statement::columnInt64(int index) const {
  return sqlite3_column_int64(_live(), index);
}

double Statement::columnDouble(int index) const {
  return sqlite3_column_double(_live(), index);
}

std::string Statement::columnText(int index) const {
  const auto* text = sqlite3_column_text(_live(), index);
  if (!text) return {};
  const int size = sqlite3_column_bytes(_stmt, index);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Blob Statement::columnBlob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(_live(), index));
  const int size = sqlite3_column_bytes(_stmt, index);
  if (!data || size <= 0) return {};
  return Blob(data, data + size);
}

Json Statement::columnJson(int index) const {
  switch (columnType(index)) {
    case SQLITE_INTEGER:
      return columnInt64(index);
    case SQLITE_FLOAT:
      return columnDouble(index);
    case SQLITE_TEXT:
      return columnText(index);
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(_stmt, index));
      const int size = sqlite3_column_bytes(_stmt, index);
      return data ? toHex(data, static_cast<std::size_t>(size)) : std::string();
    }
    default:
      return nullptr;
  }
}

Json Statement::rowAsJson() const {
  Json row = Json::object();
  const int count = columnCount();
  for (int i = 0; i < count; ++i) row[columnName(i)] = columnJson(i);
  return row;
}

std::string Statement::sql() const {
  const char* text = sqlite3_sql(_live());
  return text ? text : "";
}

// ---- Database ---------------------------------------------------------------------------

Database Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = SQLITE_OPEN_EXRESCODE;
  if (options.readOnly) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  if (options.oneThreadAtATime) flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.string().c_str(), &raw, flags,
                                 options.vfsName ? options.vfsName->c_str() : nullptr);
  Database db(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) {
    const std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw Error(rc, message + ": " + path.string());
  }
  sqlite3_extended_result_codes(raw, 1);
  if (options.busyTimeoutMs > 0) sqlite3_busy_timeout(raw, options.busyTimeoutMs);
  if (options.verify) db.exec("SELECT count(*) FROM sqlite_schema");
  return db;
}

Database Database::adopt(sqlite3* db) {
  if (!db) throwMisuse("cannot adopt a null connection");
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::Database(sqlite3* db) : _db(db), _cache(std::make_shared<detail::StatementCache>()) {}

Database::Database(Database&& other) noexcept
    : _db(std::exchange(other._db, nullptr)),
      _cache(std::move(other._cache)),
      _savepoints(std::exchange(other._savepoints, 0)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    _db = std::exchange(other._db, nullptr);
    _cache = std::move(other._cache);
    _savepoints = std::exchange(other._savepoints, 0);
  }
  return *this;
}

Database::~Database() {
  close();
}

void Database::close() {
  // close_v2 defers the real close until the last statement is finalised, so a Statement
  // outliving its Database stays safe to destroy. Dropping the cache tells lent statements
  // to finalise themselves rather than come back.
  if (_cache) {
    _cache->finalizeIdle();
    _cache.reset();
  }
  if (_db) sqlite3_close_v2(std::exchange(_db, nullptr));
}

sqlite3* Database::_live() const {
  if (!_db) throwMisuse("database is closed");
  return _db;
}

void Database::exec(std::string_view sql) {
  sqlite3* db = _live();
  const std::string text(sql);
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throwFrom(db, rc);
}

Statement Database::prepare(std::string_view sql) {
  return _prepare(sql, 0);
}

Statement Database::cached(std::string_view sql) {
  _live();
  detail::StatementCache& cache = *_cache;
  auto it = cache.entries.find(sql);
  detail::CacheEntry* entry = nullptr;
  Statement st;
  if (it == cache.entries.end()) {
    st = _prepare(sql, SQLITE_PREPARE_PERSISTENT);  // checked before it takes a place
    entry = cache.admit(sql);
    if (!entry) return st;
  } else {
    entry = &it->second;
    // No idle copy means it is lent out (a nested use of the same text): make a second.
    st = entry->idle ? Statement(_db, std::exchange(entry->idle, nullptr))
                     : _prepare(sql, SQLITE_PREPARE_PERSISTENT);
  }
  ++entry->lent;
  entry->lastUse = ++cache.clock;
  st._cache = _cache;
  st._entry = entry;
  return st;
}

Statement Database::_prepare(std::string_view sql, unsigned flags) {
  sqlite3* db = _live();
  if (sql.size() > static_cast<std::size_t>(INT32_MAX))
    throw Error(SQLITE_TOOBIG, "statement too long");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) throwFrom(db, rc);
  if (!stmt) throwMisuse("no statement in SQL text");
  Statement result(db, stmt);
  // Text after the first statement would silently never run; refuse it unless it holds
  // nothing but whitespace, semicolons or comments.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!isBlank(rest)) {
    sqlite3_stmt* next = nullptr;
    const int rc2 =
        sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
    sqlite3_finalize(next);
    if (rc2 != SQLITE_OK || next) throwMisuse("prepare takes one statement: " + std::string(sql));
  }
  return result;
}

std::int64_t Database::lastInsertRowId() const {
  return sqlite3_last_insert_rowid(_live());
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(_live());
}

bool Database::inTransaction() const {
  return sqlite3_get_autocommit(_live()) == 0;
}

int Database::userVersion() {
  Statement st = cached("PRAGMA user_version");
  st.step();
  return static_cast<int>(st.columnInt64(0));
}

void Database::setUserVersion(int version) {
  // PRAGMA takes no bound parameters; the value is an int formatted here, never outside text.
  exec("PRAGMA user_version = " + std::to_string(version));
}

// ---- Transaction ------------------------------------------------------------------------

void Database::_run(std::string_view sql) {
  Statement st = cached(sql);
  while (st.step()) {
  }
}

namespace {

std::string savepointText(std::string_view verb, int depth) {
  std::string text(verb);
  text += " mox_tx_";
  text += std::to_string(depth);
  return text;
}

}  // namespace

Transaction::Transaction(Database& db, TransactionMode mode) : _db(db) {
  if (db.inTransaction()) {
    _depth = db._savepoints + 1;
    db._run(savepointText("SAVEPOINT", _depth));
    db._savepoints = _depth;
    return;
  }
  switch (mode) {
    case TransactionMode::Deferred:
      db._run("BEGIN DEFERRED");
      break;
    case TransactionMode::Immediate:
      db._run("BEGIN IMMEDIATE");
      break;
    case TransactionMode::Exclusive:
      db._run("BEGIN EXCLUSIVE");
      break;
  }
}

Transaction::~Transaction() {
  if (_done) return;
  try {
    rollback();
  } catch (...) {
    // A destructor must not throw; SQLite may already have rolled back on its own (e.g.
    // after SQLITE_FULL), which is the outcome we wanted anyway.
  }
}

void Transaction::commit() {
  if (_done) throwMisuse("transaction already finished");
  if (_depth == 0) {
    _db._run("COMMIT");
  } else {
    _db._run(savepointText("RELEASE", _depth));
    _db._savepoints = _depth - 1;
  }
  _done = true;
}

void Transaction::rollback() {
  if (_done) return;
  _done = true;
  if (_depth == 0) {
    if (_db.isOpen() && _db.inTransaction()) _db._run("ROLLBACK");
    return;
  }
  // The depth goes back first: a rollback that fails leaves no savepoint of this one open.
  _db._savepoints = _depth - 1;
  if (_db.isOpen() && _db.inTransaction()) {
    _db._run(savepointText("ROLLBACK TO", _depth));
    _db._run(savepointText("RELEASE", _depth));
  }
}

}  // namespace mox::sqlite
