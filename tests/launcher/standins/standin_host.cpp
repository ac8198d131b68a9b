// Stands in for the app host in the launcher and host-rule tests. It reports what it was
// started with — its arguments, its working folder and PORTABLE_STUB_EXE — on standard output
// and, when MOX_STANDIN_RECORD names a file, appends the same lines there. "exit N" among its
// arguments sets its exit code; "hold N" keeps it running N milliseconds.
//
// On Windows it applies the host's real start-up rules: a console-mode start reports and ends;
// a windowed start either defers to the running instance or opens a top-level "MOX Node"
// window (class APP_HOST_WINDOW, or MOX_STANDIN_WINDOW_CLASS) and runs until it is killed.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <objbase.h>
#include <windows.h>

#include "host/host_start.h"
#include "host/windows_host.h"
#else
#include <unistd.h>
#endif

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "(unset)";
}

int argumentAfter(const std::vector<std::string>& arguments, const std::string& key, int fallback) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == key) return std::atoi(arguments[i + 1].c_str());
  }
  return fallback;
}

void report(const std::vector<std::string>& arguments, const std::string& mode) {
  std::string text = "mode=" + mode + "\n";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    text += "arg" + std::to_string(i) + "=" + arguments[i] + "\n";
  }
  text += "folder=" + std::filesystem::current_path().string() + "\n";
  text += "stub=" + environment("PORTABLE_STUB_EXE") + "\n";
#ifdef _WIN32
  text += "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
#else
  text += "pid=" + std::to_string(::getpid()) + "\n";
#endif
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  if (const char* record = std::getenv("MOX_STANDIN_RECORD")) {
    std::ofstream(record, std::ios::app) << text;
  }
}

#ifdef _WIN32
LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  // Closing destroys the window but does not end the process: the app decides when it quits.
  return DefWindowProcW(window, message, w, l);
}

int runWindow() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::wstring className = mox::host::kWindowClass;
  if (const char* other = std::getenv("MOX_STANDIN_WINDOW_CLASS")) {
    className = mox::host::toWide(other);
  }
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = className.c_str();
  RegisterClassW(&windowClass);
  HWND window =
      CreateWindowExW(0, className.c_str(), mox::host::kWindowTitleW, WS_OVERLAPPEDWINDOW,
                      mox::host::kWindowX, mox::host::kWindowY, mox::host::kWindowWidth,
                      mox::host::kWindowHeight, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (!window) return 1;
  ShowWindow(window, SW_SHOW);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  CoUninitialize();
  return 0;
}
#endif

}  // namespace

#ifdef _WIN32
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::vector<std::string> arguments = mox::host::commandLineArguments();
  const mox::host::HostStart start(arguments);
  if (start.consoleMode()) {
    report(arguments, "console");
    return argumentAfter(arguments, "exit", 0);
  }
  if (start.endNow()) {
    report(arguments, "raised-running-instance");
    return 0;
  }
  if (start.anotherInstanceRuns()) {
    // Where the app would hand its link to the running instance and end.
    report(arguments, "link-for-running-instance");
    return 0;
  }
  report(arguments, "windowed");
  return runWindow();
}
#else
int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && arguments[0] == "--help") {
    std::fputs(
        "usage: standin-host-posix [exit N] [hold MS] [anything…]\n"
        "Stands in for the app host in the launcher tests: reports its arguments, working folder\n"
        "and PORTABLE_STUB_EXE (also to $MOX_STANDIN_RECORD), then ends with code N.\n",
        stdout);
    return 0;
  }
  report(arguments, "posix");
  const int hold = argumentAfter(arguments, "hold", 0);
  if (hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  return argumentAfter(arguments, "exit", 0);
}
#endif
