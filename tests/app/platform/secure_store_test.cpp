// The secure stores: fakes, the owner-only file, and the choice between OS store and file.

#include <QFile>
#include <QStringList>

#include <sys/stat.h>

#include "platform/diag.h"
#include "platform/file_secure_store.h"
#include "platform/secure_store.h"
#include "platform/system_secure_store.h"
#include "support/qt_coro_test.h"

namespace mox::platform {
namespace {

using mox::testing::runTask;
using SecureStoreTest = mox::testing::AppDataFixture;

mode_t modeOf(const QString& path) {
  struct stat info {};
  // A path that cannot be examined gives 0, so a missing file fails the comparisons with 0600
  // instead of passing unnoticed.
  if (::stat(path.toLocal8Bit().constData(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// The same contract for every store that works.
void exerciseStore(SecureStore& store) {
  // The first read expects nothing under "k", so the store handed in has to be empty.
  EXPECT_EQ(runTask(store.read("k")), std::nullopt);
  runTask(store.write("k", "v1"));
  runTask(store.write("other", "ünïcode"));
  EXPECT_EQ(runTask(store.read("k")), QString("v1"));
  runTask(store.write("k", "v2"));
  EXPECT_EQ(runTask(store.read("k")), QString("v2"));
  EXPECT_EQ(runTask(store.read("other")), QString("ünïcode"));
  runTask(store.remove("k"));
  // Removing a key that was never stored must not throw.
  runTask(store.remove("never-written"));
  EXPECT_EQ(runTask(store.read("k")), std::nullopt);
}

TEST_F(SecureStoreTest, MemoryAndFileStoresKeepTheContract) {
  MemorySecureStore memory;
  exerciseStore(memory);
  FileSecureStore file(FileSecureStore::defaultFilePath());
  exerciseStore(file);
  // exerciseStore() leaves "other" behind, so the file still holds an entry when its mode is read.
  EXPECT_EQ(modeOf(file.filePath()), 0600u);
}

TEST_F(SecureStoreTest, FailingStoreThrowsOnEveryOperation) {
  FailingSecureStore store;
  EXPECT_THROW(runTask(store.read("k")), SecureStoreError);
  EXPECT_THROW(runTask(store.write("k", "v")), SecureStoreError);
  EXPECT_THROW(runTask(store.remove("k")), SecureStoreError);
}

TEST_F(SecureStoreTest, DamagedFileIsRefusedNotOverwritten) {
  const QString path = FileSecureStore::defaultFilePath();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("{not json");
  // QFile buffers writes; closing hands the bytes over before the store opens the same path.
  file.close();
  FileSecureStore store(path);
  EXPECT_THROW(runTask(store.read("k")), SecureStoreError);
  // A write that started afresh would wipe out whatever the damaged file still holds, so it has to
  // fail like the read.
  EXPECT_THROW(runTask(store.write("k", "v")), SecureStoreError);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("{not json"));
}

TEST_F(SecureStoreTest, FallsBackToAnOwnerOnlyFileWhenTheOsStoreFails) {
  QStringList lines;
  ScopedDiagSink capture([&lines](const QString& line) { lines << line; });
  const QString path = FileSecureStore::defaultFilePath();
  SystemSecureStore store(std::make_shared<FailingSecureStore>("other error"), path);

  // The first operation meets the failing store and settles on the file; the read after it uses
  // the same choice, hence a single diagnostic line.
  runTask(store.write("mox_private_key_v2", "seed"));
  EXPECT_EQ(runTask(store.read("mox_private_key_v2")), QString("seed"));
  EXPECT_EQ(store.backendName(), "file");
  EXPECT_TRUE(QFile::exists(path));
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_EQ(lines.size(), 1) << "one diagnostic line, not one per operation";
  EXPECT_TRUE(lines[0].startsWith("[SECURE_STORE] ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains(path));

  // The next process finds the file and keeps using it even though the OS store now works,
  // so the secrets written before are still there.
  auto working = std::make_shared<MemorySecureStore>();
  SystemSecureStore next(working, path);
  EXPECT_EQ(runTask(next.read("mox_private_key_v2")), QString("seed"));
  // Nothing is copied over to the working store, neither at construction nor by the read.
  EXPECT_TRUE(working->entries().isEmpty());
}

TEST_F(SecureStoreTest, UsesTheOsStoreWhenItAnswers) {
  auto working = std::make_shared<MemorySecureStore>();
  const QString path = FileSecureStore::defaultFilePath();
  SystemSecureStore store(working, path);
  runTask(store.write("k", "v"));
  EXPECT_EQ(working->entries().value("k"), "v");
  // The fallback file is not created as a side effect while the OS store works.
  EXPECT_FALSE(QFile::exists(path));
}

TEST_F(SecureStoreTest, ProcessWideStoreCanBeReplacedForATest) {
  auto fake = std::make_shared<MemorySecureStore>();
  {
    ScopedSecureStore scoped(fake);
    runTask(secureStore()->write("k", "v"));
  }
  // The test shares ownership of the fake, so its entries can be read after the scope has put
  // another store back.
  EXPECT_EQ(fake->entries().value("k"), "v");
  EXPECT_NE(secureStore().get(), fake.get());
}

}  // namespace
TEST_F(SecureStoreTest, TheFirstChoiceIsRecordedAndHeldOnLaterStarts) {
  const QString path = FileSecureStore::defaultFilePath();
  auto keyring = std::make_shared<MemorySecureStore>();
  {
    SystemSecureStore store(keyring, path);
    // This successful write settles the choice on the keyring, which the failing store below has
    // to respect.
    runTask(store.write("k", "v"));
  }
  // A later start whose keyring fails: an error for the caller, no switch to the file.
  SystemSecureStore failing(std::make_shared<FailingSecureStore>("The keyring is locked"), path);
  // With no earlier choice the same kind of failure makes the store turn to the file. Here that
  // would hide "v" behind a new file without it, so the error goes to the caller.
  EXPECT_THROW(runTask(failing.read("k")), SecureStoreError);
  EXPECT_THROW(runTask(failing.write("k", "other")), SecureStoreError);
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_EQ(keyring->entries().value("k"), "v");
}

}  // namespace mox::platform
