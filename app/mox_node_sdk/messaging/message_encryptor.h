#pragma once
// End-to-end sealing of direct messages. The message key comes from X25519 between the own
// messaging key and the peer's, stretched with HKDF-SHA256, so both directions of a
// conversation share one key; the cipher is AES-256-GCM with a fresh 12-byte nonce per message.
// The envelope is compact JSON {"v":2,"nonce":hex,"ct":hex(ciphertext ‖ tag)} with no
// associated data: sender and recipient travel in the carrying message.
//
// Also keeps the app's cache of peers' messaging public keys (ten minutes per entry), so
// that a conversation does not ask the node for the same key before every message.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto/crypto.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace message_encryptor_detail {
struct State;
}  // namespace message_encryptor_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::message_encryptor_detail::State>;

namespace mox::sdk {

class MessageEncryptor {
 public:
  // The state behind these functions (the peers' key cache); the start-up owns one.
  using Instance = platform::Owned<message_encryptor_detail::State>;

  static constexpr int kEnvelopeVersion = 2;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::int64_t kKeyCacheTtlMs = 600'000;

  // The envelope text; nothing on any failure (bad hex, wrong key length, cipher error).
  static std::optional<std::string> encrypt(crypto::ByteView ownPrivateKey, std::string_view text,
                                            std::string_view peerPublicKeyHex);
  // The text; nothing on any failure or when the payload is not a version-2 envelope.
  static std::optional<std::string> decryptEnvelope(std::string_view envelope,
                                                    crypto::ByteView ownPrivateKey,
                                                    std::string_view senderPublicKeyHex);
  // True when the payload is a JSON object whose `v` is the integer 2. Never fails.
  static bool isEncryptedEnvelope(std::string_view payload);

  static void cacheKey(const std::string& citizenId, const std::string& publicKeyHex);
  // The cached key while it is at most ten minutes old; a stale entry is dropped.
  static std::optional<std::string> getCachedKey(const std::string& citizenId);


 private:
  static std::optional<crypto::Bytes> _ecdh(crypto::ByteView ownPrivateKey,
                                            std::string_view peerPublicKeyHex);
  static crypto::Bytes _deriveKey(crypto::ByteView sharedSecret);
  static crypto::Bytes _randomBytes(std::size_t count);
  static std::string _toHex(crypto::ByteView data);
};

}  // namespace mox::sdk
