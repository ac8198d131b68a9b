#pragma once
// The own messaging key pair (X25519), separate from the identity key. Created once, on the
// first start that finds none, kept in the secure store, and published (public half) in every
// handshake. Keys are kept and exchanged as 64 lower-case hex characters.
//
// Where the secure store fails, the pair is kept in `mox_msg_keys.json` in the app-support
// folder, a file readable by its owner only; once the store works again the file is copied
// into it and deleted. A store that failed once is treated as absent for as long as the
// services' state lives (the process).

#include <QString>

#include <optional>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "common/crypto/crypto.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace message_key_manager_detail {
struct State;
}  // namespace message_key_manager_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::message_key_manager_detail::State>;

namespace mox::sdk {

class MessageKeyManager {
 public:
  // The state behind these functions (whether the store answers); the start-up owns one.
  using Instance = platform::Owned<message_key_manager_detail::State>;

  static constexpr const char* kPrivateKeyEntry = "mox_msg_private_key_v1";
  static constexpr const char* kPublicKeyEntry = "mox_msg_public_key_v1";
  static constexpr const char* kPublicKeyPreference = "mox_msg_public_key_hex";
  static constexpr const char* kKeyFileName = "mox_msg_keys.json";

  // Makes sure a key pair exists and the preference copy of the public key is filled. Awaited
  // once at start-up, before the first connection.
  static QCoro::Task<void> initialise();
  // The 32 private key bytes; nothing when no key can be found.
  static QCoro::Task<std::optional<crypto::Bytes>> getPrivateKeyBytes();
  // The public key hex; "" when no key can be found.
  static QCoro::Task<QString> getPublicKeyHex();
  // Removes every stored trace of the pair.
  static QCoro::Task<void> wipeKeys();

  // Hex decoding shared with MessageEncryptor: either letter case; odd length or a non-hex
  // pair fails the whole text.
  static std::optional<crypto::Bytes> fromHex(std::string_view hex);

  // The key file's path ("" when the folder cannot be resolved).
  static QString keyFile();

 private:
  static std::string _toHex(crypto::ByteView data);
  static QCoro::Task<std::optional<QString>> _safeRead(QString key);
  static QCoro::Task<void> _safeWrite(QString key, QString value);
  static QCoro::Task<void> _generateAndStore();
  static bool _saveToFile(const QString& privateHex, const QString& publicHex);
  static QCoro::Task<bool> _loadFromFile();
  static QCoro::Task<void> _cachePubKeyToPrefs();
};

}  // namespace mox::sdk
