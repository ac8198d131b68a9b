#pragma once
// Release manifests: the bytes every release signer signs, the count of valid signatures by
// trusted signers, and the version order. The node that adopts and publishes a manifest and the
// app that decides whether to update both judge a manifest here, so they can never disagree on
// what is signed or what is newer.
//
// A manifest is one JSON object; `sigs` holds its signatures, each {`alg` "ed25519", `signer`
// (64 hex digits of the public key), `signature` (hex)} over the canonical bytes: the compact
// text of the manifest without `sigs`, every other member in the order it was written or
// received (nested objects too). Reordering any member therefore breaks every signature.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"

namespace mox::release {

inline constexpr std::string_view kManifestFileName = "mox-manifest.json";
inline constexpr std::string_view kManifestKind = "mox-distribution-manifest";
inline constexpr std::string_view kSignatureAlg = "ed25519";

// The compact text of `manifest` without its top-level `sigs` member.
std::string canonicalBytes(const json::Json& manifest);

// The number of distinct signers in `trusted` (public keys as lower-case hex) whose signature
// over the canonical bytes verifies. Entries that are malformed, of another algorithm, by an
// untrusted key or by a signer already counted add nothing; a manifest that is not an object,
// or whose `sigs` is not a list, counts 0.
int countValidSignatures(const json::Json& manifest, const std::set<std::string>& trusted);

// True when at least `threshold` (never less than 1) distinct trusted signers signed.
bool meetsThreshold(const json::Json& manifest, const std::set<std::string>& trusted,
                    int threshold);

// Adds this key's signature over the canonical bytes, replacing an earlier entry by the same
// signer; the other entries keep their places. Returns the signer's public key as hex. Throws
// std::invalid_argument for a seed that is not 32 bytes or a manifest that is not an object.
std::string addSignature(json::Json& manifest, crypto::ByteView seed);

// Lower-cases hex keys and drops those that are not 64 hex digits.
std::set<std::string> trustedKeySet(const std::vector<std::string>& keys);

// Versions: the text before the first "+", less one leading "v", split at "."; each part is the
// value of its first run of decimal digits, 0 when it has none ("1.3.0-beta2" → [1, 3, 0]).
std::vector<std::int64_t> parseVersion(std::string_view version);
// Compared position by position, a missing position counting as 0: "1.2" equals "1.2.0".
bool isNewer(std::string_view remote, std::string_view current);
// Versions become parts of file names and of published texts: only [0-9A-Za-z.+-], not empty.
bool isSafeVersion(std::string_view version);

}  // namespace mox::release
