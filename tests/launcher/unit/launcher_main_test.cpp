/*
 * Runs launcherMain from start to end against a system held in memory, so the order of its steps
 * and its failure paths can be checked without real processes, locks or cache folders. A test
 * builds a FakePlatform, changes the fields that make its case, calls run, and then reads back the
 * exit code and what the fake recorded. The launcher gets its own image through openSelf, whose
 * trailer carries the payload id that names the cache folder. The fake also checks some things
 * itself, inside the calls it receives, so a wrong cache path or a lock held too long fails
 * whichever test meets it. The last test calls launcherConsoleMode directly and needs no platform.
 */
#include "core/launcher_main.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace mox::launcher {
namespace {

// This id goes into the trailer of the fake image, and the launcher builds the cache path from it,
// so the number in the three paths below must change along with it.
constexpr std::uint64_t kPayload = 4242;
constexpr const char* kCache = "/lad/MoxNode/4242";
constexpr const char* kHost = "/lad/MoxNode/4242/MoxNode";
constexpr const char* kMarker = "/lad/MoxNode/4242/.ready";

class FakeSelf final : public SelfFile {
 public:
  explicit FakeSelf(const std::vector<unsigned char>& bytes) : _bytes(bytes) {}
  std::uint64_t size() override { return _bytes.size(); }
  std::size_t readAt(std::uint64_t offset, unsigned char* buffer, std::size_t length) override {
    // A read at or past the end gives 0, and one that crosses the end is shortened: 24 bytes asked
    // at offset 290 of a 300-byte file give 10. Without the first check the subtraction below
    // would wrap around.
    if (offset >= _bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(length, _bytes.size() - offset);
    std::copy_n(_bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer);
    return n;
  }

 private:
  // A reference, not a copy: the vector belongs to the FakePlatform, which must outlive this
  // object and leave the bytes alone while it is in use.
  const std::vector<unsigned char>& _bytes;
};

// A system in memory: files are a set of paths, the unpack and the marker fail on request,
// and every step the launcher takes is recorded.
class FakePlatform final : public LauncherPlatform {
 public:
  // A well-formed image: the archive starts at 100 and the signature stands at 300, so the archive
  // is 200 bytes long.
  FakePlatform() {
    file.assign(300, 'p');  // image and archive
    const auto trailer = encodeTrailer(100, kPayload);
    file.insert(file.end(), trailer.begin(), trailer.end());
  }

  // What the test arranges.
  std::vector<unsigned char> file;
  // The defaults describe a first start in which everything succeeds; a test sets only what
  // differs.
  bool selfOpens = true;
  std::optional<std::string> root = "/lad";
  LockAttempt::Outcome lockOutcome = LockAttempt::Outcome::acquired;
  UnpackResult unpackResult = UnpackResult::unpacked;
  // Separate from unpackResult, so that an unpack can report success and yet leave no host behind.
  bool unpackWritesHost = true;
  // How many of the first attempts to create the marker fail.
  int markerFailures = 0;
  // Empty means that the host could not be started at all, which is different from a host that
  // ended with a nonzero code.
  std::optional<int> hostExitCode = 0;
  std::set<std::string> files;

  // What the launcher did.
  int unpacks = 0;
  Trailer unpackedTrailer;
  int markerAttempts = 0;
  bool lockHeld = false;
  // Sampled inside startHost, because lockHeld read after the run could not tell whether the
  // release came before or after the start.
  bool lockHeldWhenHostStarted = false;
  struct Start {
    std::string host, folder;
    bool console;
    // A copy taken at the moment of the start, so a variable set too late for the host does not
    // show up here.
    std::map<std::string, std::string> environment;
  };
  std::vector<Start> starts;
  std::vector<std::pair<std::string, bool>> logLines;  // line, also to standard error
  std::vector<std::pair<std::string, bool>> fatals;    // message, console mode
  std::map<std::string, std::string> environment;

  std::unique_ptr<SelfFile> openSelf() override {
    return selfOpens ? std::make_unique<FakeSelf>(file) : nullptr;
  }
  std::optional<std::string> userCacheRoot() override { return root; }
  std::string noCacheRootMessage() const override { return "Cannot resolve LocalAppData."; }
  char separator() const override { return '/'; }
  std::string hostFileName() const override { return "MoxNode"; }
  void createFolder(const std::string&) override {}
  bool fileExists(const std::string& path) override { return files.count(path) > 0; }
  bool createEmptyFile(const std::string& path) override {
    ++markerAttempts;
    // The attempt is counted first: with markerFailures 4, attempts 1 to 4 fail and the fifth
    // creates the file.
    if (markerAttempts <= markerFailures) return false;
    files.insert(path);
    return true;
  }
  LockAttempt lockExtraction(std::uint64_t, const std::string&,
                             std::chrono::milliseconds) override {
    LockAttempt attempt;
    attempt.outcome = lockOutcome;
    // Only an acquired attempt carries a lock object; its lifetime is what drives lockHeld.
    if (lockOutcome == LockAttempt::Outcome::acquired) {
      attempt.lock = std::make_unique<Held>(lockHeld);
    }
    return attempt;
  }
  UnpackResult unpack(SelfFile&, const Trailer& trailer, const std::string& cache) override {
    EXPECT_EQ(cache, kCache);
    ++unpacks;
    unpackedTrailer = trailer;
    // Happens even when the result is a failure, so a test of an unpack that leaves nothing must
    // clear unpackWritesHost too.
    if (unpackWritesHost) files.insert(kHost);
    return unpackResult;
  }
  void setEnvironment(const std::string& name, const std::string& value) override {
    environment[name] = value;
  }
  std::string selfPath() override { return "/downloads/MoxNode-portable"; }
  std::optional<int> startHost(const std::string& host, const std::string& folder,
                               bool console) override {
    lockHeldWhenHostStarted = lockHeld;
    starts.push_back({host, folder, console, environment});
    return hostExitCode;
  }
  // Returns at once, so retries cost the tests no time.
  void pause(std::chrono::milliseconds) override {}
  // Single-digit parts on purpose: the expected log lines then also prove the zero padding, as in
  // 2024-03-05 07:08:09.
  LocalTime localTime() override { return {2024, 3, 5, 7, 8, 9}; }
  void appendLog(const std::string& path, const std::string& line, bool alsoToError) override {
    EXPECT_EQ(path, "/lad/MoxNode/stub.log");
    logLines.emplace_back(line, alsoToError);
  }
  void reportFatal(const std::string& message, bool console) override {
    EXPECT_FALSE(lockHeld) << "the lock is released before the message";
    fatals.emplace_back(message, console);
  }

 private:
  // Ties the flag to the lock's lifetime: set on construction, cleared when the launcher destroys
  // the lock. It refers to a member of the platform, so it must not outlive it.
  struct Held final : ExtractionLock {
    explicit Held(bool& flag) : held(flag) { held = true; }
    ~Held() override { held = false; }
    bool& held;
  };
};

int run(FakePlatform& platform, const char* arguments = "--cli status") {
  return launcherMain(platform, arguments);
}

TEST(LauncherStart, FirstStartUnpacksMarksAndStartsTheHost) {
  FakePlatform platform;
  // A value other than 0 or 1, so it can only have come from the host.
  platform.hostExitCode = 3;
  EXPECT_EQ(run(platform), 3);

  EXPECT_EQ(platform.unpacks, 1);
  EXPECT_EQ(platform.unpackedTrailer.zipOffset, 100u);
  EXPECT_EQ(platform.unpackedTrailer.archiveLength(), 200u);
  EXPECT_TRUE(platform.files.count(kMarker));
  ASSERT_EQ(platform.starts.size(), 1u);
  EXPECT_EQ(platform.starts[0].host, kHost);
  EXPECT_EQ(platform.starts[0].folder, kCache);
  EXPECT_TRUE(platform.starts[0].console);
  EXPECT_EQ(platform.starts[0].environment["PORTABLE_STUB_EXE"], "/downloads/MoxNode-portable");
  EXPECT_FALSE(platform.lockHeldWhenHostStarted);
  EXPECT_TRUE(platform.logLines.empty());
  EXPECT_TRUE(platform.fatals.empty());
}

TEST(LauncherStart, AMarkedPayloadIsNotUnpackedAgain) {
  FakePlatform platform;
  platform.files = {kMarker, kHost};
  EXPECT_EQ(run(platform), 0);
  EXPECT_EQ(platform.unpacks, 0);
  EXPECT_EQ(platform.starts.size(), 1u);
}

TEST(LauncherStart, WindowedStartEndsWithZeroWhateverTheHostDoes) {
  FakePlatform platform;
  platform.hostExitCode = 0;  // the platform does not wait in windowed mode
  EXPECT_EQ(run(platform, "moxid://MOX-1"), 0);
  ASSERT_EQ(platform.starts.size(), 1u);
  EXPECT_FALSE(platform.starts[0].console);
}

TEST(LauncherStart, AFailedUnpackBesideACompleteCopyStartsThatCopyWithoutMarker) {
  FakePlatform platform;
  platform.files = {kHost};  // a running instance holds its files
  platform.unpackResult = UnpackResult::failed;
  platform.unpackWritesHost = false;
  EXPECT_EQ(run(platform), 0);

  ASSERT_EQ(platform.logLines.size(), 1u);
  EXPECT_EQ(platform.logLines[0].first,
            "2024-03-05 07:08:09  WARN: extraction exited nonzero but the inner exe is already in "
            "the cache (files likely locked by a running instance); launching the existing copy. "
            ".ready withheld; extraction will be retried on a later launch.");
  EXPECT_TRUE(platform.logLines[0].second) << "console mode copies log lines to standard error";
  // A marker here would make later starts skip the unpack and keep a possibly incomplete copy.
  EXPECT_FALSE(platform.files.count(kMarker));
  EXPECT_EQ(platform.starts.size(), 1u);
}

TEST(LauncherStart, TheMarkerIsTriedFiveTimesThenWarnedAbout) {
  struct Case {
    int failures;
    bool warned;
    int attempts;
  };
  // Four failures leave the fifth attempt to succeed without a warning; five use up all attempts;
  // nine show that the count stops at five.
  for (const Case c : {Case{4, false, 5}, Case{5, true, 5}, Case{9, true, 5}}) {
    FakePlatform platform;
    platform.markerFailures = c.failures;
    EXPECT_EQ(run(platform, ""), 0);
    EXPECT_EQ(platform.markerAttempts, c.attempts) << c.failures;
    // Must be an ASSERT, since the first log line is read below.
    ASSERT_EQ(platform.logLines.size(), c.warned ? 1u : 0u) << c.failures;
    if (c.warned) {
      EXPECT_EQ(platform.logLines[0].first,
                "2024-03-05 07:08:09  WARN: could not write the .ready marker after 5 attempts; "
                "every launch will re-extract until it can be written.");
      EXPECT_FALSE(platform.logLines[0].second) << "windowed mode logs to the file only";
    }
    EXPECT_EQ(platform.starts.size(), 1u) << "the start goes on";
  }
}

TEST(LauncherStart, TheExtractionLock) {
  using Outcome = LockAttempt::Outcome;
  struct Case {
    const char* name;
    Outcome outcome;
    bool marked;
    int unpacks;
    const char* fatal;  // or nullptr: the host starts
  };
  for (const Case& c : {
           Case{"no lock to be had: unpack anyway", Outcome::unavailable, false, 1, nullptr},
           Case{"wait ended, the other start finished", Outcome::timedOut, true, 0, nullptr},
           Case{"wait ended, still unpacking", Outcome::timedOut, false, 0,
                "Another start is still unpacking the app; try again."},
       }) {
    FakePlatform platform;
    platform.lockOutcome = c.outcome;
    // The files that the other start would have left behind, which make a timed-out wait harmless.
    if (c.marked) platform.files = {kMarker, kHost};
    const int code = run(platform);
    EXPECT_EQ(platform.unpacks, c.unpacks) << c.name;
    if (c.fatal) {
      EXPECT_EQ(code, 1) << c.name;
      ASSERT_EQ(platform.fatals.size(), 1u) << c.name;
      EXPECT_EQ(platform.fatals[0].first, c.fatal) << c.name;
      EXPECT_TRUE(platform.starts.empty()) << c.name;
    } else {
      EXPECT_EQ(code, 0) << c.name;
      EXPECT_EQ(platform.starts.size(), 1u) << c.name;
    }
  }
}

TEST(LauncherStart, FatalProblemsEndWithTheirMessageAndCodeOne) {
  struct Case {
    const char* message;
    void (*arrange)(FakePlatform&);
  };
  const Case cases[] = {
      {"Cannot open self.", [](FakePlatform& p) { p.selfOpens = false; }},
      {"This build is not packaged correctly (too small).",
       [](FakePlatform& p) { p.file.resize(20); }},
      {"This build is not packaged correctly (missing payload).",
       [](FakePlatform& p) { p.file.assign(5000, 'x'); }},
      {"This build is not packaged correctly (missing payload).",
       [](FakePlatform& p) {
         // The size is taken before the insert, so the new signature stands exactly at that size
         // and the offset points one byte beyond it. The valid trailer written by the constructor
         // is still in the file, and the expected message shows that the launcher does not fall
         // back to it.
         const auto trailer = encodeTrailer(p.file.size() + 1, kPayload);
         p.file.insert(p.file.end(), trailer.begin(), trailer.end());
       }},
      {"Cannot resolve LocalAppData.", [](FakePlatform& p) { p.root.reset(); }},
      {"Cannot write temp payload.",
       [](FakePlatform& p) { p.unpackResult = UnpackResult::copyNotWritable; }},
      {"Failed to unpack the app payload.",
       [](FakePlatform& p) {
         p.unpackResult = UnpackResult::failed;
         // With a host in the cache the launcher would start that copy instead of ending.
         p.unpackWritesHost = false;
       }},
      {"Unpacked app is incomplete (inner exe missing).",
       [](FakePlatform& p) { p.unpackWritesHost = false; }},
      {"Could not launch the app.", [](FakePlatform& p) { p.hostExitCode.reset(); }},
  };
  for (const bool console : {true, false}) {
    for (const Case& c : cases) {
      // A new platform for each case, so that no files or messages carry over.
      FakePlatform platform;
      c.arrange(platform);
      EXPECT_EQ(run(platform, console ? "--cli status" : ""), 1) << c.message;
      ASSERT_EQ(platform.fatals.size(), 1u) << c.message;
      EXPECT_EQ(platform.fatals[0].first, c.message);
      EXPECT_EQ(platform.fatals[0].second, console) << c.message;
    }
  }
}

TEST(LauncherStart, ConsoleModeIsAnyOccurrenceOfTheWord) {
  struct Case {
    const char* text;
    bool console;
  };
  // Wider than the host's own rule, which wants a first argument of exactly "--cli": "--client"
  // and "x--cli" count here because they contain the word. Case matters, and "-cli" lacks a
  // hyphen.
  for (const Case c :
       {Case{"--cli status", true}, Case{"status --cli", true}, Case{"--client", true},
        Case{"x--cli", true}, Case{"--CLI status", false}, Case{"-cli", false}, Case{"", false}}) {
    EXPECT_EQ(launcherConsoleMode(c.text), c.console) << c.text;
  }
}

}  // namespace
}  // namespace mox::launcher
