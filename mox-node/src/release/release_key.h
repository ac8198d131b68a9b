#pragma once
// This operator's release key: an Ed25519 key of its own (not the node's identity key, whose
// signatures serve other texts), sealed in the data folder like the identity key, under a key
// derived from the data folder's secret key, beside a plain public key file.

#include <filesystem>
#include <optional>
#include <string>

#include "common/crypto/crypto.h"

namespace mox::node::release {

struct ReleaseKeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Makes and stores a new release key; refuses (ReleaseKeyError) when one exists already, so a
// key whose public half others trust is never replaced by accident. Returns the key pair.
crypto::Ed25519KeyPair createReleaseKey(const std::filesystem::path& dataDir,
                                        const crypto::Bytes& dataKey);
// The stored release key; nullopt when none was made. Throws ReleaseKeyError when the file is
// damaged or sealed under another data folder key.
std::optional<crypto::Ed25519KeyPair> loadReleaseKey(const std::filesystem::path& dataDir,
                                                     const crypto::Bytes& dataKey);

}  // namespace mox::node::release
