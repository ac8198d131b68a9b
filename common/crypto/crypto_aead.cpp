// XChaCha20-Poly1305 (libsodium's key derivation, OpenSSL's cipher), AES-256-GCM and AES-256-CBC
// from OpenSSL's EVP interface.

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_internal.h"

namespace mox::crypto {
namespace {

using detail::dataOf;
using detail::ensureSodium;
using detail::Owned;
using CipherContext = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// These sizes are compared for exact equality before any EVP init call, because EVP takes the key
// and IV as bare pointers and reads as many bytes as the cipher needs.
constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kGcmIvSize = 12;
// Also the IV length for CBC, and the room beyond the input that a padded or buffered last block
// may need.
constexpr std::size_t kAesBlockSize = 16;

CipherContext newCipherContext() {
  // Allocation failure throws, so callers use ctx.get() without a null check of their own.
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) detail::throwOpenSsl("cipher context");
  return ctx;
}

// EVP lengths are int; larger inputs are refused rather than truncated.
bool fitsInt(ByteView v) {
  // Staying 32 below INT_MAX means that a length grown by a 16-byte tag or padding block still
  // fits an int.
  return v.size() <= static_cast<std::size_t>(INT_MAX) - 32;
}

}  // namespace

// ---- XChaCha20-Poly1305 -------------------------------------------------------------------

std::optional<Bytes> xchachaEncrypt(ByteView key, ByteView nonce24, ByteView plaintext,
                                    ByteView associatedData) {
  // The layout is ciphertext, then tag: a 100-byte message gives 116 bytes with the tag at offset
  // 100. An empty message gives the tag alone, and out.data() is still non-null, which the
  // detached call insists on.
  Bytes out(plaintext.size() + kAeadTagSize);
  if (!xchachaEncryptDetached(key, nonce24, plaintext, associatedData, out.data(),
                              out.data() + plaintext.size())) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> xchachaDecrypt(ByteView key, ByteView nonce24, ByteView ciphertextAndTag,
                                    ByteView associatedData) {
  // Without this check the subtraction below would wrap around. Exactly one tag's worth of input
  // is a valid empty message.
  if (ciphertextAndTag.size() < kAeadTagSize) return std::nullopt;
  const std::size_t length = ciphertextAndTag.size() - kAeadTagSize;
  Bytes out(length + 1);  // the spare byte keeps the pointer valid for an empty message
  if (!xchachaDecryptDetached(key, nonce24, ciphertextAndTag.first(length),
                              ciphertextAndTag.subspan(length), associatedData, out.data())) {
    // A wrong key or nonce size and a failed tag look the same to the caller.
    return std::nullopt;
  }
  // Drops the spare byte: 116 bytes of input give length 100, a buffer of 101 and a result of 100.
  out.pop_back();
  return out;
}

namespace {

// XChaCha20-Poly1305 is ChaCha20-Poly1305 under a key derived from the first 16 bytes of the
// nonce (HChaCha20), with the last 8 as the nonce; the bytes are libsodium's, to the bit.
// OpenSSL's ChaCha20-Poly1305 is about twice as fast on this kind of machine, and the node's
// database seals and opens every page it writes and reads with it.
struct XChaChaCall {
  std::array<std::uint8_t, crypto_core_hchacha20_OUTPUTBYTES> subkey{};
  // The first four bytes stay zero from this initializer; the constructor fills only the last
  // eight.
  std::array<std::uint8_t, 12> nonce{};
  // Reads both views through raw pointers without looking at their sizes, so the callers check
  // those before building one.
  XChaChaCall(ByteView key, ByteView nonce24) {
    // The null last argument selects the standard ChaCha constants.
    crypto_core_hchacha20(subkey.data(), nonce24.data(), key.data(), nullptr);
    // Bytes 16 to 23 of the long nonce land in positions 4 to 11, which gives the 12-byte nonce
    // the IETF variant takes.
    std::copy(nonce24.begin() + 16, nonce24.end(), nonce.begin() + 4);
  }
  // sodium_memzero is used since a plain memset on a dying object may be optimized away.
  ~XChaChaCall() { sodium_memzero(subkey.data(), subkey.size()); }
  // Copying is forbidden so that the subkey is not duplicated by accident.
  XChaChaCall(const XChaChaCall&) = delete;
  XChaChaCall& operator=(const XChaChaCall&) = delete;
};

// One context a thread for each direction: making one costs as much as sealing a page.
EVP_CIPHER_CTX* chachaContext(bool encrypt) {
  // Being thread_local, the contexts need no lock. The returned pointer stays owned here: callers
  // must not free it, hand it to another thread or interleave two messages of one direction on it.
  thread_local CipherContext sealing, opening;
  auto& ctx = encrypt ? sealing : opening;
  if (!ctx) {
    ctx = newCipherContext();
    // Only the cipher and direction are set here. The key and nonce come with each message in
    // chachaRun.
    if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr,
                          encrypt ? 1 : 0) != 1) {
      detail::throwOpenSsl("ChaCha20-Poly1305 init");
    }
  }
  return ctx.get();
}

// The associated data, then `in` to `out`: false on a library failure.
bool chachaRun(EVP_CIPHER_CTX* ctx, const XChaChaCall& call, bool encrypt, ByteView in,
               ByteView associatedData, std::uint8_t* out) {
  // EVP insists on somewhere to store the count, but it is not used: a stream cipher writes as
  // many bytes as it reads.
  int length = 0;
  // The null cipher keeps the one chachaContext chose. Setting a new key and nonce restarts the
  // state, so nothing carries over from the previous message, even one that stopped halfway.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, call.subkey.data(), call.nonce.data(),
                        encrypt ? 1 : 0) != 1) {
    return false;
  }
  // A null output pointer marks the input as associated data, which has to go in before any text.
  // The int casts here and below rely on the callers having checked fitsInt.
  if (!associatedData.empty() && EVP_CipherUpdate(ctx, nullptr, &length, associatedData.data(),
                                                  static_cast<int>(associatedData.size())) != 1) {
    return false;
  }
  // Empty input needs no update; the final call still yields a tag over the associated data.
  return in.empty() ||
         EVP_CipherUpdate(ctx, out, &length, in.data(), static_cast<int>(in.size())) == 1;
}

}  // namespace

// `out` needs room for plaintext.size() bytes and `tag16` for kAeadTagSize. A null `out` is
// refused even when the message is empty.
bool xchachaEncryptDetached(ByteView key, ByteView nonce24, ByteView plaintext,
                            ByteView associatedData, std::uint8_t* out, std::uint8_t* tag16) {
  ensureSodium();
  if (key.size() != kXChaChaKeySize || nonce24.size() != kXChaChaNonceSize || out == nullptr ||
      tag16 == nullptr) {
    return false;
  }
  // Lengths that EVP's int cannot carry go to libsodium's own implementation, which takes 64-bit
  // lengths and yields the same bytes, so either path can open what the other sealed.
  if (!fitsInt(plaintext) || !fitsInt(associatedData)) {
    unsigned long long tagLength = 0;
    return crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
               out, tag16, &tagLength, dataOf(plaintext), plaintext.size(), dataOf(associatedData),
               associatedData.size(), nullptr, nonce24.data(), key.data()) == 0;
  }
  // Built only after the size checks above, since the constructor trusts the lengths.
  const XChaChaCall call(key, nonce24);
  auto* ctx = chachaContext(true);
  int length = 0;
  // The order is fixed: the tag can be fetched only after the final call has completed it. That
  // call adds no bytes for this cipher, so nothing is written past the ciphertext.
  if (!chachaRun(ctx, call, true, plaintext, associatedData, out) ||
      EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize), tag16) != 1) {
    // OpenSSL's error queue belongs to the thread; entries left in it could be mistaken for the
    // cause of a later failure.
    detail::clearOpenSslErrors();
    return false;
  }
  return true;
}

// The result is false for a wrong size, a null `out` and a tag that does not match. `out` needs
// room for ciphertext.size() bytes.
bool xchachaDecryptDetached(ByteView key, ByteView nonce24, ByteView ciphertext, ByteView tag16,
                            ByteView associatedData, std::uint8_t* out) {
  ensureSodium();
  if (key.size() != kXChaChaKeySize || nonce24.size() != kXChaChaNonceSize ||
      tag16.size() != kAeadTagSize || out == nullptr) {
    return false;
  }
  // The same split by length as in xchachaEncryptDetached.
  if (!fitsInt(ciphertext) || !fitsInt(associatedData)) {
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
               out, nullptr, dataOf(ciphertext), ciphertext.size(), tag16.data(),
               dataOf(associatedData), associatedData.size(), nonce24.data(), key.data()) == 0;
  }
  // The tag is checked as the last step; on a forgery `out` is zeroed, so an in-place caller
  // loses the ciphertext but never sees unauthenticated plaintext.
  const XChaChaCall call(key, nonce24);
  auto* ctx = chachaContext(false);
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::copy(tag16.begin(), tag16.end(), tag.begin());  // the context wants it writable
  int length = 0;
  // The expected tag must be in place before the final call, which does the comparison. By then
  // the decrypted text already stands in `out`, hence the wipe on any failure.
  if (!chachaRun(ctx, call, false, ciphertext, associatedData, out) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx, out + ciphertext.size(), &length) != 1) {
    if (!ciphertext.empty()) sodium_memzero(out, ciphertext.size());
    detail::clearOpenSslErrors();
    return false;
  }
  return true;
}

// ---- AES-256-GCM --------------------------------------------------------------------------

std::optional<Bytes> aesGcmEncrypt(ByteView key32, ByteView iv12, ByteView plaintext,
                                   ByteView associatedData) {
  // Bad sizes are the caller's input and give nothing; once they have passed, a failing EVP call
  // is a library failure and throws.
  if (key32.size() != kAesKeySize || iv12.size() != kGcmIvSize || !fitsInt(plaintext) ||
      !fitsInt(associatedData)) {
    return std::nullopt;
  }
  const CipherContext ctx = newCipherContext();
  // The IV length is never set explicitly, because 12 bytes is EVP's default for GCM; another
  // kGcmIvSize would need a control call first.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key32.data(), iv12.data()) != 1) {
    detail::throwOpenSsl("AES-GCM init");
  }
  int length = 0;
  // As in chachaRun, a null output means associated data, and it has to precede the text.
  if (!associatedData.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, associatedData.data(),
                        static_cast<int>(associatedData.size())) != 1) {
    detail::throwOpenSsl("AES-GCM associated data");
  }
  Bytes out(plaintext.size() + kAeadTagSize);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      detail::throwOpenSsl("AES-GCM encrypt");
    }
    written = length;
  }
  // GCM writes no bytes here, but this call finishes the tag that is read next.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &length) != 1) {
    detail::throwOpenSsl("AES-GCM final");
  }
  written += length;
  // `written` equals the plaintext length by now, so the tag fills exactly the last kAeadTagSize
  // bytes of `out`.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + written) != 1) {
    detail::throwOpenSsl("AES-GCM tag");
  }
  return out;
}

std::optional<Bytes> aesGcmDecrypt(ByteView key32, ByteView iv12, ByteView ciphertextAndTag,
                                   ByteView associatedData) {
  // The minimum length is checked here because cipherLength is found by subtraction and would
  // wrap.
  if (key32.size() != kAesKeySize || iv12.size() != kGcmIvSize ||
      ciphertextAndTag.size() < kAeadTagSize || !fitsInt(ciphertextAndTag) ||
      !fitsInt(associatedData)) {
    return std::nullopt;
  }
  const std::size_t cipherLength = ciphertextAndTag.size() - kAeadTagSize;
  // A copy, since the control call takes a non-const pointer and the input view is read-only.
  Bytes tag(ciphertextAndTag.begin() + static_cast<std::ptrdiff_t>(cipherLength),
            ciphertextAndTag.end());
  const CipherContext ctx = newCipherContext();
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key32.data(), iv12.data()) != 1) {
    detail::throwOpenSsl("AES-GCM init");
  }
  int length = 0;
  if (!associatedData.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, associatedData.data(),
                        static_cast<int>(associatedData.size())) != 1) {
    detail::throwOpenSsl("AES-GCM associated data");
  }
  // One block more than needed, which also keeps the buffer non-empty when the message is empty;
  // the resize at the end cuts it back.
  Bytes out(cipherLength + kAesBlockSize);
  int written = 0;
  if (cipherLength > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &length, ciphertextAndTag.data(),
                          static_cast<int>(cipherLength)) != 1) {
      detail::throwOpenSsl("AES-GCM decrypt");
    }
    written = length;
  }
  // Has to come before the final call, which compares this tag with the computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagSize),
                          tag.data()) != 1) {
    detail::throwOpenSsl("AES-GCM tag");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &length) != 1) {
    // Forged or damaged: hand back nothing of the unauthenticated plaintext.
    OPENSSL_cleanse(out.data(), out.size());
    detail::clearOpenSslErrors();
    return std::nullopt;
  }
  // The final call adds nothing in GCM, so 116 bytes of input end as 100.
  out.resize(static_cast<std::size_t>(written + length));
  return out;
}

// ---- AES-256-CBC with PKCS#7 ----------------------------------------------------------------

std::optional<Bytes> aesCbcEncrypt(ByteView key32, ByteView iv16, ByteView plaintext) {
  if (key32.size() != kAesKeySize || iv16.size() != kAesBlockSize || !fitsInt(plaintext)) {
    return std::nullopt;
  }
  const CipherContext ctx = newCipherContext();
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key32.data(), iv16.data()) != 1) {
    detail::throwOpenSsl("AES-CBC init");
  }
  // PKCS#7 adds 1 to 16 bytes, so one extra block is always enough: 20 bytes become 32, and 16
  // bytes also become 32.
  Bytes out(plaintext.size() + kAesBlockSize);
  int written = 0;
  int length = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      detail::throwOpenSsl("AES-CBC encrypt");
    }
    // Only whole blocks have come out so far. For 20 bytes this is 16, with 4 held in the context.
    written = length;
  }
  // Writes the last, padded block after the earlier ones. An empty plaintext still gives one full
  // block of padding.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &length) != 1) {
    detail::throwOpenSsl("AES-CBC final");
  }
  out.resize(static_cast<std::size_t>(written + length));
  return out;
}

std::optional<Bytes> aesCbcDecrypt(ByteView key32, ByteView iv16, ByteView ciphertext) {
  // Padded ciphertext is never empty and always whole blocks. Refusing anything else here leaves
  // bad padding as the only data error the final call has to report.
  if (key32.size() != kAesKeySize || iv16.size() != kAesBlockSize || ciphertext.empty() ||
      ciphertext.size() % kAesBlockSize != 0 || !fitsInt(ciphertext)) {
    return std::nullopt;
  }
  const CipherContext ctx = newCipherContext();
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key32.data(), iv16.data()) != 1) {
    detail::throwOpenSsl("AES-CBC init");
  }
  Bytes out(ciphertext.size() + kAesBlockSize);
  int written = 0;
  int length = 0;
  // EVP holds back the last block until the final call, because it may be padding: 32 bytes in
  // give 16 out at this point.
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &length, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1) {
    detail::throwOpenSsl("AES-CBC decrypt");
  }
  written = length;
  // Checks and strips the padding. CBC has no tag, so success says only that the padding was well
  // formed, not that the data is unaltered.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &length) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    detail::clearOpenSslErrors();
    return std::nullopt;  // bad padding: wrong key or damaged data
  }
  out.resize(static_cast<std::size_t>(written + length));
  return out;
}

}  // namespace mox::crypto
