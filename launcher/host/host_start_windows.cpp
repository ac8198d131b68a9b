#include "host/host_start.h"
#include "host/windows_host.h"

#include <shellapi.h>

#include <cstdio>

namespace mox::host {

std::string toUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring toWide(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::vector<std::string> commandLineArguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!split) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(toUtf8(split[i]));
  LocalFree(split);
  return arguments;
}

bool bringRunningWindowForward() {
  HWND window = FindWindowW(kWindowClass, kWindowTitleW);
  if (!window) window = FindWindowW(nullptr, kWindowTitleW);
  if (!window) return false;
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(window);
  return true;
}

namespace {

bool usable(HANDLE handle) {
  return handle && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// A windowed program started from a console has no standard streams of its own: it writes to
// the parent's console, unless the parent already handed it streams (a pipe, a file).
void attachParentConsole() {
  const bool input = usable(GetStdHandle(STD_INPUT_HANDLE));
  const bool output = usable(GetStdHandle(STD_OUTPUT_HANDLE));
  const bool error = usable(GetStdHandle(STD_ERROR_HANDLE));
  if (input && output && error) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  FILE* reopened = nullptr;
  if (!input) freopen_s(&reopened, "CONIN$", "r", stdin);
  if (!output) freopen_s(&reopened, "CONOUT$", "w", stdout);
  if (!error) freopen_s(&reopened, "CONOUT$", "w", stderr);
}

}  // namespace

struct HostStart::Instance {
  HANDLE mutex = nullptr;
  ~Instance() {
    if (mutex) CloseHandle(mutex);
  }
};

HostStart::HostStart(const std::vector<std::string>& arguments)
    : _consoleMode(isConsoleMode(arguments)), _hasArguments(!arguments.empty()) {
  if (_consoleMode) {
    // Console starts neither take nor test the mutex: they run beside a window and each other.
    attachParentConsole();
    return;
  }
  HANDLE mutex = CreateMutexW(nullptr, TRUE, kSingleInstanceMutex);
  if (!mutex) return;  // no rule without the mutex: start as the only instance
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    bringRunningWindowForward();
    CloseHandle(mutex);
    _anotherInstance = true;
    return;
  }
  _instance = std::make_unique<Instance>();
  _instance->mutex = mutex;
}

HostStart::~HostStart() = default;

}  // namespace mox::host
