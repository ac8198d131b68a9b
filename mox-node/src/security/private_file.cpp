/*
 * Writes and reads small files through raw POSIX calls and turns failures into std::system_error
 * carrying errno. A write fills a ".tmp" sibling and renames it over the target as its last step;
 * a read collects 4096-byte pieces until end of file. Both hold their descriptor in a wrapper that
 * closes it when an error throws.
 */
#include "security/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace mox::node {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

class Fd {
 public:
  explicit Fd(int fd) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return _fd; }
  // Leaves -1 behind, so the explicit close in writePrivateFile can report its error without the
  // destructor closing the same number again.
  int release() { return std::exchange(_fd, -1); }

 private:
  int _fd;
};

}  // namespace

void writePrivateFile(const std::filesystem::path& path, std::string_view content) {
  const auto temp = std::filesystem::path(path).concat(".tmp");
  ::unlink(temp.c_str());
  // O_EXCL makes the open fail unless the file is new. A leftover file would keep its own mode
  // instead of 0600.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail("cannot create", temp);
  std::size_t done = 0;
  while (done < content.size()) {
    const auto n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write", temp);
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename, or after a crash the target's name could point at data that had
  // not reached the disk.
  if (::fsync(fd.get()) != 0) fail("cannot sync", temp);
  if (::close(fd.release()) != 0) fail("cannot close", temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot replace", path);
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open", path);
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read", path);
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

bool isSharedWithOthers(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Mode 0640 leaves 0040 under the mask and counts as shared; 0600 leaves 0.
  return (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

}  // namespace mox::node
