/*
 * Keeps sign-in state in SQLite and hands rows back as Json keyed by column name. Since the same
 * record can arrive more than once, from peers or from this node, the merge rules sit in the write
 * statements: a platform is overwritten, a session only moves from pending to verified, a code
 * only goes from unused to used, and the first link stays. ensureSchema has to run before the
 * other functions, which expect its tables and added columns.
 */
#include "site_login/site_login_store.h"

namespace mox::node::site_login {

// Can be run on each start: existing tables and columns are left as they are.
void ensureSchema(sqlite::Database& db) {
  db.exec(R"(
CREATE TABLE IF NOT EXISTS platforms (
  platform_id TEXT PRIMARY KEY,
  domain TEXT NOT NULL UNIQUE,
  return_url TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  x25519_pubkey_hex TEXT NOT NULL,
  callback_secret TEXT NOT NULL,
  registered_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS login_sessions (
  session_id TEXT PRIMARY KEY,
  platform_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  challenge TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  quendal_id TEXT NOT NULL DEFAULT '',
  palm_name TEXT NOT NULL DEFAULT '',
  issued_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  verified_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS pairing_codes (
  code TEXT PRIMARY KEY,
  session_id TEXT NOT NULL UNIQUE,
  platform_id TEXT NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS site_links (
  quendal_id TEXT NOT NULL,
  platform_id TEXT NOT NULL,
  password_verifier TEXT NOT NULL DEFAULT '',
  issued_at INTEGER NOT NULL,
  failed_checks INTEGER NOT NULL DEFAULT 0,
  locked_until INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (quendal_id, platform_id));
CREATE TABLE IF NOT EXISTS site_login_values (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL);
)");
  // What a peer checks a registration and a verified session by: the citizen's signatures.
  sqlite::addColumnIfMissing(db, "platforms", "signature", "TEXT NOT NULL DEFAULT ''");
  // CREATE TABLE IF NOT EXISTS does not alter a table that already exists, so later columns are
  // added one by one. SQLite needs the non-null default to add a NOT NULL column to a table with
  // rows.
  sqlite::addColumnIfMissing(db, "platforms", "signed_at", "INTEGER NOT NULL DEFAULT 0");
  sqlite::addColumnIfMissing(db, "login_sessions", "approval", "TEXT NOT NULL DEFAULT ''");
  sqlite::addColumnIfMissing(db, "login_sessions", "approved_at", "INTEGER NOT NULL DEFAULT 0");
  sqlite::addColumnIfMissing(db, "site_links", "session_id", "TEXT NOT NULL DEFAULT ''");
  sqlite::addColumnIfMissing(db, "site_links", "approval", "TEXT NOT NULL DEFAULT ''");
  sqlite::addColumnIfMissing(db, "site_links", "approved_at", "INTEGER NOT NULL DEFAULT 0");
}

std::optional<Json> platformById(sqlite::Database& db, std::string_view platformId) {
  return db.queryOne("SELECT * FROM platforms WHERE platform_id = ?1", platformId);
}

std::optional<Json> platformByDomain(sqlite::Database& db, std::string_view domain) {
  return db.queryOne("SELECT * FROM platforms WHERE domain = ?1", domain);
}

// Only a clash on platform_id becomes an update, and the domain is not among the updated columns.
// Id and domain must therefore belong together: a known domain under a different id breaks the
// UNIQUE constraint instead. The update replaces callback_secret too, so the caller decides which
// secret survives a renewal.
void savePlatform(sqlite::Database& db, const Json& p) {
  db.execute(
      "INSERT INTO platforms (platform_id, domain, return_url, owner_id, x25519_pubkey_hex, "
      "callback_secret, registered_at, expires_at, signature, signed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
      "ON CONFLICT (platform_id) DO UPDATE SET return_url = ?3, owner_id = ?4, "
      "x25519_pubkey_hex = ?5, callback_secret = ?6, registered_at = ?7, expires_at = ?8, "
      "signature = ?9, signed_at = ?10",
      json::getString(p, "platform_id"), json::getString(p, "domain"),
      json::getString(p, "return_url"), json::getString(p, "owner_id"),
      json::getString(p, "x25519_pubkey_hex"), json::getString(p, "callback_secret"),
      json::getInt(p, "registered_at"), json::getInt(p, "expires_at"),
      json::getString(p, "signature"), json::getInt(p, "signed_at"));
}

std::optional<Json> session(sqlite::Database& db, std::string_view sessionId) {
  return db.queryOne("SELECT * FROM login_sessions WHERE session_id = ?1", sessionId);
}

// The WHERE clause lets an update through only from pending to verified. A repeated pending record
// changes nothing, and a second verified one cannot replace the first citizen or approval. The
// site, kind, challenge and expiry stay as first inserted even when the session moves forward.
void saveSession(sqlite::Database& db, const Json& s) {
  db.execute(
      "INSERT INTO login_sessions (session_id, platform_id, kind, challenge, status, quendal_id, "
      "palm_name, issued_at, expires_at, verified_at, approval, approved_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT (session_id) DO UPDATE SET status = ?5, quendal_id = ?6, palm_name = ?7, "
      "verified_at = ?10, approval = ?11, approved_at = ?12 "
      "WHERE login_sessions.status = 'pending' AND ?5 = 'verified'",
      json::getString(s, "session_id"), json::getString(s, "platform_id"),
      json::getString(s, "kind"), json::getString(s, "challenge"), json::getString(s, "status"),
      json::getString(s, "quendal_id"), json::getString(s, "palm_name"),
      json::getInt(s, "issued_at"), json::getInt(s, "expires_at"), json::getInt(s, "verified_at"),
      json::getString(s, "approval"), json::getInt(s, "approved_at"));
}

std::optional<Json> pairingCode(sqlite::Database& db, std::string_view code) {
  return db.queryOne("SELECT * FROM pairing_codes WHERE code = ?1", code);
}

std::optional<Json> pairingCodeOfSession(sqlite::Database& db, std::string_view sessionId) {
  return db.queryOne("SELECT * FROM pairing_codes WHERE session_id = ?1", sessionId);
}

// The expiry is exclusive: a code with expires_at equal to nowMs is already dead.
bool codeIsLive(sqlite::Database& db, std::string_view code, std::int64_t nowMs) {
  return db
      .queryOne(
          "SELECT 1 AS x FROM pairing_codes WHERE code = ?1 AND used = 0 AND "
          "expires_at > ?2",
          code, nowMs)
      .has_value();
}

void savePairingCode(sqlite::Database& db, const Json& c) {
  const auto sessionId = json::getString(c, "session_id");
  // A session keeps its first code; a repeat can only mark it used. Without this early return, a
  // late record with used = 0 would replace the row and revive a spent code.
  if (pairingCodeOfSession(db, sessionId)) {
    if (json::getInt(c, "used") != 0) markCodeUsed(db, sessionId);
    return;
  }
  // Replaces whichever row holds the same digits without looking at its state, so a caller that
  // must not displace a live code has to ask codeIsLive first.
  db.execute(
      "INSERT OR REPLACE INTO pairing_codes (code, session_id, platform_id, used, expires_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      json::getString(c, "code"), sessionId, json::getString(c, "platform_id"),
      json::getInt(c, "used"), json::getInt(c, "expires_at"));
}

// Goes by session rather than by code, because the same digits may since have passed to another
// session, whose code must stay unused.
void markCodeUsed(sqlite::Database& db, std::string_view sessionId) {
  db.execute("UPDATE pairing_codes SET used = 1 WHERE session_id = ?1", sessionId);
}

// MIN only ever shortens a lifetime: at nowMs 120,000 an expiry of 300,000 becomes 120,000, while
// one of 100,000 stays. Since codeIsLive wants a later expiry, the code is dead at once.
void expirePairingCode(sqlite::Database& db, std::string_view code, std::int64_t nowMs) {
  db.execute("UPDATE pairing_codes SET expires_at = MIN(expires_at, ?2) WHERE code = ?1", code,
             nowMs);
}

std::optional<Json> link(sqlite::Database& db, std::string_view citizenId,
                         std::string_view platformId) {
  return db.queryOne("SELECT * FROM site_links WHERE quendal_id = ?1 AND platform_id = ?2",
                     citizenId, platformId);
}

// failed_checks and locked_until are not taken from the record; a new link starts with both at 0,
// so a peer's count of misses does not carry over. A repeat leaves the verifier and the local
// counts untouched.
void saveLink(sqlite::Database& db, const Json& l) {
  db.execute(
      "INSERT OR IGNORE INTO site_links (quendal_id, platform_id, password_verifier, issued_at, "
      "session_id, approval, approved_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      json::getString(l, "quendal_id"), json::getString(l, "platform_id"),
      json::getString(l, "password_verifier"), json::getInt(l, "issued_at"),
      json::getString(l, "session_id"), json::getString(l, "approval"),
      json::getInt(l, "approved_at"));
}

// Stores the values given rather than adding to them, so the caller works out the new count from
// the link it read. A pair with no link is left without one.
void recordPasswordCheck(sqlite::Database& db, std::string_view citizenId,
                         std::string_view platformId, std::int64_t failedChecks,
                         std::int64_t lockedUntil) {
  db.execute(
      "UPDATE site_links SET failed_checks = ?3, locked_until = ?4 WHERE quendal_id = ?1 AND "
      "platform_id = ?2",
      citizenId, platformId, failedChecks, lockedUntil);
}

// Nothing means the name was never stored, which differs from a stored empty value.
std::optional<std::string> ownValue(sqlite::Database& db, std::string_view name) {
  auto row = db.queryOne("SELECT value FROM site_login_values WHERE name = ?1", name);
  if (!row) return std::nullopt;
  return json::getString(*row, "value");
}

void setOwnValue(sqlite::Database& db, std::string_view name, std::string_view value) {
  db.execute("INSERT OR REPLACE INTO site_login_values (name, value) VALUES (?1, ?2)", name, value);
}

}  // namespace mox::node::site_login
