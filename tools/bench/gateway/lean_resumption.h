// The client side of a resumed TLS 1.3 handshake, and nothing else: the session of an earlier
// full handshake (made with OpenSSL) offered with a fresh X25519 key share (psk_dhe_ke), the
// node's flight checked, our Finished and close_notify written. It keeps no OpenSSL connection
// state and calls no OpenSSL function that looks an algorithm up by name, so that a client
// resuming thousands of sessions a second takes as little as it can of the cores it shares with
// the node: the node's side of each handshake is the same one an app's resumption costs.
#pragma once

#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mox::bench {

// What a resumption needs of a session: its pre-shared key, the node's ticket, and what turns
// the ticket's age into the value the node expects. Only TLS 1.3 sessions of
// TLS_AES_128_GCM_SHA256, the suite the node picks, are taken.
struct ResumableSession {
  std::array<unsigned char, 32> psk{};
  std::vector<unsigned char> ticket;
  std::uint32_t ageAdd = 0;
  std::int64_t issuedAt = 0;  // seconds since the epoch, as OpenSSL keeps it
};

// The session's parts; nullopt (and why) when it cannot be resumed this way.
std::optional<ResumableSession> resumableSession(SSL_SESSION* session, std::string* why);

// The cipher suites, groups and signature algorithms a client context offers, so that the lean
// client's ClientHello asks the node for the same choices as the context's own does.
struct ClientOffer {
  std::vector<std::uint16_t> cipherSuites;
  std::vector<std::uint16_t> versions;  // highest first
};
ClientOffer offerOf(SSL_CTX* context);

class LeanResumption {
 public:
  enum class State { waiting, finished, failed };

  LeanResumption(const ResumableSession& session, const ClientOffer& offer);

  // The first flight: the ClientHello.
  const std::vector<unsigned char>& clientHello() const { return _hello; }

  // Takes bytes from the node. Once the node's flight is in and checked, state() is finished
  // and output() holds our last flight (change_cipher_spec, Finished, close_notify); anything
  // the node sends after that is a failure (the node sends nothing to a resumed connection
  // before a request, and only an alert to one whose Finished it refused).
  State receive(const unsigned char* data, std::size_t size);
  State state() const { return _state; }
  const std::vector<unsigned char>& output() const { return _output; }
  const std::string& failure() const { return _failure; }

 private:
  State _fail(std::string why);
  bool _serverHello(const unsigned char* body, std::size_t size);
  bool _handshakeMessages();
  void _finish();

  std::array<unsigned char, 32> _private{};
  std::vector<unsigned char> _hello;
  SHA256_CTX _transcript;                // the hash of every handshake message so far
  std::vector<unsigned char> _received;  // record bytes not yet taken
  std::vector<unsigned char> _plain;     // decrypted handshake bytes not yet taken
  std::array<unsigned char, 32> _clientSecret{};
  std::array<unsigned char, 32> _serverSecret{};
  std::array<unsigned char, 32> _handshakeSecret{};
  std::array<unsigned char, 16> _serverKey{};
  std::array<unsigned char, 12> _serverIv{};
  std::uint64_t _serverSequence = 0;
  bool _serverHelloIn = false;
  bool _encryptedExtensionsIn = false;
  State _state = State::waiting;
  std::vector<unsigned char> _output;
  std::string _failure;
};

}  // namespace mox::bench
