// The Linux launcher packed with pack-launcher and run as a user would: its payload unpacked
// once per payload id into $XDG_CACHE_HOME/MoxNode, the app host started from there.

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/support/child_process.h"
#include "launcher/support/files.h"

namespace mox::launcher {
namespace {

namespace fs = std::filesystem;
using test::runChild;

// Packs `payload` behind the launcher image into `output`; the payload id.
std::string pack(const fs::path& payload, const fs::path& output) {
  const auto packed = runChild(MOX_PACKER, {MOX_LAUNCHER_IMAGE, payload.string(), output.string()},
                               test::environmentWith({}));
  EXPECT_EQ(packed.exitCode, 0) << packed.err;
  std::smatch id;
  std::regex_search(packed.out, id, std::regex("payload ([0-9]+)"));
  return id[1];
}

// The stand-in's report without its process id.
std::string withoutPid(const std::string& report) {
  return std::regex_replace(report, std::regex("pid=[0-9]+\n"), "");
}

ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A payload whose app host is the stand-in that reports how it was started.
class PosixLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(_payload);
    fs::copy_file(MOX_STANDIN_HOST, _payload / "MoxNode");
    test::writeFile(_payload / "assets" / "note.txt", "payload one");
    _id = pack(_payload, _launcher);
    ASSERT_FALSE(_id.empty());
  }

  test::ChildResult launch(const std::vector<std::string>& arguments, const fs::path& launcher) {
    return runChild(launcher.string(), arguments, environment());
  }
  test::ChildResult launch(const std::vector<std::string>& arguments) {
    return launch(arguments, _launcher);
  }
  std::vector<std::string> environment() const {
    return test::environmentWith({{"XDG_CACHE_HOME", (_home / "cache").string()},
                                  {"MOX_STANDIN_RECORD", (_home / "record.txt").string()},
                                  {"PORTABLE_STUB_EXE", ""}});
  }
  fs::path cacheOf(const std::string& id) const { return _home / "cache" / "MoxNode" / id; }

  test::TempDir _home;
  fs::path _payload = _home / "payload";
  fs::path _launcher = _home / "MoxNode-portable";
  std::string _id;
};

TEST_F(PosixLauncher, ConsoleStartPassesArgumentsAndExitCodeAndUnpacksOnce) {
  const auto first = launch({"--cli", "exit", "7", "two words", ""});
  EXPECT_EQ(first.exitCode, 7) << first.err;
  const fs::path cache = cacheOf(_id);
  EXPECT_EQ(withoutPid(first.out),
            "mode=posix\narg0=--cli\narg1=exit\narg2=7\narg3=two words\narg4=\nfolder=" +
                cache.string() + "\nstub=" + _launcher.string() + "\n");
  EXPECT_TRUE(fs::exists(cache / ".ready"));
  EXPECT_EQ(test::readFile(cache / "assets" / "note.txt"), "payload one");
  EXPECT_NE(fs::status(cache / "MoxNode").permissions() & fs::perms::owner_exec, fs::perms::none);

  // An unpack replaces files with new ones; the same file means no second unpack.
  const ino_t before = inode(cache / "MoxNode");
  const auto second = launch({"--cli", "exit", "0"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(inode(cache / "MoxNode"), before);
}

TEST_F(PosixLauncher, WindowedStartEndsAtOnceAndLeavesTheHostRunning) {
  const auto started = launch({"hold", "60000"});
  EXPECT_EQ(started.exitCode, 0) << started.err;
  EXPECT_EQ(started.out, "") << "the host does not write into the launcher's streams";

  // The host runs on its own time: wait for its report.
  std::string record;
  std::smatch pid;
  ASSERT_TRUE(test::eventually([&] {
    record = test::readFile(_home / "record.txt");
    return std::regex_search(record, pid, std::regex("pid=([0-9]+)\n"));
  })) << record;
  const pid_t host = std::stoi(pid[1]);
  EXPECT_EQ(::kill(host, 0), 0) << "the host outlives the launcher";
  EXPECT_NE(::getsid(host), ::getsid(0)) << "in a session of its own";
  ::kill(host, SIGKILL);
}

TEST_F(PosixLauncher, ANewPayloadUnpacksBesideTheOld) {
  ASSERT_EQ(launch({"--cli"}).exitCode, 0);
  test::writeFile(_payload / "assets" / "note.txt", "payload two");
  const fs::path newer = _home / "MoxNode-portable-2";
  const std::string newId = pack(_payload, newer);
  ASSERT_NE(newId, _id);

  const auto second = launch({"--cli"}, newer);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.out.find("folder=" + cacheOf(newId).string() + "\n"), std::string::npos);
  EXPECT_EQ(test::readFile(cacheOf(newId) / "assets" / "note.txt"), "payload two");
  EXPECT_EQ(test::readFile(cacheOf(_id) / "assets" / "note.txt"), "payload one");
  EXPECT_TRUE(fs::exists(cacheOf(_id) / ".ready"));
  EXPECT_TRUE(fs::exists(cacheOf(newId) / ".ready"));
}

TEST_F(PosixLauncher, TwoLaunchersAtOnceUnpackOnce) {
  // A payload that takes a while to write, so that the second start arrives mid-unpack.
  test::writeFile(_payload / "assets" / "bulk.bin", std::string(48 << 20, '\0'));
  const fs::path launcher = _home / "MoxNode-bulk";
  const std::string id = pack(_payload, launcher);

  // Every unpack creates the files anew: count the creations of the host's file.
  fs::create_directories(cacheOf(id));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, cacheOf(id).c_str(), IN_CREATE | IN_MOVED_TO), 0);

  test::Child one(launcher.string(), {"--cli", "exit", "4"}, environment());
  test::Child two(launcher.string(), {"--cli", "exit", "5"}, environment());
  EXPECT_EQ(one.wait(std::chrono::seconds(120)).exitCode, 4);
  EXPECT_EQ(two.wait(std::chrono::seconds(120)).exitCode, 5);

  int hostCreations = 0;
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len && std::string(event->name) == "MoxNode") ++hostCreations;
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(hostCreations, 1);
}

TEST(PosixLauncherImage, HoldsNoSignatureOfItsOwn) {
  // Otherwise an image without payload finds its own constant and reads garbage as a trailer.
  const std::string image = test::readFile(MOX_LAUNCHER_IMAGE);
  const std::string signature("MOXPK\x01\x00\x00", 8);
  EXPECT_EQ(image.find(signature), std::string::npos);
}

TEST_F(PosixLauncher, ProblemsGoToStandardErrorWithCodeOne) {
  struct Case {
    const char* name;
    fs::path launcher;
    const char* message;
  };
  // The image without any payload.
  const fs::path bare = MOX_LAUNCHER_IMAGE;
  // A payload without the app host in it.
  const fs::path noHost = _home / "no-host";
  test::writeFile(_home / "other" / "readme.txt", "no host here");
  pack(_home / "other", noHost);

  for (const Case& c :
       {Case{"bare image", bare, "This build is not packaged correctly (missing payload).\n"},
        Case{"no host", noHost, "Unpacked app is incomplete (inner exe missing).\n"}}) {
    const auto result = launch({"--cli", "status"}, c.launcher);
    EXPECT_EQ(result.exitCode, 1) << c.name;
    EXPECT_EQ(result.err, c.message) << c.name;
  }
}

}  // namespace
}  // namespace mox::launcher

namespace mox::launcher {
namespace {

// The real app packed: the launcher's console mode is the app's command line.
TEST(PosixLauncherWithTheApp, CommandLineRunsThroughTheLauncher) {
  test::TempDir home;
  fs::create_directories(home / "payload");
  // Without its debug information: deflating 80 MB of it would be most of the test's time.
  const auto copied = runChild(MOX_OBJCOPY,
                               {"--strip-debug", MOX_APP_EXECUTABLE,
                                (home / "payload" / "MoxNode").string()},
                               test::environmentWith({}));
  ASSERT_EQ(copied.exitCode, 0) << copied.err;
  const fs::path launcher = home / "MoxNode-portable";
  const std::string id = pack(home / "payload", launcher);
  const auto environment = test::environmentWith({{"HOME", home.path().string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"MOX_APP_DATA_DIR", (home / "app").string()}});

  const auto status = runChild(launcher.string(), {"--cli", "status"}, environment);
  const fs::path host = home / "cache" / "MoxNode" / id / "MoxNode";
  const auto direct = runChild(host.string(), {"--cli", "status"}, environment);
  EXPECT_EQ(status.exitCode, 1);
  EXPECT_NE(status.err.find("Wallet not set up"), std::string::npos) << status.err;
  EXPECT_EQ(status.exitCode, direct.exitCode);
  EXPECT_EQ(status.out, direct.out);
  EXPECT_EQ(status.err, direct.err);

  const ino_t unpacked = inode(host);
  const auto help = runChild(launcher.string(), {"--cli", "--help"}, environment);
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_NE(help.out.find("--cli"), std::string::npos);
  EXPECT_EQ(inode(host), unpacked) << "unpacked once";
}

}  // namespace
}  // namespace mox::launcher
