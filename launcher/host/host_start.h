#pragma once
// The app host's start-up rules, applied before the app or its toolkit starts.
//
// One console-mode test for the host and the app: the first argument is exactly "--cli". A
// start that the host treats as windowed is therefore one that the app treats as windowed, and
// no window can start outside the one-window-per-user rule.
//
// On Windows the host also attaches to the parent's console in console mode, and a windowed
// start that finds another windowed instance (the named mutex) brings that instance's window
// forward. Without arguments it then ends; with arguments (a link) the app starts only to hand
// them to the running instance through its own single-instance channel, the one Linux uses
// alone, so that no link is lost. COM needs nothing here: Qt's Windows platform plugin
// initialises it, apartment-threaded, on the GUI thread as the application object starts.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mox::host {

inline constexpr std::string_view kConsoleArgument = "--cli";
inline constexpr std::string_view kWindowTitle = "MOX Node";
inline constexpr int kWindowX = 10;
inline constexpr int kWindowY = 10;
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 720;

// `arguments`: the process's arguments without the program's name.
bool isConsoleMode(const std::vector<std::string>& arguments);

class HostStart {
 public:
  explicit HostStart(const std::vector<std::string>& arguments);
  ~HostStart();
  HostStart(const HostStart&) = delete;
  HostStart& operator=(const HostStart&) = delete;

  bool consoleMode() const { return _consoleMode; }
  // Another windowed instance runs; its window has been brought forward.
  bool anotherInstanceRuns() const { return _anotherInstance; }
  // ... and this start has nothing to hand over: end now with exit code 0.
  bool endNow() const { return _anotherInstance && !_hasArguments; }

 private:
  struct Instance;
  bool _consoleMode = false;
  bool _anotherInstance = false;
  bool _hasArguments = false;
  std::unique_ptr<Instance> _instance;
};

}  // namespace mox::host
