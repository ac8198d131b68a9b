/*
 * Gives the launcher its Linux side: it reads the running image through /proc/self/exe, unpacks
 * the ZIP range inside it with libarchive and starts the unpacked app with posix_spawn. The
 * descriptor opened by openSelf is the one unpack later hands to unpackZipRange, whose read, seek
 * and skip callbacks share one Range, so libarchive sees the archive as a file of its own. The
 * extraction lock lasts as long as the object lockExtraction returns. startHost passes on the
 * process's own environment, so setEnvironment has to come before it.
 */
#include "posix/posix_platform.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <thread>

extern char** environ;

namespace mox::launcher {
namespace {

constexpr auto kLockPollInterval = std::chrono::milliseconds(25);

// write may take part of the text, so the loop sends the rest: with 4 of 10 bytes written, the
// next call gets 6. An interrupted call is retried; any other error drops the remainder without a
// report.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

class PosixSelfFile final : public SelfFile {
 public:
  explicit PosixSelfFile(int fd) : _fd(fd) {}
  ~PosixSelfFile() override { ::close(_fd); }
  std::uint64_t size() override {
    struct stat st {};
    return ::fstat(_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  // pread leaves the descriptor's own position alone, so these reads and the unpack's do not
  // disturb each other. The result may be shorter than asked, and 0 stands for both the end of the
  // file and an error.
  std::size_t readAt(std::uint64_t offset, unsigned char* buffer, std::size_t length) override {
    for (;;) {
      const ssize_t n = ::pread(_fd, buffer, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
  }
  int fd() const { return _fd; }

 private:
  int _fd;
};

// The lock file stays on disk after release: if it were deleted, a waiting process could lock the
// old file while a newcomer locks a fresh one, and both would think they hold it.
class FlockLock final : public ExtractionLock {
 public:
  explicit FlockLock(int fd) : _fd(fd) {}
  ~FlockLock() override {
    ::flock(_fd, LOCK_UN);
    ::close(_fd);
  }

 private:
  int _fd;
};

// The archive's bytes as libarchive reads them: a window of the launcher's file.
struct Range {
  int fd = -1;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint64_t position = 0;
  unsigned char buffer[64 * 1024];
};

// With a length of 100000, the first call can give 65536 bytes, the second the remaining 34464 and
// the third 0, which tells libarchive the archive has ended. The block points into the Range and
// is valid until the next read.
la_ssize_t readRange(archive*, void* data, const void** block) {
  auto* range = static_cast<Range*>(data);
  *block = range->buffer;
  if (range->position >= range->length) return 0;
  const std::uint64_t left = range->length - range->position;
  const std::size_t wanted =
      left < sizeof range->buffer ? static_cast<std::size_t>(left) : sizeof range->buffer;
  for (;;) {
    const ssize_t n = ::pread(range->fd, range->buffer, wanted,
                              static_cast<off_t>(range->start + range->position));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ARCHIVE_FATAL;
    range->position += static_cast<std::uint64_t>(n);
    return n;
  }
}

// SEEK_SET counts from 0. With a length of 1000, SEEK_END and -22 give position 978. A target past
// the end is accepted; readRange then reports the end.
la_int64_t seekRange(archive*, void* data, la_int64_t offset, int whence) {
  auto* range = static_cast<Range*>(data);
  la_int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<la_int64_t>(range->position);
  if (whence == SEEK_END) base = static_cast<la_int64_t>(range->length);
  const la_int64_t target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  range->position = static_cast<std::uint64_t>(target);
  return target;
}

// Returns how far it really moved: at position 900 of 1000, a request for 300 is cut back to the
// end and returns 100.
la_int64_t skipRange(archive* a, void* data, la_int64_t request) {
  auto* range = static_cast<Range*>(data);
  const la_int64_t from = static_cast<la_int64_t>(range->position);
  const la_int64_t to = seekRange(a, data, request, SEEK_CUR);
  if (to < 0) return 0;
  if (range->position > range->length) range->position = range->length;
  return static_cast<la_int64_t>(range->position) - from;
}

// A link may point anywhere inside the unpacked folder, never out of it.
bool staysInside(std::string_view entryPath, std::string_view target, bool relativeToEntry) {
  if (target.empty() || target.front() == '/') return false;
  // Counts folders below the unpack root. For the entry a/b/link the folder part gives 2; the
  // target ../../c then goes 1, 0, 1 and passes, while ../../../c reaches -1 and is refused.
  int depth = 0;
  auto walk = [&depth](std::string_view path) {
    std::size_t at = 0;
    while (at <= path.size()) {
      const std::size_t slash = path.find('/', at);
      const std::string_view part =
          path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
      if (part == "..") {
        if (--depth < 0) return false;
      } else if (!part.empty() && part != ".") {
        ++depth;
      }
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
    return true;
  };
  // A symlink's target is read from the folder that holds the link, a hard link's from the unpack
  // root, so the entry's own folder counts for symlinks alone.
  if (relativeToEntry) {
    const std::size_t slash = entryPath.rfind('/');
    if (slash != std::string_view::npos && !walk(entryPath.substr(0, slash))) return false;
  }
  return walk(target);
}

bool copyData(archive* in, archive* out) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(in, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return true;
    // A damaged entry (a bad checksum) comes as a warning: it must not be marked ready.
    if (status != ARCHIVE_OK) return false;
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) return false;
  }
}

// The first failure ends the unpack and leaves the files written so far, so the folder is complete
// only when this returns true.
bool extractAll(archive* in, archive* out, std::string* problem) {
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(in, &entry);
    if (status == ARCHIVE_EOF) return true;
    if (status < ARCHIVE_WARN) {
      if (problem) *problem = archive_error_string(in) ? archive_error_string(in) : "bad archive";
      return false;
    }
    const char* path = archive_entry_pathname(entry);
    const std::string_view name = path ? path : "";
    const char* symlink = archive_entry_symlink(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    // Checked before archive_write_header, since that call creates the link on disk.
    if ((symlink && !staysInside(name, symlink, true)) ||
        (hardlink && !staysInside(name, hardlink, false))) {
      if (problem) *problem = "link out of the folder: " + std::string(name);
      return false;
    }
    if (archive_write_header(out, entry) < ARCHIVE_WARN ||
        (archive_entry_size(entry) > 0 && !copyData(in, out)) ||
        archive_write_finish_entry(out) < ARCHIVE_WARN) {
      if (problem) {
        const char* why =
            archive_error_string(out) ? archive_error_string(out) : archive_error_string(in);
        *problem = std::string(name) + ": " + (why ? why : "cannot be written");
      }
      return false;
    }
  }
}

}  // namespace

bool unpackZipRange(int fd, std::uint64_t offset, std::uint64_t length, const std::string& folder,
                    std::string* problem) {
  // Kept as a descriptor, so fchdir can return without a path. The working folder belongs to the
  // whole process: no other thread may rely on relative paths while the unpack runs.
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return false;
  // libarchive refuses absolute entry paths only when it extracts relative to the working
  // folder, so the unpack runs inside the target folder.
  if (::chdir(folder.c_str()) != 0) {
    ::close(here);
    if (problem) *problem = "cannot enter " + folder;
    return false;
  }
  auto range = std::make_unique<Range>();
  range->fd = fd;
  range->start = offset;
  range->length = length;
  archive* in = archive_read_new();
  archive_read_support_format_zip(in);
  // libarchive keeps this raw pointer, so the Range has to outlive archive_read_free.
  archive_read_set_callback_data(in, range.get());
  archive_read_set_read_callback(in, readRange);
  archive_read_set_seek_callback(in, seekRange);
  archive_read_set_skip_callback(in, skipRange);
  archive* out = archive_write_disk_new();
  // UNLINK gives a replaced file a new inode, which leaves a running copy's open files intact. The
  // SECURE flags guard entry paths, while staysInside checks where links point.
  archive_write_disk_set_options(
      out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
               ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  bool ok = archive_read_open1(in) == ARCHIVE_OK;
  if (!ok && problem) *problem = archive_error_string(in) ? archive_error_string(in) : "not a ZIP";
  if (ok) ok = extractAll(in, out, problem);
  if (archive_write_close(out) != ARCHIVE_OK) ok = false;
  archive_write_free(out);
  archive_read_free(in);
  // A failed return counts against the unpack even with all files in place, because the process
  // would go on in the wrong folder.
  const bool back = ::fchdir(here) == 0;
  ::close(here);
  return ok && back;
}

PosixPlatform::PosixPlatform(std::vector<std::string> arguments)
    : _arguments(std::move(arguments)) {}

std::unique_ptr<SelfFile> PosixPlatform::openSelf() {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixSelfFile>(fd);
}

// Takes the first absolute path. A relative or empty value is passed over, so HOME=/home/u with an
// empty XDG_CACHE_HOME gives /home/u/.cache.
std::optional<std::string> PosixPlatform::userCacheRoot() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::string(home) + "/.cache";
  }
  if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir && user->pw_dir[0] == '/') {
    return std::string(user->pw_dir) + "/.cache";
  }
  return std::nullopt;
}

std::string PosixPlatform::noCacheRootMessage() const {
  return "Cannot resolve the cache folder (set XDG_CACHE_HOME or HOME).";
}

// Works from the top down: /a/b/c tries /a, /a/b, then the whole path. mkdir also fails for
// folders that exist, so its results are ignored and a real failure shows in a later step.
void PosixPlatform::createFolder(const std::string& path) {
  // Parents too: a fresh home may have no cache folder yet.
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    ::mkdir(path.substr(0, at).c_str(), 0700);
  }
  ::mkdir(path.c_str(), 0700);
}

bool PosixPlatform::fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PosixPlatform::createEmptyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

// Payload 42 locks .42.lock in productFolder, which has to exist already. When the file cannot be
// opened, or flock fails for a reason other than a held lock or a signal, the attempt keeps its
// initial outcome.
LockAttempt PosixPlatform::lockExtraction(std::uint64_t payloadId, const std::string& productFolder,
                                          std::chrono::milliseconds limit) {
  LockAttempt attempt;
  const std::string path = productFolder + "/." + std::to_string(payloadId) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return attempt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      attempt.outcome = LockAttempt::Outcome::acquired;
      attempt.lock = std::make_unique<FlockLock>(fd);
      return attempt;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      return attempt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      attempt.outcome = LockAttempt::Outcome::timedOut;
      return attempt;
    }
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

UnpackResult PosixPlatform::unpack(SelfFile& self, const Trailer& trailer,
                                   const std::string& cacheFolder) {
  // Valid only for a SelfFile made by this class's openSelf; another kind would be undefined
  // behaviour.
  auto& file = static_cast<PosixSelfFile&>(self);
  return unpackZipRange(file.fd(), trailer.zipOffset, trailer.archiveLength(), cacheFolder)
             ? UnpackResult::unpacked
             : UnpackResult::failed;
}

void PosixPlatform::setEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::string PosixPlatform::selfPath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::optional<int> PosixPlatform::startHost(const std::string& hostPath,
                                            const std::string& workingFolder, bool consoleMode) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(hostPath.c_str()));
  for (auto& argument : _arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  // An ignored signal stays ignored across exec; without this reset a console app would inherit
  // the SIG_IGN set below.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (!consoleMode) {
    // The window outlives the launcher: it gets no share of the launcher's terminal or pipes,
    // so whoever started the launcher is not kept waiting on them.
    for (int fd = 0; fd <= 2; ++fd) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // A session of its own frees the app from the launcher's controlling terminal, so closing that
    // terminal does not hang it up.
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attributes, flags);

  // Like system(3): an interrupt from the terminal is the host's to handle; the launcher waits
  // for its exit code.
  struct sigaction ignore {
  }, oldInt{}, oldQuit{};
  ignore.sa_handler = SIG_IGN;
  // In place before the spawn, so that an interrupt just after it cannot end the launcher and lose
  // the exit code.
  if (consoleMode) {
    ::sigaction(SIGINT, &ignore, &oldInt);
    ::sigaction(SIGQUIT, &ignore, &oldQuit);
  }
  pid_t child = 0;
  const int spawned =
      ::posix_spawn(&child, hostPath.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  std::optional<int> code;
  if (spawned == 0 && !consoleMode) code = 0;
  if (spawned == 0 && consoleMode) {
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(child, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done == child) {
      // Follows the shell's convention for a child ended by a signal: SIGTERM, 15, gives 143.
      code = WIFEXITED(status)     ? WEXITSTATUS(status)
             : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                   : 1;
    } else {
      code = 1;
    }
  }
  if (consoleMode) {
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
  }
  return code;
}

void PosixPlatform::pause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

LocalTime PosixPlatform::localTime() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  // tm_year counts from 1900 and tm_mon from 0, so 99 and 0 become 1999 and 1.
  return LocalTime{
      static_cast<unsigned>(parts.tm_year + 1900), static_cast<unsigned>(parts.tm_mon + 1),
      static_cast<unsigned>(parts.tm_mday),        static_cast<unsigned>(parts.tm_hour),
      static_cast<unsigned>(parts.tm_min),         static_cast<unsigned>(parts.tm_sec)};
}

void PosixPlatform::appendLog(const std::string& logPath, const std::string& line,
                              bool alsoToStandardError) {
  const std::string text = line + "\n";
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    writeAll(fd, text);
    ::close(fd);
  }
  if (alsoToStandardError) writeAll(STDERR_FILENO, text);
}

void PosixPlatform::reportFatal(const std::string& message, bool) {
  writeAll(STDERR_FILENO, message + "\n");
}

}  // namespace mox::launcher
