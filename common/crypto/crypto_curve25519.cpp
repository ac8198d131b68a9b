// Ed25519 signatures, X25519 agreement and the NaCl box constructions, all from libsodium.

#include <sodium.h>

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_internal.h"

namespace mox::crypto {
namespace {

using detail::dataOf;
using detail::ensureSodium;

// The 64-byte libsodium secret key (seed ‖ public key), wiped when it goes out of scope.
struct ExpandedSigningKey {
  // Both members start uninitialized; each constructor fills them completely.
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  // Reads kEd25519SeedSize bytes whatever the view's length, so callers check it first.
  explicit ExpandedSigningKey(ByteView seed) {
    crypto_sign_seed_keypair(publicKey, secret, seed.data());
  }
  // libsodium's secret key is the seed followed by its public key: nothing to derive.
  explicit ExpandedSigningKey(const Ed25519KeyPair& keys) {
    // This skips the curve multiplication of the other constructor. The public half is taken on
    // trust: signing hashes it into the signature, so a key that does not belong to the seed gives
    // signatures that do not verify.
    std::memcpy(secret, keys.seed.data(), kEd25519SeedSize);
    std::memcpy(secret + kEd25519SeedSize, keys.publicKey.data(), kEd25519PublicKeySize);
    std::memcpy(publicKey, keys.publicKey.data(), kEd25519PublicKeySize);
  }
  // Only `secret` is wiped, since the public key needs no hiding.
  ~ExpandedSigningKey() { sodium_memzero(secret, sizeof secret); }
  // Not copyable, so the secret is not duplicated; signWith takes it by reference.
  ExpandedSigningKey(const ExpandedSigningKey&) = delete;
  ExpandedSigningKey& operator=(const ExpandedSigningKey&) = delete;
};

}  // namespace

Ed25519KeyPair ed25519Generate() {
  ensureSodium();
  auto pair = ed25519FromSeed(randomBytes(kEd25519SeedSize));
  // ed25519FromSeed gives nothing only for a seed of the wrong length.
  if (!pair) throw CryptoError("Ed25519 key generation");
  return std::move(*pair);
}

std::optional<Ed25519KeyPair> ed25519FromSeed(ByteView seed) {
  ensureSodium();
  if (seed.size() != kEd25519SeedSize) return std::nullopt;
  // A temporary expansion: the public key is copied out of it below, and the secret is wiped on
  // return.
  const ExpandedSigningKey key(seed);
  return Ed25519KeyPair{Bytes(seed.begin(), seed.end()),
                        Bytes(key.publicKey, key.publicKey + sizeof key.publicKey)};
}

namespace {

// Expects a key built from inputs of checked size. The null argument is the signature length,
// which is fixed for Ed25519.
Bytes signWith(const ExpandedSigningKey& key, ByteView message) {
  Bytes signature(kEd25519SignatureSize);
  if (crypto_sign_detached(signature.data(), nullptr, dataOf(message), message.size(),
                           key.secret) != 0) {
    throw CryptoError("Ed25519 signing");
  }
  return signature;
}

}  // namespace

std::optional<Bytes> ed25519Sign(ByteView seed, ByteView message) {
  ensureSodium();
  if (seed.size() != kEd25519SeedSize) return std::nullopt;
  // The temporary lives until signWith has returned or thrown, and is then wiped. This overload
  // derives the public key anew on every call; the key pair overload avoids that.
  return signWith(ExpandedSigningKey(seed), message);
}

std::optional<Bytes> ed25519Sign(const Ed25519KeyPair& keys, ByteView message) {
  ensureSodium();
  if (keys.seed.size() != kEd25519SeedSize || keys.publicKey.size() != kEd25519PublicKeySize) {
    return std::nullopt;
  }
  return signWith(ExpandedSigningKey(keys), message);
}

// Inputs of the wrong size count as a failed verification, not as an error.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  ensureSodium();
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  return crypto_sign_verify_detached(signature.data(), dataOf(message), message.size(),
                                     publicKey.data()) == 0;
}

X25519KeyPair x25519Generate() {
  ensureSodium();
  X25519KeyPair pair{Bytes(crypto_box_SECRETKEYBYTES), Bytes(crypto_box_PUBLICKEYBYTES)};
  if (crypto_box_keypair(pair.publicKey.data(), pair.secretKey.data()) != 0) {
    throw CryptoError("X25519 key generation");
  }
  return pair;
}

// Multiplies the curve's base point by the secret, so the same secret gives the same public key
// each time.
std::optional<Bytes> x25519PublicFromSecret(ByteView secretKey) {
  ensureSodium();
  if (secretKey.size() != kX25519KeySize) return std::nullopt;
  Bytes publicKey(kX25519KeySize);
  if (crypto_scalarmult_base(publicKey.data(), secretKey.data()) != 0) return std::nullopt;
  return publicKey;
}

// Both sides reach the same value, each from its own secret and the other's public key. It is the
// raw curve output, which is normally hashed before use as a key.
std::optional<Bytes> x25519(ByteView secretKey, ByteView peerPublicKey) {
  ensureSodium();
  if (secretKey.size() != kX25519KeySize || peerPublicKey.size() != kX25519KeySize) {
    return std::nullopt;
  }
  Bytes shared(kX25519KeySize);
  // libsodium refuses (returns -1) when the result is all zeros, i.e. a low-order peer key.
  if (crypto_scalarmult(shared.data(), secretKey.data(), peerPublicKey.data()) != 0) {
    return std::nullopt;
  }
  return shared;
}

// The nonce is not part of the output, so the opener must get it some other way, and it must not
// repeat for the same pair of keys.
std::optional<Bytes> boxSeal(ByteView message, ByteView nonce24, ByteView peerPublicKey,
                             ByteView mySecretKey) {
  ensureSodium();
  if (nonce24.size() != crypto_box_NONCEBYTES || peerPublicKey.size() != kX25519KeySize ||
      mySecretKey.size() != kX25519KeySize) {
    return std::nullopt;
  }
  // The authenticator comes first, then the ciphertext: 100 bytes become 116.
  Bytes out(message.size() + crypto_box_MACBYTES);
  if (crypto_box_easy(out.data(), dataOf(message), message.size(), nonce24.data(),
                      peerPublicKey.data(), mySecretKey.data()) != 0) {
    return std::nullopt;  // a low-order peer key
  }
  return out;
}

std::optional<Bytes> boxOpen(ByteView ciphertext, ByteView nonce24, ByteView peerPublicKey,
                             ByteView mySecretKey) {
  ensureSodium();
  // The length check keeps the subtraction below from wrapping; an input of exactly
  // crypto_box_MACBYTES is an empty message.
  if (ciphertext.size() < crypto_box_MACBYTES || nonce24.size() != crypto_box_NONCEBYTES ||
      peerPublicKey.size() != kX25519KeySize || mySecretKey.size() != kX25519KeySize) {
    return std::nullopt;
  }
  // One spare byte keeps the output pointer valid for an empty message.
  Bytes out(ciphertext.size() - crypto_box_MACBYTES + 1);
  // Here the peer is the sender. A wrong key, a wrong nonce and altered data all fail alike.
  if (crypto_box_open_easy(out.data(), ciphertext.data(), ciphertext.size(), nonce24.data(),
                           peerPublicKey.data(), mySecretKey.data()) != 0) {
    return std::nullopt;
  }
  out.pop_back();
  return out;
}

std::optional<Bytes> sealedBoxSeal(ByteView message, ByteView recipientPublicKey) {
  ensureSodium();
  if (recipientPublicKey.size() != kX25519KeySize) return std::nullopt;
  // The extra 48 bytes are a one-time public key, made by libsodium for this message, and the
  // authenticator. So 100 bytes become 148, and the sender needs no key of its own.
  Bytes out(message.size() + crypto_box_SEALBYTES);
  if (crypto_box_seal(out.data(), dataOf(message), message.size(), recipientPublicKey.data()) !=
      0) {
    return std::nullopt;
  }
  return out;
}

// The recipient's public key is needed as well as the secret one, because the nonce is derived
// from the one-time key and the recipient's public key.
std::optional<Bytes> sealedBoxOpen(ByteView ciphertext, ByteView recipientPublicKey,
                                   ByteView recipientSecretKey) {
  ensureSodium();
  if (ciphertext.size() < crypto_box_SEALBYTES || recipientPublicKey.size() != kX25519KeySize ||
      recipientSecretKey.size() != kX25519KeySize) {
    return std::nullopt;
  }
  // The spare byte serves an empty message, as in boxOpen: 148 bytes give a buffer of 101 and a
  // result of 100.
  Bytes out(ciphertext.size() - crypto_box_SEALBYTES + 1);
  if (crypto_box_seal_open(out.data(), ciphertext.data(), ciphertext.size(),
                           recipientPublicKey.data(), recipientSecretKey.data()) != 0) {
    return std::nullopt;
  }
  out.pop_back();
  return out;
}

}  // namespace mox::crypto
