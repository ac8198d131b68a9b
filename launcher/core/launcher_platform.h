#pragma once
// What the launcher's start steps need of the operating system. The steps themselves
// (launcher_main.h) are the same on every system; Windows and POSIX implement this interface,
// and the tests a fake.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/trailer.h"

namespace mox::launcher {

// The launcher's own file, open for reading.
class SelfFile {
 public:
  virtual ~SelfFile() = default;
  virtual std::uint64_t size() = 0;
  // Reads at most `length` bytes at `offset`; fewer at the end of the file, 0 on an error.
  virtual std::size_t readAt(std::uint64_t offset, unsigned char* buffer, std::size_t length) = 0;
};

// Held while this start checks and unpacks its payload; released when destroyed.
class ExtractionLock {
 public:
  virtual ~ExtractionLock() = default;
};

struct LockAttempt {
  enum class Outcome { acquired, timedOut, unavailable };
  Outcome outcome = Outcome::unavailable;
  std::unique_ptr<ExtractionLock> lock;  // set when acquired
};

enum class UnpackResult {
  unpacked,
  failed,
  // The copy of the archive that the unpacker reads could not be written.
  copyNotWritable,
};

struct LocalTime {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class LauncherPlatform {
 public:
  virtual ~LauncherPlatform() = default;

  // Null when the launcher's own file cannot be opened.
  virtual std::unique_ptr<SelfFile> openSelf() = 0;
  // The folder under which the product folder lives (the user's local application data, or
  // the cache folder on POSIX); none when the system does not say.
  virtual std::optional<std::string> userCacheRoot() = 0;
  virtual std::string noCacheRootMessage() const = 0;
  virtual char separator() const = 0;
  // The app host's file name in the cache folder.
  virtual std::string hostFileName() const = 0;

  // Creates the folder; an existing folder is fine and a failure is not reported.
  virtual void createFolder(const std::string& path) = 0;
  virtual bool fileExists(const std::string& path) = 0;
  // Creates (or replaces with) an empty file; false when it cannot.
  virtual bool createEmptyFile(const std::string& path) = 0;

  virtual LockAttempt lockExtraction(std::uint64_t payloadId, const std::string& productFolder,
                                     std::chrono::milliseconds limit) = 0;
  // Unpacks the archive that `trailer` names into `cacheFolder`.
  virtual UnpackResult unpack(SelfFile& self, const Trailer& trailer,
                              const std::string& cacheFolder) = 0;

  virtual void setEnvironment(const std::string& name, const std::string& value) = 0;
  // The launcher's own full path.
  virtual std::string selfPath() = 0;
  // Starts the app host with the launcher's own arguments in `workingFolder`. Console mode
  // hands it the standard streams and waits: its exit code. Otherwise it returns 0 at once.
  // None: it could not be started.
  virtual std::optional<int> startHost(const std::string& hostPath,
                                       const std::string& workingFolder, bool consoleMode) = 0;

  virtual void pause(std::chrono::milliseconds duration) = 0;
  virtual LocalTime localTime() = 0;
  // Appends one line (without its line end) to the log file, and to standard error when
  // `alsoToStandardError`; failures are ignored.
  virtual void appendLog(const std::string& logPath, const std::string& line,
                         bool alsoToStandardError) = 0;
  // Tells the user about a fatal problem: standard error in console mode, a message box (or
  // standard error, where there is none) otherwise.
  virtual void reportFatal(const std::string& message, bool consoleMode) = 0;
};

}  // namespace mox::launcher
