/*
 * Decides whether a sign-in record from a peer may be taken, by rebuilding the text the citizen
 * signed and verifying the signature with the key this node holds for that citizen. The text
 * builders at the top are the shared ground: signer and checker must agree on them byte for byte.
 * A check answers wait when a key or site it needs is not held here, and refuse when the record
 * itself fails.
 */
#include "site_login/site_login_peer_checks.h"

#include <cstdlib>

#include "common/crypto/crypto.h"
#include "gateway/signed_requests.h"
#include "site_login/site_login_engine.h"
#include "site_login/site_login_store.h"
#include "storage/governance_params.h"

namespace mox::node::site_login {
namespace {

using json::Json;
using mesh::RecordCheck;

// 86,400,000 ms. The LL keeps the product in 64 bits, which a 365-day period (31,536,000,000 ms)
// needs.
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

// Whether the citizen's key, as this node holds it, signed `text`; nothing when no key is here.
std::optional<bool> signedBy(sqlite::Database& db, const std::string& citizenId,
                             std::string_view text, std::string_view signatureHex) {
  const auto key = citizenPublicKey(db, citizenId);
  // No key proves nothing against the record, so it is kept apart from a bad signature: callers
  // turn nothing into wait and false into refuse.
  if (!key) return std::nullopt;
  const auto signature = crypto::fromHex(signatureHex);
  return signature && signature->size() == crypto::kEd25519SignatureSize &&
         crypto::ed25519Verify(*key, crypto::asBytes(text), *signature);
}

}  // namespace

// The order, the separators and the prefix are part of what is signed. Changing any of them makes
// registrations already stored fail checkPlatform, which rebuilds this text from the record.
std::string registrationText(std::string_view domain, std::string_view returnUrl,
                             std::string_view ownerId, std::string_view pubHex,
                             std::int64_t timestamp) {
  return "mox-platform-register-v1|" + std::string(domain) + "|" + std::string(returnUrl) + "|" +
         std::string(ownerId) + "|" + std::string(pubHex) + "|" + std::to_string(timestamp);
}

// Session s1, citizen c7, domain shop.example and time 1000 give
// mox-link-v1-app:s1:c7:shop.example:1000. Verified pairings and links are both checked against
// this text, so one approval can back both records.
std::string pairingText(std::string_view sessionId, std::string_view citizenId,
                        std::string_view domain, std::int64_t timestamp) {
  return "mox-link-v1-app:" + std::string(sessionId) + ":" + std::string(citizenId) + ":" +
         std::string(domain) + ":" + std::to_string(timestamp);
}

std::string signInText(std::string_view sessionId, std::string_view challenge) {
  return std::string(sessionId) + ":" + std::string(challenge);
}

bool registrationSigned(const Json& frame, std::string_view citizenId, crypto::ByteView publicKey) {
  const auto at = frameSignedAt(frame);
  const auto signature = crypto::fromHex(json::getString(frame, "signature"));
  if (!at || !signature || json::getString(frame, "registering_quendal_id") != citizenId) {
    return false;
  }
  // The signature must cover the cleaned domain. checkPlatform uses the record's domain as it
  // stands, so a record has to carry that same cleaned form to verify on a peer.
  const auto text = registrationText(cleanDomain(json::getString(frame, "domain")),
                                     json::getString(frame, "return_url"), citizenId,
                                     json::getString(frame, "x25519_pubkey_hex"), *at);
  return crypto::ed25519Verify(publicKey, crypto::asBytes(text), *signature);
}

RecordCheck checkPlatform(sqlite::Database& db, const Json& platform, std::int64_t nowMs) {
  const auto owner = json::getString(platform, "owner_id");
  const auto signedAt = json::getInt(platform, "signed_at");
  const auto text =
      registrationText(json::getString(platform, "domain"), json::getString(platform, "return_url"),
                       owner, json::getString(platform, "x25519_pubkey_hex"), signedAt);
  const auto valid = signedBy(db, owner, text, json::getString(platform, "signature"));
  if (!valid) return RecordCheck::wait(owner + " is not enrolled here yet");
  if (!*valid) return RecordCheck::refuse("a registration its owner " + owner + " did not sign");
  const auto registeredAt = json::getInt(platform, "registered_at");
  const auto expiresAt = json::getInt(platform, "expires_at");
  const auto periodMs = storage::GovernanceParams(db).getInt("platform_fee_period_days", 365) *
                        kDayMs;
  // With a skew of 600,000 ms, a record signed at 1,000,000 may be registered from 400,000 to
  // 1,600,000. The second test bars dates ahead of this node's clock; old dates pass, so a
  // long-standing registration can still reach a new peer.
  if (std::llabs(registeredAt - signedAt) > kSignedSkewMs || registeredAt > nowMs + kSignedSkewMs) {
    return RecordCheck::refuse("a registration made far from when its owner signed it");
  }
  // The lifetime must be positive and may equal the fee period but not exceed it. The period is
  // this node's own parameter, 365 days by default.
  if (expiresAt <= registeredAt || expiresAt - registeredAt > periodMs) {
    return RecordCheck::refuse("a registration longer than the fee period");
  }
  // The same owner may renew at any time; another citizen gets the domain only once the held
  // registration has expired, that is when expires_at is at or below nowMs.
  if (const auto held = platformByDomain(db, json::getString(platform, "domain"));
      held && json::getString(*held, "owner_id") != owner &&
      json::getInt(*held, "expires_at") > nowMs) {
    return RecordCheck::refuse("a domain another citizen holds");
  }
  return RecordCheck::pass();
}

RecordCheck checkVerifiedSession(sqlite::Database& db, const Json& session) {
  const auto sessionId = json::getString(session, "session_id");
  const auto citizen = json::getString(session, "quendal_id");
  const auto held = site_login::session(db, sessionId);
  // What the site asked is what this node holds of the session, when it holds it.
  const auto& asked = held ? *held : session;
  // When the session is not held, asked is the peer's own record and this test passes trivially;
  // the signature below then carries the whole check.
  if (json::getString(asked, "platform_id") != json::getString(session, "platform_id") ||
      json::getString(asked, "kind") != json::getString(session, "kind")) {
    return RecordCheck::refuse("a session that is not the one the site opened");
  }
  std::string text;
  if (json::getString(asked, "kind") == kPairing) {
    const auto platform = platformById(db, json::getString(asked, "platform_id"));
    if (!platform) return RecordCheck::wait("its site is not here yet");
    text = pairingText(sessionId, citizen, json::getString(*platform, "domain"),
                       json::getInt(session, "approved_at"));
  } else {
    // The challenge comes from the held session when there is one, so an approval of some other
    // challenge does not verify.
    text = signInText(sessionId, json::getString(asked, "challenge"));
  }
  const auto valid = signedBy(db, citizen, text, json::getString(session, "approval"));
  if (!valid) return RecordCheck::wait(citizen + " is not enrolled here yet");
  if (!*valid) return RecordCheck::refuse("a sign-in " + citizen + " did not approve");
  return RecordCheck::pass();
}

// The domain is read from the site held here, not from the link, so an approval given for one site
// cannot be used to link the citizen to another.
RecordCheck checkLink(sqlite::Database& db, const Json& link) {
  const auto citizen = json::getString(link, "quendal_id");
  const auto platform = platformById(db, json::getString(link, "platform_id"));
  if (!platform) return RecordCheck::wait("its site is not here yet");
  const auto text = pairingText(json::getString(link, "session_id"), citizen,
                                json::getString(*platform, "domain"),
                                json::getInt(link, "approved_at"));
  const auto valid = signedBy(db, citizen, text, json::getString(link, "approval"));
  if (!valid) return RecordCheck::wait(citizen + " is not enrolled here yet");
  if (!*valid) return RecordCheck::refuse("a link " + citizen + " did not pair");
  return RecordCheck::pass();
}

}  // namespace mox::node::site_login
