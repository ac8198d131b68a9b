#include "storage/ledger_mark.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <spdlog/spdlog.h>

#include "common/crypto/crypto.h"
#include "storage/encrypted_vfs.h"
#include "storage/vfs_file.h"

namespace mox::node::storage {
namespace {

// A record: magic (8), sequence (8), flags (4), durable and absorbed positions (16 each),
// padding (4), the first 8 bytes of the SHA-256 of everything before them. Little-endian.
constexpr char kMagic[8] = {'M', 'O', 'X', 'M', 'A', 'R', 'K', '1'};
constexpr std::size_t kRecordSize = 64;
constexpr std::size_t kChecksumAt = kRecordSize - 8;
constexpr std::size_t kSlotSize = 512;  // a slot per sector, so a torn write spoils one only
constexpr std::uint32_t kHasDurable = 1;
constexpr std::uint32_t kHasAbsorbed = 2;

using Record = std::array<std::uint8_t, kRecordSize>;

void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
std::uint64_t get64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
std::uint32_t getBigEndian32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
         (std::uint32_t{at[2]} << 8) | std::uint32_t{at[3]};
}

void putPosition(std::uint8_t* at, const LogPosition& p) {
  put32(at, p.generation);
  std::memcpy(at + 4, p.salt.data(), p.salt.size());
  put32(at + 12, p.frame);
}
LogPosition getPosition(const std::uint8_t* at) {
  LogPosition p;
  p.generation = get32(at);
  std::memcpy(p.salt.data(), at + 4, p.salt.size());
  p.frame = get32(at + 12);
  return p;
}

void checksum(const std::uint8_t* record, std::uint8_t* out) {
  const auto digest = crypto::sha256({record, kChecksumAt});
  std::memcpy(out, digest.data(), 8);
}

Record encode(const MarkRecord& record, std::uint64_t sequence) {
  Record out{};
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  put64(out.data() + 8, sequence);
  put32(out.data() + 16,
        (record.durable ? kHasDurable : 0) | (record.absorbed ? kHasAbsorbed : 0));
  if (record.durable) putPosition(out.data() + 20, *record.durable);
  if (record.absorbed) putPosition(out.data() + 36, *record.absorbed);
  checksum(out.data(), out.data() + kChecksumAt);
  return out;
}

// The record in a slot, with its sequence; nullopt when the slot holds none whole.
std::optional<std::pair<std::uint64_t, MarkRecord>> decode(const std::uint8_t* slot) {
  if (std::memcmp(slot, kMagic, sizeof kMagic) != 0) return std::nullopt;
  std::uint8_t expected[8];
  checksum(slot, expected);
  if (std::memcmp(expected, slot + kChecksumAt, 8) != 0) return std::nullopt;
  MarkRecord record;
  const auto flags = get32(slot + 16);
  if (flags & kHasDurable) record.durable = getPosition(slot + 20);
  if (flags & kHasAbsorbed) record.absorbed = getPosition(slot + 36);
  return std::pair{get64(slot + 8), record};
}

std::string errnoText() {
  return std::generic_category().message(errno);
}

// Up to `size` bytes from the start of the file; fewer when it is shorter or missing.
std::vector<std::uint8_t> head(const std::filesystem::path& file, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < size) {
    const auto n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

// The write-ahead log's header: magic, format, page size, checkpoint sequence, two salts and a
// checksum of the 24 bytes before it, in the byte order the magic's lowest bit names.
constexpr std::size_t kLogHeaderSize = 32;
// Each frame: page number, the database's size in pages after a commit (else 0), the salts, a
// checksum; then the page.
constexpr std::int64_t kFrameHeaderSize = 24;
constexpr std::uint32_t kLogMagic = 0x377f0682;
constexpr std::uint32_t kLogFormat = 3007000;

bool logHeaderChecks(const std::uint8_t* header) {
  const auto magic = getBigEndian32(header);
  if ((magic & ~1u) != kLogMagic || getBigEndian32(header + 4) != kLogFormat) return false;
  const bool bigEndian = (magic & 1) != 0;
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  for (std::size_t at = 0; at < 24; at += 8) {
    const auto a = bigEndian ? getBigEndian32(header + at) : get32(header + at);
    const auto b = bigEndian ? getBigEndian32(header + at + 4) : get32(header + at + 4);
    s1 += a + s2;
    s2 += b + s1;
  }
  return s1 == getBigEndian32(header + 24) && s2 == getBigEndian32(header + 28);
}

// The wal-index header at the start of the shared-memory file, twice (SQLite writes both
// copies and trusts them when they agree): format, an unused word, a change counter, whether
// it is set up, the checksums' byte order, the page size, the last valid frame, the database's
// size in pages, the last frame's checksum, the log's salts, and its own checksum. In this
// machine's byte order, but for the salts, copied from the log's header as they stand.
constexpr std::size_t kIndexHeaderSize = 48;
constexpr std::size_t kIndexInitAt = 12;
constexpr std::size_t kIndexLastFrameAt = 16;
constexpr std::size_t kIndexSaltAt = 32;

std::uint32_t nativeU32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

bool reaches(const LogPosition& later, const LogPosition& earlier) {
  if (later.generation != earlier.generation) return later.generation > earlier.generation;
  return later.salt == earlier.salt && later.frame >= earlier.frame;
}

std::optional<std::string> missingFromLog(const MarkRecord& mark, const LogPosition& log) {
  if (!mark.durable) return std::nullopt;
  const auto& confirmed = *mark.durable;
  if (reaches(log, confirmed)) return std::nullopt;
  if (log.frame == 0) {
    // No frame is read back from the log: the main file alone must hold what was confirmed.
    if (confirmed.frame == 0) return std::nullopt;
    if (mark.absorbed && reaches(*mark.absorbed, confirmed)) return std::nullopt;
    return "it is missing, empty or unreadable, but commits up to its frame " +
           std::to_string(confirmed.frame) + " were confirmed and never copied into node.db";
  }
  // Frames of a log that ends short would be read over what the main file holds, even where
  // the main file holds the log whole: older pages over newer ones.
  if (log.generation == confirmed.generation && log.salt == confirmed.salt) {
    return "it ends at frame " + std::to_string(log.frame) + ", but commits up to frame " +
           std::to_string(confirmed.frame) + " were confirmed";
  }
  return "it is an older log (generation " + std::to_string(log.generation) +
         ") than the one whose commits were confirmed (generation " +
         std::to_string(confirmed.generation) + ")";
}

LogPosition recoveredLog(const std::filesystem::path& databasePath) {
  LogPosition end;
  const auto header = head(std::filesystem::path(databasePath).concat("-wal"), kLogHeaderSize);
  if (header.size() < kLogHeaderSize || !logHeaderChecks(header.data())) return end;
  end.generation = getBigEndian32(header.data() + 12);
  std::memcpy(end.salt.data(), header.data() + 16, end.salt.size());
  const auto index =
      head(std::filesystem::path(databasePath).concat("-shm"), 2 * kIndexHeaderSize);
  if (index.size() < 2 * kIndexHeaderSize ||
      std::memcmp(index.data(), index.data() + kIndexHeaderSize, kIndexHeaderSize) != 0 ||
      nativeU32(index.data()) != kLogFormat || index[kIndexInitAt] != 1 ||
      std::memcmp(index.data() + kIndexSaltAt, end.salt.data(), end.salt.size()) != 0) {
    return end;
  }
  end.frame = nativeU32(index.data() + kIndexLastFrameAt);
  return end;
}

std::filesystem::path LedgerMark::pathFor(const std::filesystem::path& databasePath) {
  return std::filesystem::path(databasePath).concat("-mark");
}

std::optional<MarkRecord> LedgerMark::read(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw MarkError("cannot read " + file.string() + ": " + errnoText());
  }
  std::array<std::uint8_t, 2 * kSlotSize> slots{};
  const auto size = ::pread(fd, slots.data(), slots.size(), 0);
  ::close(fd);
  if (size < 0) throw MarkError("cannot read " + file.string() + ": " + errnoText());
  std::optional<std::pair<std::uint64_t, MarkRecord>> best;
  for (std::size_t at = 0; at + kRecordSize <= static_cast<std::size_t>(size); at += kSlotSize) {
    auto slot = decode(slots.data() + at);
    if (slot && (!best || slot->first > best->first)) best = std::move(slot);
  }
  if (!best) throw MarkError(file.string() + " holds no whole record");
  return best->second;
}

LedgerMark::LedgerMark(std::filesystem::path file, MarkRecord start, LogPosition logEnd)
    : _file(std::move(file)), _record(std::move(start)), _head(logEnd) {
  const bool existed = std::filesystem::exists(_file);
  _fd = ::open(_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (_fd < 0) throw MarkError("cannot open " + _file.string() + ": " + errnoText());
  // Both slots exist from the start: later syncs then carry the record alone, never the file's
  // size.
  bool ready = ::ftruncate(_fd, 2 * kSlotSize) == 0;
  if (ready && !existed) {
    ready = ::fsync(_fd) == 0;
    const int dir = ::open(_file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ready = ready && ::fsync(dir) == 0;
      ::close(dir);
    }
  }
  // The sequence goes on from the copy found, so the newer copy stays the newer one.
  std::array<std::uint8_t, 2 * kSlotSize> slots{};
  if (ready && ::pread(_fd, slots.data(), slots.size(), 0) > 0) {
    for (std::size_t at = 0; at < slots.size(); at += kSlotSize) {
      if (auto slot = decode(slots.data() + at)) _sequence = std::max(_sequence, slot->first);
    }
  }
  if (!ready || !_write()) {
    const auto why = errnoText();
    ::close(_fd);
    throw MarkError("cannot write " + _file.string() + ": " + why);
  }
}

LedgerMark::~LedgerMark() {
  if (_fd >= 0) ::close(_fd);
}

void LedgerMark::noteLogWrite(const std::uint8_t* data, int size, std::int64_t offset) {
  constexpr auto kHeader = static_cast<std::int64_t>(kLogHeaderSize);
  constexpr std::int64_t kFrameSize = kFrameHeaderSize + kEncryptedPageSize;
  if (size == kHeader && offset == 0) {
    // The log starts over: a new generation, whose commits count from its first frame.
    std::lock_guard lock(_headMutex);
    _head.generation = getBigEndian32(data + 12);
    std::memcpy(_head.salt.data(), data + 16, _head.salt.size());
    _head.frame = 0;
    _commitFrameAt = -1;
    return;
  }
  if (offset < kHeader) return;
  const auto inFrame = (offset - kHeader) % kFrameSize;
  if (size == kFrameHeaderSize && inFrame == 0) {
    // A frame that ends a commit names the database's size after it; the others hold 0 there.
    _commitFrameAt = getBigEndian32(data + 4) != 0 ? offset : -1;
    if (_commitFrameAt >= 0) std::memcpy(_commitSalt.data(), data + 8, _commitSalt.size());
    return;
  }
  // The commit is written once its last page is: a sync that begins after this covers it.
  if (size == kEncryptedPageSize && inFrame == kFrameHeaderSize &&
      offset - kFrameHeaderSize == _commitFrameAt) {
    std::lock_guard lock(_headMutex);
    _head.frame = static_cast<std::uint32_t>((_commitFrameAt - kHeader) / kFrameSize + 1);
    _head.salt = _commitSalt;
    _commitFrameAt = -1;
  }
}

LogPosition LedgerMark::head() const {
  std::lock_guard lock(_headMutex);
  return _head;
}

bool LedgerMark::durable(const LogPosition& position) {
  return _advance(_record.durable, position);
}

bool LedgerMark::absorbed(const LogPosition& position) {
  return _advance(_record.absorbed, position);
}

bool LedgerMark::_advance(std::optional<LogPosition>& field, const LogPosition& position) {
  std::lock_guard lock(_mutex);
  if (field && (*field == position || !reaches(position, *field))) return !_failed;
  field = position;
  return _write();
}

bool LedgerMark::clear() {
  std::lock_guard lock(_mutex);
  if (!_record.durable && !_record.absorbed) return !_failed;
  _record = MarkRecord{};
  return _write();
}

MarkRecord LedgerMark::record() const {
  std::lock_guard lock(_mutex);
  return _record;
}

bool LedgerMark::_write() {
  // Once a write failed, the kernel may have dropped it and cleared the error: a later sync
  // proves nothing, and the mark stays failed.
  if (_failed) return false;
  const auto sequence = _sequence + 1;
  const auto bytes = encode(_record, sequence);
  const auto at = static_cast<off_t>((sequence % 2) * kSlotSize);
  ssize_t written;
  do {
    written = ::pwrite(_fd, bytes.data(), bytes.size(), at);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(bytes.size()) && ::fdatasync(_fd) == 0) {
    _sequence = sequence;
    return true;
  }
  _failed = true;
  spdlog::error("[DB] writing the ledger mark {} failed: {}", _file.string(),
                written < 0 ? errnoText() : std::string("short write"));
  return false;
}

LogMarking::LogMarking(const std::string& walPath, LedgerMark& mark) : _log(logStateOf(walPath)) {
  _log->setMark(&mark);
}

LogMarking::~LogMarking() {
  _log->setMark(nullptr);
}

std::vector<std::string> shortLogBlock(const std::filesystem::path& databasePath,
                                       const std::string& what) {
  const auto log = std::filesystem::path(databasePath).concat("-wal");
  const std::string rule(60, '=');
  return {rule,
          "  CANNOT START — the node database's log lost confirmed commits",
          "",
          "  " + log.string(),
          "  holds less than this node confirmed before it stopped:",
          "  " + what + ".",
          "  Starting now would serve a ledger without transfers and",
          "  enrolments that citizens were told are done.",
          "",
          "  Put node.db-wal back (from a backup), or, to start from what",
          "  is left on purpose, set MOX_ALLOW_FRESH_LEDGER=1 and start the",
          "  node again.",
          rule};
}

}  // namespace mox::node::storage
