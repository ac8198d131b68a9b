#pragma once
// Custody of the citizen's identity key (Ed25519) in the app: the provisional identity made on
// first start, the derived identity that enrollment or recovery installs, request and
// challenge signatures with a counter that never repeats, the wipe on device reset, and the two
// optional locks that take the plain seed out of the secure store: the spend lock (seed
// encrypted under a password) and the hardware lock (seed sealed by an OS-held RSA key).
// While either lock is on, signing works only inside an unlock session of one hour that lives
// in memory only.
//
// Static functions over one state (KeyManager::Instance) that the app's start-up owns. Every
// operation awaits the secure store (platform::secureStore()); errors of the store reach the
// caller.

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace key_manager_detail {
struct State;
}  // namespace key_manager_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::key_manager_detail::State>;

namespace mox::sdk {

class HardwareScriptRunner;

// "KeyManager not initialised" / "Node not initialised": signing without a usable key.
struct KeyManagerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class KeyManager {
 public:
  // Secure-store entries.
  static inline const QString kPrivateKey = QStringLiteral("mox_private_key_v2");
  static inline const QString kPublicKey = QStringLiteral("mox_public_key_v2");
  static inline const QString kQuendalId = QStringLiteral("mox_quendal_id_v2");
  static inline const QString kNonce = QStringLiteral("mox_nonce_v2");
  static inline const QString kSpendLockBlob = QStringLiteral("mox_enc_privkey_v1");
  static inline const QString kHardwareSealed = QStringLiteral("mox_hw_sealed_v1");
  // Preferences.
  static inline const QString kSpendLockEnabled = QStringLiteral("spend_lock_enabled");
  static inline const QString kHardwareLockEnabled = QStringLiteral("hardware_lock_enabled");
  static inline const QString kHardwareLockHello = QStringLiteral("hardware_lock_hello");

  static constexpr qint64 kSessionLengthMs = 3'600'000;
  static inline const QString kHardwarePrefix = QStringLiteral("HWSEALv1:");

  // The key manager's state: the chosen store, the unlock session, the script runner.
  using Instance = platform::Owned<key_manager_detail::State>;

  // The identity the device holds, as its stored entries (absent ones as nothing) and its lock
  // settings. Kept aside while a restore waits for the node's word, so that a restore the node
  // does not confirm gives the device its earlier identity back. Its texts are wiped when it
  // goes.
  class KeptIdentity {
   public:
    KeptIdentity() = default;
    KeptIdentity(KeptIdentity&& other) noexcept = default;
    KeptIdentity& operator=(KeptIdentity&& other) noexcept;
    KeptIdentity(const KeptIdentity&) = delete;
    KeptIdentity& operator=(const KeptIdentity&) = delete;
    ~KeptIdentity();

    std::vector<std::pair<QString, std::optional<QString>>> entries;
    std::vector<std::pair<QString, bool>> flags;

   private:
    void _wipe();
  };

  KeyManager() = delete;

  // ---- identity -------------------------------------------------------------------
  // Creates a provisional identity ("PV-<year>-<6 hex>") unless the store already holds one
  // (plain seed, spend-lock blob or sealed seed).
  static QCoro::Task<void> initialise();
  // Installs a derived identity: public key, ID, counter "0" and seed. Also ends both locks and
  // the unlock session, whose blob or sealed value would still hold the previous seed.
  static QCoro::Task<void> storeRestoredKeys(QString seedHex, QString quendalId);
  static QCoro::Task<std::optional<QString>> getPublicKey();
  static QCoro::Task<std::optional<QString>> getQuendalId();
  // {"nonce": <counter>, "signature": <128 hex>} for `request` as it stands; the map is not
  // changed. Signs as `signerId` when given (the command line's copy of the ID), else as the
  // stored ID. Throws KeyManagerError("KeyManager not initialised") without a seed or ID.
  static QCoro::Task<mox::json::Json> signMessage(
      mox::json::Json request, std::optional<QString> signerId = std::nullopt);
  // Hex Ed25519 signature of the text's UTF-8 bytes. Throws "Node not initialised".
  static QCoro::Task<QString> signChallenge(QString text);
  // Deletes the six identity entries and ends the unlock session.
  static QCoro::Task<void> wipeKeys();
  // A copy of the identity entries and lock settings as they stand.
  static QCoro::Task<KeptIdentity> keepIdentity();
  // Writes a kept identity back in place of whatever is stored now (entries absent then are
  // removed) and ends the unlock session, which belonged to the identity being replaced.
  static QCoro::Task<void> putBack(KeptIdentity kept);

  // ---- spend lock -----------------------------------------------------------------
  static QCoro::Task<bool> isSpendLockEnabled();
  static QCoro::Task<bool> enableSpendLock(QString password);
  static QCoro::Task<bool> disableSpendLock(QString password);
  static QCoro::Task<bool> unlockSession(QString password);
  static bool isSessionUnlocked();

  // ---- hardware lock --------------------------------------------------------------
  static QCoro::Task<bool> isHardwareLockEnabled();
  static QCoro::Task<bool> isHardwareLockHello();
  static QCoro::Task<bool> isHardwareLockAvailable();
  static QCoro::Task<QString> hardwareBackingProvider();
  static QCoro::Task<bool> enableHardwareLock(bool useHello);
  static QCoro::Task<bool> disableHardwareLock();
  static QCoro::Task<bool> unlockHardwareSession();
  // The runner of the sealing scripts (PowerShell on Windows, "unavailable" elsewhere).
  static void setHardwareScriptRunner(std::shared_ptr<HardwareScriptRunner> runner);

 private:
  friend struct KeyManagerTestAccess;

  static QCoro::Task<std::optional<QString>> _getPrivateKey();
  static QCoro::Task<std::int64_t> _nextNonce();
  // Throws std::invalid_argument for malformed seed hex.
  static QString _sign(const QString& seedHex, const QString& text);
  static QString _bytesToHex(mox::crypto::ByteView bytes);
  // Throws std::invalid_argument for odd length or a non-hex digit.
  static mox::crypto::Bytes _hexToBytes(const QString& hex);
  static QCoro::Task<QString> _encryptPriv(QString seedHex, QString password);
  static QCoro::Task<std::optional<QString>> _decryptPriv(QString blob, QString password);
  // A spend-lock blob's plaintext (the seed's hex text), for the caller to wipe; nothing for a
  // malformed blob or a wrong password.
  static std::optional<mox::crypto::Bytes> _openPriv(const QString& blob, const QString& password);
  static mox::crypto::Bytes _deriveKey(const QString& password, mox::crypto::ByteView salt);
  static mox::crypto::Bytes _randomBytes();
  static QCoro::Task<std::optional<QString>> _hwSeal(QString seedHex, bool hello);
  static QCoro::Task<std::optional<QString>> _hwUnseal(QString ciphertextBase64, bool hello);
  static QString _stripHwPrefix(const QString& stored);
};

}  // namespace mox::sdk
