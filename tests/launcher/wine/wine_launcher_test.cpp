// The Windows launcher and the host's Windows start-up rules, cross-built with mingw-w64 and run
// under wine with stand-ins: standin-host.exe as the app host MoxNode.exe, standin-tar.exe as
// the system's tar.exe (wine has none), probe-window.exe to look at the window from outside.
// One wine prefix and one Xvfb display serve every case; the whole file is one test entry,
// since starting them costs more than the cases themselves.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/trailer.h"
#include "launcher/support/child_process.h"
#include "launcher/support/files.h"

namespace mox::launcher {
namespace {

namespace fs = std::filesystem;
using test::ChildResult;

const fs::path kWindowsBin = MOX_WINDOWS_BIN;
constexpr auto kWineLimit = std::chrono::seconds(120);

// The Windows path wine gives a Unix path (its Z: drive is the Unix root).
std::string windowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) c = c == '/' ? '\\' : c;
  return text;
}

int count(const std::string& text, const std::string& word) {
  int n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// One prefix and one display for the whole run.
class WineWorld : public ::testing::Environment {
 public:
  static inline WineWorld* current = nullptr;

  void SetUp() override {
    current = this;
    for (const char* tool : {"/usr/bin/wine", "/usr/bin/wineserver", "/usr/bin/Xvfb"}) {
      if (!fs::exists(tool)) _missing = std::string(tool) + " is not installed";
    }
    for (const char* exe :
         {"mox-launcher.exe", "standin-host.exe", "standin-tar.exe", "probe-window.exe"}) {
      if (!fs::exists(kWindowsBin / exe)) _missing = (kWindowsBin / exe).string() + " is not built";
    }
    if (!_missing.empty()) return;
    _temp = std::make_unique<test::TempDir>();
    _startDisplay();
    // Without a display every windowed case would wait out its limits: fail them at once.
    if (_display.empty()) {
      _broken = "Xvfb did not start";
      return;
    }
    _environment = {{"WINEPREFIX", (prefix()).string()},
                    {"WINEDEBUG", "-all"},
                    {"WINEARCH", "win64"},
                    // No installer prompts for Mono or Gecko, no desktop menu entries.
                    {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
                    {"DISPLAY", _display},
                    {"MOX_STANDIN_RECORD", windowsPath(record())},
                    {"PORTABLE_STUB_EXE", ""},
                    {"WAYLAND_DISPLAY", ""}};
    const auto boot = run("/usr/bin/wine", {"wineboot", "--init"});
    if (boot.exitCode != 0) {
      _missing = "wineboot failed: " + boot.err;
      return;
    }
    // A persistent server: every later wine start finds it running.
    _server = std::make_unique<test::Child>("/usr/bin/wineserver", std::vector<std::string>{"-p"},
                                            environment());
    _server->wait(kWineLimit);
    fs::copy_file(kWindowsBin / "standin-tar.exe",
                  prefix() / "drive_c" / "windows" / "system32" / "tar.exe",
                  fs::copy_options::overwrite_existing);
  }

  void TearDown() override {
    // Only the server of our own prefix: without one this would end the user's own.
    if (_temp && !_environment.empty()) run("/usr/bin/wineserver", {"-k"});
    if (_xvfb > 0) {
      ::kill(_xvfb, SIGTERM);
      ::waitpid(_xvfb, nullptr, 0);
    }
    _temp.reset();
  }

  const std::string& missing() const { return _missing; }
  const std::string& broken() const { return _broken; }
  fs::path folder() const { return _temp->path(); }
  fs::path prefix() const { return _temp->path() / "prefix"; }
  fs::path record() const { return _temp->path() / "record.txt"; }
  std::vector<std::string> environment(std::map<std::string, std::string> extra = {}) const {
    extra.insert(_environment.begin(), _environment.end());
    return test::environmentWith(extra);
  }
  ChildResult run(const std::string& program, const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& extra = {}) const {
    return test::runChild(program, arguments, environment(extra), kWineLimit);
  }
  // The user's local application data folder inside the prefix.
  fs::path localAppData() const {
    for (const auto& user : fs::directory_iterator(prefix() / "drive_c" / "users")) {
      if (fs::exists(user.path() / "AppData" / "Local") && user.path().filename() != "Public") {
        return user.path() / "AppData" / "Local";
      }
    }
    return {};
  }

 private:
  // Xvfb picks a free display number itself and writes it to the descriptor given.
  void _startDisplay() {
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd",   "3",    "-nolisten", "tcp", "-screen",
                          "0",    "1600x1000x24", nullptr};
    ASSERT_EQ(::posix_spawn(&_xvfb, "/usr/bin/Xvfb", &actions, nullptr, const_cast<char**>(argv),
                            environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::string number;
    pollfd wait{pipe[0], POLLIN, 0};
    char c;
    while (::poll(&wait, 1, 30000) > 0 && ::read(pipe[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    _display = ":" + number;
  }

  std::string _missing;
  std::string _broken;  // the tools are there, but the world could not be set up
  std::unique_ptr<test::TempDir> _temp;
  std::unique_ptr<test::Child> _server;
  pid_t _xvfb = -1;
  std::string _display;
  std::map<std::string, std::string> _environment;
};

class Wine : public ::testing::Test {
 public:
  // What probe-window prints. "state" and "minimise" always print a state: a run that ends
  // without printing was a wine start that failed (seen on a busy machine), and is run again;
  // when none of three answers, the result says why instead of passing for a state.
  static std::string probe(const std::string& command = "state") {
    ChildResult result;
    for (int attempt = 0; attempt < 3; ++attempt) {
      result = wine(kWindowsBin / "probe-window.exe", {command});
      // One that hung for the whole time limit is not tried again.
      if (command == "kill" || !result.out.empty() || result.timedOut) break;
    }
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.empty() && command != "kill") {
      return "probe-window " + command + " printed nothing (exit " +
             std::to_string(result.exitCode) + "): " + result.err;
    }
    return out;
  }

 protected:
  void SetUp() override {
    if (!world().missing().empty()) GTEST_SKIP() << world().missing();
    if (!world().broken().empty()) FAIL() << world().broken();
  }
  void TearDown() override {
    if (!world().missing().empty() || !world().broken().empty()) return;
    // No window outlives its case.
    EXPECT_TRUE(test::eventually([&] {
      if (probe() == "none") return true;
      probe("kill");
      return false;
    }));
  }

  static WineWorld& world() { return *WineWorld::current; }

  // Standard output with Windows line ends made Unix ones (the stand-ins print in text mode).
  static ChildResult wine(const fs::path& exe, std::vector<std::string> arguments = {},
                          const std::map<std::string, std::string>& extra = {}) {
    arguments.insert(arguments.begin(), exe.string());
    ChildResult result = world().run("/usr/bin/wine", arguments, extra);
    std::erase(result.out, '\r');
    return result;
  }
  static std::string record() {
    std::string text = test::readFile(world().record());
    std::erase(text, '\r');
    return text;
  }
  // A launcher whose payload is the stand-in host (plus `note`, which makes the payload id);
  // its payload id.
  static std::string pack(const fs::path& launcher, const std::string& note, bool withHost = true) {
    const fs::path payload = world().folder() / ("payload-" + note);
    fs::create_directories(payload);
    if (withHost) {
      fs::copy_file(kWindowsBin / "standin-host.exe", payload / "MoxNode.exe",
                    fs::copy_options::overwrite_existing);
    }
    test::writeFile(payload / "data" / "note.txt", note);
    const auto packed = test::runChild(
        MOX_PACKER,
        {(kWindowsBin / "mox-launcher.exe").string(), payload.string(), launcher.string()},
        test::environmentWith({}));
    EXPECT_EQ(packed.exitCode, 0) << packed.err;
    std::smatch id;
    std::regex_search(packed.out, id, std::regex("payload ([0-9]+)"));
    return id[1];
  }

  static int tarRuns(const std::string& id) { return count(record(), "MoxNodepk_" + id + "_"); }
};

TEST_F(Wine, ConsoleStartPassesArgumentsAndExitCodeAndUnpacksOnce) {
  const fs::path launcher = world().folder() / "console.exe";
  const std::string id = pack(launcher, "console");

  const auto first = wine(launcher, {"--cli", "exit", "7", "two words"});
  EXPECT_EQ(first.exitCode, 7) << first.err;
  const fs::path cache = world().localAppData() / "MoxNode" / id;
  EXPECT_NE(first.out.find("mode=console\narg0=--cli\narg1=exit\narg2=7\narg3=two words\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("folder=C:\\users\\"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\\AppData\\Local\\MoxNode\\" + id + "\n"), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("stub=" + windowsPath(launcher) + "\n"), std::string::npos) << first.out;
  EXPECT_TRUE(fs::exists(cache / ".ready"));
  EXPECT_EQ(test::readFile(cache / "data" / "note.txt"), "console");
  EXPECT_EQ(tarRuns(id), 1);

  const auto second = wine(launcher, {"--cli"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(tarRuns(id), 1) << "the marked payload is not unpacked again";
}

TEST_F(Wine, WindowedStartEndsAtOnceWithZeroAndLeavesTheHostRunning) {
  const fs::path launcher = world().folder() / "windowed.exe";
  pack(launcher, "windowed");
  const auto started = wine(launcher);
  EXPECT_EQ(started.exitCode, 0) << started.err;
  EXPECT_TRUE(test::eventually([] { return probe().rfind("iconic=0 visible=1", 0) == 0; }))
      << probe();
  EXPECT_NE(record().find("mode=windowed\nfolder="), std::string::npos) << record();
}

TEST_F(Wine, TheExtractionMutexSerialisesTwoLaunchers) {
  const fs::path launcher = world().folder() / "pair.exe";
  const std::string id = pack(launcher, "pair");
  // A slow unpack, so that the second launcher arrives while the first one holds the mutex.
  const auto environment = world().environment({{"MOX_TAR_DELAY_MS", "1500"}});
  test::Child one("/usr/bin/wine", {launcher.string(), "--cli", "exit", "3"}, environment);
  test::Child two("/usr/bin/wine", {launcher.string(), "--cli", "exit", "4"}, environment);
  EXPECT_EQ(one.wait(kWineLimit).exitCode, 3);
  EXPECT_EQ(two.wait(kWineLimit).exitCode, 4);
  EXPECT_EQ(tarRuns(id), 1);
}

TEST_F(Wine, ProblemsGoToStandardErrorWithCodeOne) {
  const fs::path noHost = world().folder() / "no-host.exe";
  pack(noHost, "no-host", false);
  // An archive that tar cannot read.
  const fs::path garbage = world().folder() / "garbage.exe";
  std::string bytes = test::readFile(kWindowsBin / "mox-launcher.exe");
  const std::uint64_t zipAt = bytes.size();
  bytes += std::string(4096, 'g');
  const auto trailer = encodeTrailer(zipAt, 77);
  bytes.append(trailer.begin(), trailer.end());
  test::writeFile(garbage, bytes);

  struct Case {
    fs::path launcher;
    const char* message;
  };
  for (const Case& c : {
           // Its own image holds no signature to be mistaken for a trailer.
           Case{kWindowsBin / "mox-launcher.exe",
                "This build is not packaged correctly (missing payload).\n"},
           Case{noHost, "Unpacked app is incomplete (inner exe missing).\n"},
           Case{garbage, "Failed to unpack the app payload.\n"},
       }) {
    const auto result = wine(c.launcher, {"--cli", "status"});
    EXPECT_EQ(result.exitCode, 1) << c.launcher;
    EXPECT_EQ(result.err, c.message) << c.launcher;
  }
}

// Starts the windowed stand-in host and waits for its window; the window's "pid=..." part.
std::string openFirstWindow(std::unique_ptr<test::Child>& first,
                            const std::map<std::string, std::string>& extra = {}) {
  first = std::make_unique<test::Child>(
      "/usr/bin/wine", std::vector<std::string>{(kWindowsBin / "standin-host.exe").string()},
      WineWorld::current->environment(extra));
  std::string state;
  EXPECT_TRUE(test::eventually([&] {
    state = Wine::probe();
    return state.find("pid=") != std::string::npos;
  })) << "no window: "
      << state;
  const auto pid = state.find("pid=");
  return pid == std::string::npos ? state : state.substr(pid);
}

TEST_F(Wine, ASecondWindowedHostRestoresTheFirstWindowAndEnds) {
  std::unique_ptr<test::Child> first;
  const std::string pid = openFirstWindow(first);
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char* mode;
  };
  for (const Case& c : {
           Case{{}, 0, "mode=raised-running-instance"},
           // Console starts run beside the window and leave it alone.
           Case{{"--cli", "status", "exit", "4"}, 4, "mode=console"},
           // Only an exact first "--cli" is console mode: these are windowed starts, which
           // bring the window back and leave their arguments to the app's own hand-over.
           Case{{"--CLI", "status"}, 0, "mode=link-for-running-instance"},
           Case{{"status", "--cli"}, 0, "mode=link-for-running-instance"},
           Case{{"moxid://MOX-ABC"}, 0, "mode=link-for-running-instance"},
       }) {
    std::string shown;
    for (const auto& a : c.arguments) shown += " " + a;
    EXPECT_EQ(probe("minimise"), "iconic=1 visible=1 " + pid) << shown;
    const auto second = wine(kWindowsBin / "standin-host.exe", c.arguments);
    EXPECT_EQ(second.exitCode, c.exitCode) << shown;
    EXPECT_EQ(second.out.rfind(c.mode, 0), 0u) << shown << ": " << second.out;
    const bool console = std::string(c.mode) == "mode=console";
    EXPECT_EQ(probe(), (console ? "iconic=1 visible=1 " : "iconic=0 visible=1 ") + pid) << shown;
  }
}

TEST_F(Wine, AWindowOfAnotherClassIsFoundByItsTitle) {
  // Qt names its window classes itself.
  std::unique_ptr<test::Child> first;
  const std::string pid =
      openFirstWindow(first, {{"MOX_STANDIN_WINDOW_CLASS", "Qt640QWindowIcon"}});
  EXPECT_EQ(probe("minimise"), "iconic=1 visible=1 " + pid);
  EXPECT_EQ(wine(kWindowsBin / "standin-host.exe").exitCode, 0);
  EXPECT_EQ(probe(), "iconic=0 visible=1 " + pid);
}

}  // namespace
}  // namespace mox::launcher

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mox::launcher::WineWorld);
  return RUN_ALL_TESTS();
}
