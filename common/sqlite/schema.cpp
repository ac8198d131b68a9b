/*
 * Brings a database's schema up to date and checks or escapes text bound for SQL. migrate
 * validates and sorts the whole step list before it opens a transaction, so a bad list throws with
 * the database untouched. The column helpers put table and column names into SQL text only after
 * isValidIdentifier accepts them.
 */
#include <algorithm>
#include <set>

#include "common/sqlite/sqlite.h"

namespace mox::sqlite {

int migrate(Database& db, const std::vector<Migration>& steps) {
  std::vector<const Migration*> ordered;
  std::set<int> seen;
  for (const Migration& step : steps) {
    // A new database has user_version 0, so a step numbered 0 would be skipped forever below.
    if (step.version <= 0) throw std::invalid_argument("migration versions must be positive");
    if (!seen.insert(step.version).second) {
      throw std::invalid_argument("duplicate migration version " + std::to_string(step.version));
    }
    ordered.push_back(&step);
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const Migration* a, const Migration* b) { return a->version < b->version; });

  // IMMEDIATE: read user_version under the write lock, so two processes starting together
  // cannot both decide to run the same steps.
  Transaction tx(db, TransactionMode::Immediate);
  const int current = db.userVersion();
  int reached = current;
  for (const Migration* step : ordered) {
    // With user_version 2 and steps 3, 1, 2, only step 3 runs and reached becomes 3.
    if (step->version <= current) continue;
    if (!step->sql.empty()) db.exec(step->sql);
    if (step->apply) step->apply(db);
    reached = step->version;
  }
  // Written inside the transaction, so a step that throws rolls this number back too.
  if (reached != current) db.setUserVersion(reached);
  tx.commit();
  return reached;
}

bool isValidIdentifier(std::string_view name) {
  if (name.empty()) return false;
  const auto alpha = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  if (!alpha(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

bool hasColumn(Database& db, std::string_view table, std::string_view column) {
  if (!isValidIdentifier(table) || !isValidIdentifier(column)) {
    throw std::invalid_argument("not a plain SQL identifier");
  }
  // A missing table gives no rows, hence false; NOCASE because SQLite column names ignore ASCII
  // case.
  return db
      .queryOne("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE", table, column)
      .has_value();
}

bool addColumnIfMissing(Database& db, std::string_view table, std::string_view column,
                        std::string_view declaration) {
  if (hasColumn(db, table, column)) return false;
  // Names were checked above and are quoted; a missing table fails here with "no such table".
  std::string sql = "ALTER TABLE \"" + std::string(table) + "\" ADD COLUMN \"" +
                    std::string(column) + "\" " + std::string(declaration);
  db.execute(sql);
  return true;
}

std::string escapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash is escaped too, or it would act as the escape itself: 5%_a becomes 5\%\_a.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace mox::sqlite
