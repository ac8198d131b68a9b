#pragma once
// The launcher on Windows: Win32 files, a named mutex per payload, the system's tar.exe to
// unpack, CreateProcessW for the app host, a message box for fatal problems of a windowed
// start.

#include <windows.h>

#include <string>

#include "core/launcher_platform.h"

namespace mox::launcher {

class WindowsPlatform final : public LauncherPlatform {
 public:
  // `argumentText`: the command line after the program's name, handed to the host unchanged.
  explicit WindowsPlatform(std::wstring argumentText);

  std::unique_ptr<SelfFile> openSelf() override;
  std::optional<std::string> userCacheRoot() override;
  std::string noCacheRootMessage() const override { return "Cannot resolve LocalAppData."; }
  char separator() const override { return '\\'; }
  std::string hostFileName() const override { return "MoxNode.exe"; }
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
  std::wstring _argumentText;
};

}  // namespace mox::launcher
