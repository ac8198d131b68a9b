// The portable launcher for Linux: a packed copy of this program carries the whole
// installation and starts the app from the user's cache.

#include <string>
#include <vector>

#include "core/launcher_main.h"
#include "posix/posix_platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string text;
  for (const auto& argument : arguments) {
    if (!text.empty()) text += ' ';
    text += argument;
  }
  mox::launcher::PosixPlatform platform(std::move(arguments));
  return mox::launcher::launcherMain(platform, text);
}
