/*
 * Gets the database key from the data folder, or makes one on the first run. Stored bytes pass
 * through the protector's unprotect on loading, and a new random key passes through protect before
 * it is written.
 */
#include "storage/db_key_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/util/diag.h"
#include "security/private_file.h"
#include "storage/encrypted_vfs.h"

namespace mox::node::storage {

crypto::Bytes PassThroughKeyProtector::protect(crypto::ByteView key) const {
  return {key.begin(), key.end()};
}

// Accepts input of any length and never returns nullopt, so a truncated file is caught only by the
// caller's size check.
std::optional<crypto::Bytes> PassThroughKeyProtector::unprotect(crypto::ByteView stored) const {
  return crypto::Bytes(stored.begin(), stored.end());
}

std::unique_ptr<KeyProtector> platformKeyProtector() {
  return std::make_unique<PassThroughKeyProtector>();
}

LoadedDatabaseKey loadOrCreateDatabaseKey(const std::filesystem::path& dataDir,
                                          const KeyProtector& protector) {
  const auto path = dataDir / kDatabaseKeyFileName;
  try {
    if (auto stored = readWholeFile(path)) {
      if (isSharedWithOthers(path)) {
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
        mox::util::diag("[DB] " + path.string() +
                        " was readable by others; narrowed to owner-only");
      }
      std::optional<crypto::Bytes> key = protector.unprotect(crypto::asBytes(*stored));
      std::fill(stored->begin(), stored->end(), '\0');
      // With the pass-through protector, 31 stored bytes come back as a 31-byte key and are
      // refused here, not replaced by a new key.
      if (!key || key->size() != kDatabaseKeySize) {
        if (key) crypto::wipe(*key);
        throw DatabaseKeyError("the database key file " + path.string() + " does not hold a key (" +
                               std::string(protector.name()) + ")");
      }
      return {std::move(*key), false};
    }
    crypto::Bytes key = crypto::randomBytes(kDatabaseKeySize);
    crypto::Bytes stored = protector.protect(key);
    std::string content = crypto::asString(stored);
    crypto::wipe(stored);
    std::filesystem::create_directories(dataDir);
    // Written before the key is returned: if this throws, the caller gets no key to encrypt a
    // database with.
    writePrivateFile(path, content);
    std::fill(content.begin(), content.end(), '\0');
    return {std::move(key), true};
  } catch (const std::system_error& e) {  // filesystem_error too
    // DatabaseKeyError is not a system_error, so the one thrown above passes this handler
    // unchanged.
    throw DatabaseKeyError(std::string("database key file: ") + e.what());
  }
}

}  // namespace mox::node::storage
