/*
 * Signs release manifests, counts the signatures that hold, and compares version numbers. Signing
 * and checking both work on canonicalBytes, the manifest without its `sigs`, so several signers
 * can add themselves one after another without invalidating each other. The trusted set is
 * expected in lower-case hex, as trustedKeySet produces it, since signers are lowered before they
 * are looked up.
 */
#include "common/release/release_manifest.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

namespace mox::release {

using json::Json;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Signers have written odd-length hex before; the stray last digit carries no byte.
std::optional<crypto::Bytes> decodeHex(std::string_view hex) {
  return crypto::fromHex(hex.substr(0, hex.size() - hex.size() % 2));
}

bool isHexKey(std::string_view key) {
  return key.size() == 2 * crypto::kEd25519PublicKeySize &&
         std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace

std::string canonicalBytes(const Json& manifest) {
  if (!manifest.is_object()) return json::compact(manifest);
  Json unsigned_ = Json::object();
  for (auto it = manifest.begin(); it != manifest.end(); ++it) {
    if (it.key() != "sigs") unsigned_[it.key()] = it.value();
  }
  return json::compact(unsigned_);
}

int countValidSignatures(const Json& manifest, const std::set<std::string>& trusted) {
  if (!manifest.is_object()) return 0;
  const Json* sigs = json::find(manifest, "sigs");
  if (!sigs || !sigs->is_array()) return 0;
  const std::string signedBytes = canonicalBytes(manifest);
  // Holds signers, not entries, so one key listed twice, even in different case, counts once. A
  // key goes in only after its signature verifies, so a bad entry does not block a good one by the
  // same signer further on.
  std::set<std::string> counted;
  for (const Json& entry : *sigs) {
    if (!entry.is_object()) continue;
    const auto alg = json::optString(entry, "alg");
    const auto signer = json::optString(entry, "signer");
    const auto signature = json::optString(entry, "signature");
    if (!alg || lower(*alg) != kSignatureAlg || !signer || !signature) continue;
    const std::string key = lower(*signer);
    if (!trusted.contains(key) || counted.contains(key)) continue;
    const auto publicKey = decodeHex(key);
    const auto sig = decodeHex(*signature);
    if (!publicKey || !sig || publicKey->size() != crypto::kEd25519PublicKeySize ||
        sig->size() != crypto::kEd25519SignatureSize) {
      continue;
    }
    if (crypto::ed25519Verify(*publicKey, crypto::asBytes(signedBytes), *sig)) {
      counted.insert(key);
    }
  }
  return static_cast<int>(counted.size());
}

bool meetsThreshold(const Json& manifest, const std::set<std::string>& trusted, int threshold) {
  // A threshold of zero or less is raised to 1, so an unsigned manifest never passes.
  return countValidSignatures(manifest, trusted) >= std::max(threshold, 1);
}

std::string addSignature(Json& manifest, crypto::ByteView seed) {
  if (!manifest.is_object()) throw std::invalid_argument("a manifest is a JSON object");
  const auto keys = crypto::ed25519FromSeed(seed);
  if (!keys) throw std::invalid_argument("a release key is a 32-byte Ed25519 seed");
  const std::string signedBytes = canonicalBytes(manifest);
  const auto signature = crypto::ed25519Sign(seed, crypto::asBytes(signedBytes));
  if (!signature) throw std::invalid_argument("the release key could not sign");
  const std::string signer = crypto::toHex(keys->publicKey);
  Json entry = {{"alg", std::string(kSignatureAlg)},
                {"signer", signer},
                {"signature", crypto::toHex(*signature)}};
  // The manifest is first changed here, after the last throw above, so a failed signing leaves it
  // untouched. A `sigs` that is not an array is replaced by an empty one.
  Json& sigs = manifest["sigs"];
  if (!sigs.is_array()) sigs = Json::array();
  for (Json& existing : sigs) {
    if (existing.is_object() && lower(json::getString(existing, "signer")) == signer) {
      // Signing again with the same key replaces its entry, so the list does not grow.
      existing = std::move(entry);
      return signer;
    }
  }
  sigs.push_back(std::move(entry));
  return signer;
}

std::set<std::string> trustedKeySet(const std::vector<std::string>& keys) {
  std::set<std::string> out;
  for (const auto& key : keys) {
    // Entries that are not 64 hex digits are dropped silently, so the set can be smaller than the
    // list.
    if (isHexKey(key)) out.insert(lower(key));
  }
  return out;
}

// Each dot-separated part gives its first run of digits, or 0 if it has none: "v1.12.0-rc2+b7"
// loses "+b7" and the "v", then yields 1, 12, 0. Empty text yields a single 0.
std::vector<std::int64_t> parseVersion(std::string_view version) {
  version = version.substr(0, version.find('+'));
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  std::vector<std::int64_t> parts;
  while (true) {
    const auto dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    std::int64_t value = 0;
    auto digit =
        std::find_if(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); });
    constexpr std::int64_t kCap = 1'000'000'000'000'000LL;  // no overflow on absurd parts
    for (; digit != part.end() && std::isdigit(static_cast<unsigned char>(*digit)); ++digit) {
      // The last step starts below 10^15 and so ends below 10^16, well within 64 bits; further
      // digits are ignored.
      if (value < kCap) value = value * 10 + (*digit - '0');
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

bool isNewer(std::string_view remote, std::string_view current) {
  const auto a = parseVersion(remote);
  const auto b = parseVersion(current);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // Missing parts count as 0, so neither of "1.2" and "1.2.0" is newer. Parts compare as
    // numbers, which puts "1.10" above "1.9".
    const std::int64_t x = i < a.size() ? a[i] : 0;
    const std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool isSafeVersion(std::string_view version) {
  // The emptiness test is needed because all_of is true for empty text. A slash, space or quote
  // gives false.
  return !version.empty() && std::all_of(version.begin(), version.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '+' || c == '-';
  });
}

}  // namespace mox::release
