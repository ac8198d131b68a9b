/*
 * Carries out the client's side of a TLS 1.3 resumption by hand, calling OpenSSL and libsodium
 * only for hashing, sealing and X25519. A ticket and key are first taken out of an OpenSSL session
 * and the suites and versions out of a context; the constructor turns them into a finished
 * ClientHello. The node's bytes then go through receive, which splits records, hands the
 * ServerHello and the sealed messages to their parsers, and ends with the closing flight in
 * _output. All steps share one running transcript hash and one handshake secret, so messages must
 * enter the hash in wire order and secrets be derived at exact points between them.
 */
#include "lean_resumption.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>

// OpenSSL's own SHA-256 block functions (they use the processor's SHA instructions), called
// directly: its look-up of digests by name costs more than the few blocks each step hashes.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace mox::bench {
namespace {

using Bytes = std::vector<unsigned char>;
using Secret = std::array<unsigned char, 32>;

// The one suite taken: sessions and ServerHellos with another are refused, which is why SHA-256,
// 16-byte keys and 12-byte IVs can be fixed throughout.
constexpr std::uint16_t kAes128GcmSha256 = 0x1301;
// The only group the hello carries a key share for, though kGroups lists more.
constexpr std::uint16_t kX25519 = 0x001d;
constexpr std::uint16_t kTls13 = 0x0304;

// Record and handshake types, extensions.
constexpr unsigned char kChangeCipherSpec = 20;
constexpr unsigned char kAlert = 21;
constexpr unsigned char kHandshake = 22;
constexpr unsigned char kApplicationData = 23;
constexpr unsigned char kClientHello = 1;
constexpr unsigned char kServerHello = 2;
constexpr unsigned char kEncryptedExtensions = 8;
// A handshake message type; the equal value of kChangeCipherSpec is a record type, so the two are
// compared with different bytes.
constexpr unsigned char kFinished = 20;
constexpr std::uint16_t kSupportedGroups = 10;
constexpr std::uint16_t kEcPointFormats = 11;
constexpr std::uint16_t kSignatureAlgorithms = 13;
constexpr std::uint16_t kEncryptThenMac = 22;
constexpr std::uint16_t kExtendedMasterSecret = 23;
constexpr std::uint16_t kSessionTicket = 35;
constexpr std::uint16_t kPreSharedKey = 41;
constexpr std::uint16_t kSupportedVersions = 43;
constexpr std::uint16_t kPskKeyExchangeModes = 45;
constexpr std::uint16_t kKeyShare = 51;

// What OpenSSL 3.0's clients offer by default, in its order.
constexpr std::uint16_t kGroups[] = {0x001d, 0x0017, 0x001e, 0x0019, 0x0018,
                                     0x0100, 0x0101, 0x0102, 0x0103, 0x0104};
// These only fill out the hello: a certificate message in the node's flight fails the handshake,
// so no signature is ever checked against them.
constexpr std::uint16_t kSignatureSchemes[] = {
    0x0403, 0x0503, 0x0603, 0x0807, 0x0808, 0x0809, 0x080a, 0x080b, 0x0804, 0x0805,
    0x0806, 0x0401, 0x0501, 0x0601, 0x0303, 0x0301, 0x0302, 0x0402, 0x0502, 0x0602};

// The HelloRetryRequest's fixed random: the node asks for another key share (never expected).
constexpr unsigned char kRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

void put8(Bytes& out, unsigned value) {
  out.push_back(static_cast<unsigned char>(value));
}
// High byte first, as TLS orders its integers: 0x1301 goes out as 13 01. Bits above the sixteenth
// are dropped, so the value must fit.
void put16(Bytes& out, unsigned value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}
void put24(Bytes& out, std::size_t value) {
  out.push_back(static_cast<unsigned char>(value >> 16));
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}
void put32(Bytes& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xffff);
}
void putBytes(Bytes& out, const unsigned char* data, std::size_t size) {
  out.insert(out.end(), data, data + size);
}
// Writes a length of `width` bytes at `at` for everything after it.
void closeLength(Bytes& out, std::size_t at, int width) {
  // The field itself is not counted. With at = 3, width = 2 and 517 bytes written, the length is
  // 512 and bytes 3 and 4 become 02 00.
  std::size_t length = out.size() - at - static_cast<std::size_t>(width);
  for (int i = width - 1; i >= 0; --i) {
    out[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(length);
    length >>= 8;
  }
}
// Reserves a zeroed length field and returns its offset, not a pointer, because the vector may
// move as it grows. The matching closeLength must run before anything outside the field's scope is
// appended.
std::size_t openLength(Bytes& out, int width) {
  const std::size_t at = out.size();
  out.insert(out.end(), static_cast<std::size_t>(width), 0);
  return at;
}
// The caller must have checked that both bytes are there; the same holds for the three of get24.
unsigned get16(const unsigned char* p) {
  return (unsigned{p[0]} << 8) | p[1];
}
std::size_t get24(const unsigned char* p) {
  return (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
}

Secret sha256(const unsigned char* data, std::size_t size) {
  Secret out;
  SHA256(data, size, out.data());
  return out;
}

// The hash of the transcript so far; the running hash goes on.
Secret hashSoFar(const SHA256_CTX& transcript) {
  // SHA256_Final pads and ends the context it is given, so it gets a copy and the transcript can
  // still take later messages.
  SHA256_CTX copy = transcript;
  Secret out;
  SHA256_Final(out.data(), &copy);
  return out;
}

// HMAC-SHA-256 of the concatenated parts, with a key of at most one block.
Secret hmac(const Secret& key, std::initializer_list<std::string_view> parts) {
  unsigned char pad[SHA256_CBLOCK];
  SHA256_CTX inner;
  SHA256_CTX outer;
  std::memset(pad, 0x36, sizeof pad);
  // The key fills 32 bytes of the 64-byte block; the rest keeps the bare pad value, which equals a
  // key padded with zeros. A Secret never exceeds a block, so the key never has to be hashed
  // first.
  for (std::size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, sizeof pad);
  for (auto part : parts) SHA256_Update(&inner, part.data(), part.size());
  Secret innerHash;
  SHA256_Final(innerHash.data(), &inner);
  std::memset(pad, 0x5c, sizeof pad);
  for (std::size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, sizeof pad);
  SHA256_Update(&outer, innerHash.data(), innerHash.size());
  Secret out;
  SHA256_Final(out.data(), &outer);
  return out;
}

// The view owns nothing: the bytes behind it must live until the hash has read them.
std::string_view view(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
template <typename Container>
std::string_view view(const Container& bytes) {
  return view(bytes.data(), bytes.size());
}

// HKDF-Extract with SHA-256.
Secret extract(const Secret& salt, const Secret& input) {
  // The salt is the HMAC key and the input its message; swapping them gives another secret without
  // any error.
  return hmac(salt, {view(input)});
}

// HKDF-Expand-Label for at most one hash of output, the first `size` bytes of the result.
Secret expandLabel(const Secret& secret, std::string_view label, std::string_view context,
                   std::size_t size) {
  // Builds the info block: output length, prefixed label, context, then a counter. For "key" with
  // size 16 and no context it is 00 10, 09, "tls13 key", 00, 01: 14 bytes. The size is part of
  // what is hashed, so asking for 16 bytes does not give the start of what asking for 32 gives.
  constexpr std::string_view kPrefix = "tls13 ";
  unsigned char info[2 + 1 + kPrefix.size() + 32 + 1 + 32 + 1];
  // Keeps the writes below inside info, which has room for exactly 32 bytes each of label and
  // context.
  if (label.size() > 32 || context.size() > 32) throw std::logic_error("label too long");
  std::size_t n = 0;
  info[n++] = static_cast<unsigned char>(size >> 8);
  info[n++] = static_cast<unsigned char>(size);
  info[n++] = static_cast<unsigned char>(kPrefix.size() + label.size());
  std::memcpy(info + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = static_cast<unsigned char>(context.size());
  // A context given as {} has a null data pointer, which memcpy must not get even for zero bytes.
  if (!context.empty()) std::memcpy(info + n, context.data(), context.size());
  n += context.size();
  // The counter of HKDF-Expand's first block. One block yields 32 bytes, enough for the sizes
  // asked for here: 32, 16 and 12.
  info[n++] = 1;
  return hmac(secret, {view(info, n)});
}

Secret deriveSecret(const Secret& secret, std::string_view label, const Secret& transcript) {
  return expandLabel(secret, label, view(transcript), 32);
}

const Secret& emptyHash() {
  // Stands in as the transcript where the key schedule derives a secret from no messages; computed
  // once, on first use.
  static const Secret hash = sha256(nullptr, 0);
  return hash;
}

// This thread's AES-128-GCM context, its cipher fetched once: each record only sets key and IV.
EVP_CIPHER_CTX* gcm() {
  struct Own {
    Own() {
      // Key and IV stay null here. Sealing and opening later pass a null cipher, which keeps this
      // one and sets just the key, the IV and the direction.
      if (!cipher || !context ||
          EVP_CipherInit_ex2(context, cipher, nullptr, nullptr, 1, nullptr) != 1) {
        throw std::runtime_error("AES-128-GCM unavailable");
      }
    }
    ~Own() {
      EVP_CIPHER_CTX_free(context);
      EVP_CIPHER_free(cipher);
    }
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  };
  // Every call on a thread gets the same context, so one record must be finished before the next
  // is begun. Threads share nothing and need no lock.
  thread_local Own own;
  return own.context;
}

std::array<unsigned char, 12> nonce(const std::array<unsigned char, 12>& iv,
                                    std::uint64_t sequence) {
  auto out = iv;
  // The sequence number is XORed, high byte first, into the last eight bytes; the first four stay
  // as they are. Sequence 0x0102 changes out[11] by 02 and out[10] by 01.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
  return out;
}

// Appends a TLS 1.3 record of `type` holding `content`, sealed with the key and sequence.
void sealRecord(Bytes& out, const std::array<unsigned char, 16>& key,
                const std::array<unsigned char, 12>& iv, std::uint64_t sequence, unsigned char type,
                const Bytes& content) {
  Bytes inner = content;
  // The real type travels encrypted behind the content; the outer header always says application
  // data.
  inner.push_back(type);
  const std::size_t at = out.size();
  put8(out, kApplicationData);
  put16(out, 0x0303);
  // The length covers content, type byte and tag. A 36-byte Finished makes 37 inner bytes, a
  // length of 53 and a record of 58.
  put16(out, static_cast<unsigned>(inner.size() + 16));
  const auto iv12 = nonce(iv, sequence);
  EVP_CIPHER_CTX* context = gcm();
  int length = 0;
  out.resize(at + 5 + inner.size() + 16);
  // The order matters to GCM: key and IV, then the header as authenticated data (null output),
  // then the content, and the tag only after the final call. The header must be complete by now,
  // since the tag covers its length too.
  if (EVP_EncryptInit_ex2(context, nullptr, key.data(), iv12.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(context, nullptr, &length, out.data() + at, 5) != 1 ||
      EVP_EncryptUpdate(context, out.data() + at + 5, &length, inner.data(),
                        static_cast<int>(inner.size())) != 1 ||
      EVP_EncryptFinal_ex(context, out.data() + at + 5 + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + at + 5 + inner.size()) !=
          1) {
    throw std::runtime_error("AES-128-GCM sealing failed");
  }
}

// Opens the sealed record at `record` (header and body); the inner content and its type, or
// false when it does not authenticate.
bool openRecord(const unsigned char* record, std::size_t size,
                const std::array<unsigned char, 16>& key, const std::array<unsigned char, 12>& iv,
                std::uint64_t sequence, Bytes* content, unsigned char* type) {
  // Header, at least the type byte, and the 16-byte tag: 22 bytes is the least a sealed record can
  // have, and the subtraction below relies on it.
  if (size < 5 + 17) return false;
  const std::size_t sealed = size - 5 - 16;
  content->resize(sealed);
  const auto iv12 = nonce(iv, sequence);
  EVP_CIPHER_CTX* context = gcm();
  int length = 0;
  unsigned char tag[16];
  std::memcpy(tag, record + size - 16, 16);
  // The tag has to be set before the final call, which is what checks it. Plaintext is already in
  // content by then, so callers may use it only when this function returns true.
  if (EVP_DecryptInit_ex2(context, nullptr, key.data(), iv12.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(context, nullptr, &length, record, 5) != 1 ||
      EVP_DecryptUpdate(context, content->data(), &length, record + 5, static_cast<int>(sealed)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(context, content->data() + length, &length) != 1) {
    return false;
  }
  while (!content->empty() && content->back() == 0) content->pop_back();
  // Zero padding may follow the type, so the last non-zero byte is the type: 08 00 00 02 00 00 16
  // 00 00 gives type 0x16 and the six bytes before it. A record of zeros alone has no type and is
  // refused.
  if (content->empty()) return false;
  *type = content->back();
  content->pop_back();
  return true;
}

// The value of the explicitly tagged [tag] INTEGER in a DER SEQUENCE (OpenSSL's encoding of a
// session), or nullopt.
std::optional<std::uint64_t> taggedInteger(const Bytes& der, unsigned tag) {
  std::size_t at = 0;
  auto length = [&](std::size_t* size) {
    if (at >= der.size()) return false;
    unsigned char first = der[at++];
    // Below 0x80 the byte is the length itself; otherwise its low seven bits count the length
    // bytes that follow. 82 01 10 means 0x0110, or 272.
    if (first < 0x80) {
      *size = first;
      return true;
    }
    const int count = first & 0x7f;
    if (count > 4) return false;
    *size = 0;
    for (int i = 0; i < count; ++i) {
      if (at >= der.size()) return false;
      *size = (*size << 8) | der[at++];
    }
    return true;
  };
  std::size_t size = 0;
  // The outer SEQUENCE is only stepped into; the loop below is bounded by the buffer, not by the
  // size read here.
  if (der.empty() || der[at++] != 0x30 || !length(&size)) return std::nullopt;
  while (at < der.size()) {
    const unsigned char kind = der[at++];
    if (!length(&size) || at + size > der.size()) return std::nullopt;
    // An explicit tag wraps a whole INTEGER, so the value sits behind a second header. For tag 14
    // the kind is 0xae: ae 04 02 02 12 34 gives two digits and the value 0x1234.
    if (kind == (0xa0 | tag) && size >= 3 && der[at] == 0x02) {
      const std::size_t digits = der[at + 1];
      // Nine bytes are allowed because DER puts a zero byte ahead of an eight-byte value whose top
      // bit is set; the shifts below push that zero out.
      if (digits == 0 || digits > 9 || 2 + digits > size) return std::nullopt;
      std::uint64_t value = 0;
      for (std::size_t i = 0; i < digits; ++i) value = (value << 8) | der[at + 2 + i];
      return value;
    }
    at += size;
  }
  return std::nullopt;
}

}  // namespace

// Copies out what a resumption needs, leaving the session with its owner. On refusal it returns
// nullopt and, if why is not null, the reason.
std::optional<ResumableSession> resumableSession(SSL_SESSION* session, std::string* why) {
  auto refuse = [&](const char* reason) {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (!session || SSL_SESSION_get_protocol_version(session) != TLS1_3_VERSION) {
    return refuse("not a TLS 1.3 session");
  }
  const SSL_CIPHER* cipher = SSL_SESSION_get0_cipher(session);
  if (!cipher || SSL_CIPHER_get_protocol_id(cipher) != kAes128GcmSha256) {
    return refuse("not a TLS_AES_128_GCM_SHA256 session");
  }
  ResumableSession out;
  // For a TLS 1.3 session this call yields the resumption key, used as the pre-shared key; one
  // shorter than out.psk is refused.
  if (SSL_SESSION_get_master_key(session, out.psk.data(), out.psk.size()) != out.psk.size()) {
    return refuse("no resumption key");
  }
  const unsigned char* ticket = nullptr;
  std::size_t ticketSize = 0;
  SSL_SESSION_get0_ticket(session, &ticket, &ticketSize);
  // The hello writes the ticket's size in 16 bits, hence the upper bound.
  if (!ticket || ticketSize == 0 || ticketSize > 0xffff) return refuse("no ticket");
  out.ticket.assign(ticket, ticket + ticketSize);
  // OpenSSL has no call for the ticket's age offset: it is in the session's encoding, [14].
  Bytes der(static_cast<std::size_t>(i2d_SSL_SESSION(session, nullptr)));
  // The call above with no buffer only measured. This one writes and moves the pointer it is
  // given, so it gets a separate cursor.
  unsigned char* cursor = der.data();
  if (der.empty() || i2d_SSL_SESSION(session, &cursor) != static_cast<int>(der.size())) {
    return refuse("session not encodable");
  }
  // A session without that element counts as having offset 0.
  out.ageAdd = static_cast<std::uint32_t>(taggedInteger(der, 14).value_or(0));
  out.issuedAt = static_cast<std::int64_t>(SSL_SESSION_get_time(session));
  return out;
}

// Reads the suites and versions from a connection made just for this and freed again; nothing is
// sent on it.
ClientOffer offerOf(SSL_CTX* context) {
  ClientOffer offer;
  SSL* ssl = SSL_new(context);
  if (!ssl) throw std::runtime_error("no TLS connection");
  if (STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl)) {
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      offer.cipherSuites.push_back(
          static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i))));
    }
    // Frees the list alone: the ciphers in it belong to OpenSSL.
    sk_SSL_CIPHER_free(ciphers);
  }
  offer.cipherSuites.push_back(0x00ff);  // renegotiation info, as OpenSSL adds it
  // A minimum of 0 means no lower limit was set, and becomes TLS 1.0. The loop then lists 0x0304
  // down to 0x0301; with a minimum of TLS 1.2 it lists 0x0304 and 0x0303.
  const int lowest = std::max<int>(SSL_get_min_proto_version(ssl), TLS1_VERSION);
  SSL_free(ssl);
  for (int version = TLS1_3_VERSION; version >= lowest; --version) {
    offer.versions.push_back(static_cast<std::uint16_t>(version));
  }
  return offer;
}

// Builds the complete ClientHello record in _hello, binder included, and leaves the transcript and
// _handshakeSecret ready for the ServerHello.
LeanResumption::LeanResumption(const ResumableSession& session, const ClientOffer& offer) {
  // Any 32 random bytes will do as a private key: libsodium clamps them itself when multiplying.
  randombytes_buf(_private.data(), _private.size());
  unsigned char share[32];
  if (crypto_scalarmult_base(share, _private.data()) != 0) {
    throw std::runtime_error("X25519 key share failed");
  }
  unsigned char random[64];  // the hello's random, then its legacy session id
  randombytes_buf(random, sizeof random);

  Bytes& hello = _hello;
  hello.reserve(512 + session.ticket.size());
  put8(hello, kHandshake);
  // This version and the 0x0303 in the hello's body are legacy fields; the versions really offered
  // are in the kSupportedVersions extension.
  put16(hello, 0x0301);
  const std::size_t record = openLength(hello, 2);
  put8(hello, kClientHello);
  const std::size_t message = openLength(hello, 3);
  put16(hello, 0x0303);
  putBytes(hello, random, 32);
  put8(hello, 32);  // a session id of its own, as OpenSSL's clients send for middleboxes
  putBytes(hello, random + 32, 32);
  const std::size_t suites = openLength(hello, 2);
  for (auto suite : offer.cipherSuites) put16(hello, suite);
  closeLength(hello, suites, 2);
  put8(hello, 1);
  put8(hello, 0);  // no compression
  const std::size_t extensions = openLength(hello, 2);
  // Writes the type, runs the body and then fills in the length it produced; an empty body gives
  // an extension of length 0.
  auto extension = [&](std::uint16_t type, auto body) {
    put16(hello, type);
    const std::size_t at = openLength(hello, 2);
    body();
    closeLength(hello, at, 2);
  };
  // More than one version means TLS 1.2 is offered as well; the extensions that depend on this
  // have a meaning only there and below.
  const bool tls12 = offer.versions.size() > 1;
  if (tls12) {
    extension(kEcPointFormats, [&] {
      put8(hello, 3);
      put8(hello, 0);
      put8(hello, 1);
      put8(hello, 2);
    });
  }
  extension(kSupportedGroups, [&] {
    const std::size_t at = openLength(hello, 2);
    for (auto group : kGroups) put16(hello, group);
    closeLength(hello, at, 2);
  });
  if (tls12) extension(kSessionTicket, [] {});
  if (tls12) extension(kEncryptThenMac, [] {});
  if (tls12) extension(kExtendedMasterSecret, [] {});
  extension(kSignatureAlgorithms, [&] {
    const std::size_t at = openLength(hello, 2);
    for (auto scheme : kSignatureSchemes) put16(hello, scheme);
    closeLength(hello, at, 2);
  });
  extension(kSupportedVersions, [&] {
    const std::size_t at = openLength(hello, 1);
    for (auto version : offer.versions) put16(hello, version);
    closeLength(hello, at, 1);
  });
  extension(kPskKeyExchangeModes, [&] {
    // The first 1 is the length of the list, the second its only mode.
    put8(hello, 1);
    put8(hello, 1);  // psk_dhe_ke: a fresh key exchange with the key, as apps resume
  });
  // One entry: group, size and 32 key bytes make a list of 36 bytes and an extension of 38.
  extension(kKeyShare, [&] {
    const std::size_t at = openLength(hello, 2);
    put16(hello, kX25519);
    put16(hello, sizeof share);
    putBytes(hello, share, sizeof share);
    closeLength(hello, at, 2);
  });
  // The pre-shared key comes last; its binder signs the hello up to the binders themselves.
  put16(hello, kPreSharedKey);
  const std::size_t psk = openLength(hello, 2);
  const std::size_t identities = openLength(hello, 2);
  put16(hello, static_cast<unsigned>(session.ticket.size()));
  putBytes(hello, session.ticket.data(), session.ticket.size());
  // The ticket's age goes out in milliseconds plus the session's offset, modulo 2^32: 10 seconds
  // with an offset of 0xffffffff gives 9999. A clock set back since the issue counts as age 0.
  const std::int64_t ageSeconds = std::max<std::int64_t>(0, std::time(nullptr) - session.issuedAt);
  put32(hello, static_cast<std::uint32_t>(ageSeconds * 1000) + session.ageAdd);
  closeLength(hello, identities, 2);
  const std::size_t binders = hello.size();
  // The list holds one binder: a length byte and 32 bytes, 33 in all. They stay zero until the
  // binder is computed.
  put16(hello, 33);
  put8(hello, 32);
  hello.resize(hello.size() + 32);
  // All lengths are closed before hashing, because the binder covers them and they must already
  // count the binder's own bytes.
  closeLength(hello, psk, 2);
  closeLength(hello, extensions, 2);
  closeLength(hello, message, 3);
  closeLength(hello, record, 2);

  const Secret early = extract(Secret{}, session.psk);
  const Secret binderKey = deriveSecret(early, "res binder", emptyHash());
  const Secret binderFinished = expandLabel(binderKey, "finished", {}, 32);
  // Leaves out the 5-byte record header, which is never part of the transcript, and stops before
  // the binder list.
  const Secret truncated = sha256(hello.data() + 5, binders - 5);
  const Secret binder = hmac(binderFinished, {view(truncated)});
  // Skips the list's two length bytes and the binder's one.
  std::memcpy(hello.data() + binders + 3, binder.data(), binder.size());
  // Begun only now because the transcript needs the hello with its real binder, unlike the
  // shortened hash above.
  SHA256_Init(&_transcript);
  SHA256_Update(&_transcript, hello.data() + 5, hello.size() - 5);
  // What the handshake secret is extracted onto, once the node's key share is in.
  _handshakeSecret = deriveSecret(early, "derived", emptyHash());
}

// Keeps the first reason when called again, and returns the state so that callers can fail and
// return in one statement.
LeanResumption::State LeanResumption::_fail(std::string why) {
  if (_state != State::failed) {
    _state = State::failed;
    _failure = std::move(why);
  }
  return _state;
}

// Takes the node's bytes in pieces of any size. Only whole records are handled; an incomplete one
// waits in _received for the next call.
LeanResumption::State LeanResumption::receive(const unsigned char* data, std::size_t size) {
  if (_state == State::failed) return _state;
  if (_state == State::finished) {
    return size == 0 ? _state : _fail("the node answered our Finished (an alert?)");
  }
  _received.insert(_received.end(), data, data + size);
  std::size_t at = 0;
  while (_state == State::waiting && _received.size() - at >= 5) {
    const unsigned char* record = _received.data() + at;
    const std::size_t length = get16(record + 3);
    // The most a TLS 1.3 record may hold, 16384 + 256 = 16640 bytes. Checked before waiting for
    // the body, so an impossible length fails at once.
    if (length > (1u << 14) + 256) return _fail("record too long");
    if (_received.size() - at < 5 + length) break;
    at += 5 + length;
    const unsigned char type = record[0];
    if (type == kAlert) return _fail("the node sent an alert");
    if (!_serverHelloIn) {
      // The ServerHello must fill its record exactly: a body of 124 bytes needs a record length of
      // 128, with its 4-byte header.
      if (type != kHandshake || length < 4 || record[5] != kServerHello ||
          get24(record + 6) + 4 != length) {
        return _fail("expected a ServerHello");
      }
      // Must come before _serverHello, whose traffic secrets are derived from a hash that includes
      // this message.
      SHA256_Update(&_transcript, record + 5, length);
      if (!_serverHello(record + 9, length - 4)) return _state;
      continue;
    }
    if (type == kChangeCipherSpec) continue;  // the node's, for middleboxes: no meaning in 1.3
    if (type != kApplicationData) return _fail("unexpected record after the ServerHello");
    Bytes content;
    unsigned char inner = 0;
    // The sequence advances once for each sealed record, in step with the node's count; the
    // change_cipher_spec skipped above does not count.
    if (!openRecord(record, 5 + length, _serverKey, _serverIv, _serverSequence++, &content,
                    &inner)) {
      return _fail("a record of the node's did not authenticate");
    }
    if (inner == kAlert) return _fail("the node sent an alert");
    if (inner != kHandshake) return _fail("unexpected record in the node's flight");
    // A message may span records and a record may hold several messages, so the contents are
    // joined before they are parsed.
    _plain.insert(_plain.end(), content.begin(), content.end());
    if (!_handshakeMessages()) return _state;
  }
  // The node's flight ends with its Finished: anything after it came before our Finished.
  if (_state == State::finished && at != _received.size()) {
    return _fail("more after the node's Finished");
  }
  _received.erase(_received.begin(), _received.begin() + static_cast<std::ptrdiff_t>(at));
  return _state;
}

// Parses the body without its 4-byte header, then derives the handshake keys. Each false return
// follows a _fail, so receive can simply return the state.
bool LeanResumption::_serverHello(const unsigned char* body, std::size_t size) {
  std::size_t at = 0;
  auto need = [&](std::size_t bytes) { return at + bytes <= size; };
  if (!need(2 + 32 + 1)) return _fail("short ServerHello"), false;
  at += 2;
  if (std::memcmp(body + at, kRetryRandom, 32) == 0) {
    return _fail("the node asked for another key share"), false;
  }
  at += 32;
  const std::size_t idSize = body[at++];
  // What must still follow: the session id, the suite (2), the compression method (1) and the
  // extensions' length (2).
  if (!need(idSize + 2 + 1 + 2)) return _fail("short ServerHello"), false;
  at += idSize;
  if (get16(body + at) != kAes128GcmSha256) return _fail("the node chose another suite"), false;
  at += 3;  // the suite, then no compression
  const std::size_t end = at + 2 + get16(body + at);
  at += 2;
  if (end > size) return _fail("short ServerHello"), false;
  bool tls13 = false;
  bool resumed = false;
  const unsigned char* share = nullptr;
  while (at + 4 <= end) {
    const unsigned type = get16(body + at);
    const std::size_t length = get16(body + at + 2);
    const unsigned char* value = body + at + 4;
    // Moves past the extension before reading its value, so one that runs over the end is refused
    // first. Unknown types are passed over.
    at += 4 + length;
    if (at > end) return _fail("short ServerHello"), false;
    if (type == kSupportedVersions && length == 2 && get16(value) == kTls13) tls13 = true;
    // The node answers with the index of the identity it took; the hello offers one, so only 0 can
    // be right.
    if (type == kPreSharedKey && length == 2 && get16(value) == 0) resumed = true;
    if (type == kKeyShare && length == 4 + 32 && get16(value) == kX25519 &&
        get16(value + 2) == 32) {
      share = value + 4;
    }
  }
  if (!tls13) return _fail("the node did not answer in TLS 1.3"), false;
  if (!resumed) return _fail("the node did not resume the session"), false;
  if (!share) return _fail("no X25519 key share from the node"), false;
  Secret shared;
  // Fails too when the result would be all zeros, as it is for a share of low order.
  if (crypto_scalarmult(shared.data(), _private.data(), share) != 0) {
    return _fail("the node's key share is unusable"), false;
  }
  // The private key serves one exchange only; _serverHelloIn, set below, keeps a second
  // ServerHello from getting here.
  sodium_memzero(_private.data(), _private.size());
  // Until now this field held the salt derived from the early secret; from here on it is the
  // handshake secret itself.
  _handshakeSecret = extract(_handshakeSecret, shared);
  // Covers exactly the ClientHello and the ServerHello, as both handshake traffic secrets require.
  const Secret hello = hashSoFar(_transcript);
  _clientSecret = deriveSecret(_handshakeSecret, "c hs traffic", hello);
  _serverSecret = deriveSecret(_handshakeSecret, "s hs traffic", hello);
  const Secret key = expandLabel(_serverSecret, "key", {}, 16);
  const Secret iv = expandLabel(_serverSecret, "iv", {}, 12);
  std::copy_n(key.begin(), _serverKey.size(), _serverKey.begin());
  std::copy_n(iv.begin(), _serverIv.size(), _serverIv.begin());
  _serverHelloIn = true;
  return true;
}

// Handles the whole messages gathered in _plain; true also means that more bytes are needed. The
// order is fixed: EncryptedExtensions once, then Finished.
bool LeanResumption::_handshakeMessages() {
  std::size_t at = 0;
  while (_plain.size() - at >= 4) {
    const unsigned char type = _plain[at];
    const std::size_t length = get24(&_plain[at + 1]);
    if (_plain.size() - at < 4 + length) break;
    const unsigned char* message = &_plain[at];
    at += 4 + length;
    if (type == kEncryptedExtensions && !_encryptedExtensionsIn) {
      _encryptedExtensionsIn = true;
      // Its contents are not looked at, but it must be hashed or the node's Finished would not
      // verify.
      SHA256_Update(&_transcript, message, 4 + length);
      continue;
    }
    if (type != kFinished || !_encryptedExtensionsIn) {
      return _fail("unexpected message in the node's flight"), false;
    }
    // A resumed handshake has no certificate: the node's Finished ends its flight.
    const Secret upToNow = hashSoFar(_transcript);
    // Computed before the node's Finished enters the transcript, since that message signs only
    // what came before it.
    const Secret expected = hmac(expandLabel(_serverSecret, "finished", {}, 32), {view(upToNow)});
    // The length is tested first, so the comparison never reads beyond the message.
    if (length != 32 || CRYPTO_memcmp(expected.data(), message + 4, 32) != 0) {
      return _fail("the node's Finished does not verify"), false;
    }
    // Added now because _finish needs a hash that includes the node's Finished.
    SHA256_Update(&_transcript, message, 4 + length);
    if (at != _plain.size()) return _fail("more after the node's Finished"), false;
    _finish();
    return true;
  }
  _plain.erase(_plain.begin(), _plain.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

// Derives the last secrets and writes the client's closing flight to _output.
void LeanResumption::_finish() {
  const Secret upToNow = hashSoFar(_transcript);
  // The application secret is made before our Finished enters the transcript.
  const Secret master = extract(deriveSecret(_handshakeSecret, "derived", emptyHash()), Secret{});
  // Only the client's application secret is made: it seals the close_notify, and no application
  // data is read.
  const Secret application = deriveSecret(master, "c ap traffic", upToNow);
  const Secret verify = hmac(expandLabel(_clientSecret, "finished", {}, 32), {view(upToNow)});

  auto keys = [](const Secret& secret, std::array<unsigned char, 16>* key,
                 std::array<unsigned char, 12>* iv) {
    const Secret k = expandLabel(secret, "key", {}, 16);
    const Secret i = expandLabel(secret, "iv", {}, 12);
    std::copy_n(k.begin(), key->size(), key->begin());
    std::copy_n(i.begin(), iv->size(), iv->begin());
  };
  std::array<unsigned char, 16> key{};
  std::array<unsigned char, 12> iv{};
  // change_cipher_spec first, as a client that sent a session id does for middleboxes.
  _output = {kChangeCipherSpec, 0x03, 0x03, 0x00, 0x01, 0x01};
  Bytes finished;
  put8(finished, kFinished);
  put24(finished, verify.size());
  putBytes(finished, verify.data(), verify.size());
  keys(_clientSecret, &key, &iv);
  // Both records use sequence 0, since each key starts its own count. With change_cipher_spec (6
  // bytes), Finished (58) and the alert (24), the output is 88 bytes.
  sealRecord(_output, key, iv, 0, kHandshake, finished);
  keys(application, &key, &iv);
  sealRecord(_output, key, iv, 0, kAlert, Bytes{1, 0});  // close_notify
  _state = State::finished;
}

}  // namespace mox::bench
