#pragma once
// Small pieces shared by the messaging, group and forum engines: where their tables live, how
// client-made record ids are checked, and how request fields are read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "storage/database_source.h"

namespace mox::node {

// Ids that clients make for messages, groups, posts and replies: 8 to 64 letters, digits, "_"
// or "-". Anything else could smuggle separators or unbounded text into keys.
bool isValidRecordId(std::string_view id);

// The first of `keys` that holds a non-empty text.
std::optional<std::string> firstText(const json::Json& frame,
                                     std::initializer_list<std::string_view> keys);

// A time in ms from the first of `keys` holding a number (fractions dropped).
std::optional<std::int64_t> firstMillis(const json::Json& frame,
                                        std::initializer_list<std::string_view> keys);

// Length as the app counts text (UTF-16 code units), so limits agree on both sides.
std::size_t utf16Length(std::string_view utf8);

// At most `limit` characters of `utf8`, never cutting one in half.
std::string cutToCharacters(std::string_view utf8, std::size_t limit);

// "PREFIX-" followed by 16 random upper-case hex characters.
std::string makeRecordId(std::string_view prefix);

// Creates a store's tables the first time it touches a given database object.
class SchemaGuard {
 public:
  using Create = std::function<void(sqlite::Database&)>;
  SchemaGuard(DatabaseSource source, Create create)
      : _source(std::move(source)), _create(std::move(create)) {}
  sqlite::Database& operator()() {
    auto& db = _source();
    if (_prepared != &db) {
      _create(db);
      _prepared = &db;
    }
    return db;
  }

 private:
  DatabaseSource _source;
  Create _create;
  const sqlite::Database* _prepared = nullptr;
};

}  // namespace mox::node
