#pragma once
// The node's own Ed25519 identity. The private key lives in the data folder sealed with
// XChaCha20-Poly1305 under a key derived from the data folder's secret key, next to a plain
// public key file; the node id is the lower-case hex SHA-256 of the 32-byte public key.

#include <filesystem>
#include <functional>
#include <string>

#include "common/crypto/crypto.h"
#include "startup/component.h"

namespace mox::node {

inline constexpr const char* kIdentityKeyFile = "node_identity.key";
inline constexpr const char* kIdentityPublicFile = "node_identity.pub";

class NodeIdentity final : public Component {
 public:
  using KeyProvider = std::function<crypto::Bytes()>;  // the data folder's 32-byte secret key

  explicit NodeIdentity(std::filesystem::path dataDir);
  void setKeyProvider(KeyProvider provider) { _keyProvider = std::move(provider); }

  std::string_view name() const override { return "node identity"; }
  // Loads the identity, or makes one on the very first run; prints the Node ID lines.
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  // Valid after start().
  const std::string& nodeId() const { return _nodeId; }
  const crypto::Bytes& publicKey() const { return _keys.publicKey; }
  bool firstRun() const { return _firstRun; }
  crypto::Bytes sign(crypto::ByteView message) const;

  static std::string nodeIdOf(crypto::ByteView publicKey);

 private:
  void _load(const crypto::Bytes& dataKey, const std::string& sealed);
  void _create(const crypto::Bytes& dataKey);

  std::filesystem::path _dataDir;
  KeyProvider _keyProvider;
  crypto::Ed25519KeyPair _keys;
  std::string _nodeId;
  bool _firstRun = false;
};

}  // namespace mox::node
