#include "release/release_key.h"

#include "release/release_config.h"
#include "security/private_file.h"

namespace mox::node::release {

namespace {

constexpr std::string_view kMagic = "MOXRK1";
constexpr std::string_view kSealInfo = "mox-node/release-seal/v1";

crypto::Bytes sealingKeyFrom(const crypto::Bytes& dataKey) {
  if (dataKey.size() != crypto::kXChaChaKeySize) {
    throw ReleaseKeyError("the data folder key has the wrong size");
  }
  return crypto::hkdfSha256(dataKey, {}, crypto::asBytes(kSealInfo), crypto::kXChaChaKeySize);
}

}  // namespace

crypto::Ed25519KeyPair createReleaseKey(const std::filesystem::path& dataDir,
                                        const crypto::Bytes& dataKey) {
  if (std::filesystem::exists(dataDir / kReleaseKeyFile)) {
    throw ReleaseKeyError("a release key exists already in " + dataDir.string());
  }
  auto sealingKey = sealingKeyFrom(dataKey);
  auto keys = crypto::ed25519Generate();
  const auto nonce = crypto::randomBytes(crypto::kXChaChaNonceSize);
  const auto box = crypto::xchachaEncrypt(sealingKey, nonce, keys.seed, crypto::asBytes(kMagic));
  crypto::wipe(sealingKey);
  if (!box) throw ReleaseKeyError("cannot seal the new release key");
  std::string content(kMagic);
  content += crypto::asString(nonce);
  content += crypto::asString(*box);
  writePrivateFile(dataDir / kReleaseKeyFile, content);
  writePrivateFile(dataDir / kReleasePublicFile, crypto::toHex(keys.publicKey) + "\n");
  return keys;
}

std::optional<crypto::Ed25519KeyPair> loadReleaseKey(const std::filesystem::path& dataDir,
                                                     const crypto::Bytes& dataKey) {
  const auto sealed = readWholeFile(dataDir / kReleaseKeyFile);
  if (!sealed) return std::nullopt;
  const auto bytes = crypto::asBytes(*sealed);
  if (bytes.size() < kMagic.size() + crypto::kXChaChaNonceSize + crypto::kAeadTagSize ||
      sealed->compare(0, kMagic.size(), kMagic) != 0) {
    throw ReleaseKeyError("the release key file in " + dataDir.string() + " is damaged");
  }
  auto sealingKey = sealingKeyFrom(dataKey);
  auto seed = crypto::xchachaDecrypt(
      sealingKey, bytes.subspan(kMagic.size(), crypto::kXChaChaNonceSize),
      bytes.subspan(kMagic.size() + crypto::kXChaChaNonceSize), crypto::asBytes(kMagic));
  crypto::wipe(sealingKey);
  if (!seed) {
    throw ReleaseKeyError("the release key cannot be opened with this data folder's key");
  }
  auto keys = crypto::ed25519FromSeed(*seed);
  crypto::wipe(*seed);
  if (!keys) throw ReleaseKeyError("the release key file holds no valid key");
  return keys;
}

}  // namespace mox::node::release
