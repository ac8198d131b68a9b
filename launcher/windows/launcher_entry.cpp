// The portable launcher for Windows: a windowed program without a window, so that a double
// click shows no console; "--cli" in its arguments makes it pass the app's console output and
// exit code through.

#include <windows.h>

#include "core/launcher_main.h"
#include "host/windows_host.h"
#include "windows/windows_platform.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR argumentText, int) {
  const std::wstring text = argumentText ? argumentText : L"";
  mox::launcher::WindowsPlatform platform(text);
  return mox::launcher::launcherMain(platform, mox::host::toUtf8(text));
}
