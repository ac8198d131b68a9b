// RSA keys, RSA-OAEP and self-signed TLS certificates through OpenSSL 3.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_internal.h"

namespace mox::crypto {
namespace {

using detail::dataOf;
using detail::Owned;
using Bio = Owned<BIO, BIO_free_all>;
using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PKeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Certificate = Owned<X509, X509_free>;

// Never prompt on a terminal for the passphrase of an encrypted PEM: treat it as unreadable.
int noPassphrase(char*, int, int, void*) {
  return -1;
}

// The BIO reads the text in place without copying it, so `pem` must outlive the returned object.
// The size check protects the narrowing to int, where a negative length would make OpenSSL look
// for a terminating NUL.
Bio readBio(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The pointer refers to the BIO's own buffer, so the text is copied out before the caller's BIO is
// freed.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The null cipher means the PKCS#8 key is written unencrypted; protecting the returned text is up
// to the caller.
std::string privateKeyPem(EVP_PKEY* key) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    detail::throwOpenSsl("writing a private key");
  }
  return drain(bio.get());
}

std::string publicKeyPem(EVP_PKEY* key) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
    detail::throwOpenSsl("writing a public key");
  }
  return drain(bio.get());
}

PKey generateRsa(int bits) {
  PKey key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) detail::throwOpenSsl("RSA key generation");
  return key;
}

// The padding mode is set first because the two digest settings apply only to OAEP. Encryption and
// decryption share this function because both sides must agree on the OAEP and MGF1 digests; left
// unset, OpenSSL would default to SHA-1.
bool configureOaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

// The way out for failures caused by the input, such as an unreadable key or a ciphertext that
// does not decrypt: the error queue is emptied and the caller gets nullopt. Failures of the setup
// itself throw instead.
std::optional<Bytes> failed() {
  detail::clearOpenSslErrors();
  return std::nullopt;
}

void addSubjectAltName(X509* cert, std::string_view commonName) {
  using Names = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
  const Names names(sk_GENERAL_NAME_new_null());
  if (!names) detail::throwOpenSsl("subjectAltName");
  // The names are built as structures, not from an "DNS:...,IP:..." text, so a common name
  // holding a comma cannot smuggle in further names.
  auto add = [&](int type, ASN1_STRING* value) {
    // `add` takes ownership of `value` on every path: until it is attached to a name it has to be
    // freed separately.
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) {
      ASN1_STRING_free(value);
      detail::throwOpenSsl("subjectAltName");
    }
    // From here `name` owns `value`, so freeing the name after a failed push frees both. After a
    // successful push the stack owns the name.
    GENERAL_NAME_set0_value(name, type, value);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      detail::throwOpenSsl("subjectAltName");
    }
  };
  const std::string cn(commonName);
  ASN1_OCTET_STRING* cnAsIp = a2i_IPADDRESS(cn.c_str());
  detail::clearOpenSslErrors();  // a failed parse just means the name is a host name
  if (cnAsIp != nullptr) {
    add(GEN_IPADD, cnAsIp);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (dns == nullptr || ASN1_STRING_set(dns, cn.data(), static_cast<int>(cn.size())) != 1) {
      ASN1_IA5STRING_free(dns);
      detail::throwOpenSsl("subjectAltName");
    }
    add(GEN_DNS, dns);
  }
  // Skipped when the common name already put this very address in the list, which would otherwise
  // hold it twice.
  if (cn != "127.0.0.1") {
    ASN1_OCTET_STRING* loopback = a2i_IPADDRESS("127.0.0.1");
    if (loopback == nullptr) detail::throwOpenSsl("subjectAltName");
    add(GEN_IPADD, loopback);
  }
  // The extension is encoded into the certificate, so `names` keeps its ownership and is still
  // freed on return. The first zero marks the extension as not critical.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, 0) != 1) {
    detail::throwOpenSsl("subjectAltName");
  }
}

}  // namespace

PemKeyPair rsaGenerate(int bits) {
  const PKey key = generateRsa(bits);
  return {privateKeyPem(key.get()), publicKeyPem(key.get())};
}

// Returns nullopt for an unreadable key, a key that is not RSA or a plaintext that does not fit,
// and throws if OpenSSL cannot set up the operation. OAEP with SHA-256 costs 66 bytes of the
// modulus size, so a 2048-bit key takes at most 256 - 66 = 190 bytes.
std::optional<Bytes> rsaOaepEncrypt(std::string_view publicKeyPem, ByteView plaintext) {
  const Bio bio = readBio(publicKeyPem);
  if (!bio) return failed();
  const PKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return failed();
  const PKeyContext ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !configureOaep(ctx.get())) {
    detail::throwOpenSsl("RSA-OAEP setup");
  }
  std::size_t length = 0;
  // A null output buffer only asks for the size needed; the second call does the encryption.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, dataOf(plaintext), plaintext.size()) <= 0) {
    return failed();
  }
  Bytes out(length);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, dataOf(plaintext), plaintext.size()) <= 0) {
    return failed();  // message too long for the key
  }
  out.resize(length);
  return out;
}

// Mirrors rsaOaepEncrypt with the private key. A passphrase-protected key counts as unreadable,
// and a bad key and a bad ciphertext both come back as nullopt.
std::optional<Bytes> rsaOaepDecrypt(std::string_view privateKeyPem, ByteView ciphertext) {
  const Bio bio = readBio(privateKeyPem);
  if (!bio) return failed();
  const PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return failed();
  const PKeyContext ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !configureOaep(ctx.get())) {
    detail::throwOpenSsl("RSA-OAEP setup");
  }
  std::size_t length = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, dataOf(ciphertext), ciphertext.size()) <= 0) {
    return failed();
  }
  Bytes out(length);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, dataOf(ciphertext), ciphertext.size()) <=
      0) {
    return failed();
  }
  // The size query gives an upper bound, not the plaintext length; the second call sets the real
  // length, and the unused tail is cut off here.
  out.resize(length);
  return out;
}

// Builds the certificate field by field around a fresh RSA key and returns the certificate PEM
// first, then the private key PEM. Any failure throws, and the Owned handles free what was built
// so far.
SelfSignedCertificate makeSelfSignedCertificate(std::string_view commonName, int days, int bits) {
  const PKey key = generateRsa(bits);
  const Certificate cert(X509_new());
  if (!cert) detail::throwOpenSsl("certificate");

  // A random positive 128-bit serial, so two certificates for one name never share a serial.
  using BigNum = Owned<BIGNUM, BN_free>;
  const BigNum serial(BN_new());
  // Limiting the number to 127 bits keeps the top bit of a 16-byte serial clear, so its DER form
  // needs no extra sign byte.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    detail::throwOpenSsl("certificate serial");
  }
  // Validity starts at the current time and ends `days` days from now. Version 3 is needed because
  // extensions, such as the alternative names added below, exist only there.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr) == nullptr) {
    detail::throwOpenSsl("certificate validity");
  }
  // This pointer belongs to the certificate, so adding the entry edits the subject in place and
  // nothing is freed here. Copying the same name to the issuer makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (commonName.size() > static_cast<std::size_t>(INT_MAX) ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    detail::throwOpenSsl("certificate name");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) detail::throwOpenSsl("certificate key");
  addSubjectAltName(cert.get(), commonName);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    detail::throwOpenSsl("certificate signature");
  }

  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    detail::throwOpenSsl("writing a certificate");
  }
  return {drain(bio.get()), privateKeyPem(key.get())};
}

std::optional<std::string> certificateSha256Fingerprint(std::string_view certificatePem) {
  const Bio bio = readBio(certificatePem);
  if (!bio) return std::nullopt;
  const Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
  if (!cert) {
    detail::clearOpenSslErrors();
    return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest covers the certificate's DER encoding, not the PEM text, so different line breaks
  // in the PEM do not change the fingerprint.
  if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1) {
    detail::throwOpenSsl("certificate fingerprint");
  }
  return toHex(ByteView(digest, length));
}

}  // namespace mox::crypto
