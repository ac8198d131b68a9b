#pragma once
// Test support: the database of a stopped node's data folder, opened the way the node opens it
// (its key file, the encrypted file), to set up or read what the node keeps. Header-only so that
// every test folder under tests/node can include it.

#include <exception>
#include <filesystem>

#include "common/sqlite/sqlite.h"
#include "startup/asio.h"
#include "storage/db_key_file.h"
#include "storage/encrypted_vfs.h"
#include "storage/node_db.h"

namespace mox::test {

class NodeDatabase {
 public:
  explicit NodeDatabase(const std::filesystem::path& dataDir) : _db(dataDir) {
    std::filesystem::create_directories(dataDir);  // a node may not have started there yet
    auto key =
        node::storage::loadOrCreateDatabaseKey(dataDir, *node::storage::platformKeyProtector()).key;
    _db.setOpener([key](const std::filesystem::path& path) {
      return node::storage::openEncryptedDatabase(
          path, node::storage::DatabaseKey(key.data(), node::storage::kDatabaseKeySize));
    });
    node::asio::io_context io;
    node::asio::co_spawn(io, _db.start(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }
  ~NodeDatabase() { _db.stop(); }
  NodeDatabase(const NodeDatabase&) = delete;
  NodeDatabase& operator=(const NodeDatabase&) = delete;

  sqlite::Database& db() { return _db.db(); }
  node::storage::NodeDB& node() { return _db; }

 private:
  node::storage::NodeDB _db;
};

}  // namespace mox::test
