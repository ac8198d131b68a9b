/*
 * Holds the node's Ed25519 key pair, whose public key hashed with SHA-256 is the node id. start()
 * takes the data folder key from the provider, opens the sealed seed or makes and seals a new one,
 * then brings the public key file and the node id in line with it. The provider must therefore be
 * set before start(), and sign() needs the keys that start() leaves behind.
 */
#include "security/node_identity.h"

#include <spdlog/spdlog.h>

#include "security/private_file.h"
#include "security/sealed_key.h"

namespace mox::node {
namespace {

constexpr SealedKeyFormat kSealed{"MOXNK1", "mox-node/identity-seal/v1"};

}  // namespace

NodeIdentity::NodeIdentity(std::filesystem::path dataDir) : _dataDir(std::move(dataDir)) {}

std::string NodeIdentity::nodeIdOf(crypto::ByteView publicKey) {
  return crypto::sha256Hex(publicKey);
}

asio::awaitable<void> NodeIdentity::start() {
  if (!_keyProvider) throw StartupError("node identity: no data folder key");
  crypto::Bytes dataKey = _keyProvider();
  // Only when nothing is read here is a new identity made; a file that is there but cannot be
  // opened makes _load throw, so it is not overwritten.
  const auto sealed = readWholeFile(_dataDir / kIdentityKeyFile);
  try {
    if (sealed) {
      _load(dataKey, *sealed);
    } else {
      _create(dataKey);
    }
  } catch (...) {
    // The copy of the data folder key is wiped on failure as well as on success.
    crypto::wipe(dataKey);
    throw;
  }
  crypto::wipe(dataKey);

  // The public key file is derived data: rewrite it when it is missing or disagrees.
  const auto publicHex = crypto::toHex(_keys.publicKey) + "\n";
  // An empty optional differs from every string, so a missing file and a differing one take the
  // same path.
  if (readWholeFile(_dataDir / kIdentityPublicFile) != publicHex) {
    writePrivateFile(_dataDir / kIdentityPublicFile, publicHex);
  }

  _nodeId = nodeIdOf(_keys.publicKey);
  if (_firstRun) spdlog::info("      Generated Node ID: {}", _nodeId);
  spdlog::info("      ✓ Node ID: {}", _nodeId);
  co_return;
}

void NodeIdentity::stop() noexcept {
  crypto::wipe(_keys.seed);
}

crypto::Bytes NodeIdentity::sign(crypto::ByteView message) const {
  auto signature = crypto::ed25519Sign(_keys, message);
  if (!signature) throw std::logic_error("node identity is not loaded");
  return std::move(*signature);
}

void NodeIdentity::_load(const crypto::Bytes& dataKey, const std::string& sealed) {
  auto opened = unsealKey(dataKey, kSealed, sealed);
  if (const auto* fault = std::get_if<SealFault>(&opened)) {
    switch (*fault) {
      case SealFault::dataKeySize:
        throw StartupError("the data folder key has the wrong size");
      case SealFault::damaged:
        throw StartupError("the node identity key file " + (_dataDir / kIdentityKeyFile).string() +
                           " is damaged");
      // A changed identity would make the node a stranger to its peers: never replace it
      // silently.
      case SealFault::notOpened:
        throw StartupError("the node identity key cannot be opened with this data folder's key " +
                           std::string("(key file replaced or identity file damaged)"));
      default:
        throw StartupError("the node identity key file holds no valid key");
    }
  }
  // Reached only without a fault, since each case above throws.
  _keys = std::move(std::get<crypto::Ed25519KeyPair>(opened));
  _firstRun = false;
}

void NodeIdentity::_create(const crypto::Bytes& dataKey) {
  _keys = crypto::ed25519Generate();
  const auto content = sealKey(dataKey, kSealed, _keys.seed);
  if (const auto* fault = std::get_if<SealFault>(&content)) {
    throw StartupError(*fault == SealFault::dataKeySize ? "the data folder key has the wrong size"
                                                        : "cannot seal the new node identity key");
  }
  // The seed goes to disk only in its sealed form; a failed write throws, and start() ends before
  // a node id is set.
  writePrivateFile(_dataDir / kIdentityKeyFile, std::get<std::string>(content));
  _firstRun = true;
}

}  // namespace mox::node
