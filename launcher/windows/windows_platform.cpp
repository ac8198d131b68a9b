/*
 * Gives the launcher its Windows side: it reads its own image, unpacks the archive inside it and
 * starts the app with CreateProcessW. To unpack, it copies the archive's range to a ZIP in the
 * temporary folder, runs the system's tar on that copy and deletes it on success and failure
 * alike. The extraction lock is a named mutex, held as long as the object lockExtraction returns.
 * Paths from the callers travel as UTF-8 and are converted at the Win32 calls, while the argument
 * text stays wide from start to end.
 */
#include "windows/windows_platform.h"

#include <shlobj.h>

#include <algorithm>
#include <vector>

#include "core/command_line.h"
#include "host/windows_host.h"

namespace mox::launcher {
namespace {

using host::toUtf8;
using host::toWide;

constexpr DWORD kCopyPiece = 1024 * 1024;

// GetModuleFileNameW returns the buffer's size when the path was cut, so a smaller count means the
// path is whole. Otherwise the buffer doubles, from 260 to 520 and on. Empty on failure.
std::wstring modulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

void writeHandle(HANDLE handle, const std::string& text) {
  if (!handle || handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

class WindowsSelfFile final : public SelfFile {
 public:
  explicit WindowsSelfFile(HANDLE file) : _file(file) {}
  ~WindowsSelfFile() override { CloseHandle(_file); }
  std::uint64_t size() override {
    LARGE_INTEGER size{};
    return GetFileSizeEx(_file, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  }
  std::size_t readAt(std::uint64_t offset, unsigned char* buffer, std::size_t length) override {
    // The offset travels in OVERLAPPED as two halves: 0x100000010 becomes high 1 and low 0x10. The
    // handle is synchronous, so ReadFile still waits.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // Capped at 1 GiB, so a larger size_t cannot lose bits in the DWORD; the caller then gets a
    // short read.
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
    return ReadFile(_file, buffer, wanted, &got, &at) ? got : 0;
  }

 private:
  HANDLE _file;
};

// A Windows mutex belongs to a thread: this object has to be destroyed on the thread that called
// lockExtraction, or ReleaseMutex fails.
class MutexLock final : public ExtractionLock {
 public:
  explicit MutexLock(HANDLE mutex) : _mutex(mutex) {}
  ~MutexLock() override {
    ReleaseMutex(_mutex);
    CloseHandle(_mutex);
  }

 private:
  HANDLE _mutex;
};

// Copies the archive out of the launcher's file for tar.exe, which reads only whole files.
bool copyArchive(SelfFile& self, const Trailer& trailer, HANDLE out) {
  std::vector<unsigned char> piece(kCopyPiece);
  std::uint64_t copied = 0;
  const std::uint64_t length = trailer.archiveLength();
  while (copied < length) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, length - copied));
    const std::size_t got = self.readAt(trailer.zipOffset + copied, piece.data(), wanted);
    if (got == 0) break;
    DWORD written = 0;
    if (!WriteFile(out, piece.data(), static_cast<DWORD>(got), &written, nullptr) ||
        written != got) {
      return false;
    }
    // Advances by what was read, so a short read is followed by another from the right place. An
    // archive of 2.5 MiB goes in pieces of 1, 1 and 0.5 MiB.
    copied += got;
  }
  return true;
}

// Runs a console program out of sight and waits for it; its exit code, or none when it could
// not be started. It inherits no handles and gets no standard handles either: otherwise a
// console tool started from this windowed program opens a console window of its own, and
// where the launcher writes to a terminal the tool's own lines land among the launcher's,
// which alone says what went wrong.
std::optional<DWORD> runAndWait(const std::wstring& program, std::wstring commandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = nullptr;
  startup.hStdError = nullptr;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it needs a buffer of its own; that is why
  // commandLine is taken by value.
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    return std::nullopt;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  // Starts as 1, so a failed query does not read as success.
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

}  // namespace

WindowsPlatform::WindowsPlatform(std::wstring argumentText)
    : _argumentText(std::move(argumentText)) {}

std::unique_ptr<SelfFile> WindowsPlatform::openSelf() {
  const std::wstring path = modulePath();
  if (path.empty()) return nullptr;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<WindowsSelfFile>(file);
}

std::optional<std::string> WindowsPlatform::userCacheRoot() {
  PWSTR path = nullptr;
  std::optional<std::string> root;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)) && path) {
    root = toUtf8(path);
  }
  // Needed after a failed call too; freeing null does nothing.
  CoTaskMemFree(path);
  return root;
}

// Makes one level only, unlike the POSIX version, so the parent must exist. The result is not
// reported.
void WindowsPlatform::createFolder(const std::string& path) {
  CreateDirectoryW(toWide(path).c_str(), nullptr);
}

bool WindowsPlatform::fileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(toWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool WindowsPlatform::createEmptyFile(const std::string& path) {
  HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

LockAttempt WindowsPlatform::lockExtraction(std::uint64_t payloadId, const std::string&,
                                            std::chrono::milliseconds limit) {
  LockAttempt attempt;
  // The Local prefix limits the name to the login session, so starts in one session wait for each
  // other, per payload id.
  const std::wstring name = L"Local\\MoxNodeExtract_" + std::to_wstring(payloadId);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (!mutex) return attempt;
  switch (WaitForSingleObject(mutex, static_cast<DWORD>(limit.count()))) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // a start that died mid-unpack left no marker: this one unpacks
      attempt.outcome = LockAttempt::Outcome::acquired;
      attempt.lock = std::make_unique<MutexLock>(mutex);
      return attempt;
    case WAIT_TIMEOUT:
      attempt.outcome = LockAttempt::Outcome::timedOut;
      break;
    default:
      break;
  }
  CloseHandle(mutex);
  return attempt;
}

UnpackResult WindowsPlatform::unpack(SelfFile& self, const Trailer& trailer,
                                     const std::string& cacheFolder) {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
  // A result above MAX_PATH is the size needed, not a length written. The path ends in a
  // backslash, so the name below is appended directly.
  if (tempLength == 0 || tempLength > MAX_PATH) return UnpackResult::copyNotWritable;
  // The process id keeps two launchers from writing the same copy.
  const std::wstring copy = std::wstring(temp) + L"MoxNodepk_" +
                            std::to_wstring(trailer.payloadId) + L"_" +
                            std::to_wstring(GetCurrentProcessId()) + L".zip";
  HANDLE out = CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return UnpackResult::copyNotWritable;
  const bool copied = copyArchive(self, trailer, out);
  // Closed before tar starts: the copy was opened without sharing, so until then tar could not
  // open it, nor could it be deleted.
  CloseHandle(out);
  if (!copied) {
    DeleteFileW(copy.c_str());
    return UnpackResult::copyNotWritable;
  }

  wchar_t system[MAX_PATH + 1] = {};
  const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH + 1);
  std::optional<DWORD> code;
  if (systemLength > 0 && systemLength <= MAX_PATH) {
    // Named by its full path, so the search path plays no part.
    const std::wstring tar = std::wstring(system) + L"\\tar.exe";
    const std::string line =
        "\"" + toUtf8(tar) + "\" " + windowsCommandLine({"-xf", toUtf8(copy), "-C", cacheFolder});
    code = runAndWait(tar, toWide(line));
  }
  DeleteFileW(copy.c_str());
  // No code, when tar could not be located or started, counts as failed like a code other than 0.
  return code && *code == 0 ? UnpackResult::unpacked : UnpackResult::failed;
}

void WindowsPlatform::setEnvironment(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(toWide(name).c_str(), toWide(value).c_str());
}

std::string WindowsPlatform::selfPath() {
  return toUtf8(modulePath());
}

std::optional<int> WindowsPlatform::startHost(const std::string& hostPath,
                                              const std::string& workingFolder, bool consoleMode) {
  const std::wstring host = toWide(hostPath);
  // The program's name goes in quotes, because a path with spaces would otherwise split into
  // several arguments; the text after it is the user's own, not split or quoted again.
  std::wstring line = L"\"" + host + L"\"";
  if (!_argumentText.empty()) line += L" " + _argumentText;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // STARTF_USESTDHANDLES needs handle inheritance, hence TRUE in the same case below.
  if (consoleMode) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(host.c_str(), line.data(), nullptr, nullptr, consoleMode ? TRUE : FALSE, 0,
                      nullptr, toWide(workingFolder).c_str(), &startup, &process)) {
    return std::nullopt;
  }
  // A windowed start returns 0 at once; a console start returns the app's code, or 1 when it
  // cannot be read.
  DWORD code = 0;
  if (consoleMode) {
    WaitForSingleObject(process.hProcess, INFINITE);
    if (!GetExitCodeProcess(process.hProcess, &code)) code = 1;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

void WindowsPlatform::pause(std::chrono::milliseconds duration) {
  Sleep(static_cast<DWORD>(duration.count()));
}

LocalTime WindowsPlatform::localTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  // SYSTEMTIME holds the full year and counts months from 1, so no shift is needed, unlike tm.
  return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

void WindowsPlatform::appendLog(const std::string& logPath, const std::string& line,
                                bool alsoToStandardError) {
  const std::string text = line + "\r\n";
  HANDLE log = CreateFileW(toWide(logPath).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log != INVALID_HANDLE_VALUE) {
    writeHandle(log, text);
    CloseHandle(log);
  }
  if (alsoToStandardError) writeHandle(GetStdHandle(STD_ERROR_HANDLE), text);
}

void WindowsPlatform::reportFatal(const std::string& message, bool consoleMode) {
  if (consoleMode) {
    writeHandle(GetStdHandle(STD_ERROR_HANDLE), message + "\n");
    return;
  }
  // Waits until the user closes the box, so the launcher goes on only after that.
  MessageBoxW(nullptr, toWide(message).c_str(), L"MoxNode", MB_OK | MB_ICONERROR);
}

}  // namespace mox::launcher
