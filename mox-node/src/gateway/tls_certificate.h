#pragma once
// The gateway's TLS certificate: self-signed RSA-2048, made once on the node's first start and
// kept in the data folder (key readable by the node's user only). Nobody publishes its
// fingerprint; apps pin it on first use, so it must stay the same from one start to the next.

#include <filesystem>
#include <optional>

#include "gateway/ws_server.h"
#include "startup/helper_pool.h"

namespace mox::node {

inline constexpr const char* kTlsCertificateFile = "tls_certificate.pem";
inline constexpr const char* kTlsKeyFile = "tls_key.pem";
inline constexpr int kTlsCertificateDays = 3650;
inline constexpr int kTlsKeyBits = 2048;

// The stored pair, or nullopt when either file is missing or empty.
std::optional<ws::TlsIdentity> loadTlsIdentity(const std::filesystem::path& dataDir);

// Makes a new pair (slow: RSA key generation; call it off the event loop) for this common name.
ws::TlsIdentity makeTlsIdentity(std::string_view commonName);

// Writes the pair, the key with owner-only permissions.
void storeTlsIdentity(const std::filesystem::path& dataDir, const ws::TlsIdentity& identity);

// The stored pair, or a new one made on a helper thread (inline without helpers) and stored.
// The gateway and the peer mesh share it.
asio::awaitable<ws::TlsIdentity> loadOrMakeTlsIdentity(std::filesystem::path dataDir,
                                                       HelperPool* helpers);

}  // namespace mox::node
