#pragma once
// The one door to libsodium and OpenSSL. No other file of the system calls either library's
// primitives directly, so every algorithm choice, key size and encoding lives here.
//
// Conventions: binary values are `Bytes`; inputs are `ByteView`, which a std::string or a
// Bytes converts to through `asBytes`. Functions that can fail on bad input (a forged tag, a
// malformed key) return std::optional or bool; functions that can only fail on a broken
// library throw `CryptoError`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mox::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct CryptoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline ByteView asBytes(const Bytes& b) { return {b.data(), b.size()}; }
inline std::string asString(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- encodings -------------------------------------------------------------
std::string toHex(ByteView data);                              // lower case, no separator
std::optional<Bytes> fromHex(std::string_view hex);            // either case; odd length or non-hex → nullopt
std::string base64Encode(ByteView data);                       // standard alphabet, padded
std::optional<Bytes> base64Decode(std::string_view text);      // standard alphabet, padding optional
std::string base64UrlEncode(ByteView data);                    // URL-safe alphabet, no padding
std::optional<Bytes> base64UrlDecode(std::string_view text);

// ---- randomness and memory ---------------------------------------------------
Bytes randomBytes(std::size_t count);
std::uint32_t randomUniform(std::uint32_t upperBound);         // uniform in [0, upperBound)
std::string randomHex(std::size_t byteCount);                  // 2 × byteCount lower-case hex
bool equalConstantTime(ByteView a, ByteView b);                // false when the lengths differ
void wipe(Bytes& data);                                        // zeroes, then clears

// A secret held in guarded memory (its own pages, locked against swapping where the system
// allows, fenced by inaccessible pages, read-only once filled) and wiped when it goes. For
// secrets that live a while, such as an unlocked identity seed. Move-only.
class SecretBytes {
 public:
  SecretBytes() = default;
  static SecretBytes copyOf(ByteView data);
  // Decodes hex straight into guarded memory; nullopt for odd length or a non-hex digit.
  static std::optional<SecretBytes> fromHex(std::string_view hex);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  ByteView view() const { return {_data, _size}; }
  std::size_t size() const { return _size; }
  bool empty() const { return _size == 0; }

 private:
  SecretBytes(std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}
  void _release() noexcept;

  std::uint8_t* _data = nullptr;
  std::size_t _size = 0;
};

// ---- hashes, MACs, key derivation ----------------------------------------------
Bytes sha1(ByteView data);
Bytes sha256(ByteView data);
Bytes sha512(ByteView data);
std::string sha256Hex(std::string_view text);                  // lower-case hex of SHA-256(UTF-8 bytes)
std::string sha256Hex(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);
Bytes hmacSha512(ByteView key, ByteView data);
Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

// ---- Ed25519 (RFC 8032) -------------------------------------------------------------
constexpr std::size_t kEd25519SeedSize = 32;
constexpr std::size_t kEd25519PublicKeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;
struct Ed25519KeyPair {
  Bytes seed;       // 32 bytes: the private key as stored
  Bytes publicKey;  // 32 bytes
};
Ed25519KeyPair ed25519Generate();
std::optional<Ed25519KeyPair> ed25519FromSeed(ByteView seed);  // nullopt unless 32 bytes
std::optional<Bytes> ed25519Sign(ByteView seed, ByteView message);
// The same signature, from a pair whose public key is the seed's (as ed25519FromSeed makes
// it): half the work of signing with the seed alone, which derives the public key first.
std::optional<Bytes> ed25519Sign(const Ed25519KeyPair& keys, ByteView message);
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// ---- X25519 (RFC 7748) and crypto_box (X25519 + XSalsa20-Poly1305) ------------------------
constexpr std::size_t kX25519KeySize = 32;
constexpr std::size_t kBoxNonceSize = 24;
struct X25519KeyPair {
  Bytes secretKey;  // 32 bytes
  Bytes publicKey;  // 32 bytes
};
X25519KeyPair x25519Generate();
std::optional<Bytes> x25519PublicFromSecret(ByteView secretKey);
// The raw shared point; nullopt for an all-zero result (a low-order peer key).
std::optional<Bytes> x25519(ByteView secretKey, ByteView peerPublicKey);
// crypto_box_easy: ciphertext is MAC (16) ‖ encrypted message.
std::optional<Bytes> boxSeal(ByteView message, ByteView nonce24, ByteView peerPublicKey,
                             ByteView mySecretKey);
std::optional<Bytes> boxOpen(ByteView ciphertext, ByteView nonce24, ByteView peerPublicKey,
                             ByteView mySecretKey);
// crypto_box_seal: anonymous sender, ephemeral key ‖ box.
std::optional<Bytes> sealedBoxSeal(ByteView message, ByteView recipientPublicKey);
std::optional<Bytes> sealedBoxOpen(ByteView ciphertext, ByteView recipientPublicKey,
                                   ByteView recipientSecretKey);

// ---- AEAD -------------------------------------------------------------------------
constexpr std::size_t kXChaChaKeySize = 32;
constexpr std::size_t kXChaChaNonceSize = 24;
constexpr std::size_t kAeadTagSize = 16;
// XChaCha20-Poly1305 (IETF): result is ciphertext ‖ tag.
std::optional<Bytes> xchachaEncrypt(ByteView key, ByteView nonce24, ByteView plaintext,
                                    ByteView associatedData = {});
std::optional<Bytes> xchachaDecrypt(ByteView key, ByteView nonce24, ByteView ciphertextAndTag,
                                    ByteView associatedData = {});
// Detached form, for callers that keep nonce and tag apart from the data (in-place capable:
// `out` may alias `in` when both have the same size).
bool xchachaEncryptDetached(ByteView key, ByteView nonce24, ByteView plaintext,
                            ByteView associatedData, std::uint8_t* out, std::uint8_t* tag16);
bool xchachaDecryptDetached(ByteView key, ByteView nonce24, ByteView ciphertext,
                            ByteView tag16, ByteView associatedData, std::uint8_t* out);
// AES-256-GCM with a 12-byte IV: result is ciphertext ‖ 16-byte tag.
std::optional<Bytes> aesGcmEncrypt(ByteView key32, ByteView iv12, ByteView plaintext,
                                   ByteView associatedData = {});
std::optional<Bytes> aesGcmDecrypt(ByteView key32, ByteView iv12, ByteView ciphertextAndTag,
                                   ByteView associatedData = {});
// AES-256-CBC with PKCS#7 padding.
std::optional<Bytes> aesCbcEncrypt(ByteView key32, ByteView iv16, ByteView plaintext);
std::optional<Bytes> aesCbcDecrypt(ByteView key32, ByteView iv16, ByteView ciphertext);

// ---- password hashing (slow: on the node, call from a helper thread) -----------------
// Argon2id string form (libsodium crypto_pwhash_str), interactive limits unless told otherwise.
enum class PwhashStrength { Interactive, Moderate, Sensitive };
std::string argon2idHashString(std::string_view password,
                               PwhashStrength strength = PwhashStrength::Interactive);
bool argon2idVerifyString(std::string_view hashString, std::string_view password);
// Raw Argon2id key derivation: salt of 16 bytes.
std::optional<Bytes> argon2idDerive(std::string_view password, ByteView salt16, std::size_t length,
                                    PwhashStrength strength = PwhashStrength::Interactive);
// The same with explicit costs, for stored formats that fix them (parallelism is always 1).
std::optional<Bytes> argon2idDerive(std::string_view password, ByteView salt16, std::size_t length,
                                    std::uint64_t iterations, std::size_t memoryBytes);
std::optional<Bytes> scrypt(std::string_view password, ByteView salt, std::uint64_t n,
                            std::uint32_t r, std::uint32_t p, std::size_t length);
std::string bcryptHash(std::string_view password, int cost = 10);  // "$2b$..."
bool bcryptVerify(std::string_view password, std::string_view hash);

// ---- RSA and X.509 (TLS certificates, sealed-key fakes) -----------------------------
struct PemKeyPair {
  std::string privateKeyPem;  // PKCS#8
  std::string publicKeyPem;   // SubjectPublicKeyInfo
};
PemKeyPair rsaGenerate(int bits = 2048);
std::optional<Bytes> rsaOaepEncrypt(std::string_view publicKeyPem, ByteView plaintext);  // SHA-256 OAEP
std::optional<Bytes> rsaOaepDecrypt(std::string_view privateKeyPem, ByteView ciphertext);
struct SelfSignedCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};
// RSA key of `bits`, subject CN = commonName, valid `days` from now, SHA-256 signature,
// subjectAltName with the common name and 127.0.0.1.
SelfSignedCertificate makeSelfSignedCertificate(std::string_view commonName, int days = 3650,
                                                int bits = 2048);
// Lower-case hex SHA-256 of the certificate's DER encoding; nullopt for unreadable PEM.
std::optional<std::string> certificateSha256Fingerprint(std::string_view certificatePem);

}  // namespace mox::crypto
