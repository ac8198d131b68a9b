#pragma once
// node.db is page-encrypted by a small SQLite VFS layered over the system's default one. Every
// database page is sealed with XChaCha20-Poly1305 under a raw 32-byte key; the page's 40
// reserved bytes carry the random nonce (24) and the tag (16), and the page number is the
// associated data, so a page moved to another slot fails like a forged one. Rollback journals
// and WAL files hold page images too, and those are sealed the same way.
//
// Temporary files never reach the disk: the connection runs with temp_store=MEMORY and the
// VFS serves any temporary file SQLite still asks for from memory.
//
// The log can be written behind (LogWriteBehind, log_write_behind.h): its frames are then sealed and written on a
// thread of the caller's choosing, in order, while SQLite goes on.
//
// Failures: a page 1 that does not authenticate (almost always a wrong key) surfaces as
// SQLITE_NOTADB ("file is not a database"); any other page as SQLITE_IOERR_DATA.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/sqlite/sqlite.h"

namespace mox::node::storage {

inline constexpr const char* kEncryptedVfsName = "mox-encrypted";
inline constexpr int kEncryptedPageSize = 4096;
inline constexpr int kEncryptedReserveBytes = 40;  // nonce (24) + tag (16)
inline constexpr std::size_t kDatabaseKeySize = 32;

using DatabaseKey = std::span<const std::uint8_t, kDatabaseKeySize>;

// Registers the VFS with SQLite under kEncryptedVfsName (never as the default VFS).
// Idempotent and thread-safe; openEncryptedDatabase calls it itself.
void registerEncryptedVfs();

// Opens the encrypted database at `path`, creating an empty one when the file is missing, and
// configures the connection (page size and reserved bytes on a new database, temp_store in
// memory, no memory mapping). The key is copied into the connection's open files and wiped
// when they close; it is never logged. The connection takes no lock of its own: one thread at
// a time uses it (the node's is the loop's, its checkpoint connection the checkpoint thread's).
// Throws mox::sqlite::Error: code SQLITE_NOTADB for a wrong key (or a file that is not an
// encrypted database of ours), SQLITE_IOERR_DATA when a page fails authentication.
mox::sqlite::Database openEncryptedDatabase(const std::filesystem::path& path, DatabaseKey key,
                                            int busyTimeoutMs = 5000);

}  // namespace mox::node::storage
