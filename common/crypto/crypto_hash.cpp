#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_internal.h"

namespace mox::crypto {
namespace {

using detail::dataOf;
using detail::Owned;

Bytes digest(ByteView data, const EVP_MD* md, const char* name) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  if (EVP_Digest(dataOf(data), data.size(), out.data(), &length, md, nullptr) != 1) {
    detail::throwOpenSsl(name);
  }
  out.resize(length);
  return out;
}

Bytes hmac(const char* digestName, std::size_t size, ByteView key, ByteView data) {
  Bytes out(size);
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digestName, nullptr, dataOf(key), key.size(),
                dataOf(data), data.size(), out.data(), out.size(), &length) == nullptr) {
    detail::throwOpenSsl("HMAC");
  }
  out.resize(length);
  return out;
}

// The algorithm looked up once: given the built-in table's entry, OpenSSL looks it up by name
// again on every digest, under a lock shared by every thread that hashes (with five threads
// hashing short texts at once, each digest took twice as long).
const EVP_MD* fetched(const char* name, const EVP_MD* builtIn) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : builtIn;
}

}  // namespace

Bytes sha1(ByteView data) {
  static const EVP_MD* const md = fetched("SHA1", EVP_sha1());
  return digest(data, md, "SHA-1");
}
Bytes sha256(ByteView data) {
  static const EVP_MD* const md = fetched("SHA256", EVP_sha256());
  return digest(data, md, "SHA-256");
}
Bytes sha512(ByteView data) {
  static const EVP_MD* const md = fetched("SHA512", EVP_sha512());
  return digest(data, md, "SHA-512");
}
std::string sha256Hex(std::string_view text) {
  return toHex(sha256(asBytes(text)));
}
std::string sha256Hex(ByteView data) {
  return toHex(sha256(data));
}

Bytes hmacSha256(ByteView key, ByteView data) {
  return hmac("SHA256", 32, key, data);
}
Bytes hmacSha512(ByteView key, ByteView data) {
  return hmac("SHA512", 64, key, data);
}

Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
  const Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) detail::throwOpenSsl("HKDF unavailable");
  const Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) detail::throwOpenSsl("HKDF context");

  // An absent salt and an empty one are the same thing to HKDF (a zero-filled HMAC key), so
  // empty optional inputs are simply left out: OpenSSL rejects some zero-length parameters.
  char digestName[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(dataOf(inputKey)), inputKey.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();

  Bytes out(length);
  if (length == 0) return out;
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    detail::throwOpenSsl("HKDF-SHA256 derivation (length above 8160 bytes?)");
  }
  return out;
}

}  // namespace mox::crypto
