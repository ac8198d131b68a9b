#pragma once
// What external-site sign-in keeps in the node database: the registered platforms (sites),
// the sign-in sessions a site opened (pairings by six-digit code and sign-ins by challenge),
// the pairing codes, and the links between a citizen and a site with the check value of the
// site password. Records arrive from peers as well as from this node's own requests; each is
// kept once under its natural key.
//
// Every function runs inside whatever transaction its caller holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"

namespace mox::node::site_login {

using json::Json;

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kVerified = "verified";
inline constexpr std::string_view kPairing = "pairing";
inline constexpr std::string_view kSignIn = "signin";

void ensureSchema(sqlite::Database& db);

// Platforms: {platform_id, domain, return_url, owner_id, x25519_pubkey_hex, callback_secret,
// registered_at, expires_at, signature, signed_at}: the owner's signature of the registration.
std::optional<Json> platformById(sqlite::Database& db, std::string_view platformId);
std::optional<Json> platformByDomain(sqlite::Database& db, std::string_view domain);
void savePlatform(sqlite::Database& db, const Json& platform);

// Sessions: {session_id, platform_id, kind, challenge, status, quendal_id, palm_name,
// issued_at, expires_at, verified_at, approval, approved_at}: the citizen's signature that
// verified it, and the time it signed for a pairing.
std::optional<Json> session(sqlite::Database& db, std::string_view sessionId);
// Inserts a new session, or moves a known one forward (pending → verified); a verified session
// never goes back to pending.
void saveSession(sqlite::Database& db, const Json& session);

// Pairing codes: {code, session_id, platform_id, used, expires_at}.
std::optional<Json> pairingCode(sqlite::Database& db, std::string_view code);
std::optional<Json> pairingCodeOfSession(sqlite::Database& db, std::string_view sessionId);
// True when the code belongs to an unused code that has not expired at `nowMs`.
bool codeIsLive(sqlite::Database& db, std::string_view code, std::int64_t nowMs);
// Takes the code (a spent or expired holder of the same digits is replaced); a used code stays
// used.
void savePairingCode(sqlite::Database& db, const Json& code);
void markCodeUsed(sqlite::Database& db, std::string_view sessionId);
// Ends a code's lifetime now.
void expirePairingCode(sqlite::Database& db, std::string_view code, std::int64_t nowMs);

// Links: {quendal_id, platform_id, password_verifier, issued_at, failed_checks, locked_until,
// session_id, approval, approved_at}: the pairing the citizen signed that made it.
std::optional<Json> link(sqlite::Database& db, std::string_view citizenId,
                         std::string_view platformId);
// The first link of a citizen to a site is kept; a later one for the same pair is ignored.
void saveLink(sqlite::Database& db, const Json& link);
void recordPasswordCheck(sqlite::Database& db, std::string_view citizenId,
                         std::string_view platformId, std::int64_t failedChecks,
                         std::int64_t lockedUntil);

// A value of this node's own, kept across restarts (the site key).
std::optional<std::string> ownValue(sqlite::Database& db, std::string_view name);
void setOwnValue(sqlite::Database& db, std::string_view name, std::string_view value);

}  // namespace mox::node::site_login
