// Looks at the "MOX Node" window from outside, for the host-rule tests under wine:
//   probe-window state     prints "none", or "iconic=<0|1> visible=<0|1> pid=<process>"
//   probe-window minimise  minimises the window, then prints its state
//   probe-window kill      ends the process that owns the window

#include <windows.h>

#include <cstdio>
#include <string>

#include "host/windows_host.h"

namespace {

HWND findWindow() {
  return FindWindowW(nullptr, mox::host::kWindowTitleW);
}

int printState() {
  HWND window = findWindow();
  if (!window) {
    std::puts("none");
    return 0;
  }
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  std::printf("iconic=%d visible=%d pid=%lu\n", IsIconic(window) ? 1 : 0,
              IsWindowVisible(window) ? 1 : 0, process);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"state";
  HWND window = findWindow();
  if (command == L"minimise" && window) ShowWindow(window, SW_MINIMIZE);
  if (command == L"kill" && window) {
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (!process) return 1;
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
    return 0;
  }
  return printState();
}
