#include "gateway/tls_certificate.h"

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

}  // namespace mox::node
