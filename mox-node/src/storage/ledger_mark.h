#pragma once
// The ledger mark: a small file beside node.db (node.db-mark) that says how far the database's
// log reached the last time commits were made durable, and how far the main file holds the log.
// It is written after each sync of the log that makes commits durable and before anyone hears
// of them, so a node that finds its log shorter than the mark at start knows it lost something
// it confirmed: a log removed, cut or damaged while the node was down. SQLite alone would start
// on what is left without a word (a log cut anywhere ends at the first frame that does not
// check, and every commit behind it is gone).
//
// Positions in the log: the write-ahead log starts over (a new generation: its checkpoint
// sequence goes up and it takes new salts) once a checkpoint has copied all of it into the main
// file; its frames are then written from the start of the file again. A commit ends with its
// last frame.
//
// The file keeps two copies of the record, written in turn: a write torn by a crash leaves the
// one before it, which is what was durable before that write began.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mox::node::storage {

class LogState;

struct LogPosition {
  std::uint32_t generation = 0;
  std::array<std::uint8_t, 8> salt{};  // as in the log's header
  std::uint32_t frame = 0;  // the commit's last frame, from 1; 0: no commit in this generation

  bool operator==(const LogPosition&) const = default;
};

// Whether `later` is `earlier` or after it in one log's history: a later generation, or the
// same one (same salts) at least as far.
bool reaches(const LogPosition& later, const LogPosition& earlier);

struct MarkRecord {
  std::optional<LogPosition> durable;   // the last commit made durable
  std::optional<LogPosition> absorbed;  // the main file holds the log this far
};

// What is missing from the log, as found at start, for the mark: nullopt when nothing
// confirmed is; else a few words of what is wrong. `log` is where the log ends (no frames: 0).
std::optional<std::string> missingFromLog(const MarkRecord& mark, const LogPosition& log);

// Where the log of the database at `databasePath` ends as SQLite recovered it: its header's
// generation and salts and the frames it holds (the wal-index in the shared-memory file).
// Frame 0 when there is no log or it holds no commit. Once the database has been opened and
// read, before anything is written.
LogPosition recoveredLog(const std::filesystem::path& databasePath);

struct MarkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class LedgerMark {
 public:
  static std::filesystem::path pathFor(const std::filesystem::path& databasePath);
  // The record in the file; nullopt when there is no file. Throws MarkError when it cannot be
  // read or holds no whole record.
  static std::optional<MarkRecord> read(const std::filesystem::path& file);

  // Opens the file (creating it owner-only), starting from `start`, with the log ending at
  // `logEnd` (recoveredLog). Throws MarkError.
  LedgerMark(std::filesystem::path file, MarkRecord start, LogPosition logEnd);
  ~LedgerMark();
  LedgerMark(const LedgerMark&) = delete;
  LedgerMark& operator=(const LedgerMark&) = delete;

  // The log's writes as SQLite makes them, in order (its header, each frame's header and page),
  // once each is on its way to the file, from the thread that commits; others are ignored. They
  // tell where the last commit written ends.
  void noteLogWrite(const std::uint8_t* data, int size, std::int64_t offset);
  // The last commit written to the log, or where the log ended at start. Any thread.
  LogPosition head() const;

  // Each writes the record and syncs it, from any thread; false (logged once) when that failed.
  // A commit made durable: ignored unless it is past the mark.
  bool durable(const LogPosition& position);
  // A checkpoint copied the log into the main file up to `position`.
  bool absorbed(const LogPosition& position);
  // The log is about to go, all of it in the main file: nothing is owed to it any more.
  bool clear();
  MarkRecord record() const;

 private:
  // Moves one position of the record forward to `position` (never back) and writes it.
  bool _advance(std::optional<LogPosition>& field, const LogPosition& position);
  bool _write();

  std::filesystem::path _file;
  mutable std::mutex _mutex;
  int _fd = -1;
  MarkRecord _record;
  // Apart from the record's lock, which is held through a sync: a commit never waits for one.
  mutable std::mutex _headMutex;
  LogPosition _head;
  // The writer's: the commit frame whose page comes next, and its salts.
  std::int64_t _commitFrameAt = -1;
  std::array<std::uint8_t, 8> _commitSalt{};
  std::uint64_t _sequence = 0;
  bool _failed = false;  // reported
};

// While one lives, the log at `walPath` reports to `mark`: its writes (noteLogWrite), each of
// its syncs that SQLite asks for (the commits written before it are then durable), and its
// removal (SQLite removes it once the database holds all of it: the mark is cleared first).
// Syncs made outside SQLite (group commit) move the mark themselves. One per log; everything
// that uses the log is done with it before this goes.
class LogMarking {
 public:
  LogMarking(const std::string& walPath, LedgerMark& mark);
  ~LogMarking();
  LogMarking(const LogMarking&) = delete;
  LogMarking& operator=(const LogMarking&) = delete;

 private:
  std::shared_ptr<LogState> _log;
};

// The lines that refuse a start on a log that lost what the mark says was confirmed.
std::vector<std::string> shortLogBlock(const std::filesystem::path& databasePath,
                                       const std::string& what);

}  // namespace mox::node::storage
