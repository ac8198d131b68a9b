// The checkpoint file: written, read, aged out, and unreadable files.

#include <QFile>
#include <QStringList>

#include "keys/mox_checkpoint.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "tests_keys_support.h"

namespace mox::sdk {

// Where the checkpoint is kept, for the tests that damage or age the file.
struct MoxCheckpointTestAccess {
  // The tests take the path from the class itself, so they still damage and look for the right
  // file if its place changes.
  static QString checkpointFile() { return MoxCheckpoint::_checkpointFile(); }
};

namespace {

using mox::json::Json;
using mox::testing::runTask;

class CheckpointTest : public testing::KeyFixture {
 protected:
  // The order of the members matters: the first test compares the whole checkpoint as compact
  // text, with quendal_id first.
  Json enrollmentData() {
    Json data = Json::object();
    data["quendal_id"] = "MOX-AB310123456789AB";
    data["enrollment_complete"] = true;
    return data;
  }
  // A file that cannot be opened gives an empty array. Two failed reads would therefore compare
  // equal, and the inequality check below would catch them.
  QByteArray fileBytes() {
    QFile file(MoxCheckpointTestAccess::checkpointFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  QStringList lines;
  // Declared after lines because the sink writes into it: members are destroyed in reverse order,
  // so the sink goes first.
  platform::ScopedDiagSink capture{[this](const QString& line) { lines << line; }};
};

TEST_F(CheckpointTest, ReadBackWithinTheHourAndExpiredAfterIt) {
  const qint64 start = 1'750'000'000'000;
  platform::ScopedFakeClock clock(start);
  runTask(MoxCheckpoint::write(enrollmentData()));
  EXPECT_TRUE(lines.contains("[CHECKPOINT] Written: enrollment_share"));
  EXPECT_TRUE(MoxCheckpointTestAccess::checkpointFile().endsWith("/documents/.mox_checkpoint"));
  // The write stores the device secret by itself; the last test shows that a read leaves it
  // absent.
  EXPECT_EQ(stored(MoxCheckpoint::kSecretKey)->size(), 64);

  clock.advance(59 * 60'000);
  const auto found = runTask(MoxCheckpoint::read());
  ASSERT_TRUE(found);
  // The timestamp is the clock at the write, not 59 minutes later at this read.
  EXPECT_EQ(mox::json::compact(*found),
            R"({"type":"enrollment_share","data":{"quendal_id":"MOX-AB310123456789AB",)"
            R"("enrollment_complete":true},"timestamp":1750000000000})");
  EXPECT_TRUE(lines.contains("[CHECKPOINT] Found: enrollment_share"));

  clock.advance(2 * 60'000);  // 61 minutes
  EXPECT_FALSE(runTask(MoxCheckpoint::read()));
  // An expired checkpoint is deleted by the read that finds it.
  EXPECT_FALSE(QFile::exists(MoxCheckpointTestAccess::checkpointFile()));
  EXPECT_TRUE(lines.contains("[CHECKPOINT] Expired, cleared"));
}

TEST_F(CheckpointTest, EachWriteReplacesTheFileWithAFreshVector) {
  runTask(MoxCheckpoint::write(enrollmentData()));
  const QByteArray first = fileBytes();
  runTask(MoxCheckpoint::write(enrollmentData()));
  // The data is the same both times, so only the fresh vector can make the bytes differ.
  EXPECT_NE(fileBytes(), first);
  EXPECT_TRUE(runTask(MoxCheckpoint::read()));
}

TEST_F(CheckpointTest, ForeignShortOrMissingFilesReadAsNothing) {
  runTask(MoxCheckpoint::write(enrollmentData()));
  // Another installation has another device secret.
  store->setEntry(MoxCheckpoint::kSecretKey, QString(64, '7'));
  EXPECT_FALSE(runTask(MoxCheckpoint::read()));
  // Unlike an expired file, one that does not decrypt stays on disk.
  EXPECT_TRUE(QFile::exists(MoxCheckpointTestAccess::checkpointFile()))
      << "left for the next write";

  QFile file(MoxCheckpointTestAccess::checkpointFile());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // Well-formed Base64 of 24 characters, so the text itself is not what is wrong.
  file.write(QByteArray(16, 'x').toBase64());
  file.close();
  lines.clear();
  EXPECT_FALSE(runTask(MoxCheckpoint::read()));
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith("[CHECKPOINT] Read failed: "));

  runTask(MoxCheckpoint::clear());
  lines.clear();
  // The second call finds no file and must still succeed with the same single line.
  runTask(MoxCheckpoint::clear());
  EXPECT_EQ(lines, QStringList{"[CHECKPOINT] Cleared"});
  EXPECT_FALSE(runTask(MoxCheckpoint::read()));
}

TEST_F(CheckpointTest, ReadsNeverCreateTheDeviceSecret) {
  runTask(MoxCheckpoint::read());
  EXPECT_FALSE(stored(MoxCheckpoint::kSecretKey));
}

}  // namespace
}  // namespace mox::sdk
