/*
 * Turns backups and wallet files into text and back, with no state kept between calls. A backup is
 * written by encodeBundle then sealEnvelope; reading reverses it through parseEnvelope, deriveKey,
 * openEnvelope and parseBundle, each step taking the result of the one before. A wallet file is
 * read by parseWalletFile, walletFileKey and openWalletFile, while writeWalletFile does the whole
 * writing side in one call. Failures travel as exceptions whose type tells which stage refused the
 * input.
 */
#include "backup/backup_file_codec.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace mox::sdk::backup {

using json::Json;

namespace {

// Compact text that keeps a real number's fraction ("1.0"), non-ASCII as it is, and never
// throws on a text that is not UTF-8. (The signed-frame writer follows JSON.stringify, which
// would write 1.0 as "1" and lose the setting's type.)
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Being noreturn, it lets callers use a pointer or optional right after the check without an else
// branch.
[[noreturn]] void formatFailure(std::string_view text) {
  throw BackupFormatError(std::string(text));
}

// A base64 member; missing counts as "".
crypto::Bytes base64Member(const Json& file, const char* name) {
  const Json* value = json::find(file, name);
  // Empty is not an error here. parseEnvelopeObject decides afterwards which members may be empty
  // for which reader.
  if (!value) return {};
  if (!value->is_string()) {
    formatFailure(std::string("Invalid backup member \"") + name + "\": expected a text");
  }
  auto bytes = crypto::base64Decode(value->get_ref<const std::string&>());
  if (!bytes) formatFailure(std::string("Invalid base64 in backup member \"") + name + "\"");
  return std::move(*bytes);
}

// A cost member: a whole number (1.0 is not one), its default when absent, within bounds.
std::uint32_t costMember(const Json& file, const char* name, std::uint32_t fallback,
                         std::uint32_t low, std::uint32_t high) {
  const Json* value = json::find(file, name);
  if (!value) return fallback;
  if (!value->is_number_integer()) {
    formatFailure(std::string("Invalid backup member \"") + name + "\": expected a whole number");
  }
  // The JSON library stores integers of either sign, and a large unsigned one read as int64_t
  // could look negative. The sign is therefore read only from signed storage, before the value is
  // taken as unsigned, where -1 would become 18446744073709551615.
  const bool negative = value->is_number_unsigned() ? false : value->get<std::int64_t>() < 0;
  if (negative) formatFailure(kUnsupportedParameters);
  const std::uint64_t number = value->get<std::uint64_t>();
  if (number < low || number > high) formatFailure(kUnsupportedParameters);
  // The cast loses nothing, since number is at most high, which is itself 32 bits wide.
  return static_cast<std::uint32_t>(number);
}

// Strips ASCII blanks only, whatever the locale; a no-break space in UTF-8 stays. A text of
// nothing but blanks becomes empty.
std::string trimmed(std::string_view text) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

[[noreturn]] void bundleFailure(BundleError::Kind kind, std::string_view text) {
  throw BundleError(kind, std::string(text));
}

// The length is checked before decoding, so only 32 characters that spell 16 bytes pass; a shorter
// or longer salt fails with the same text as one with a character that is not hex.
crypto::Bytes walletHexSalt(const std::string& saltText) {
  auto salt = saltText.size() == 2 * kSaltSize ? crypto::fromHex(saltText) : std::nullopt;
  if (!salt) throw WalletFileError("Invalid salt in wallet file");
  return std::move(*salt);
}

}  // namespace

// Decodes each sequence to its code point and then checks the range. For E2 82 AC the lead gives
// 2, the next byte makes it 130 and the last 8364, which is U+20AC and is accepted.
bool isUtf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return false;  // a continuation byte, an overlong lead (C0, C1) or beyond F4
    }
    // As i is below n, the subtraction cannot wrap, and passing it keeps bytes[i + k] inside the
    // text. A sequence cut off at the end is refused.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(bytes[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0 (overlong), ED A0 80 to
    // D800 (a surrogate) and F4 90 80 80 to 110000 (too high). Two-byte forms need no check,
    // because the lowest lead, C2, already starts at 80.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

// ---- the envelope -------------------------------------------------------------------------

Envelope parseEnvelope(std::string_view fileText, Reader reader) {
  // The size comes first because the UTF-8 check and the parser both walk the whole text.
  if (fileText.size() > kMaxFileBytes) formatFailure(kFileTooLarge);
  if (!isUtf8(fileText)) formatFailure(kNotUtf8);
  auto parsed = json::parse(fileText);
  if (!parsed || !parsed->is_object()) formatFailure(kNotABackupFile);
  return parseEnvelopeObject(*parsed, reader);
}

// Takes a parsed value, so the size and UTF-8 checks belong to parseEnvelope. The format member
// alone identifies the file; the kdf member that sealEnvelope writes is not consulted.
Envelope parseEnvelopeObject(const Json& file, Reader reader) {
  if (!file.is_object()) formatFailure(kNotABackupFile);
  const Json* format = json::find(file, "format");
  if (!format || !format->is_string() || format->get_ref<const std::string&>() != kFormat) {
    formatFailure(kUnsupportedFormat);
  }
  Envelope out;
  out.salt = base64Member(file, "salt");
  out.nonce = base64Member(file, "nonce");
  out.data = base64Member(file, "data");
  // Data of exactly 16 bytes passes, being the tag of an empty plaintext. For the backup screen,
  // an empty salt or nonce gets through here and is left to key derivation and decryption.
  if (reader == Reader::recoveryScreen) {
    if (out.salt.empty() || out.nonce.empty() || out.data.size() < kTagSize) {
      formatFailure(kCorruptRecoveryData);
    }
  } else if (out.data.size() < kTagSize) {
    formatFailure(kCorruptData);
  }
  // Each cost falls back on its own, so a file may name only some of them. Since p is at most 8
  // once read, the product 8 * p below cannot overflow; p = 4, for example, needs m of at least
  // 32.
  const KdfCost defaults;
  out.cost.p = costMember(file, "p", defaults.p, 1, kMaxLanes);
  out.cost.m = costMember(file, "m", defaults.m, 1, kMaxMemoryKiB);
  out.cost.t = costMember(file, "t", defaults.t, 1, kMaxPasses);
  // Argon2 needs 8 KiB per lane.
  if (out.cost.m < 8 * out.cost.p) formatFailure(kUnsupportedParameters);
  return out;
}

crypto::Bytes deriveKey(std::string_view password, crypto::ByteView salt, const KdfCost& cost) {
  std::string error;
  // The costs go in as t, m, p, while KdfCost declares them p, m, t. All three have the same type,
  // so the compiler would not notice a swap, and existing files would then get a different key.
  auto key = crypto::argon2idDeriveLanes(password, salt, {cost.t, cost.m, cost.p}, kKeySize,
                                         &error);
  if (!key) throw std::runtime_error("Key derivation failed: " + error);
  return std::move(*key);
}

crypto::Bytes openEnvelope(const Envelope& envelope, crypto::ByteView key) {
  // The data goes in whole, with the tag still at its end. Decryption gives either the full
  // plaintext or nothing, so no unverified bytes reach parseBundle.
  auto plaintext = crypto::aesGcmDecrypt(key, envelope.nonce, envelope.data);
  if (!plaintext) throw BackupAuthenticationError();
  return std::move(*plaintext);
}

std::string sealEnvelope(crypto::ByteView plaintext, std::string_view password,
                         crypto::Bytes salt, crypto::Bytes nonce) {
  // A fresh salt gives each file its own key even under the same password. A caller that passes
  // both values must not reuse the pair with the same password, because AES-GCM loses its
  // protection when a nonce repeats under one key.
  if (salt.empty()) salt = crypto::randomBytes(kSaltSize);
  if (nonce.empty()) nonce = crypto::randomBytes(kNonceSize);
  const KdfCost cost;
  crypto::Bytes key = deriveKey(password, salt, cost);
  auto sealed = crypto::aesGcmEncrypt(key, nonce, plaintext);
  // Wiped before the result is checked, so the key is also cleared when encryption fails.
  crypto::wipe(key);
  if (!sealed) throw std::runtime_error("Encryption failed");
  Json envelope = Json::object();
  envelope["format"] = kFormat;
  envelope["kdf"] = "argon2id";
  // These are the costs the key was just derived with. A reader derives from the values in the
  // file, so the two must stay the same.
  envelope["p"] = cost.p;
  envelope["m"] = cost.m;
  envelope["t"] = cost.t;
  envelope["salt"] = crypto::base64Encode(salt);
  envelope["nonce"] = crypto::base64Encode(nonce);
  envelope["data"] = crypto::base64Encode(*sealed);
  return dump(envelope);
}

// ---- the bundle ---------------------------------------------------------------------------

std::string encodeBundle(const Bundle& bundle) {
  Json keys = Json::object();
  // Names become object members, so if a name occurs twice in the list the later value replaces
  // the earlier one.
  for (const auto& [name, value] : bundle.keys) keys[name] = value;
  Json out = Json::object();
  out["version"] = bundle.version;
  out["quendal_id"] = bundle.quendalId;
  out["created_at"] = bundle.createdAt;
  out["keys"] = std::move(keys);
  // Anything but an object, such as null, is written as an empty object, because parseBundle
  // refuses settings of another type.
  out["prefs"] = bundle.prefs.is_object() ? bundle.prefs : Json::object();
  out["contacts_db_b64"] = bundle.contactsDbBase64;
  return dump(out);
}

Bundle parseBundle(crypto::ByteView plaintext) {
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  if (!isUtf8(text)) bundleFailure(BundleError::Kind::corrupt, kBundleCorrupt);
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) bundleFailure(BundleError::Kind::corrupt, kBundleCorrupt);
  const Json& object = *parsed;
  using Kind = BundleError::Kind;

  Bundle out;
  // Replaces the struct's default of 1, so that a bundle without a version is refused instead of
  // passing as current.
  out.version = 0;
  if (const Json* version = json::find(object, "version")) {
    if (!version->is_number_integer()) {
      bundleFailure(Kind::invalid, "Backup version is not a whole number");
    }
    // A number above the int64_t range, such as 9223372036854775808, becomes 0 and fails the
    // version check below, rather than being converted to some other value.
    out.version = version->is_number_unsigned() &&
                          version->get<std::uint64_t>() >
                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                      ? 0
                      : version->get<std::int64_t>();
  }
  // Checked before the other members, so a bundle of another version is reported as unsupported
  // even if its members have changed shape.
  if (out.version != kBundleVersion) bundleFailure(Kind::unsupportedVersion, kUnsupportedVersion);

  if (const Json* id = json::find(object, "quendal_id")) {
    if (!id->is_string()) bundleFailure(Kind::invalid, "Backup citizen ID is not a text");
    out.quendalId = trimmed(id->get_ref<const std::string&>());
  }
  // A creation time that is not a text is passed over; the other members are refused when their
  // type is wrong.
  if (const Json* created = json::find(object, "created_at"); created && created->is_string()) {
    out.createdAt = created->get<std::string>();
  }
  if (const Json* keys = json::find(object, "keys")) {
    if (!keys->is_object()) bundleFailure(Kind::invalid, "Backup keys are not an object");
    for (const auto& [name, value] : keys->items()) {
      if (!value.is_string()) {
        bundleFailure(Kind::invalid, "Backup key \"" + name + "\" is not a text");
      }
      // Names are taken as they come. Deciding which of them may be stored is left to the
      // restoring side.
      out.keys.emplace_back(name, value.get<std::string>());
    }
  }
  if (const Json* prefs = json::find(object, "prefs")) {
    if (!prefs->is_object()) bundleFailure(Kind::invalid, "Backup settings are not an object");
    out.prefs = *prefs;
  }
  if (const Json* database = json::find(object, "contacts_db_b64")) {
    if (!database->is_string()) {
      bundleFailure(Kind::invalid, "Backup messaging database is not a text");
    }
    out.contactsDbBase64 = database->get<std::string>();
    // The decoded bytes are thrown away: this only proves that the text decodes, so that a bad
    // database is found before a restore begins. contactsDatabase decodes it again when the bytes
    // are needed.
    if (!out.contactsDbBase64.empty() && !crypto::base64Decode(out.contactsDbBase64)) {
      bundleFailure(Kind::invalid, "Invalid base64 in the backup's messaging database");
    }
  }
  return out;
}

std::optional<crypto::Bytes> contactsDatabase(const Bundle& bundle) {
  if (bundle.contactsDbBase64.empty()) return std::nullopt;
  // For a bundle that did not come from parseBundle, undecodable text also gives nothing, which
  // looks the same as having no database.
  return crypto::base64Decode(bundle.contactsDbBase64);
}

// ---- names and times ----------------------------------------------------------------------

std::string backupFileName(std::string_view citizenId, int year, int month, int day) {
  // Counts bytes: "MOX-ABCDEFGH-1" gives "ABCDEFGH", while "MOX-ABCDEFGH" has only 12 and gives
  // "MOX", so that name starts "MOX_MOX_".
  const std::string idPart =
      citizenId.size() >= 13 ? std::string(citizenId.substr(4, 8)) : std::string("MOX");
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
  return "MOX_" + idPart + "_" + date + std::string(kExtension);
}

std::string localIsoTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto seconds = static_cast<time_t>(micros / 1'000'000);
  auto fraction = micros % 1'000'000;
  // Division rounds towards zero, so times before 1970 leave a negative fraction. One microsecond
  // before the epoch gives 0 seconds and -1, corrected here to -1 seconds and 999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  // localtime_r fills this struct instead of a buffer shared by the process, so calls on different
  // threads do not overwrite each other's result.
  tm local{};
  localtime_r(&seconds, &local);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(fraction / 1000));
  std::string out(text);
  // A fraction of 120034 prints as ".120" and then "034", the padding keeping its zero; 120000
  // stops at ".120".
  if (fraction % 1000 != 0) {
    char extra[8];
    std::snprintf(extra, sizeof extra, "%03d", static_cast<int>(fraction % 1000));
    out += extra;
  }
  return out;
}

// ---- the wallet file of enrollment ----------------------------------------------------------

bool isEncryptedWalletFile(const Json& file) {
  // Either mark is enough. writeWalletFile sets only the encrypted flag, which must be a real
  // boolean: the text "true" or the number 1 does not count.
  const Json* format = json::find(file, "format");
  if (format && format->is_string() && format->get_ref<const std::string&>() == kWalletCipherName) {
    return true;
  }
  const Json* encrypted = json::find(file, "encrypted");
  return encrypted && encrypted->is_boolean() && encrypted->get<bool>();
}

WalletCipher parseWalletFile(const Json& file) {
  // A member of another type reads as empty, so a numeric salt is reported as missing.
  const auto text = [&file](const char* name) {
    const Json* value = json::find(file, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
  };
  WalletCipher out;
  out.saltText = text("salt");
  const std::string data = text("data");
  if (out.saltText.empty() || data.empty()) throw WalletFileError(std::string(kWalletMissingFields));
  // A version that is absent or not a whole number leaves the default of 2, and one too large for
  // int64_t becomes 0. walletFileKey uses the SHA-256 key for both.
  if (const Json* version = json::find(file, "version"); version && version->is_number_integer()) {
    out.version = version->is_number_unsigned() &&
                          version->get<std::uint64_t>() >
                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                      ? 0
                      : version->get<std::int64_t>();
  }
  auto bytes = crypto::base64Decode(data);
  if (!bytes) throw WalletFileError("Invalid base64 in wallet file data");
  const std::string ivText = text("iv");
  if (!ivText.empty()) {
    auto iv = crypto::base64Decode(ivText);
    if (!iv) throw WalletFileError("Invalid base64 in wallet file IV");
    out.iv = std::move(*iv);
    out.ciphertext = std::move(*bytes);
  } else {
    // Without an iv member the IV leads the data: 48 bytes split into 16 of IV and 32 of
    // ciphertext. Exactly 16 bytes leave an empty ciphertext for decryption to judge.
    if (bytes->size() < 16) throw WalletFileError("Wallet file data too short");
    out.iv.assign(bytes->begin(), bytes->begin() + 16);
    out.ciphertext.assign(bytes->begin() + 16, bytes->end());
  }
  if (out.iv.size() != 16) throw WalletFileError("Invalid IV length in wallet file");
  return out;
}

crypto::Bytes walletFileKey(const WalletCipher& cipher, std::string_view password) {
  // Only version 3 decodes the salt to bytes; for every other version the salt's characters are
  // appended to the password as they stand, so changing their case would change the key.
  if (cipher.version == kWalletVersionWritten) {
    const crypto::Bytes salt = walletHexSalt(cipher.saltText);
    return deriveKey(password, salt, kWalletCost);
  }
  std::string material(password);
  material += cipher.saltText;
  crypto::Bytes key = crypto::sha256(crypto::asBytes(material));
  std::fill(material.begin(), material.end(), '\0');
  return key;
}

WalletContent openWalletFile(const WalletCipher& cipher, crypto::ByteView key) {
  auto plaintext = crypto::aesCbcDecrypt(key, cipher.iv, cipher.ciphertext);
  // CBC carries no tag, so a wrong password usually shows up as bad padding. Now and then the
  // padding fits by chance, and the UTF-8 and JSON checks below then catch the garbage and report
  // an incorrect password.
  if (!plaintext) throw WalletFileError("Invalid or corrupted pad block");
  const std::string text = crypto::asString(*plaintext);
  crypto::wipe(*plaintext);
  auto parsed = isUtf8(text) ? json::parse(text) : std::nullopt;
  if (!parsed || !parsed->is_object()) throw WalletFileError(std::string(kWalletIncorrectPassword));
  WalletContent out;
  out.quendalId = trimmed(json::getString(*parsed, "quendal_id"));
  out.seedPhrase = trimmed(json::getString(*parsed, "seed_phrase"));
  // An explicit null counts as no contact list. Any other value is kept without checking its type.
  if (const Json* contacts = json::find(*parsed, "contacts"); contacts && !contacts->is_null()) {
    out.contacts = *contacts;
  }
  return out;
}

std::string writeWalletFile(const WalletFileInput& input, std::string_view password,
                            std::string_view created) {
  std::string phrase;
  for (const auto& word : input.words) {
    if (!phrase.empty()) phrase += ' ';
    phrase += word;
  }
  Json plain = Json::object();
  plain["quendal_id"] = input.quendalId;
  plain["seed_phrase"] = phrase;
  plain["public_key"] = "";
  plain["hand_type"] = "LEFT";
  plain["mcc"] = input.mcc;
  std::string plaintext = dump(plain);
  std::fill(phrase.begin(), phrase.end(), '\0');

  const crypto::Bytes salt = crypto::randomBytes(kSaltSize);
  const crypto::Bytes iv = crypto::randomBytes(16);
  // Only the version and salt text are filled in, as walletFileKey reads nothing else. Deriving
  // through the reader's own function keeps the written file and its later opening on the same
  // key.
  WalletCipher cipher;
  cipher.version = kWalletVersionWritten;
  cipher.saltText = crypto::toHex(salt);
  crypto::Bytes key = walletFileKey(cipher, password);
  auto sealed = crypto::aesCbcEncrypt(key, iv, crypto::asBytes(plaintext));
  crypto::wipe(key);
  std::fill(plaintext.begin(), plaintext.end(), '\0');
  if (!sealed) throw std::runtime_error("File encryption failed");
  // The IV goes in front of the ciphertext and no iv member is written, which is the layout
  // parseWalletFile splits after 16 bytes.
  crypto::Bytes data = iv;
  data.insert(data.end(), sealed->begin(), sealed->end());

  Json file = Json::object();
  file["version"] = kWalletVersionWritten;
  file["encrypted"] = true;
  file["salt"] = cipher.saltText;
  file["data"] = crypto::base64Encode(data);
  file["created"] = std::string(created);
  file["network"] = kWalletNetwork;
  return dump(file);
}

std::string walletFileName(std::string_view citizenId) {
  std::string part;
  // The same limit as the 13 in backupFileName, but a shorter ID is kept whole: "MOX:1 2" becomes
  // "MOX_1_2". Only colons and spaces are replaced; other characters go into the name unchanged.
  if (citizenId.size() > 12) {
    part = std::string(citizenId.substr(4, 8));
  } else {
    part = std::string(citizenId);
    std::replace_if(part.begin(), part.end(), [](char c) { return c == ':' || c == ' '; }, '_');
  }
  return "MOX_Wallet_" + part + "_enc.mox";
}

}  // namespace mox::sdk::backup
