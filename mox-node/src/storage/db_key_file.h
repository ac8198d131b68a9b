#pragma once
// The key of node.db: 32 random bytes made on the first run and kept in the data folder. How
// the bytes are protected at rest depends on the platform, behind KeyProtector: on Linux the
// file's owner-only mode (0600) is the protection and the bytes are stored as they are; a
// Windows build would seal them with the user's DPAPI instead.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/crypto/crypto.h"

namespace mox::node::storage {

inline constexpr const char* kDatabaseKeyFileName = "node.db.key";

class KeyProtector {
 public:
  virtual ~KeyProtector() = default;
  virtual std::string_view name() const = 0;
  // The bytes to store for `key`.
  virtual crypto::Bytes protect(crypto::ByteView key) const = 0;
  // The key back from stored bytes; nullopt when they cannot be opened.
  virtual std::optional<crypto::Bytes> unprotect(crypto::ByteView stored) const = 0;
};

// Linux: the key file's 0600 mode is the protection; stored bytes are the raw key.
class PassThroughKeyProtector final : public KeyProtector {
 public:
  std::string_view name() const override { return "owner-only file"; }
  crypto::Bytes protect(crypto::ByteView key) const override;
  std::optional<crypto::Bytes> unprotect(crypto::ByteView stored) const override;
};

// The protector of this platform.
std::unique_ptr<KeyProtector> platformKeyProtector();

struct DatabaseKeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct LoadedDatabaseKey {
  crypto::Bytes key;  // 32 bytes
  bool created = false;
};

// Reads <dataDir>/node.db.key, or makes a new random key and writes it (mode 0600, written
// whole or not at all) when the file does not exist. A key file that group or others may read
// is narrowed back to 0600 with a "[DB]" diagnostic. Throws DatabaseKeyError when the file
// exists but does not hold a key (wrong size, protector refuses) or cannot be read or written.
LoadedDatabaseKey loadOrCreateDatabaseKey(const std::filesystem::path& dataDir,
                                          const KeyProtector& protector);

}  // namespace mox::node::storage
