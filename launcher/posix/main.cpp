// The portable launcher for Linux: a packed copy of this program carries the whole
// installation and starts the app from the user's cache.

#include <cstdio>
#include <string>
#include <vector>

#include "core/launcher_main.h"
#include "posix/posix_platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Alone, it asks about the launcher; with the app's own arguments ("--cli --help") it goes on
  // to the app like any other start.
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::printf(
        "usage: %s [arguments for the app]\n"
        "The portable MOX app: unpacks the app it carries once into ~/.cache/MoxNode/<payload id>\n"
        "($XDG_CACHE_HOME) and starts it there with these arguments; \"--cli\" anywhere runs the\n"
        "command line and passes its output and exit code through (\"--cli --help\" lists its\n"
        "commands). Made by pack-launcher from this image and a folder.\n",
        argv[0]);
    return 0;
  }
  std::string text;
  for (const auto& argument : arguments) {
    if (!text.empty()) text += ' ';
    text += argument;
  }
  mox::launcher::PosixPlatform platform(std::move(arguments));
  return mox::launcher::launcherMain(platform, text);
}
