#pragma once
// The inheritance vault's small crypto: the claim key a citizen hands to a beneficiary
// ("MOXW-XXXX-XXXX-XXXX", 60 random bits), its shape check, the hashes the node keeps in place
// of the keys and the beneficiary's name, the sealing of the name and personal note under the
// claim key, and the release date. The node only ever sees hashes and sealed texts.
//
// Sealed texts are "v2:" + base64(salt16 ‖ nonce24 ‖ XChaCha20-Poly1305 ciphertext) with the
// key derived from the claim key by Argon2id; the older XOR masking (`encryptWithKey`) is still
// opened by `openWithKey` for vaults made before. Argon2id makes sealing and opening slow
// (tenths of a second): call them off the UI thread.

#include <QString>

#include <optional>

namespace mox::sdk {

class InheritanceCrypto {
 public:
  static inline const QString kAlphabet = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
  static inline const QString kSealedPrefix = QStringLiteral("v2:");

  InheritanceCrypto() = delete;

  static QString generateClaimKey();
  static bool validateClaimKeyFormat(const QString& text);
  static QString hashClaimKey(const QString& key);
  static QString hashFamilyKey(const QString& key);
  static QString hashBeneficiaryName(const QString& name);
  // The trimmed name sealed under the claim key.
  static QString encryptBeneficiaryName(const QString& name, const QString& claimKey);
  // The sealed form of any text (the personal note).
  static QString sealWithKey(const QString& text, const QString& claimKey);
  // Opens a sealed text or an old masked one; nothing for a wrong key or damaged text.
  static std::optional<QString> openWithKey(const QString& stored, const QString& claimKey);
  // The older masking: base64 of the text's bytes XOR the key's bytes repeated.
  static QString encryptWithKey(const QString& text, const QString& key);
  // Midnight (local) of today's date `years` later, in seconds since the epoch.
  static qint64 releaseYearsToTimestamp(int years);
};

}  // namespace mox::sdk
