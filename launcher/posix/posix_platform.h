#pragma once
// The launcher on Linux and other POSIX systems: the cache under $XDG_CACHE_HOME (or
// ~/.cache), an flock'ed lock file per payload, the archive unpacked in-process with
// libarchive, the app host started with posix_spawn, messages on standard error.

#include <string>
#include <vector>

#include "core/launcher_platform.h"

namespace mox::launcher {

class PosixPlatform final : public LauncherPlatform {
 public:
  // `arguments`: the launcher's own arguments, without its name; the host receives them as
  // they are.
  explicit PosixPlatform(std::vector<std::string> arguments);

  std::unique_ptr<SelfFile> openSelf() override;
  std::optional<std::string> userCacheRoot() override;
  std::string noCacheRootMessage() const override;
  char separator() const override { return '/'; }
  std::string hostFileName() const override { return "MoxNode"; }
  void createFolder(const std::string& path) override;
  bool fileExists(const std::string& path) override;
  bool createEmptyFile(const std::string& path) override;
  LockAttempt lockExtraction(std::uint64_t payloadId, const std::string& productFolder,
                             std::chrono::milliseconds limit) override;
  UnpackResult unpack(SelfFile& self, const Trailer& trailer,
                      const std::string& cacheFolder) override;
  void setEnvironment(const std::string& name, const std::string& value) override;
  std::string selfPath() override;
  std::optional<int> startHost(const std::string& hostPath, const std::string& workingFolder,
                               bool consoleMode) override;
  void pause(std::chrono::milliseconds duration) override;
  LocalTime localTime() override;
  void appendLog(const std::string& logPath, const std::string& line,
                 bool alsoToStandardError) override;
  void reportFatal(const std::string& message, bool consoleMode) override;

 private:
  std::vector<std::string> _arguments;
};

// Unpacks the ZIP archive found at [offset, offset + length) of the open file `fd` into
// `folder`. Entries with absolute paths, ".." or links that point out of the folder make the
// whole unpack fail. Existing files are replaced, never rewritten in place, so a copy of the
// app that is running from the folder keeps its files. `problem` receives libarchive's reason.
bool unpackZipRange(int fd, std::uint64_t offset, std::uint64_t length, const std::string& folder,
                    std::string* problem = nullptr);

}  // namespace mox::launcher
