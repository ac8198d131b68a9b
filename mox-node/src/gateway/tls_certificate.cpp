#include "gateway/tls_certificate.h"

#include <spdlog/spdlog.h>

#include "common/crypto/crypto.h"
#include "security/private_file.h"

namespace mox::node {

std::optional<ws::TlsIdentity> loadTlsIdentity(const std::filesystem::path& dataDir) {
  auto certificate = readWholeFile(dataDir / kTlsCertificateFile);
  auto key = readWholeFile(dataDir / kTlsKeyFile);
  if (!certificate || !key || certificate->empty() || key->empty()) return std::nullopt;
  return ws::TlsIdentity{std::move(*certificate), std::move(*key)};
}

ws::TlsIdentity makeTlsIdentity(std::string_view commonName) {
  auto made = crypto::makeSelfSignedCertificate(commonName, kTlsCertificateDays, kTlsKeyBits);
  return {std::move(made.certificatePem), std::move(made.privateKeyPem)};
}

void storeTlsIdentity(const std::filesystem::path& dataDir, const ws::TlsIdentity& identity) {
  // The key first: a crash between the two writes leaves no certificate without its key.
  writePrivateFile(dataDir / kTlsKeyFile, identity.privateKeyPem);
  writePrivateFile(dataDir / kTlsCertificateFile, identity.certificatePem);
}

asio::awaitable<ws::TlsIdentity> loadOrMakeTlsIdentity(std::filesystem::path dataDir,
                                                       HelperPool* helpers) {
  if (auto stored = loadTlsIdentity(dataDir)) co_return std::move(*stored);
  auto make = [] { return makeTlsIdentity("mox-node"); };
  ws::TlsIdentity identity;
  // Kept out of a conditional expression: g++ 12 miscompiles co_await inside one.
  if (helpers) {
    // The awaitable in a statement of its own, the result into a fresh local: g++ 12
    // corrupts the heap when a co_await result is assigned straight into an optional.
    auto job = helpers->run(make);
    ws::TlsIdentity made = co_await std::move(job);
    identity = std::move(made);
  } else {
    identity = make();
  }
  storeTlsIdentity(dataDir, identity);
  spdlog::info("[GATEWAY] Generated a self-signed TLS certificate in {}", dataDir.string());
  co_return identity;
}

}  // namespace mox::node
