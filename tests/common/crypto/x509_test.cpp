#include <gtest/gtest.h>

#include "common/crypto/crypto.h"

namespace mox::crypto {
namespace {

// One key pair for the whole suite: RSA generation is slow.
class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new PemKeyPair(rsaGenerate(2048)); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static PemKeyPair* keys_;
};
PemKeyPair* Rsa::keys_ = nullptr;

TEST_F(Rsa, PemFormsAreStandard) {
  EXPECT_TRUE(keys_->privateKeyPem.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(keys_->publicKeyPem.starts_with("-----BEGIN PUBLIC KEY-----"));
}

TEST_F(Rsa, OaepRoundTripAndWrongKeyRejected) {
  const Bytes secret = randomBytes(32);
  const Bytes sealed = rsaOaepEncrypt(keys_->publicKeyPem, secret).value();
  EXPECT_EQ(sealed.size(), 256u);
  EXPECT_NE(rsaOaepEncrypt(keys_->publicKeyPem, secret), sealed);  // randomised padding
  EXPECT_EQ(rsaOaepDecrypt(keys_->privateKeyPem, sealed), secret);

  Bytes tampered = sealed;
  tampered[100] ^= 1;
  EXPECT_FALSE(rsaOaepDecrypt(keys_->privateKeyPem, tampered).has_value());
  const PemKeyPair other = rsaGenerate(1024);
  EXPECT_FALSE(rsaOaepDecrypt(other.privateKeyPem, sealed).has_value());
  // SHA-256 OAEP fits at most 256 - 2·32 - 2 = 190 bytes in a 2048-bit key.
  EXPECT_TRUE(rsaOaepEncrypt(keys_->publicKeyPem, Bytes(190, 1)).has_value());
  EXPECT_FALSE(rsaOaepEncrypt(keys_->publicKeyPem, Bytes(191, 1)).has_value());
}

TEST_F(Rsa, UnreadableKeysAreRefused) {
  EXPECT_FALSE(rsaOaepEncrypt("not a key", Bytes{1}).has_value());
  EXPECT_FALSE(rsaOaepDecrypt("", Bytes(256)).has_value());
  // A public key is no private key and the other way round.
  EXPECT_FALSE(rsaOaepDecrypt(keys_->publicKeyPem, Bytes(256)).has_value());
  EXPECT_FALSE(rsaOaepEncrypt(keys_->privateKeyPem, Bytes{1}).has_value());
}

TEST(SelfSignedCertificate, FingerprintIsStableLowerCaseHex) {
  const SelfSignedCertificate cert = makeSelfSignedCertificate("mox.local", 30, 2048);
  EXPECT_TRUE(cert.certificatePem.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(cert.privateKeyPem.starts_with("-----BEGIN PRIVATE KEY-----"));

  const auto fingerprint = certificateSha256Fingerprint(cert.certificatePem);
  ASSERT_TRUE(fingerprint.has_value());
  EXPECT_EQ(fingerprint->size(), 64u);
  EXPECT_EQ(fingerprint->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(certificateSha256Fingerprint(cert.certificatePem), fingerprint);

  // The fingerprint covers the DER bytes, which the PEM body is the base64 of.
  std::string body;
  for (std::size_t pos = cert.certificatePem.find('\n') + 1;
       cert.certificatePem.compare(pos, 5, "-----") != 0;) {
    const std::size_t end = cert.certificatePem.find('\n', pos);
    body += cert.certificatePem.substr(pos, end - pos);
    pos = end + 1;
  }
  EXPECT_EQ(sha256Hex(base64Decode(body).value()), *fingerprint);

  const SelfSignedCertificate again = makeSelfSignedCertificate("mox.local", 30, 2048);
  EXPECT_NE(certificateSha256Fingerprint(again.certificatePem), fingerprint);
}

TEST(SelfSignedCertificate, UnreadablePemHasNoFingerprint) {
  EXPECT_FALSE(certificateSha256Fingerprint("").has_value());
  EXPECT_FALSE(certificateSha256Fingerprint("-----BEGIN CERTIFICATE-----\nAAAA\n-----END "
                                            "CERTIFICATE-----\n")
                   .has_value());
}

}  // namespace
}  // namespace mox::crypto
