#include "storage/encrypted_vfs.h"
#include "storage/page_cache.h"
#include "storage/vfs_file.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "common/crypto/buffered_random.h"
#include "common/crypto/crypto.h"
#include "common/util/diag.h"
#include "storage/ledger_mark.h"

namespace mox::node::storage {

using namespace vfs;

namespace {

// Page 1's header fields that must never reach the disk wrong: without 40 reserved bytes a
// page has no room for its nonce and tag.
constexpr int kHeaderPageSizeAt = 16;
constexpr int kHeaderReserveAt = 20;

// Rollback journal record: page number (4, big-endian), page image, checksum (4).
constexpr int kJournalPgnoSize = 4;

constexpr int kRealOffset = static_cast<int>((sizeof(EncFile) + 15) & ~std::size_t{15});

EncFile* asEnc(sqlite3_file* file) {
  return reinterpret_cast<EncFile*>(file);
}
sqlite3_vfs* realVfs(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

std::array<std::uint8_t, 4> pageAd(std::uint32_t pgno) {
  return {static_cast<std::uint8_t>(pgno >> 24), static_cast<std::uint8_t>(pgno >> 16),
          static_cast<std::uint8_t>(pgno >> 8), static_cast<std::uint8_t>(pgno)};
}

}  // namespace

namespace vfs {

// ---- sealing ---------------------------------------------------------------------------

// Encrypts the plaintext page `plain` into `out` (kPage bytes): ciphertext, nonce, tag.
bool sealPage(const KeyMaterial& key, const std::uint8_t* plain, std::uint32_t pgno,
              std::uint8_t* out) {
  // A fresh random nonce per write of the page; drawn from a buffer, as pages are written by
  // the thousand.
  crypto::randomFillBuffered(out + kNonceAt, crypto::kXChaChaNonceSize);
  const auto ad = pageAd(pgno);
  return crypto::xchachaEncryptDetached(key.bytes, {out + kNonceAt, crypto::kXChaChaNonceSize},
                                        {plain, std::size_t{kSealed}}, ad, out, out + kTagAt);
}

// Decrypts a stored page in place. SQLite then sees a zeroed reserved area, whatever the
// outcome; a page that fails authentication is zeroed whole.
bool openPage(const KeyMaterial& key, std::uint8_t* page, std::uint32_t pgno) {
  const auto ad = pageAd(pgno);
  const bool ok = crypto::xchachaDecryptDetached(
      key.bytes, {page + kNonceAt, crypto::kXChaChaNonceSize}, {page, std::size_t{kSealed}},
      {page + kTagAt, crypto::kAeadTagSize}, ad, page);
  std::memset(page + kSealed, 0, kEncryptedReserveBytes);
  if (!ok) std::memset(page, 0, kPage);
  return ok;
}

int authenticationFailure(const EncFile& file, std::uint32_t pgno, const char* where) {
  mox::util::diag("[DB] page " + std::to_string(pgno) + " of " + where + " " + file.name +
                  " failed authentication");
  // Page 1 is the first page read: failing there means the key does not fit this file.
  return pgno == 1 && file.kind == Kind::MainDb ? SQLITE_NOTADB : SQLITE_IOERR_DATA;
}

int writeSealed(EncFile* f, const std::uint8_t* plain, std::uint32_t pgno, sqlite3_int64 at) {
  if (!sealPage(*f->key, plain, pgno, f->scratch.data())) return SQLITE_IOERR_WRITE;
  return realWrite(f, f->scratch.data(), kPage, at);
}

}  // namespace vfs

namespace {

// ---- main database file ---------------------------------------------------------------------

// Reads page `pgno` whole and opens it into `out`. SQLITE_IOERR_SHORT_READ (with `out` zeroed)
// when the file ends before the page begins, as the default VFS reports it.
int readMainPage(EncFile* f, std::uint8_t* out, std::uint32_t pgno) {
  const sqlite3_int64 at = sqlite3_int64{pgno - 1} * kPage;
  int rc = realRead(f, out, kPage, at);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    sqlite3_int64 size = 0;
    if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) return SQLITE_IOERR_FSTAT;
    if (size <= at) {
      std::memset(out, 0, kPage);
      return SQLITE_IOERR_SHORT_READ;
    }
    return authenticationFailure(*f, pgno, "database");  // a torn page cannot authenticate
  }
  if (rc != SQLITE_OK) return rc;
  if (!openPage(*f->key, out, pgno)) return authenticationFailure(*f, pgno, "database");
  return SQLITE_OK;
}

// Whole-page reads go straight into SQLite's buffer; partial ones (the 100-byte header, the
// 16 bytes at offset 24) read the whole page, open it and hand out the slice.
int mainRead(EncFile* f, std::uint8_t* buf, int amt, sqlite3_int64 off) {
  while (amt > 0) {
    const auto pgno = static_cast<std::uint32_t>(off / kPage + 1);
    const int inPage = static_cast<int>(off % kPage);
    const int take = std::min(amt, kPage - inPage);
    int rc;
    if (inPage == 0 && take == kPage) {
      rc = readMainPage(f, buf, pgno);
    } else {
      rc = readMainPage(f, f->scratch.data(), pgno);
      std::memcpy(buf, f->scratch.data() + inPage, static_cast<std::size_t>(take));
    }
    if (rc == SQLITE_IOERR_SHORT_READ) {
      std::memset(buf, 0, static_cast<std::size_t>(amt));
      return rc;
    }
    if (rc != SQLITE_OK) return rc;
    buf += take;
    off += take;
    amt -= take;
  }
  return SQLITE_OK;
}

// A database file never gets holes: pages SQLite skips (free pages past the old end) would
// read back as zeros that no tag covers, so they are written as sealed zero pages instead.
int fillGap(EncFile* f, sqlite3_int64 upTo) {
  if (f->knownSize < 0) {
    sqlite3_int64 size = 0;
    if (int rc = f->real->pMethods->xFileSize(f->real, &size); rc != SQLITE_OK) return rc;
    f->knownSize = size;
  }
  static const std::array<std::uint8_t, kPage> zeroPage{};
  for (sqlite3_int64 at = f->knownSize / kPage * kPage; at < upTo; at += kPage) {
    if (int rc = writeSealed(f, zeroPage.data(), static_cast<std::uint32_t>(at / kPage + 1), at);
        rc != SQLITE_OK) {
      f->knownSize = -1;
      return rc;
    }
    f->knownSize = std::max(f->knownSize, at + kPage);
  }
  return SQLITE_OK;
}

int mainWrite(EncFile* f, const std::uint8_t* buf, int amt, sqlite3_int64 off) {
  if (amt != kPage || off % kPage != 0) {
    mox::util::diag("[DB] refused a write that is not one whole page to " + f->name);
    return SQLITE_IOERR_WRITE;
  }
  const auto pgno = static_cast<std::uint32_t>(off / kPage + 1);
  if (pgno == 1 && (buf[kHeaderReserveAt] != kEncryptedReserveBytes ||
                    buf[kHeaderPageSizeAt] != (kPage >> 8) || buf[kHeaderPageSizeAt + 1] != 0)) {
    mox::util::diag("[DB] refused to write page 1 of " + f->name +
                    " without 40 reserved bytes per 4096-byte page");
    return SQLITE_IOERR_WRITE;
  }
  if (int rc = fillGap(f, off); rc != SQLITE_OK) return rc;
  const int rc = writeSealed(f, buf, pgno, off);
  f->knownSize = rc == SQLITE_OK ? std::max(f->knownSize, off + kPage) : -1;
  return rc;
}

int mainTruncate(EncFile* f, sqlite3_int64 size) {
  f->knownSize = -1;
  sqlite3_int64 current = 0;
  int rc = f->real->pMethods->xFileSize(f->real, &current);
  if (rc != SQLITE_OK) return rc;
  if (size > current && size % kPage == 0) return fillGap(f, size);
  return f->real->pMethods->xTruncate(f->real, size);
}

// ---- rollback journal --------------------------------------------------------------------

int journalWrite(EncFile* f, const std::uint8_t* buf, int amt, sqlite3_int64 off) {
  // Only the write right after a record's page-number write is a page image: the journal
  // header can be exactly one page long too, and may follow a record's checksum.
  if (amt == kPage && off == f->pendingPageAt) {
    const std::uint32_t pgno = f->pendingPgno;
    f->pendingPageAt = -1;
    f->lastPageEnd = off + kPage;
    return writeSealed(f, buf, pgno, off);
  }
  if (amt == kJournalPgnoSize && off != f->lastPageEnd) {
    f->pendingPageAt = off + kJournalPgnoSize;
    f->pendingPgno = readBigEndian32(buf);
  } else {
    f->pendingPageAt = -1;
  }
  return realWrite(f, buf, amt, off);
}

int journalRead(EncFile* f, std::uint8_t* buf, int amt, sqlite3_int64 off) {
  // Playback reads a page image whole, right after reading its page number.
  if (amt != kPage || off < kJournalPgnoSize) return realRead(f, buf, amt, off);
  std::uint8_t* record = f->scratch.data();
  const int rc = realRead(f, record, kJournalPgnoSize + kPage, off - kJournalPgnoSize);
  if (rc != SQLITE_OK) {
    std::memset(buf, 0, kPage);
    return rc;  // a short read ends playback like the truncated journal it is
  }
  const std::uint32_t pgno = readBigEndian32(record);
  if (!openPage(*f->key, record + kJournalPgnoSize, pgno)) {
    std::memset(buf, 0, kPage);
    return authenticationFailure(*f, pgno, "journal");
  }
  std::memcpy(buf, record + kJournalPgnoSize, kPage);
  return SQLITE_OK;
}

// ---- WAL -------------------------------------------------------------------------------------

bool isWalPageOffset(sqlite3_int64 off) {
  return off >= kWalHeaderSize + kWalFrameHeaderSize && frameOffsetOf(off) == kWalFrameHeaderSize;
}
bool isWalFrameHeader(int amt, sqlite3_int64 off) {
  return amt == kWalFrameHeaderSize && off >= kWalHeaderSize && frameOffsetOf(off) == 0;
}


int walRead(EncFile* f, std::uint8_t* buf, int amt, sqlite3_int64 off) {
  if (int rc; f->log->readQueued(f, buf, amt, off, &rc)) return rc;
  if (amt == kPage && isWalPageOffset(off)) {
    // A page of a frame the WAL index vouches for: read it with its frame header.
    std::uint8_t* frame = f->scratch.data();
    const int rc = realRead(f, frame, kWalFrameSize, off - kWalFrameHeaderSize);
    if (rc != SQLITE_OK) {
      std::memset(buf, 0, kPage);
      return rc;
    }
    const std::uint32_t pgno = readBigEndian32(frame);
    if (!openPage(*f->key, frame + kWalFrameHeaderSize, pgno)) {
      std::memset(buf, 0, kPage);
      return authenticationFailure(*f, pgno, "WAL");
    }
    std::memcpy(buf, frame + kWalFrameHeaderSize, kPage);
    return SQLITE_OK;
  }
  if (amt == kWalFrameSize && off >= kWalHeaderSize && frameOffsetOf(off) == 0) {
    // Recovery scans whole frames up to the first one whose checksum fails. A frame torn by a
    // crash does not authenticate either: hand SQLite a zeroed page, whose checksum then fails,
    // so the scan stops there as it would without encryption.
    const int rc = realRead(f, buf, amt, off);
    if (rc != SQLITE_OK) return rc;
    openPage(*f->key, buf + kWalFrameHeaderSize, readBigEndian32(buf));
    return SQLITE_OK;
  }
  return realRead(f, buf, amt, off);
}

// A write of the log's own shapes that went (or is queued) to the file, for the ledger mark.
int noted(EncFile* f, const std::uint8_t* buf, int amt, sqlite3_int64 off, int rc) {
  if (rc == SQLITE_OK) {
    if (auto* mark = f->log->mark()) mark->noteLogWrite(buf, amt, off);
  }
  return rc;
}

int walWrite(EncFile* f, const std::uint8_t* buf, int amt, sqlite3_int64 off) {
  f->logHeaderWritten = amt == kWalHeaderSize && off == 0;
  if (isWalFrameHeader(amt, off)) {
    f->pendingPageAt = off + kWalFrameHeaderSize;
    f->pendingPgno = readBigEndian32(buf);
    return noted(f, buf, amt, off, f->log->write(f, buf, amt, off, false, 0));
  }
  if (amt == kPage && isWalPageOffset(off)) {
    std::uint32_t pgno = f->pendingPgno;
    if (off != f->pendingPageAt) {
      // A page rewritten in place within the open transaction: its frame header is written.
      std::uint8_t header[4];
      if (int rc = walRead(f, header, sizeof header, off - kWalFrameHeaderSize); rc != SQLITE_OK)
        return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
      pgno = readBigEndian32(header);
    }
    f->pendingPageAt = -1;
    return noted(f, buf, amt, off, f->log->write(f, buf, amt, off, true, pgno));
  }
  if (amt == kWalHeaderSize && off == 0) {
    return noted(f, buf, amt, off, f->log->write(f, buf, amt, off, false, 0));
  }
  // Of no shape SQLite writes: to the file directly, after everything queued before it.
  if (int rc = f->log->drain(); rc != SQLITE_OK) return SQLITE_IOERR_WRITE;
  return realWrite(f, buf, amt, off);
}

// ---- in-memory temporary files -----------------------------------------------------------------

int memClose(sqlite3_file* file) {
  asEnc(file)->~EncFile();
  return SQLITE_OK;
}
int memRead(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
  const auto& data = asEnc(file)->memory;
  const auto size = static_cast<sqlite3_int64>(data.size());
  const sqlite3_int64 have = off >= size ? 0 : std::min<sqlite3_int64>(amt, size - off);
  if (have > 0) std::memcpy(buf, data.data() + off, static_cast<std::size_t>(have));
  if (have == amt) return SQLITE_OK;
  std::memset(static_cast<std::uint8_t*>(buf) + have, 0, static_cast<std::size_t>(amt - have));
  return SQLITE_IOERR_SHORT_READ;
}
int memWrite(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off) {
  auto& data = asEnc(file)->memory;
  try {
    // Past the end: the new end is beyond the current size, so it is positive.
    if (const auto end = off + amt; static_cast<sqlite3_int64>(data.size()) < end) {
      data.resize(static_cast<std::size_t>(end));
    }
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  }
  std::memcpy(data.data() + off, buf, static_cast<std::size_t>(amt));
  return SQLITE_OK;
}
int memTruncate(sqlite3_file* file, sqlite3_int64 size) {
  auto& data = asEnc(file)->memory;
  if (static_cast<sqlite3_int64>(data.size()) > size) data.resize(static_cast<std::size_t>(size));
  return SQLITE_OK;
}
int memSync(sqlite3_file*, int) {
  return SQLITE_OK;
}
int memFileSize(sqlite3_file* file, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(asEnc(file)->memory.size());
  return SQLITE_OK;
}
int memLock(sqlite3_file*, int) {
  return SQLITE_OK;
}
int memCheckReserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int memFileControl(sqlite3_file*, int, void*) {
  return SQLITE_NOTFOUND;
}
int memSectorSize(sqlite3_file*) {
  return kPage;
}
int memDeviceCharacteristics(sqlite3_file*) {
  return 0;
}

const sqlite3_io_methods kMemoryMethods = {
    .iVersion = 1,
    .xClose = memClose,
    .xRead = memRead,
    .xWrite = memWrite,
    .xTruncate = memTruncate,
    .xSync = memSync,
    .xFileSize = memFileSize,
    .xLock = memLock,
    .xUnlock = memLock,
    .xCheckReservedLock = memCheckReserved,
    .xFileControl = memFileControl,
    .xSectorSize = memSectorSize,
    .xDeviceCharacteristics = memDeviceCharacteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

// ---- encrypted files: dispatch ---------------------------------------------------------------

int encClose(sqlite3_file* file) {
  EncFile* f = asEnc(file);
  // The writer may still hold this handle's writes; a failure was reported by then.
  if (f->log) f->log->drain();
  int rc = SQLITE_OK;
  if (f->real->pMethods) rc = f->real->pMethods->xClose(f->real);
  f->~EncFile();
  return rc;
}
int encRead(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
  EncFile* f = asEnc(file);
  auto* out = static_cast<std::uint8_t*>(buf);
  switch (f->kind) {
    case Kind::MainDb:
      return mainRead(f, out, amt, off);
    case Kind::Journal:
      return journalRead(f, out, amt, off);
    case Kind::Wal:
      return walRead(f, out, amt, off);
    default:
      return realRead(f, buf, amt, off);
  }
}
int encWrite(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off) {
  EncFile* f = asEnc(file);
  const auto* in = static_cast<const std::uint8_t*>(buf);
  switch (f->kind) {
    case Kind::MainDb:
      return mainWrite(f, in, amt, off);
    case Kind::Journal:
      return journalWrite(f, in, amt, off);
    case Kind::Wal:
      return walWrite(f, in, amt, off);
    default:
      return realWrite(f, buf, amt, off);
  }
}
int encTruncate(sqlite3_file* file, sqlite3_int64 size) {
  EncFile* f = asEnc(file);
  f->pendingPageAt = -1;
  f->lastPageEnd = -1;
  if (f->kind == Kind::MainDb) return mainTruncate(f, size);
  // The log: a restart writes it again from the start, so what is queued goes first.
  if (f->log && f->log->drain() != SQLITE_OK) return SQLITE_IOERR_TRUNCATE;
  return f->real->pMethods->xTruncate(f->real, size);
}
int encSync(sqlite3_file* file, int flags) {
  EncFile* f = asEnc(file);
  f->knownSize = -1;
  if (f->logHeaderWritten) {
    // A log started over: SQLite syncs its new header only so that the disk gets it before
    // the frames after it. The writer keeps that order itself (header, sync, frames), so this
    // sync waits in its queue rather than here. No commit is made durable by it: that is a
    // later sync's work, and that one waits for this one.
    f->logHeaderWritten = false;
    if (int rc; f->log->queueSync(f, flags, &rc)) return rc;
  }
  // A sync of the log makes the commits written to it so far durable (SQLite syncs it at each
  // commit that does not leave that to group commit, and before a checkpoint); nobody hears of
  // them before the ledger mark covers them.
  LedgerMark* mark = f->log ? f->log->mark() : nullptr;
  const auto written = mark ? mark->head() : LogPosition{};
  if (f->log && f->log->drain() != SQLITE_OK) return SQLITE_IOERR_FSYNC;
  const int rc = f->real->pMethods->xSync(f->real, flags);
  if (rc == SQLITE_OK && mark && !mark->durable(written)) return SQLITE_IOERR_FSYNC;
  return rc;
}
int encFileSize(sqlite3_file* file, sqlite3_int64* size) {
  EncFile* f = asEnc(file);
  if (f->log && f->log->drain() != SQLITE_OK) return SQLITE_IOERR_FSTAT;
  return f->real->pMethods->xFileSize(f->real, size);
}
int encLock(sqlite3_file* file, int level) {
  asEnc(file)->knownSize = -1;
  auto* real = asEnc(file)->real;
  return real->pMethods->xLock(real, level);
}
int encUnlock(sqlite3_file* file, int level) {
  asEnc(file)->knownSize = -1;
  auto* real = asEnc(file)->real;
  return real->pMethods->xUnlock(real, level);
}
int encCheckReservedLock(sqlite3_file* file, int* out) {
  auto* real = asEnc(file)->real;
  return real->pMethods->xCheckReservedLock(real, out);
}
int encFileControl(sqlite3_file* file, int op, void* arg) {
  // Memory-mapped reads would hand SQLite ciphertext: there is no mapping to size.
  if (op == SQLITE_FCNTL_MMAP_SIZE) {
    *static_cast<sqlite3_int64*>(arg) = 0;
    return SQLITE_OK;
  }
  if (EncFile* f = asEnc(file); f->log) f->log->drain();  // the file as SQLite thinks it is
  auto* real = asEnc(file)->real;
  return real->pMethods->xFileControl(real, op, arg);
}
int encSectorSize(sqlite3_file* file) {
  auto* real = asEnc(file)->real;
  return real->pMethods->xSectorSize(real);
}
int encDeviceCharacteristics(sqlite3_file* file) {
  auto* real = asEnc(file)->real;
  return real->pMethods->xDeviceCharacteristics(real);
}
int encShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  auto* real = asEnc(file)->real;
  if (real->pMethods->iVersion < 2 || !real->pMethods->xShmMap) return SQLITE_IOERR_SHMMAP;
  return real->pMethods->xShmMap(real, region, size, extend, out);
}
int encShmLock(sqlite3_file* file, int offset, int n, int flags) {
  asEnc(file)->knownSize = -1;
  auto* real = asEnc(file)->real;
  if (real->pMethods->iVersion < 2 || !real->pMethods->xShmLock) return SQLITE_IOERR_SHMLOCK;
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void encShmBarrier(sqlite3_file* file) {
  auto* real = asEnc(file)->real;
  if (real->pMethods->iVersion >= 2 && real->pMethods->xShmBarrier)
    real->pMethods->xShmBarrier(real);
}
int encShmUnmap(sqlite3_file* file, int deleteFlag) {
  auto* real = asEnc(file)->real;
  if (real->pMethods->iVersion < 2 || !real->pMethods->xShmUnmap) return SQLITE_OK;
  return real->pMethods->xShmUnmap(real, deleteFlag);
}

// Version 2: the shared-memory calls WAL needs, and no xFetch, so SQLite never maps pages.
const sqlite3_io_methods kEncryptedMethods = {
    .iVersion = 2,
    .xClose = encClose,
    .xRead = encRead,
    .xWrite = encWrite,
    .xTruncate = encTruncate,
    .xSync = encSync,
    .xFileSize = encFileSize,
    .xLock = encLock,
    .xUnlock = encUnlock,
    .xCheckReservedLock = encCheckReservedLock,
    .xFileControl = encFileControl,
    .xSectorSize = encSectorSize,
    .xDeviceCharacteristics = encDeviceCharacteristics,
    .xShmMap = encShmMap,
    .xShmLock = encShmLock,
    .xShmBarrier = encShmBarrier,
    .xShmUnmap = encShmUnmap,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

// ---- the VFS -----------------------------------------------------------------------------------

// Keys waiting for their database's xOpen, by full path name. An entry lives only while
// openEncryptedDatabase opens that path; the open file keeps its own copy.
std::mutex gStagedMutex;
std::map<std::string, std::shared_ptr<KeyMaterial>> gStaged;
std::mutex gOpenMutex;  // one open per path at a time, so a staged key has one owner

std::shared_ptr<KeyMaterial> stagedKey(const char* name) {
  std::lock_guard lock(gStagedMutex);
  const auto it = gStaged.find(name);
  return it == gStaged.end() ? nullptr : it->second;
}

std::shared_ptr<KeyMaterial> keyOfDatabaseFile(const char* journalName) {
  sqlite3_file* main = sqlite3_database_file_object(journalName);
  if (!main || main->pMethods != &kEncryptedMethods) return nullptr;
  return asEnc(main)->key;
}

int vfsOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  file->pMethods = nullptr;
  constexpr int kTemporary = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL |
                             SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;
  if (name == nullptr || (flags & kTemporary) != 0) {
    // Temporary tables, sorter spills and statement journals hold plaintext rows: memory only.
    auto* f = new (file) EncFile{};
    f->kind = Kind::Memory;
    f->base.pMethods = &kMemoryMethods;
    if (outFlags) *outFlags = flags;
    return SQLITE_OK;
  }

  Kind kind = Kind::PassThrough;
  std::shared_ptr<KeyMaterial> key;
  if (flags & SQLITE_OPEN_MAIN_DB) {
    kind = Kind::MainDb;
    key = stagedKey(name);
  } else if (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) {
    kind = (flags & SQLITE_OPEN_WAL) ? Kind::Wal : Kind::Journal;
    key = keyOfDatabaseFile(name);
  } else if (!(flags & SQLITE_OPEN_SUPER_JOURNAL)) {
    mox::util::diag(std::string("[DB] refused to open an unexpected kind of file: ") + name);
    return SQLITE_CANTOPEN;
  }
  if (kind != Kind::PassThrough && !key) {
    mox::util::diag(std::string("[DB] no key for ") + name);
    return SQLITE_CANTOPEN;
  }

  auto* f = new (file) EncFile{};
  f->kind = kind;
  f->key = std::move(key);
  f->name = name;
  if (kind == Kind::Wal) {
    try {
      f->log = logStateOf(name);
    } catch (const std::bad_alloc&) {
      f->~EncFile();
      return SQLITE_NOMEM;
    }
  }
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  f->real->pMethods = nullptr;
  sqlite3_vfs* real = realVfs(vfs);
  const int rc = real->xOpen(real, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    f->~EncFile();
    return rc;
  }
  f->base.pMethods = &kEncryptedMethods;
  return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  if (auto log = existingLogState(name)) {
    log->drain();  // no write may land after the delete
    // SQLite removes a log once the database holds all of it: nothing is owed to it any more.
    // Should the mark not say so, the log stays, whole.
    if (auto* mark = log->mark(); mark && !mark->clear()) return SQLITE_IOERR_DELETE;
  }
  return realVfs(vfs)->xDelete(realVfs(vfs), name, syncDir);
}
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return realVfs(vfs)->xAccess(realVfs(vfs), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return realVfs(vfs)->xFullPathname(realVfs(vfs), name, size, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) {
  return realVfs(vfs)->xDlOpen(realVfs(vfs), name);
}
void vfsDlError(sqlite3_vfs* vfs, int size, char* out) {
  realVfs(vfs)->xDlError(realVfs(vfs), size, out);
}
void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return realVfs(vfs)->xDlSym(realVfs(vfs), handle, symbol);
}
void vfsDlClose(sqlite3_vfs* vfs, void* handle) {
  realVfs(vfs)->xDlClose(realVfs(vfs), handle);
}
int vfsRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return realVfs(vfs)->xRandomness(realVfs(vfs), size, out);
}
int vfsSleep(sqlite3_vfs* vfs, int micros) {
  return realVfs(vfs)->xSleep(realVfs(vfs), micros);
}
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) {
  return realVfs(vfs)->xCurrentTime(realVfs(vfs), out);
}
int vfsGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return realVfs(vfs)->xGetLastError(realVfs(vfs), size, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* real = realVfs(vfs);
  if (real->iVersion >= 2 && real->xCurrentTimeInt64) return real->xCurrentTimeInt64(real, out);
  double days = 0;
  const int rc = real->xCurrentTime(real, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

sqlite3_vfs* encryptedVfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v{};
    v.iVersion = 2;
    v.szOsFile = kRealOffset + real->szOsFile;
    v.mxPathname = real->mxPathname;
    v.zName = kEncryptedVfsName;
    v.pAppData = real;
    v.xOpen = vfsOpen;
    v.xDelete = vfsDelete;
    v.xAccess = vfsAccess;
    v.xFullPathname = vfsFullPathname;
    v.xDlOpen = vfsDlOpen;
    v.xDlError = vfsDlError;
    v.xDlSym = vfsDlSym;
    v.xDlClose = vfsDlClose;
    v.xRandomness = vfsRandomness;
    v.xSleep = vfsSleep;
    v.xCurrentTime = vfsCurrentTime;
    v.xGetLastError = vfsGetLastError;
    v.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    return v;
  }();
  return &vfs;
}

std::string fullPathname(const std::filesystem::path& path) {
  sqlite3_vfs* vfs = encryptedVfs();
  std::string out(static_cast<std::size_t>(vfs->mxPathname) + 1, '\0');
  const int rc = vfs->xFullPathname(vfs, path.c_str(), static_cast<int>(out.size()), out.data());
  if (rc != SQLITE_OK) throw mox::sqlite::Error(rc, "cannot resolve " + path.string());
  out.resize(std::strlen(out.c_str()));
  return out;
}

class StagedKey {
 public:
  StagedKey(std::string name, DatabaseKey key) : _name(std::move(name)) {
    std::lock_guard lock(gStagedMutex);
    gStaged[_name] = std::make_shared<KeyMaterial>(key);
  }
  StagedKey(const StagedKey&) = delete;
  StagedKey& operator=(const StagedKey&) = delete;
  ~StagedKey() {
    std::lock_guard lock(gStagedMutex);
    gStaged.erase(_name);
  }

 private:
  std::string _name;
};

int pragmaInt(mox::sqlite::Database& db, const char* sql) {
  auto st = db.prepare(sql);
  return st.step() ? static_cast<int>(st.columnInt64(0)) : 0;
}

}  // namespace

void registerEncryptedVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Nothing here reads SQLite's memory statistics, and keeping them takes a lock shared by
    // every connection on each allocation. Refused (and harmless) once SQLite has started.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    installPageCache();
    if (sqlite3_initialize() != SQLITE_OK || sqlite3_vfs_register(encryptedVfs(), 0) != SQLITE_OK)
      throw mox::sqlite::Error(SQLITE_ERROR, "cannot register the encrypted VFS");
  });
}

mox::sqlite::Database openEncryptedDatabase(const std::filesystem::path& path, DatabaseKey key,
                                            int busyTimeoutMs) {
  registerEncryptedVfs();
  mox::sqlite::OpenOptions options;
  options.vfsName = kEncryptedVfsName;
  options.busyTimeoutMs = busyTimeoutMs;
  options.oneThreadAtATime = true;

  mox::sqlite::Database db;
  {
    std::lock_guard openLock(gOpenMutex);
    StagedKey staged(fullPathname(path), key);
    db = mox::sqlite::Database::open(path, options);
  }
  db.exec("PRAGMA temp_store=MEMORY; PRAGMA mmap_size=0;");
  // Reading the page count reads page 1: a wrong key fails here with SQLITE_NOTADB.
  if (pragmaInt(db, "PRAGMA page_count") == 0) {
    // A new database: fix the page layout before its first page is written, then write it.
    db.exec("PRAGMA page_size=" + std::to_string(kPage));
    int reserve = kEncryptedReserveBytes;
    const int rc = sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    if (rc != SQLITE_OK) throw mox::sqlite::Error(rc, "cannot reserve bytes per page");
    db.exec("PRAGMA user_version=0");
  }
  int reserve = -1;
  sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  if (reserve != kEncryptedReserveBytes || pragmaInt(db, "PRAGMA page_size") != kPage) {
    throw mox::sqlite::Error(SQLITE_NOTADB, "not an encrypted database: " + path.string());
  }
  return db;
}

}  // namespace mox::node::storage