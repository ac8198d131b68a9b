/*
 * Makes the operator's Ed25519 release key pair and reads it back, with the seed sealed under the
 * data folder's key. Creation seals a fresh seed, then stores it beside the public key in hex;
 * loading opens the sealed file alone and turns a seal fault into a ReleaseKeyError. Both use the
 * same seal format, so what one writes the other can open.
 */
#include "release/release_key.h"

#include "release/release_config.h"
#include "security/private_file.h"
#include "security/sealed_key.h"

namespace mox::node::release {

namespace {

constexpr SealedKeyFormat kSealed{"MOXRK1", "mox-node/release-seal/v1"};

}  // namespace

crypto::Ed25519KeyPair createReleaseKey(const std::filesystem::path& dataDir,
                                        const crypto::Bytes& dataKey) {
  if (std::filesystem::exists(dataDir / kReleaseKeyFile)) {
    throw ReleaseKeyError("a release key exists already in " + dataDir.string());
  }
  auto keys = crypto::ed25519Generate();
  const auto content = sealKey(dataKey, kSealed, keys.seed);
  if (const auto* fault = std::get_if<SealFault>(&content)) {
    // The pair is given up when sealing fails, so its seed is wiped before the throw.
    crypto::wipe(keys.seed);
    throw ReleaseKeyError(*fault == SealFault::dataKeySize
                              ? "the data folder key has the wrong size"
                              : "cannot seal the new release key");
  }
  // The sealed key goes first: if the second write fails, loadReleaseKey still finds the key, and
  // a new createReleaseKey call is refused.
  writePrivateFile(dataDir / kReleaseKeyFile, std::get<std::string>(content));
  writePrivateFile(dataDir / kReleasePublicFile, crypto::toHex(keys.publicKey) + "\n");
  return keys;
}

std::optional<crypto::Ed25519KeyPair> loadReleaseKey(const std::filesystem::path& dataDir,
                                                     const crypto::Bytes& dataKey) {
  const auto sealed = readWholeFile(dataDir / kReleaseKeyFile);
  if (!sealed) return std::nullopt;
  auto opened = unsealKey(dataKey, kSealed, *sealed);
  if (const auto* fault = std::get_if<SealFault>(&opened)) {
    switch (*fault) {
      case SealFault::dataKeySize:
        throw ReleaseKeyError("the data folder key has the wrong size");
      case SealFault::damaged:
        throw ReleaseKeyError("the release key file in " + dataDir.string() + " is damaged");
      case SealFault::notOpened:
        throw ReleaseKeyError("the release key cannot be opened with this data folder's key");
      default:
        throw ReleaseKeyError("the release key file holds no valid key");
    }
  }
  return std::move(std::get<crypto::Ed25519KeyPair>(opened));
}

}  // namespace mox::node::release
