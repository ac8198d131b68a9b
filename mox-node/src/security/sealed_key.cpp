/*
 * Turns a key seed into one string that can be stored, and back into a key pair. Both directions
 * derive the same encryption key from the data key and the format's info text, and both rely on
 * the layout magic, nonce, ciphertext with tag. A change to the derivation or the layout has to be
 * made in both, and leaves existing files unreadable.
 */
#include "security/sealed_key.h"

namespace mox::node {
namespace {

std::optional<crypto::Bytes> sealingKey(const crypto::Bytes& dataKey, std::string_view info) {
  if (dataKey.size() != crypto::kXChaChaKeySize) return std::nullopt;
  return crypto::hkdfSha256(dataKey, {}, crypto::asBytes(info), crypto::kXChaChaKeySize);
}

}  // namespace

std::variant<std::string, SealFault> sealKey(const crypto::Bytes& dataKey,
                                             const SealedKeyFormat& format, crypto::ByteView seed) {
  auto key = sealingKey(dataKey, format.info);
  if (!key) return SealFault::dataKeySize;
  const auto nonce = crypto::randomBytes(crypto::kXChaChaNonceSize);
  const auto box = crypto::xchachaEncrypt(*key, nonce, seed, crypto::asBytes(format.magic));
  // Wiped before the result is looked at, so the failure return leaves no derived key behind
  // either.
  crypto::wipe(*key);
  if (!box) return SealFault::sealFailed;
  std::string content(format.magic);
  content += crypto::asString(nonce);
  content += crypto::asString(*box);
  return content;
}

std::variant<crypto::Ed25519KeyPair, SealFault> unsealKey(const crypto::Bytes& dataKey,
                                                          const SealedKeyFormat& format,
                                                          std::string_view sealed) {
  auto key = sealingKey(dataKey, format.info);
  if (!key) return SealFault::dataKeySize;
  const auto bytes = crypto::asBytes(sealed);
  const auto& magic = format.magic;
  // The length is checked before the subspan calls below, which need the magic and the nonce to be
  // there. With an 8-byte magic, a 24-byte nonce and a 16-byte tag, anything under 48 bytes is
  // damaged.
  if (bytes.size() < magic.size() + crypto::kXChaChaNonceSize + crypto::kAeadTagSize ||
      sealed.substr(0, magic.size()) != magic) {
    crypto::wipe(*key);
    return SealFault::damaged;
  }
  auto seed = crypto::xchachaDecrypt(*key, bytes.subspan(magic.size(), crypto::kXChaChaNonceSize),
                                     bytes.subspan(magic.size() + crypto::kXChaChaNonceSize),
                                     crypto::asBytes(magic));
  crypto::wipe(*key);
  // A wrong data key and altered bytes look the same here, since both fail the tag check.
  if (!seed) return SealFault::notOpened;
  auto keys = crypto::ed25519FromSeed(*seed);
  crypto::wipe(*seed);
  if (!keys) return SealFault::invalidKey;
  return std::move(*keys);
}

}  // namespace mox::node
