/*
 * Lets SQLite's log writes return before they reach the file. write() copies each one into a
 * staging list, handOverStaged() moves that list to the queue at the end of a commit or when it is
 * full, and run(), on the writer's executor, seals the pages and writes them. Connections to one
 * log share a LogState, found by path. _stagedMutex is taken before _mutex; run() takes just
 * _mutex, so it can make progress while a committer waits for room. The first failure stays in
 * _failed, and what is queued after it is dropped.
 */
#include "storage/log_write_behind.h"
#include "storage/vfs_file.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include <boost/asio/post.hpp>

#include "common/util/diag.h"

namespace mox::node::storage {

using namespace vfs;

namespace {

// Logs of this process by file name. An entry outlives its handles only while a LogWriteBehind
// holds it.
std::mutex gLogsMutex;
std::map<std::string, std::weak_ptr<LogState>> gLogs;

}  // namespace


// Lookup and creation share one lock, so two connections opening the same log at once get the same
// state. The key is the exact string: another spelling of the path would get a separate queue.
std::shared_ptr<LogState> logStateOf(const std::string& walPath) {
  std::lock_guard lock(gLogsMutex);
  std::erase_if(gLogs, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = gLogs[walPath];
  auto state = slot.lock();
  if (!state) {
    state = std::make_shared<LogState>(walPath);
    slot = state;
  }
  return state;
}

// Creates nothing: null both for a path not in the map and for an entry whose state has already
// gone.
std::shared_ptr<LogState> existingLogState(const std::string& walPath) {
  std::lock_guard lock(gLogsMutex);
  const auto it = gLogs.find(walPath);
  return it == gLogs.end() ? nullptr : it->second.lock();
}

void LogState::setWriter(std::optional<boost::asio::any_io_executor> writer) {
  std::lock_guard staged(_stagedMutex);
  // Done while the old writer is still set: scheduleQueued() dereferences _writer, and staged
  // writes exist only while there is one.
  handOverStaged();
  std::lock_guard lock(_mutex);
  _writer = std::move(writer);
}

// Called with _mutex held, and releases it before posting. At most one run() is outstanding: while
// _scheduled is set, the one already posted will find the new entries itself.
void LogState::scheduleQueued(std::unique_lock<std::mutex>& lock, std::uint64_t count) {
  _queued += count;
  const bool post = !_scheduled;
  _scheduled = true;
  const auto writer = *_writer;
  lock.unlock();
  if (post) boost::asio::post(writer, [self = shared_from_this()] { self->run(); });
}

int LogState::write(EncFile* f, const std::uint8_t* buf, int amt, sqlite3_int64 off, bool page,
                    std::uint32_t pgno) {
  std::lock_guard staged(_stagedMutex);
  if (!_writer) return writeNow(f, buf, amt, off, page, pgno);
  if (_failed != SQLITE_OK) return SQLITE_IOERR_WRITE;
  try {
    std::unique_ptr<LogWrite> w;
    if (_stagedSpare.empty()) {
      w = std::make_unique<LogWrite>();
    } else {
      w = std::move(_stagedSpare.back());
      _stagedSpare.pop_back();
    }
    // Every field is set afresh, since a spare may have last served as a page, a header or a sync.
    w->at = off;
    w->size = amt;
    w->page = page;
    w->sync = false;
    w->pgno = pgno;
    w->real = f->real;
    w->key = f->key.get();
    // Copied because SQLite may reuse its buffer as soon as the write returns.
    std::memcpy(w->data.data(), buf, static_cast<std::size_t>(amt));
    _staged.push_back(std::move(w));
    if (_staged.size() == 1) _stagedBy.store(std::this_thread::get_id(), std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  }
  // A frame header names the database's size only when it ends a commit; its page follows.
  const bool endsCommit = page && _commitHeaderStaged;
  // Bytes 4 to 7 of a frame header hold the database's size in pages for a commit frame, else 0.
  // With 0 there, the page that follows just stays staged; with 57, that page ends the commit and
  // the whole batch is handed over.
  _commitHeaderStaged = !page && amt == kWalFrameHeaderSize && readBigEndian32(buf + 4) != 0;
  if (!endsCommit && _staged.size() < kMaxStaged) return SQLITE_OK;
  return handOverStaged() == SQLITE_OK ? SQLITE_OK : SQLITE_IOERR_WRITE;
}

// A reader must find its own unfinished transaction's frames, so they are queued first. Another
// thread's staged writes are left alone: they do not yet make up a finished commit.
void LogState::handOver() {
  if (_stagedBy.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  std::lock_guard staged(_stagedMutex);
  handOverStaged();
}

int LogState::handOverStaged() {
  std::unique_lock lock(_mutex);
  if (_staged.empty()) return _failed;
  _stagedBy.store(std::thread::id(), std::memory_order_relaxed);
  // Holds committers back when the writer falls behind. The limit is checked before the batch is
  // added, so the queue may pass kMaxQueued by one batch.
  _changed.wait(lock, [&] { return _queued - _written < kMaxQueued || _failed != SQLITE_OK; });
  const auto count = _staged.size();
  if (_failed != SQLITE_OK) {
    for (auto& w : _staged) _stagedSpare.push_back(std::move(w));
    _staged.clear();
    return _failed;
  }
  for (auto& w : _staged) {
    // A later write at the same offset replaces the pointer, so readers see the newest. The
    // pointer stays valid because run() removes it before it recycles the write.
    _newest[w->at] = w.get();
    _queue.push_back(std::move(w));
  }
  _staged.clear();
  while (!_spare.empty() && _stagedSpare.size() < kMaxStaged) {
    _stagedSpare.push_back(std::move(_spare.back()));
    _spare.pop_back();
  }
  scheduleQueued(lock, count);
  return SQLITE_OK;
}

// The path without a writer: the caller's thread seals and writes. The failure is checked again
// after the wait because a queued write may have failed meanwhile.
int LogState::writeNow(EncFile* f, const std::uint8_t* buf, int amt, sqlite3_int64 off, bool page,
                       std::uint32_t pgno) {
  std::unique_lock lock(_mutex);
  if (_failed != SQLITE_OK) return SQLITE_IOERR_WRITE;
  // Writes queued before the writer was taken away still go first.
  _changed.wait(lock, [&] { return _written == _queued; });
  if (_failed != SQLITE_OK) return SQLITE_IOERR_WRITE;
  lock.unlock();
  return page ? writeSealed(f, buf, pgno, off) : realWrite(f, buf, amt, off);
}

// True when the request was dealt with here and rc is set; false when there is no writer and the
// caller must sync itself. SQLITE_OK means queued, not done: a sync that fails later shows up
// through _failed. _stagedMutex is held throughout, so setWriter() cannot take the writer away
// while the wait lets go of _mutex.
bool LogState::queueSync(EncFile* f, int flags, int* rc) {
  std::unique_lock staged(_stagedMutex);
  handOverStaged();
  std::unique_lock lock(_mutex);
  if (_failed != SQLITE_OK) {
    *rc = SQLITE_IOERR_FSYNC;
    return true;
  }
  if (!_writer) return false;
  _changed.wait(lock, [&] { return _queued - _written < kMaxQueued || _failed != SQLITE_OK; });
  if (_failed != SQLITE_OK) {
    *rc = SQLITE_IOERR_FSYNC;
    return true;
  }
  try {
    auto w = std::make_unique<LogWrite>();
    // A sync has no place in the file, so it never enters _newest; its position in the queue makes
    // it cover the writes before it. pgno carries the sync flags.
    w->at = -1;
    w->sync = true;
    w->pgno = static_cast<std::uint32_t>(flags);
    w->real = f->real;
    _queue.push_back(std::move(w));
  } catch (const std::bad_alloc&) {
    *rc = SQLITE_IOERR_NOMEM;
    return true;
  }
  scheduleQueued(lock);
  *rc = SQLITE_OK;
  return true;
}

void LogState::run() {
  std::vector<std::unique_ptr<LogWrite>> batch;
  int rc = SQLITE_OK;
  for (;;) {
    {
      std::lock_guard lock(_mutex);
      for (auto& w : batch) {
        // Only now, with the write in the file, may readers stop finding it here. If a newer write
        // took over the offset, the entry is that one's and stays.
        if (const auto it = _newest.find(w->at); it != _newest.end() && it->second == w.get()) {
          _newest.erase(it);
        }
        if (_spare.size() < kMaxSpare) _spare.push_back(std::move(w));
      }
      // Dropped writes count too, so those waiting for _written to catch up with _queued wake
      // after a failure as well.
      _written += batch.size();
      batch.clear();
      if (rc != SQLITE_OK && _failed == SQLITE_OK) {
        _failed = rc;
        mox::util::diag("[DB] writing the log " + _name + " failed (SQLite error " +
                        std::to_string(rc) + "): no more of it is written");
      }
      _changed.notify_all();
      if (_queue.empty()) {
        // Cleared under the same lock that saw the queue empty: a write queued after this posts a
        // new run() rather than being left behind.
        _scheduled = false;
        return;
      }
      batch.swap(_queue);
      rc = _failed;
    }
    // After a failure the rest is dropped: the log is failed, and nothing reads it any more.
    if (rc == SQLITE_OK) rc = writeBatch(batch);
  }
}

// Joins neighbouring writes into one xWrite of up to kRunBytes: a frame header at 32 (24 bytes)
// and its page at 56 go out together. A sync, a gap or another file handle ends the run. Stops at
// the first error.
int LogState::writeBatch(const std::vector<std::unique_ptr<LogWrite>>& batch) {
  for (std::size_t i = 0; i < batch.size();) {
    const LogWrite& first = *batch[i];
    if (first.sync) {
      if (int rc = first.real->pMethods->xSync(first.real, static_cast<int>(first.pgno));
          rc != SQLITE_OK) {
        return rc;
      }
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    std::size_t bytes = static_cast<std::size_t>(first.size);
    while (end < batch.size() && !batch[end]->sync && batch[end]->real == first.real &&
           batch[end]->at == first.at + static_cast<sqlite3_int64>(bytes) &&
           bytes + static_cast<std::size_t>(batch[end]->size) <= kRunBytes) {
      bytes += static_cast<std::size_t>(batch[end]->size);
      ++end;
    }
    int rc;
    if (end == i + 1 && !first.page) {
      rc = first.real->pMethods->xWrite(first.real, first.data.data(), first.size, first.at);
    } else {
      // A single write is not held to kRunBytes by the loop above, hence the larger of the two.
      if (_run.size() < bytes) _run.resize(std::max(bytes, kRunBytes));
      std::uint8_t* out = _run.data();
      for (std::size_t k = i; k < end; ++k) {
        const LogWrite& w = *batch[k];
        if (w.page) {
          if (!sealPage(*w.key, w.data.data(), w.pgno, out)) return SQLITE_IOERR_WRITE;
        } else {
          std::memcpy(out, w.data.data(), static_cast<std::size_t>(w.size));
        }
        out += w.size;
      }
      rc = first.real->pMethods->xWrite(first.real, _run.data(), static_cast<int>(bytes),
                                        first.at);
    }
    if (rc != SQLITE_OK) return rc;
    i = end;
  }
  return SQLITE_OK;
}

// True when the read was answered here, with rc set; false when the caller should read the file.
// Header and page are queued as separate writes and may land in different batches, so one can
// still be queued while the other is in the file.
bool LogState::readQueued(EncFile* f, std::uint8_t* buf, int amt, sqlite3_int64 off, int* rc) {
  handOver();
  // SQLite reads the file header, or within one frame: its header, its page, or both.
  const bool fileHeader = off + amt <= kWalHeaderSize;
  // A read at 56, the first frame's page, is 24 bytes into its frame, which gives frameAt 32.
  const sqlite3_int64 frameAt = off < kWalHeaderSize ? 0 : off - frameOffsetOf(off);
  if (!fileHeader && (off < kWalHeaderSize || off + amt > frameAt + kWalFrameSize)) {
    *rc = drain();  // a read of another shape: from the file, once it has everything
    if (*rc == SQLITE_OK) return false;
    std::memset(buf, 0, static_cast<std::size_t>(amt));
    *rc = SQLITE_IOERR_READ;
    return true;
  }
  std::array<std::uint8_t, kWalFrameSize> frame;
  bool queuedHeader = false;
  bool queuedPage = false;
  {
    std::lock_guard lock(_mutex);
    if (_failed != SQLITE_OK) {
      std::memset(buf, 0, static_cast<std::size_t>(amt));
      *rc = SQLITE_IOERR_READ;
      return true;
    }
    if (_newest.empty()) return false;
    if (fileHeader) {
      const auto it = _newest.find(0);
      if (it == _newest.end()) return false;
      std::memcpy(buf, it->second->data.data() + off, static_cast<std::size_t>(amt));
      *rc = SQLITE_OK;
      return true;
    }
    if (const auto it = _newest.find(frameAt); it != _newest.end()) {
      std::memcpy(frame.data(), it->second->data.data(), kWalFrameHeaderSize);
      queuedHeader = true;
    }
    if (const auto it = _newest.find(frameAt + kWalFrameHeaderSize); it != _newest.end()) {
      std::memcpy(frame.data() + kWalFrameHeaderSize, it->second->data.data(), kPage);
      // A queued page is not sealed yet, so it needs no openPage(); its reserved tail is given out
      // as zeros.
      std::memset(frame.data() + kWalFrameHeaderSize + kSealed, 0, kEncryptedReserveBytes);
      queuedPage = true;
    }
  }
  if (!queuedHeader && !queuedPage) return false;
  // What is not queued is in the file: a queued write leaves the queue once it is written.
  const bool wantsPage = off + amt > frameAt + kWalFrameHeaderSize;
  // A page from the file needs its frame header even if SQLite did not ask for it: the page number
  // there goes into openPage().
  const bool wantsHeader = off < frameAt + kWalFrameHeaderSize || (wantsPage && !queuedPage);
  auto fail = [&](int code) {
    std::memset(buf, 0, static_cast<std::size_t>(amt));
    *rc = code;
    return true;
  };
  if (wantsHeader && !queuedHeader) {
    if (int r = realRead(f, frame.data(), kWalFrameHeaderSize, frameAt); r != SQLITE_OK) {
      return fail(r);
    }
  }
  if (wantsPage && !queuedPage) {
    std::uint8_t* page = frame.data() + kWalFrameHeaderSize;
    if (int r = realRead(f, page, kPage, frameAt + kWalFrameHeaderSize); r != SQLITE_OK) {
      return fail(r);
    }
    const std::uint32_t pgno = readBigEndian32(frame.data());
    // A whole frame is recovery's scan, which a zeroed page stops as a torn frame would.
    if (!openPage(*f->key, page, pgno) && amt != kWalFrameSize) {
      return fail(authenticationFailure(*f, pgno, "WAL"));
    }
  }
  std::memcpy(buf, frame.data() + (off - frameAt), static_cast<std::size_t>(amt));
  *rc = SQLITE_OK;
  return true;
}

LogWriteBehind::LogWriteBehind(const std::string& walPath,
                               boost::asio::any_io_executor writer)
    : _state(logStateOf(walPath)) {
  _state->setWriter(std::move(writer));
}

LogWriteBehind::~LogWriteBehind() {
  // The writer goes first so that nothing new is queued behind the drain. A run() already posted
  // still has to finish, so the executor must keep running until this returns.
  _state->setWriter(std::nullopt);
  _state->drain();
}

bool LogWriteBehind::drain() {
  return _state->drain() == SQLITE_OK;
}

}  // namespace mox::node::storage
