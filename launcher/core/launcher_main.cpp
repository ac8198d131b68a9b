/*
 * Carries a start from the launcher's own file to a running app host, touching the system only
 * through LauncherPlatform. launcherMain builds a Start and calls run, which locates the payload,
 * unpacks it under a lock unless the ready marker exists, then starts the host. A step that cannot
 * go on throws Fatal, which launcherMain reports and turns into exit code 1. Starts share the
 * cache folder, and the marker tells later ones that its unpack finished, so it is written last.
 */
#include "core/launcher_main.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace mox::launcher {
namespace {

// Ends the start with a message to the user; the lock, when held, is released on the way out.
struct Fatal {
  std::string message;
};

class Start {
 public:
  Start(LauncherPlatform& platform, bool consoleMode)
      : _platform(platform), _console(consoleMode) {}

  int run() {
    std::unique_ptr<SelfFile> self = _platform.openSelf();
    if (!self) throw Fatal{std::string(messages::kCannotOpenSelf)};
    const Trailer trailer = _findTrailer(*self);

    const std::optional<std::string> root = _platform.userCacheRoot();
    if (!root) throw Fatal{_platform.noCacheRootMessage()};
    const std::string product = _join(*root, kProductFolderName);
    const std::string cache = _join(product, std::to_string(trailer.payloadId));
    _platform.createFolder(product);
    _platform.createFolder(cache);
    // Set before the unpack, the first step that can log; the product folder keeps one log across
    // payload ids.
    _logPath = _join(product, kLogFileName);

    const std::string host = _join(cache, _platform.hostFileName());
    const std::string marker = _join(cache, kReadyMarkerName);
    {
      LockAttempt lock = _platform.lockExtraction(trailer.payloadId, product, kExtractionLockLimit);
      // Tested only after the wait, so a start that queued behind another sees the marker that one
      // wrote and skips unpacking. A lock that is unavailable does not stop the start.
      const bool ready = _platform.fileExists(marker);
      if (lock.outcome == LockAttempt::Outcome::timedOut && !ready) {
        // Another start holds the payload for longer than a whole unpack takes: unpacking
        // beside it would mix two copies in one folder.
        throw Fatal{std::string(messages::kStillUnpacking)};
      }
      if (!ready) _unpack(*self, trailer, cache, host, marker);
      // Closes the launcher's file, and the block's end frees the lock, before a console-mode host
      // that may run for long.
      self.reset();
    }

    if (!_platform.fileExists(host)) throw Fatal{std::string(messages::kHostMissing)};
    _platform.setEnvironment(std::string(kStubEnvironmentVariable), _platform.selfPath());
    const std::optional<int> code = _platform.startHost(host, cache, _console);
    if (!code) throw Fatal{std::string(messages::kCannotLaunch)};
    return *code;
  }

  void reportFatal(const std::string& message) { _platform.reportFatal(message, _console); }

 private:
  Trailer _findTrailer(SelfFile& self) {
    const std::uint64_t size = self.size();
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kSearchWindow));
    std::vector<unsigned char> tail(wanted);
    std::size_t got = 0;
    // A read may return less than asked, so reading goes on until the window is full or 0 comes
    // back. For a 5,000,000-byte file the window starts at offset 3,951,424.
    while (got < wanted) {
      const std::size_t n = self.readAt(size - wanted + got, tail.data() + got, wanted - got);
      if (n == 0) break;
      got += n;
    }
    // A short read leaves the end of the file unread; search only what arrived, where it lies.
    tail.resize(got);
    const TrailerSearch search = findTrailer(tail, size - wanted + got);
    if (search.trailer) return *search.trailer;
    throw Fatal{std::string(search.problem == TrailerProblem::tooSmall
                                ? messages::kTooSmall
                                : messages::kMissingPayload)};
  }

  void _unpack(SelfFile& self, const Trailer& trailer, const std::string& cache,
               const std::string& host, const std::string& marker) {
    switch (_platform.unpack(self, trailer, cache)) {
      case UnpackResult::copyNotWritable:
        throw Fatal{std::string(messages::kCannotWriteTemp)};
      case UnpackResult::failed:
        if (!_platform.fileExists(host)) throw Fatal{std::string(messages::kUnpackFailed)};
        // Typically a running instance holds its files; its copy is complete enough to start,
        // and without a marker a later start unpacks again.
        _log(messages::kKeptRunningCopy);
        return;
      case UnpackResult::unpacked:
        // Runs with any lock still held: five tries with four pauses between them, 800 ms of
        // pauses at most. Failure costs only another unpack next time, so the start goes on.
        for (int attempt = 1; attempt <= kMarkerAttempts; ++attempt) {
          if (_platform.createEmptyFile(marker)) return;
          if (attempt < kMarkerAttempts) _platform.pause(kMarkerRetryPause);
        }
        _log(messages::kMarkerNotWritten);
        return;
    }
  }

  void _log(std::string_view text) {
    _platform.appendLog(_logPath, formatLogLine(_platform.localTime(), text), _console);
  }

  std::string _join(const std::string& folder, std::string_view name) const {
    std::string path = folder;
    if (path.empty() || path.back() != _platform.separator()) path += _platform.separator();
    path += name;
    return path;
  }

  LauncherPlatform& _platform;
  const bool _console;
  std::string _logPath;
};

}  // namespace

bool launcherConsoleMode(std::string_view argumentText) {
  return argumentText.find("--cli") != std::string_view::npos;
}

std::string formatLogLine(const LocalTime& time, std::string_view text) {
  char stamp[32];
  // The remainders cap the field widths, so the stamp is 21 characters plus the terminator and
  // fits the buffer.
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u  ", time.year % 10000,
                time.month % 100, time.day % 100, time.hour % 100, time.minute % 100,
                time.second % 100);
  return stamp + std::string(text);
}

int launcherMain(LauncherPlatform& platform, std::string_view argumentText) {
  // Built outside the try block, so the handler can still use it to report.
  Start start(platform, launcherConsoleMode(argumentText));
  try {
    return start.run();
  } catch (const Fatal& fatal) {
    start.reportFatal(fatal.message);
    return 1;
  }
}

}  // namespace mox::launcher
