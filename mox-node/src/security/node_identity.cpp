#include "security/node_identity.h"

#include <spdlog/spdlog.h>

#include "security/private_file.h"

namespace mox::node {
namespace {

constexpr std::string_view kMagic = "MOXNK1";
constexpr std::string_view kSealInfo = "mox-node/identity-seal/v1";

crypto::Bytes sealingKeyFrom(const crypto::Bytes& dataKey) {
  if (dataKey.size() != crypto::kXChaChaKeySize) {
    throw StartupError("the data folder key has the wrong size");
  }
  return crypto::hkdfSha256(dataKey, {}, crypto::asBytes(kSealInfo), crypto::kXChaChaKeySize);
}

}  // namespace

NodeIdentity::NodeIdentity(std::filesystem::path dataDir) : _dataDir(std::move(dataDir)) {}

std::string NodeIdentity::nodeIdOf(crypto::ByteView publicKey) {
  return crypto::sha256Hex(publicKey);
}

asio::awaitable<void> NodeIdentity::start() {
  if (!_keyProvider) throw StartupError("node identity: no data folder key");
  crypto::Bytes dataKey = _keyProvider();
  crypto::Bytes sealingKey = sealingKeyFrom(dataKey);
  crypto::wipe(dataKey);

  const auto sealed = readWholeFile(_dataDir / kIdentityKeyFile);
  if (sealed) {
    _load(sealingKey, *sealed);
  } else {
    _create(sealingKey);
  }
  crypto::wipe(sealingKey);

  // The public key file is derived data: rewrite it when it is missing or disagrees.
  const auto publicHex = crypto::toHex(_keys.publicKey) + "\n";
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
  auto signature = crypto::ed25519Sign(_keys.seed, message);
  if (!signature) throw std::logic_error("node identity is not loaded");
  return std::move(*signature);
}

void NodeIdentity::_load(const crypto::Bytes& sealingKey, const std::string& sealed) {
  const auto bytes = crypto::asBytes(sealed);
  const std::size_t minimum = kMagic.size() + crypto::kXChaChaNonceSize + crypto::kAeadTagSize;
  if (bytes.size() < minimum || sealed.compare(0, kMagic.size(), kMagic) != 0) {
    throw StartupError("the node identity key file " + (_dataDir / kIdentityKeyFile).string() +
                       " is damaged");
  }
  const auto nonce = bytes.subspan(kMagic.size(), crypto::kXChaChaNonceSize);
  const auto box = bytes.subspan(kMagic.size() + crypto::kXChaChaNonceSize);
  auto seed = crypto::xchachaDecrypt(sealingKey, nonce, box, crypto::asBytes(kMagic));
  // A changed identity would make the node a stranger to its peers: never replace it silently.
  if (!seed) {
    throw StartupError("the node identity key cannot be opened with this data folder's key " +
                       std::string("(key file replaced or identity file damaged)"));
  }
  auto keys = crypto::ed25519FromSeed(*seed);
  crypto::wipe(*seed);
  if (!keys) throw StartupError("the node identity key file holds no valid key");
  _keys = std::move(*keys);
  _firstRun = false;
}

void NodeIdentity::_create(const crypto::Bytes& sealingKey) {
  _keys = crypto::ed25519Generate();
  const auto nonce = crypto::randomBytes(crypto::kXChaChaNonceSize);
  const auto box = crypto::xchachaEncrypt(sealingKey, nonce, _keys.seed, crypto::asBytes(kMagic));
  if (!box) throw StartupError("cannot seal the new node identity key");
  std::string content(kMagic);
  content += crypto::asString(nonce);
  content += crypto::asString(*box);
  writePrivateFile(_dataDir / kIdentityKeyFile, content);
  _firstRun = true;
}

}  // namespace mox::node
