#pragma once
// What this node checks before it takes a sign-in record from a peer, all here: a site's
// registration (a new one, a renewal, a new owner) only with its owner's signature over what
// the record says, and a session marked verified only with the citizen's signed approval of that
// session. A node's word is never enough, so one hostile peer can neither take a site's domain
// nor sign a citizen in anywhere.

#include <cstdint>
#include <string>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "mesh/peer_refusals.h"

namespace mox::node::site_login {

// How far a signature's time may lie from the record made on it (clocks differ).
inline constexpr std::int64_t kSignedSkewMs = 10 * 60'000;

// The text a citizen signs to register `domain` (cleaned) with `returnUrl` and the X25519 key
// that will open its secret.
std::string registrationText(std::string_view domain, std::string_view returnUrl,
                             std::string_view ownerId, std::string_view pubHex,
                             std::int64_t timestamp);
// The text a citizen signs to confirm a pairing with a site.
std::string pairingText(std::string_view sessionId, std::string_view citizenId,
                        std::string_view domain, std::int64_t timestamp);
// The text a citizen signs to approve a sign-in.
std::string signInText(std::string_view sessionId, std::string_view challenge);

// Whether a PLATFORM_REGISTER frame carries `citizenId`'s registration signature: such a frame
// is signed over its own fields, not as an envelope, and is the request its fee is paid on.
bool registrationSigned(const json::Json& frame, std::string_view citizenId,
                        crypto::ByteView publicKey);

// A peer's platform record against the one held for its domain, if any: signed by its owner
// (`signature` over registrationText at `signed_at`), registered when it was signed, for no
// longer than this node's fee period, and not a domain another citizen holds unexpired.
mesh::RecordCheck checkPlatform(sqlite::Database& db, const json::Json& platform,
                                std::int64_t nowMs);

// A peer's session marked verified: the citizen named approved it (`approval`, over the
// pairing or sign-in text of this session and the site held here).
mesh::RecordCheck checkVerifiedSession(sqlite::Database& db, const json::Json& session);

// A peer's link of a citizen to a site: the citizen's signed pairing (`approval` over the
// pairing text of `session_id` and the site held here, at `approved_at`).
mesh::RecordCheck checkLink(sqlite::Database& db, const json::Json& link);

}  // namespace mox::node::site_login
