// Slow password hashes: Argon2id (libsodium), scrypt (OpenSSL), bcrypt (libxcrypt).

#include <crypt.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <limits>
#include <memory>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_internal.h"

namespace mox::crypto {
namespace {

using detail::dataOf;
using detail::ensureSodium;

struct Limits {
  unsigned long long ops;
  std::size_t memory;
};

Limits limitsFor(PwhashStrength strength) {
  switch (strength) {
    case PwhashStrength::Moderate:
      return {crypto_pwhash_argon2id_OPSLIMIT_MODERATE, crypto_pwhash_argon2id_MEMLIMIT_MODERATE};
    case PwhashStrength::Sensitive:
      return {crypto_pwhash_argon2id_OPSLIMIT_SENSITIVE, crypto_pwhash_argon2id_MEMLIMIT_SENSITIVE};
    case PwhashStrength::Interactive:
      break;
  }
  return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE, crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE};
}

// scrypt needs about 128·r·(N + p) bytes; past this the parameters are refused rather than
// letting a hostile parameter set (say, from an imported key file) take the machine's memory.
// 2 GiB still admits the strongest common setting (N = 2^20, r = 8).
constexpr std::uint64_t kScryptMaxMemory = 2ull << 30;

// C string APIs would silently cut a password at an embedded NUL.
bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

bool isBcryptHash(std::string_view hash) {
  return hash.size() == 60 &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

}  // namespace

std::string argon2idHashString(std::string_view password, PwhashStrength strength) {
  ensureSodium();
  const Limits limits = limitsFor(strength);
  char out[crypto_pwhash_argon2id_STRBYTES];
  if (crypto_pwhash_argon2id_str(out, password.data(), password.size(), limits.ops,
                                 limits.memory) != 0) {
    throw CryptoError("Argon2id hashing ran out of memory");
  }
  return out;
}

bool argon2idVerifyString(std::string_view hashString, std::string_view password) {
  ensureSodium();
  if (hasNul(hashString) || hashString.size() >= crypto_pwhash_argon2id_STRBYTES) return false;
  const std::string terminated(hashString);
  return crypto_pwhash_argon2id_str_verify(terminated.c_str(), password.data(), password.size()) ==
         0;
}

std::optional<Bytes> argon2idDerive(std::string_view password, ByteView salt16, std::size_t length,
                                    PwhashStrength strength) {
  ensureSodium();
  if (salt16.size() != crypto_pwhash_argon2id_SALTBYTES ||
      length < crypto_pwhash_argon2id_BYTES_MIN ||
      length > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const Limits limits = limitsFor(strength);
  return argon2idDerive(password, salt16, length, limits.ops, limits.memory);
}

std::optional<Bytes> argon2idDerive(std::string_view password, ByteView salt16, std::size_t length,
                                    std::uint64_t iterations, std::size_t memoryBytes) {
  ensureSodium();
  if (salt16.size() != crypto_pwhash_argon2id_SALTBYTES ||
      length < crypto_pwhash_argon2id_BYTES_MIN ||
      length > std::numeric_limits<std::uint32_t>::max() ||
      iterations < crypto_pwhash_argon2id_OPSLIMIT_MIN ||
      memoryBytes < crypto_pwhash_argon2id_MEMLIMIT_MIN) {
    return std::nullopt;
  }
  Bytes out(length);
  if (crypto_pwhash(out.data(), out.size(), password.data(), password.size(), salt16.data(),
                    iterations, memoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw CryptoError("Argon2id derivation ran out of memory");
  }
  return out;
}

std::optional<Bytes> scrypt(std::string_view password, ByteView salt, std::uint64_t n,
                            std::uint32_t r, std::uint32_t p, std::size_t length) {
  if (n < 2 || (n & (n - 1)) != 0 || r == 0 || p == 0 || length == 0) return std::nullopt;
  // Memory check done here, with overflow in mind, so the refusal is an answer and not an
  // OpenSSL error.
  const std::uint64_t perUnit = 128ull * r;
  if (n > kScryptMaxMemory || perUnit > kScryptMaxMemory / (n + p + 2)) return std::nullopt;
  Bytes out(length);
  if (EVP_PBE_scrypt(password.empty() ? "" : password.data(), password.size(), dataOf(salt),
                     salt.size(), n, r, p, kScryptMaxMemory + (1u << 20), out.data(),
                     out.size()) != 1) {
    detail::clearOpenSslErrors();
    return std::nullopt;
  }
  return out;
}

std::string bcryptHash(std::string_view password, int cost) {
  if (hasNul(password)) throw CryptoError("bcrypt: password contains a NUL character");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source makes libxcrypt draw the salt from the operating system.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    throw CryptoError("bcrypt: cost out of range (4..31)");
  }
  const std::string terminated(password);
  // crypt_data is ~32 KiB: on the heap, zeroed as crypt_r expects on first use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* result = crypt_r(terminated.c_str(), setting, data.get());
  if (result == nullptr || result[0] == '*') throw CryptoError("bcrypt hashing failed");
  std::string hash(result);
  explicit_bzero(data.get(), sizeof(crypt_data));
  return hash;
}

bool bcryptVerify(std::string_view password, std::string_view hash) {
  // Only bcrypt settings are accepted, so a stored hash cannot steer the check to a weak
  // algorithm that crypt_r would also understand.
  if (hasNul(password) || !isBcryptHash(hash)) return false;
  const std::string terminatedPassword(password);
  const std::string terminatedHash(hash);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* result = crypt_r(terminatedPassword.c_str(), terminatedHash.c_str(), data.get());
  const bool ok = result != nullptr && result[0] != '*' &&
                  equalConstantTime(asBytes(std::string_view(result)), asBytes(hash));
  explicit_bzero(data.get(), sizeof(crypt_data));
  return ok;
}

}  // namespace mox::crypto
