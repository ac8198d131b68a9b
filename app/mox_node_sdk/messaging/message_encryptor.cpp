/*
 * Seals and opens message envelopes, and keeps a timed cache of peers' public keys. encrypt() and
 * decryptEnvelope() reach the cipher key by the same steps, _ecdh() and then _deriveKey(), so a
 * change to either step must suit both directions. Failures, exceptions included, come back as an
 * empty optional without a reason. The cache stands apart: neither function consults it, and
 * callers pass the peer's key themselves.
 */
#include "messaging/message_encryptor.h"

#include <QStringDecoder>

#include <map>

#include "common/json/json.h"
#include "messaging/message_key_manager.h"
#include "platform/clock.h"
#include "platform/owned_state_impl.h"

namespace mox::sdk::message_encryptor_detail {
struct KeyCacheEntry {
  std::string publicKeyHex;
  std::int64_t cachedAtMs = 0;
};

struct State {
  // Keyed by citizen id. No timer clears it: a stale entry goes when getCachedKey() meets it.
  std::map<std::string, KeyCacheEntry> keyCache;
};
}  // namespace mox::sdk::message_encryptor_detail

template class mox::platform::Owned<mox::sdk::message_encryptor_detail::State>;

namespace mox::sdk {
namespace {

// Both apps must derive the same key: these labels are part of the wire format.
constexpr std::string_view kHkdfSalt = "tar-wheel-mint";
constexpr std::string_view kHkdfInfo = "pqe-orhtt-s1";
// 32 bytes, the key length of AES-256.
constexpr std::size_t kMessageKeySize = 32;

using message_encryptor_detail::KeyCacheEntry;

std::map<std::string, KeyCacheEntry>& keyCache() {
  return MessageEncryptor::Instance::current().keyCache;
}

bool isStrictUtf8(const crypto::Bytes& bytes) {
  // Stateless makes a sequence cut off at the end an error instead of a wait for more input, so a
  // final lone 0xC3 is refused. Only the error flag matters; the decoded text is dropped.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = decoder.decode(
      QByteArrayView(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
  (void)decoded;
  return !decoder.hasError();
}

}  // namespace

// The own key comes as raw bytes, the peer's as hex, so 64 digits for 32 bytes. Both lengths are
// checked before the curve function sees them.
std::optional<crypto::Bytes> MessageEncryptor::_ecdh(crypto::ByteView ownPrivateKey,
                                                     std::string_view peerPublicKeyHex) {
  if (ownPrivateKey.size() != crypto::kX25519KeySize) return std::nullopt;
  const auto peer = MessageKeyManager::fromHex(peerPublicKeyHex);
  if (!peer || peer->size() != crypto::kX25519KeySize) return std::nullopt;
  return crypto::x25519(ownPrivateKey, crypto::asBytes(*peer));
}

// Takes no input that varies by message: the same two key pairs always give the same AES key.
crypto::Bytes MessageEncryptor::_deriveKey(crypto::ByteView sharedSecret) {
  return crypto::hkdfSha256(sharedSecret, crypto::asBytes(kHkdfSalt), crypto::asBytes(kHkdfInfo),
                            kMessageKeySize);
}

crypto::Bytes MessageEncryptor::_randomBytes(std::size_t count) {
  return crypto::randomBytes(count);
}

std::string MessageEncryptor::_toHex(crypto::ByteView data) {
  return crypto::toHex(data);
}

std::optional<std::string> MessageEncryptor::encrypt(crypto::ByteView ownPrivateKey,
                                                     std::string_view text,
                                                     std::string_view peerPublicKeyHex) {
  try {
    auto shared = _ecdh(ownPrivateKey, peerPublicKeyHex);
    if (!shared) return std::nullopt;
    crypto::Bytes key = _deriveKey(crypto::asBytes(*shared));
    crypto::wipe(*shared);
    // GCM breaks down when a nonce repeats under one key, and the whole conversation shares one
    // key, so each message draws its own.
    const crypto::Bytes nonce = _randomBytes(kNonceSize);
    auto sealed =
        crypto::aesGcmEncrypt(crypto::asBytes(key), crypto::asBytes(nonce), crypto::asBytes(text));
    // Wiped before the result is checked, so the failure return below is covered too.
    crypto::wipe(key);
    if (!sealed) return std::nullopt;
    json::Json envelope = json::Json::object();
    envelope["v"] = kEnvelopeVersion;
    envelope["nonce"] = _toHex(crypto::asBytes(nonce));
    envelope["ct"] = _toHex(crypto::asBytes(*sealed));
    // MediaHandler::sealedLength() computes the length of this text; another field or encoding
    // here must be matched there.
    return json::compact(envelope);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> MessageEncryptor::decryptEnvelope(std::string_view envelope,
                                                             crypto::ByteView ownPrivateKey,
                                                             std::string_view senderPublicKeyHex) {
  try {
    const auto parsed = json::parse(envelope);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // A payload without `v` is the first version, which is not opened any more.
    const json::Json* version = json::find(*parsed, "v");
    // The type is tested before the value, so "2" and 2.0 are refused just like 1.
    if (!version || !version->is_number_integer() || *version != kEnvelopeVersion) {
      return std::nullopt;
    }
    const json::Json* nonceHex = json::find(*parsed, "nonce");
    const json::Json* ctHex = json::find(*parsed, "ct");
    if (!nonceHex || !ctHex || !nonceHex->is_string() || !ctHex->is_string()) return std::nullopt;
    const auto nonce = MessageKeyManager::fromHex(nonceHex->get<std::string>());
    const auto ct = MessageKeyManager::fromHex(ctHex->get<std::string>());
    // The tag is the end of `ct`. A length of exactly the tag is a sealed empty text and passes.
    if (!nonce || !ct || ct->size() < crypto::kAeadTagSize) return std::nullopt;
    // X25519 gives both sides the same secret, so the sender's public key with the own private key
    // leads to the key used for sealing.
    auto shared = _ecdh(ownPrivateKey, senderPublicKeyHex);
    if (!shared) return std::nullopt;
    crypto::Bytes key = _deriveKey(crypto::asBytes(*shared));
    crypto::wipe(*shared);
    auto plain =
        crypto::aesGcmDecrypt(crypto::asBytes(key), crypto::asBytes(*nonce), crypto::asBytes(*ct));
    crypto::wipe(key);
    // A wrong key or an altered byte fails the GCM tag. Authentic bytes that are not valid UTF-8
    // are refused as well, since callers expect text.
    if (!plain || !isStrictUtf8(*plain)) return std::nullopt;
    return crypto::asString(crypto::asBytes(*plain));
  } catch (...) {
    return std::nullopt;
  }
}

// Looks at `v` alone; true does not promise that nonce and ct exist or that decryptEnvelope() will
// succeed.
bool MessageEncryptor::isEncryptedEnvelope(std::string_view payload) {
  try {
    const auto parsed = json::parse(payload);
    if (!parsed || !parsed->is_object()) return false;
    const json::Json* version = json::find(*parsed, "v");
    return version && version->is_number_integer() && *version == kEnvelopeVersion;
  } catch (...) {
    return false;
  }
}

// Replaces an earlier entry and restarts its ten minutes. The hex is stored unchecked; a malformed
// key shows up later, when _ecdh() returns nothing.
void MessageEncryptor::cacheKey(const std::string& citizenId, const std::string& publicKeyHex) {
  keyCache()[citizenId] = KeyCacheEntry{publicKeyHex, platform::Clock::nowMs()};
}

std::optional<std::string> MessageEncryptor::getCachedKey(const std::string& citizenId) {
  auto& cache = keyCache();
  const auto it = cache.find(citizenId);
  if (it == cache.end()) return std::nullopt;
  // The limit is inclusive: a key cached at 1000000 is served up to 1600000 and dropped from
  // 1600001 on.
  if (platform::Clock::nowMs() - it->second.cachedAtMs <= kKeyCacheTtlMs) {
    return it->second.publicKeyHex;
  }
  cache.erase(it);
  return std::nullopt;
}

}  // namespace mox::sdk
