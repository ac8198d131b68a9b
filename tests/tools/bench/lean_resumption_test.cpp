// The bench's lean resumption client against an OpenSSL server that picks the node's suite and
// issues tickets as the node does (one per full handshake, none on resumption): it must make the
// very handshake an app's resumption makes, or fail loudly.
#include "lean_resumption.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using mox::bench::LeanResumption;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
template <typename T>
using Owned = std::unique_ptr<T, SslFree>;

Owned<SSL> inMemory(SSL_CTX* context) {
  Owned<SSL> ssl(SSL_new(context));
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  BIO_set_mem_eof_return(SSL_get_rbio(ssl.get()), -1);
  return ssl;
}

std::vector<unsigned char> drain(SSL* ssl) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
  std::vector<unsigned char> out(data, data + std::max(size, 0L));
  BIO_reset(SSL_get_wbio(ssl));
  return out;
}

void feed(SSL* ssl, const std::vector<unsigned char>& bytes) {
  if (!bytes.empty()) BIO_write(SSL_get_rbio(ssl), bytes.data(), static_cast<int>(bytes.size()));
}

class LeanResumptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_sign(certificate, key, EVP_sha256());
    server.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(server.get(), certificate);
    SSL_CTX_use_PrivateKey(server.get(), key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    SSL_CTX_set_ciphersuites(server.get(),
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                             "TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_options(server.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(server.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(server.get(), 1);
    client.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(client.get(), TLS1_VERSION);
    SSL_CTX_set_verify(client.get(), SSL_VERIFY_NONE, nullptr);
  }

  // A full handshake with OpenSSL on both ends: the session the server's ticket resumes.
  Owned<SSL_SESSION> fullHandshake() {
    auto s = inMemory(server.get());
    auto c = inMemory(client.get());
    SSL_set_accept_state(s.get());
    SSL_set_connect_state(c.get());
    for (int turn = 0; turn < 4; ++turn) {
      SSL_do_handshake(c.get());
      feed(s.get(), drain(c.get()));
      SSL_do_handshake(s.get());
      feed(c.get(), drain(s.get()));
    }
    char byte = 0;
    SSL_read(c.get(), &byte, 1);  // takes in the ticket
    // Both ends closed cleanly as far as OpenSSL knows: the session stays resumable.
    SSL_set_shutdown(c.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_set_shutdown(s.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    return Owned<SSL_SESSION>(SSL_get1_session(c.get()));
  }

  // Runs the lean client against a fresh server connection: the client's state, and whether
  // the server resumed and then read our close_notify.
  struct Outcome {
    LeanResumption::State state;
    std::string failure;
    bool serverResumedAndClosed = false;
  };
  Outcome resume(const mox::bench::ResumableSession& session) {
    auto s = inMemory(server.get());
    SSL_set_accept_state(s.get());
    LeanResumption lean(session, mox::bench::offerOf(client.get()));
    feed(s.get(), lean.clientHello());
    SSL_do_handshake(s.get());
    const auto flight = drain(s.get());
    lean.receive(flight.data(), flight.size());
    Outcome outcome{lean.state(), lean.failure()};
    if (lean.state() != LeanResumption::State::finished) return outcome;
    feed(s.get(), lean.output());
    char byte = 0;
    const int read = SSL_read(s.get(), &byte, 1);
    outcome.serverResumedAndClosed = SSL_is_init_finished(s.get()) &&
                                     SSL_session_reused(s.get()) == 1 && read == 0 &&
                                     SSL_get_error(s.get(), read) == SSL_ERROR_ZERO_RETURN;
    return outcome;
  }

  Owned<SSL_CTX> server;
  Owned<SSL_CTX> client;
};

TEST_F(LeanResumptionTest, ResumesAnOpenSslSessionAsOpenSslItselfWould) {
  auto session = fullHandshake();
  std::string why;
  const auto resumable = mox::bench::resumableSession(session.get(), &why);
  ASSERT_TRUE(resumable) << why;
  // The same ClientHello, extension for extension, as OpenSSL's for that session: its size is
  // the same, and so is the ticket's obfuscated age, to the second that both count in.
  auto c = inMemory(client.get());
  SSL_set_connect_state(c.get());
  SSL_set_session(c.get(), session.get());
  SSL_do_handshake(c.get());
  const auto theirs = drain(c.get());
  LeanResumption lean(*resumable, mox::bench::offerOf(client.get()));
  EXPECT_EQ(lean.clientHello().size(), theirs.size());
  // Both end with the ticket's age, offset by the session's secret addend, then the binder.
  auto obfuscatedAge = [](const std::vector<unsigned char>& hello) {
    const unsigned char* age = hello.data() + hello.size() - 35 - 4;
    return (std::uint32_t{age[0]} << 24) | (std::uint32_t{age[1]} << 16) |
           (std::uint32_t{age[2]} << 8) | age[3];
  };
  ASSERT_GT(theirs.size(), 39u);
  const std::uint32_t apart = obfuscatedAge(lean.clientHello()) - obfuscatedAge(theirs);
  EXPECT_TRUE(apart <= 1000 || apart >= 0u - 1000) << apart;

  for (int again = 0; again < 3; ++again) {  // a ticket serves more than one resumption
    const auto outcome = resume(*resumable);
    EXPECT_EQ(outcome.state, LeanResumption::State::finished) << outcome.failure;
    EXPECT_TRUE(outcome.serverResumedAndClosed);
  }
}

TEST_F(LeanResumptionTest, FailsWhenTheServerDoesNotResumeOrRefusesTheBinder) {
  auto session = fullHandshake();
  const auto good = mox::bench::resumableSession(session.get(), nullptr);
  ASSERT_TRUE(good);

  auto wrongKey = *good;  // the binder no longer matches: the server answers with an alert
  wrongKey.psk[0] ^= 1;
  auto unknownTicket = *good;  // names a key the server does not have: a full handshake
  unknownTicket.ticket[0] ^= 1;
  const struct {
    const char* name;
    mox::bench::ResumableSession session;
  } cases[] = {{"wrong key", wrongKey}, {"unknown ticket", unknownTicket}};
  for (const auto& c : cases) {
    const auto outcome = resume(c.session);
    EXPECT_EQ(outcome.state, LeanResumption::State::failed) << c.name;
    EXPECT_FALSE(outcome.failure.empty()) << c.name;
    EXPECT_FALSE(outcome.serverResumedAndClosed) << c.name;
  }
}

TEST_F(LeanResumptionTest, TakesOnlyTls13SessionsOfTheNodesSuite) {
  SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
  auto tls12 = fullHandshake();
  std::string why;
  EXPECT_FALSE(mox::bench::resumableSession(tls12.get(), &why));
  EXPECT_EQ(why, "not a TLS 1.3 session");

  SSL_CTX_set_max_proto_version(client.get(), 0);
  SSL_CTX_set_ciphersuites(server.get(), "TLS_AES_256_GCM_SHA384");
  auto aes256 = fullHandshake();
  EXPECT_FALSE(mox::bench::resumableSession(aes256.get(), &why));
  EXPECT_EQ(why, "not a TLS_AES_128_GCM_SHA256 session");
  EXPECT_FALSE(mox::bench::resumableSession(nullptr, &why));
}

}  // namespace
