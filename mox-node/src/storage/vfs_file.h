#pragma once
// What the encrypted VFS (encrypted_vfs.cpp) and the log written behind (log_write_behind.cpp)
// share: the page layout, the key and state of an open file, sealing and opening pages, and the
// state of one log. Nothing outside storage/ includes this.

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/crypto/crypto.h"
#include "storage/encrypted_vfs.h"
#include "storage/log_write_behind.h"

namespace mox::node::storage {

class LedgerMark;
class LogState;

namespace vfs {

inline constexpr int kPage = kEncryptedPageSize;
inline constexpr int kSealed = kPage - kEncryptedReserveBytes;  // the encrypted part of each page
inline constexpr int kNonceAt = kSealed;
inline constexpr int kTagAt = kSealed + static_cast<int>(crypto::kXChaChaNonceSize);
static_assert(kTagAt + static_cast<int>(crypto::kAeadTagSize) == kPage);

// WAL: a 32-byte file header, then frames of a 24-byte header (page number first) and a page.
inline constexpr int kWalHeaderSize = 32;
inline constexpr int kWalFrameHeaderSize = 24;
inline constexpr int kWalFrameSize = kWalFrameHeaderSize + kPage;

enum class Kind { MainDb, Journal, Wal, Memory, PassThrough };

struct KeyMaterial {
  crypto::Bytes bytes;
  explicit KeyMaterial(DatabaseKey key) : bytes(key.begin(), key.end()) {}
  KeyMaterial(const KeyMaterial&) = delete;
  KeyMaterial& operator=(const KeyMaterial&) = delete;
  ~KeyMaterial() { crypto::wipe(bytes); }
};

// SQLite allocates szOsFile bytes per open file; ours is this struct followed by the
// underlying VFS's own file object.
struct EncFile {
  sqlite3_file base;  // must stay first: SQLite sees an EncFile as a sqlite3_file
  Kind kind = Kind::PassThrough;
  std::shared_ptr<KeyMaterial> key;
  sqlite3_file* real = nullptr;
  std::string name;  // for diagnostics only
  // Rollback journal: where the page image announced by the last page-number write goes.
  sqlite3_int64 pendingPageAt = -1;
  std::uint32_t pendingPgno = 0;
  sqlite3_int64 lastPageEnd = -1;    // the checksum write lands here; it announces nothing
  std::vector<std::uint8_t> memory;  // Kind::Memory
  // Main database: its size as last seen, or -1. Only a connection holding the locks that
  // checkpoints and writers take changes the file's size, so the value holds from one lock or
  // sync call to the next; a checkpoint's run of page writes looks at the file once.
  sqlite3_int64 knownSize = -1;
  std::array<std::uint8_t, kWalFrameSize> scratch{};
  std::shared_ptr<LogState> log;  // Kind::Wal: shared by every handle of this log
  bool logHeaderWritten = false;  // Kind::Wal: the last write was a new file header
};

inline std::uint32_t readBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Where `off` lies within its WAL frame.
inline sqlite3_int64 frameOffsetOf(sqlite3_int64 off) {
  return (off - kWalHeaderSize) % kWalFrameSize;
}

inline int realRead(EncFile* f, void* buf, int amt, sqlite3_int64 off) {
  return f->real->pMethods->xRead(f->real, buf, amt, off);
}
inline int realWrite(EncFile* f, const void* buf, int amt, sqlite3_int64 off) {
  return f->real->pMethods->xWrite(f->real, buf, amt, off);
}

// Encrypts the plaintext page `plain` into `out` (kPage bytes): ciphertext, nonce, tag.
bool sealPage(const KeyMaterial& key, const std::uint8_t* plain, std::uint32_t pgno,
              std::uint8_t* out);
// Decrypts a stored page in place. SQLite then sees a zeroed reserved area, whatever the
// outcome; a page that fails authentication is zeroed whole.
bool openPage(const KeyMaterial& key, std::uint8_t* page, std::uint32_t pgno);
// Logs the failure and gives the code SQLite should see for it.
int authenticationFailure(const EncFile& file, std::uint32_t pgno, const char* where);
// Seals `plain` as page `pgno` and writes it at `at`.
int writeSealed(EncFile* f, const std::uint8_t* plain, std::uint32_t pgno, sqlite3_int64 at);

}  // namespace vfs

// A write of the log waiting for the writer: the file header or a frame header as they go to
// the file, or a page in the clear with its page number, sealed as it is written.
struct LogWrite {
  sqlite3_int64 at = 0;
  int size = 0;
  bool page = false;
  bool sync = false;  // no bytes: the file is synced here, with the flags in `pgno`
  std::uint32_t pgno = 0;
  sqlite3_file* real = nullptr;  // the handle that wrote it; its close waits for the writer
  const vfs::KeyMaterial* key = nullptr;
  std::array<std::uint8_t, vfs::kPage> data;
};

// Every handle of one log in this process shares one: the queue, and the newest queued write of
// each place in the file, which readers look at before the file. Frames are only ever queued
// whole and where SQLite puts them (file header, frame header, page), so a place is one of those.
class LogState : public std::enable_shared_from_this<LogState> {
 public:
  explicit LogState(std::string name) : _name(std::move(name)) {}

  void setWriter(std::optional<boost::asio::any_io_executor> writer);

  // Queues the write, or makes it here when nothing writes behind.
  int write(vfs::EncFile* f, const std::uint8_t* buf, int amt, sqlite3_int64 off, bool page,
            std::uint32_t pgno);
  // Queues a sync of the file after the writes queued so far (*rc: SQLITE_OK, or the failure
  // that marked the log); false when nothing writes behind.
  bool queueSync(vfs::EncFile* f, int flags, int* rc);
  // Answers a read that touches a queued write (true, the result in *rc); false when the file
  // holds everything the read covers.
  bool readQueued(vfs::EncFile* f, std::uint8_t* buf, int amt, sqlite3_int64 off, int* rc);
  // The ledger mark the log reports its writes, syncs and removal to (LogMarking), or null.
  LedgerMark* mark() const { return _mark.load(std::memory_order_acquire); }
  void setMark(LedgerMark* mark) { _mark.store(mark, std::memory_order_release); }
  // Waits for every write queued so far: SQLITE_OK, or the failure that marked the log.
  int drain() {
    handOver();
    std::unique_lock lock(_mutex);
    const auto target = _queued;
    _changed.wait(lock, [&] { return _written >= target; });
    return _failed;
  }

 private:
  // Counts `count` writes just queued and wakes the writer if no run of it is pending; unlocks.
  void scheduleQueued(std::unique_lock<std::mutex>& lock, std::uint64_t count = 1);
  // Queues what the calling thread staged, before it looks at the log in any other way. Other
  // threads never need it: a commit's writes are queued before its last write returns, so what
  // is staged belongs to a commit still being written, which no reader sees and no sync covers
  // (the ledger mark's head moves past a commit only once that write has returned).
  void handOver();
  // Queues what is staged: SQLITE_OK, or the failure that marked the log (what was staged is
  // then dropped).
  int handOverStaged();  // _stagedMutex held
  // A write made here, when nothing writes behind (_stagedMutex held, so none starts to).
  int writeNow(vfs::EncFile* f, const std::uint8_t* buf, int amt, sqlite3_int64 off, bool page,
               std::uint32_t pgno);
  void run();
  int writeBatch(const std::vector<std::unique_ptr<LogWrite>>& batch);

  // A writer this far behind holds the caller back rather than memory without bound.
  static constexpr std::uint64_t kMaxQueued = 8192;
  static constexpr std::size_t kMaxSpare = 1024;
  // Adjacent writes go to the file together, up to this much at a time (the default VFS writes
  // less than 128 KiB in one call).
  static constexpr std::size_t kRunBytes = 112 * 1024;
  // Staged writes handed over at once when no commit ends sooner (16 frames).
  static constexpr std::size_t kMaxStaged = 32;

  const std::string _name;
  std::atomic<LedgerMark*> _mark = nullptr;
  // The frames of a commit are staged by the thread writing them, then queued together at its
  // last frame: the log writer and every reader of the log (the checkpoint reads it all the
  // while) take _mutex, and meeting them there for each of a commit's hundred-odd writes cost
  // the committing thread a futex wake-up for many of them. Nothing reads a frame before its
  // commit ends, and whatever else that thread does to the log (a read, sync, size,
  // truncation) hands its staged writes over first.
  std::mutex _stagedMutex;  // taken before _mutex, never after
  std::vector<std::unique_ptr<LogWrite>> _staged;
  std::vector<std::unique_ptr<LogWrite>> _stagedSpare;
  bool _commitHeaderStaged = false;  // the last write staged is the header of a commit's frame
  std::atomic<std::thread::id> _stagedBy{};  // while anything is staged
  std::mutex _mutex;
  std::condition_variable _changed;
  std::optional<boost::asio::any_io_executor> _writer;  // set under both mutexes
  std::vector<std::unique_ptr<LogWrite>> _queue;  // in order
  std::unordered_map<sqlite3_int64, const LogWrite*> _newest;  // queued or being written
  std::vector<std::unique_ptr<LogWrite>> _spare;
  bool _scheduled = false;  // a run() is posted or running
  std::uint64_t _queued = 0;
  std::uint64_t _written = 0;  // or dropped after a failure
  std::atomic<int> _failed = SQLITE_OK;  // set under _mutex; staging reads it without
  std::vector<std::uint8_t> _run;  // run()'s
};

// The state of the log at `walPath`, made on first use. Logs of this process by file name: an
// entry outlives its handles only while a LogWriteBehind or a LogMarking holds it.
std::shared_ptr<LogState> logStateOf(const std::string& walPath);
// That state if it exists, else nullptr.
std::shared_ptr<LogState> existingLogState(const std::string& walPath);

}  // namespace mox::node::storage
