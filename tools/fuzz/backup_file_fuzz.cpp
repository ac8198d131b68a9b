// A file offered as a backup or a wallet file, and the plaintext inside one: every parser of
// the backup codec must refuse or read it without crashing, and what it reads must hold the
// bounds it promises. Key derivation is left out (it is slow by design); the ciphers run with a
// fixed key, so that parsed envelopes and wallet files reach them too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/backup_file_codec.h"
#include "common/json/json.h"

namespace {

using namespace mox::sdk::backup;

const mox::crypto::Bytes kKey(32, 0x5a);

void envelope(std::string_view text, Reader reader) {
  try {
    const Envelope parsed = parseEnvelope(text, reader);
    if (parsed.data.size() < kTagSize) std::abort();
    if (parsed.cost.p < 1 || parsed.cost.p > kMaxLanes || parsed.cost.m > kMaxMemoryKiB ||
        parsed.cost.t < 1 || parsed.cost.t > kMaxPasses || parsed.cost.m < 8 * parsed.cost.p) {
      std::abort();
    }
    if (reader == Reader::recoveryScreen && (parsed.salt.empty() || parsed.nonce.empty())) {
      std::abort();
    }
    try {
      (void)openEnvelope(parsed, kKey);
    } catch (const BackupAuthenticationError&) {
    }
  } catch (const BackupFormatError&) {
  }
}

void bundle(mox::crypto::ByteView bytes) {
  try {
    const Bundle parsed = parseBundle(bytes);
    if (parsed.version != kBundleVersion || !parsed.prefs.is_object()) std::abort();
    // What was read writes back, and reads again.
    const std::string again = encodeBundle(parsed);
    (void)parseBundle(mox::crypto::asBytes(again));
    (void)contactsDatabase(parsed);
  } catch (const BundleError&) {
  }
}

void walletFile(const mox::json::Json& file) {
  (void)isEncryptedWalletFile(file);
  try {
    const WalletCipher cipher = parseWalletFile(file);
    if (cipher.iv.size() != 16) std::abort();
    (void)openWalletFile(cipher, kKey);
  } catch (const WalletFileError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  envelope(input, Reader::backupScreen);
  envelope(input, Reader::recoveryScreen);
  bundle({data, size});
  if (auto parsed = mox::json::parse(input); parsed && parsed->is_object()) walletFile(*parsed);
  return 0;
}
