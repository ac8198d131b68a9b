#pragma once
// The two files that carry a citizen to another installation, as bytes: the encrypted backup
// (an envelope of Argon2id parameters, salt, nonce and AES-256-GCM data around a bundle of keys,
// settings and the messaging database) and the wallet file that enrollment writes (the citizen
// ID and recovery words under AES-256-CBC). Plain C++ over JSON and the crypto facade.
//
// Reading is split in three so that untrusted bytes can be checked, and fuzzed, without the
// slow part: parsing (every check a file can fail before a password matters), key derivation
// (64 MiB and three passes: run it off the UI thread), and opening with the derived key.
//
// Both formats are stored files other installations read: member order, compact JSON, padded
// base64 and the parameters written are fixed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_argon2.h"
#include "common/json/json.h"

namespace mox::sdk::backup {

// ---- failures ----------------------------------------------------------------------------

// A file that is not a backup this app can open, or whose members are malformed; the text is
// the one shown.
struct BackupFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The tag did not verify: a wrong password, or salt, nonce or data changed since writing.
struct BackupAuthenticationError : std::runtime_error {
  BackupAuthenticationError() : std::runtime_error("authentication tag mismatch") {}
};
// What a decrypted bundle fails with.
struct BundleError : std::runtime_error {
  enum class Kind {
    corrupt,             // not UTF-8, not a JSON object
    unsupportedVersion,  // a whole-number version other than 1, or none
    invalid,             // a member of the wrong type or encoding
  };
  BundleError(Kind failure, const std::string& text) : std::runtime_error(text), kind(failure) {}
  Kind kind;
};

inline constexpr std::string_view kNotUtf8 = "The backup file is not UTF-8 text";
inline constexpr std::string_view kNotABackupFile = "Not a valid MOX backup file";
inline constexpr std::string_view kUnsupportedFormat =
    "Unsupported backup format — please use the MOX app to restore";
inline constexpr std::string_view kCorruptData = "Corrupt backup data";
inline constexpr std::string_view kCorruptRecoveryData = "Corrupt DUVADI2 backup data";
inline constexpr std::string_view kUnsupportedParameters = "Unsupported backup parameters";
inline constexpr std::string_view kFileTooLarge = "Backup file too large";
inline constexpr std::string_view kBundleCorrupt = "Backup data is corrupt";
inline constexpr std::string_view kUnsupportedVersion = "Unsupported backup version";

// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isUtf8(std::string_view bytes);

// ---- the envelope -------------------------------------------------------------------------

inline constexpr std::string_view kFormat = "DUVADI2";
inline constexpr std::string_view kExtension = ".moxbak";
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
// Files larger than this are refused before they are parsed.
inline constexpr std::size_t kMaxFileBytes = 256u << 20;

// Argon2id costs: lanes, memory in KiB, passes. The writer always writes the defaults; a reader
// takes what the file names within these bounds, so that a file cannot ask for more memory or
// time than an ordinary machine has.
struct KdfCost {
  std::uint32_t p = 1;
  std::uint32_t m = 65'536;
  std::uint32_t t = 3;
};
inline constexpr std::uint32_t kMaxLanes = 8;
inline constexpr std::uint32_t kMaxMemoryKiB = 262'144;
inline constexpr std::uint32_t kMaxPasses = 10;

struct Envelope {
  KdfCost cost;
  crypto::Bytes salt;
  crypto::Bytes nonce;
  // Ciphertext followed by the 16-byte tag.
  crypto::Bytes data;
};

// Whose reader: the recovery screen's also refuses an empty salt or nonce, with its own text.
enum class Reader { backupScreen, recoveryScreen };

// The checks before any key derivation, in the order a file fails them: size, UTF-8, JSON object,
// format, salt/nonce/data (a member that is not a text or not base64 fails with its own text),
// a data shorter than a tag, the costs (whole numbers, defaults when absent, within bounds).
// Throws BackupFormatError.
Envelope parseEnvelope(std::string_view fileText, Reader reader);
// The same for a file already parsed (the recovery screen recognised it by its format).
Envelope parseEnvelopeObject(const json::Json& file, Reader reader);

// The 32-byte key. Slow by design. Throws std::runtime_error when the library refuses the
// parameters (a salt too short) or runs out of memory.
crypto::Bytes deriveKey(std::string_view password, crypto::ByteView salt, const KdfCost& cost);

// The plaintext. Throws BackupAuthenticationError.
crypto::Bytes openEnvelope(const Envelope& envelope, crypto::ByteView key);

// The envelope's text around `plaintext`, with the writer's costs and the given salt and nonce
// (fresh random ones when empty: the salt drawn first).
std::string sealEnvelope(crypto::ByteView plaintext, std::string_view password,
                         crypto::Bytes salt = {}, crypto::Bytes nonce = {});

// ---- the bundle ---------------------------------------------------------------------------

inline constexpr std::int64_t kBundleVersion = 1;

struct Bundle {
  std::int64_t version = kBundleVersion;
  std::string quendalId;
  // Written, never read.
  std::string createdAt;
  // Secure-store entries, name to value, in the order written.
  std::vector<std::pair<std::string, std::string>> keys;
  // Settings, key to value in its own JSON type.
  json::Json prefs = json::Json::object();
  // Base64 of the messaging database file; "" when there is none.
  std::string contactsDbBase64;
};

std::string encodeBundle(const Bundle& bundle);

// Reads a decrypted bundle: UTF-8, a JSON object, `version` (a whole number; missing counts as
// 0; only 1 is taken), `quendal_id` trimmed, `keys` of texts, `prefs` an object, and the
// database's base64, all checked before anything is restored. Throws BundleError.
Bundle parseBundle(crypto::ByteView plaintext);
// The messaging database's bytes (nothing for ""); the bundle was checked when it was parsed.
std::optional<crypto::Bytes> contactsDatabase(const Bundle& bundle);

// ---- names and times ----------------------------------------------------------------------

// "MOX_" + the eight characters after "MOX-" (an ID of 13 characters or more, else "MOX") +
// "_" + YYYY-MM-DD + ".moxbak".
std::string backupFileName(std::string_view citizenId, int year, int month, int day);

// Local time as YYYY-MM-DDTHH:MM:SS.mmm, with three more digits when the microseconds are not
// zero; no zone.
std::string localIsoTimestamp(std::chrono::system_clock::time_point when);

// ---- the wallet file of enrollment ----------------------------------------------------------

inline constexpr std::string_view kWalletNetwork = "MOX Network v1";
inline constexpr std::string_view kWalletCipherName = "AES-256-CBC";
// Version 2 takes its key from one SHA-256 of password and salt text; version 3, the one
// written now, from Argon2id over the password and the 16 bytes the salt's hex spells.
inline constexpr std::int64_t kWalletVersionWritten = 3;
inline constexpr KdfCost kWalletCost{};

inline constexpr std::string_view kWalletMissingFields = "Missing salt or data fields";
inline constexpr std::string_view kWalletIncorrectPassword = "Incorrect password";

// A wallet file's failures (texts as above, or the decoder's and cipher's own).
struct WalletFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Encrypted: it names its cipher ("AES-256-CBC") or says `encrypted` true.
bool isEncryptedWalletFile(const json::Json& file);

struct WalletCipher {
  std::int64_t version = 2;
  std::string saltText;
  crypto::Bytes iv;
  crypto::Bytes ciphertext;
};
// salt and data (missing counts as empty), and the IV from `iv` or data's first 16 bytes.
// Throws WalletFileError.
WalletCipher parseWalletFile(const json::Json& file);
// The AES key: SHA-256 of password and salt text, or (version 3) Argon2id. Throws
// WalletFileError for a version-3 salt that is not 32 hex characters.
crypto::Bytes walletFileKey(const WalletCipher& cipher, std::string_view password);

struct WalletContent {
  std::string quendalId;
  std::string seedPhrase;
  // The contact list of files that carry one.
  std::optional<json::Json> contacts;
};
// Decrypts and reads the plaintext object. Throws WalletFileError.
WalletContent openWalletFile(const WalletCipher& cipher, crypto::ByteView key);

// What enrollment saves: the file's text (version 3) and its name.
struct WalletFileInput {
  std::string quendalId;
  std::vector<std::string> words;
  std::string mcc;
};
std::string writeWalletFile(const WalletFileInput& input, std::string_view password,
                            std::string_view created);
// "MOX_Wallet_" + the eight characters after the prefix (an ID longer than 12 characters), else
// the ID with ":" and blanks as "_" + "_enc.mox".
std::string walletFileName(std::string_view citizenId);

}  // namespace mox::sdk::backup
