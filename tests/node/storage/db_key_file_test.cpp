/*
 * Checks how the database key is created, stored and reloaded, using temporary directories and
 * real files. Each test calls loadOrCreateDatabaseKey with a protector that turns the key into its
 * stored bytes and back, then compares the returned key with the file's content and mode. A first
 * call creates the file and later calls must return the same key. A file that cannot be turned
 * back into a key has to raise an error.
 */
#include "storage/db_key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "storage/storage_test_support.h"

namespace mox::node::storage {
namespace {

using test::TempDir;

std::filesystem::perms permsOf(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

// Stands in for a sealing protector (DPAPI on Windows): stored bytes differ from the key.
class XorProtector final : public KeyProtector {
 public:
  std::string_view name() const override { return "xor"; }
  // XOR with a constant is its own inverse, so unprotect repeats it. The appended marker makes a
  // 32-byte key 33 bytes long.
  crypto::Bytes protect(crypto::ByteView key) const override {
    crypto::Bytes out(key.begin(), key.end());
    for (auto& b : out) b ^= 0xA5;
    out.push_back(0x01);
    return out;
  }
  std::optional<crypto::Bytes> unprotect(crypto::ByteView stored) const override {
    // The empty check must come first, since back() on an empty view is undefined.
    if (stored.empty() || stored.back() != 0x01) return std::nullopt;
    crypto::Bytes out(stored.begin(), stored.end() - 1);
    for (auto& b : out) b ^= 0xA5;
    return out;
  }
};

TEST(DatabaseKeyFile, CreatedOnceOwnerOnlyThenReadBack) {
  TempDir dir;
  const auto dataDir = dir / "data";  // not there yet
  const auto protector = platformKeyProtector();
  const auto first = loadOrCreateDatabaseKey(dataDir, *protector);
  EXPECT_TRUE(first.created);
  ASSERT_EQ(first.key.size(), 32u);

  const auto path = dataDir / kDatabaseKeyFileName;
  EXPECT_EQ(permsOf(path),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(test::readFile(path), crypto::asString(first.key));  // Linux: the raw key

  const auto second = loadOrCreateDatabaseKey(dataDir, *protector);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.key, first.key);
  // Another directory must get another key, which rules out a fixed or shared one.
  EXPECT_NE(loadOrCreateDatabaseKey(dir / "other", *protector).key, first.key);
}

TEST(DatabaseKeyFile, ProtectorDecidesWhatIsStored) {
  TempDir dir;
  XorProtector protector;
  const auto made = loadOrCreateDatabaseKey(dir.path(), protector);
  const auto stored = test::readFile(dir / kDatabaseKeyFileName);
  // 32 key bytes plus the marker; a pass-through protector therefore sees a wrong length below.
  EXPECT_EQ(stored.size(), 33u);
  EXPECT_EQ(stored.find(crypto::asString(made.key)), std::string::npos);
  EXPECT_EQ(loadOrCreateDatabaseKey(dir.path(), protector).key, made.key);
  // The same file through a protector that cannot open it is no key at all.
  EXPECT_THROW(loadOrCreateDatabaseKey(dir.path(), PassThroughKeyProtector()), DatabaseKeyError);
}

TEST(DatabaseKeyFile, DamagedOrExposedFile) {
  TempDir dir;
  const auto path = dir / kDatabaseKeyFileName;
  PassThroughKeyProtector protector;
  { std::ofstream(path, std::ios::binary) << std::string(31, 'k'); }
  // A truncated key is refused rather than replaced: replacing it would lose the database.
  EXPECT_THROW(loadOrCreateDatabaseKey(dir.path(), protector), DatabaseKeyError);
  // Still 31 bytes, so the failed load left the file untouched.
  EXPECT_EQ(test::readFile(path).size(), 31u);

  { std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(32, 'k'); }
  ::chmod(path.c_str(), 0644);
  // A file readable by others is still accepted with its key unchanged, but loading narrows its
  // mode from 0644 to 0600.
  EXPECT_EQ(loadOrCreateDatabaseKey(dir.path(), protector).key, crypto::Bytes(32, 'k'));
  EXPECT_EQ(permsOf(path),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace mox::node::storage
