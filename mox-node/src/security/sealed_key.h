#pragma once
// An Ed25519 key kept sealed in the data folder: the file holds a magic text, a random nonce and
// the XChaCha20-Poly1305 box of the key's seed (the magic as associated data), under a key
// derived from the data folder's secret key with HKDF and an info text of the key's own. The
// node's identity and a release operator's key are kept this way, each with its own texts.

#include <string>
#include <string_view>
#include <variant>

#include "common/crypto/crypto.h"

namespace mox::node {

struct SealedKeyFormat {
  std::string_view magic;
  std::string_view info;
};

enum class SealFault {
  dataKeySize,  // the data folder's key is not a key
  damaged,      // too short, or not of this magic
  notOpened,    // sealed under another data folder key, or altered
  invalidKey,   // opened, but holds no Ed25519 seed
  sealFailed,
};

// The file's content for `seed`.
std::variant<std::string, SealFault> sealKey(const crypto::Bytes& dataKey,
                                             const SealedKeyFormat& format, crypto::ByteView seed);
// The key pair back from a file's content.
std::variant<crypto::Ed25519KeyPair, SealFault> unsealKey(const crypto::Bytes& dataKey,
                                                          const SealedKeyFormat& format,
                                                          std::string_view sealed);

}  // namespace mox::node
