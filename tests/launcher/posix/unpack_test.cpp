// The in-process unpack of the Linux launcher: the archive read from the middle of a larger
// file, and archives that try to write outside the cache folder refused.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/support/files.h"
#include "posix/posix_platform.h"

namespace mox::launcher {
namespace {

namespace fs = std::filesystem;

// One file or link to put into a test archive. The mode carries the file type as well as the
// permissions, so a case turns an entry into a symbolic link just by passing S_IFLNK.
struct Entry {
  std::string name;
  std::string contents;
  unsigned mode = S_IFREG | 0644;  // S_IFLNK: `contents` is the link's target
};

// Writes `prefix`, a ZIP archive of `entries`, then `suffix` into `path`; the archive's
// offset and length.
std::pair<std::uint64_t, std::uint64_t> writeArchive(const fs::path& path,
                                                     const std::vector<Entry>& entries,
                                                     const std::string& prefix = "IMAGE",
                                                     const std::string& suffix = "TRAILER") {
  // The ZIP is first written as a file of its own and then wrapped, so its internal offsets count
  // from its own first byte and not from the start of `path`.
  const fs::path zipPath = path.string() + ".zip";
  int error = 0;
  zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const Entry& e : entries) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
    // zip_close, so `entries` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, e.contents.data(), e.contents.size(), 0);
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // For Unix entries the mode sits in the upper 16 bits of the external attributes: S_IFREG |
    // 0755 is 0x81ED and is stored as 0x81ED0000.
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     e.mode << 16);
  }
  // Nothing is written before this call, so it has to come before the file is read back.
  zip_close(archive);
  const std::string bytes = test::readFile(zipPath);
  fs::remove(zipPath);
  test::writeFile(path, prefix + bytes + suffix);
  // With the default prefix "IMAGE" the offset is 5; the length leaves out the suffix.
  return {prefix.size(), bytes.size()};
}

// Hands `range` of `file` to unpackZipRange through an open descriptor. The tests create `into`
// beforehand.
bool unpack(const fs::path& file, std::pair<std::uint64_t, std::uint64_t> range,
            const fs::path& into, std::string* problem = nullptr) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = unpackZipRange(fd, range.first, range.second, into.string(), problem);
  ::close(fd);
  return ok;
}

TEST(PosixUnpack, UnpacksTheArchiveFromInsideTheFileAndKeepsTheWorkingFolder) {
  test::TempDir temp;
  // The link comes before its target lib/elf, so it points at nothing yet when entries are
  // unpacked in archive order.
  const auto range = writeArchive(temp / "launcher", {{"MoxNode", "#!/bin/sh\n", S_IFREG | 0755},
                                                      {"assets/pool.json", "[]"},
                                                      {"lib/libx.so", "elf", S_IFLNK | 0777},
                                                      {"lib/elf", "library"}});
  fs::create_directories(temp / "cache");
  // The working folder belongs to the whole process, so a change left behind by the unpack would
  // show here.
  const fs::path before = fs::current_path();
  std::string problem;
  ASSERT_TRUE(unpack(temp / "launcher", range, temp / "cache", &problem)) << problem;
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_EQ(test::readFile(temp / "cache" / "assets" / "pool.json"), "[]");
  EXPECT_EQ(test::readFile(temp / "cache" / "lib" / "libx.so"), "library");
  EXPECT_NE(fs::status(temp / "cache" / "MoxNode").permissions() & fs::perms::owner_exec,
            fs::perms::none);
}

TEST(PosixUnpack, EntriesThatReachOutOfTheFolderAreRefused) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {"parent folder", {{"MoxNode", "x"}, {"../escaped", "x"}}},
      {"nested parent folder", {{"assets/../../escaped", "x"}}},
      {"absolute path", {{"/ABSOLUTE/escaped", "x"}}},
      {"absolute link", {{"escaped", "/", S_IFLNK | 0777}}},
      {"link out through the parent", {{"assets/escaped", "../../", S_IFLNK | 0777}}},
  };
  for (const Case& c : cases) {
    test::TempDir temp;
    std::vector<Entry> entries = c.entries;
    for (Entry& e : entries) {
      // The temporary folder's path is known only at run time, so the 9 characters of "/ABSOLUTE"
      // are swapped for it here and the entry becomes <temp>/escaped.
      const auto at = e.name.find("/ABSOLUTE");
      if (at != std::string::npos) e.name.replace(at, 9, temp.path().string());
    }
    const auto range = writeArchive(temp / "launcher", entries);
    // Unpacking two levels down keeps an escape observable: "../escaped" would land in
    // cache/escaped, still within this case's own temporary folder.
    fs::create_directories(temp / "cache" / "inner");
    EXPECT_FALSE(unpack(temp / "launcher", range, temp / "cache" / "inner")) << c.name;
    EXPECT_FALSE(fs::exists(temp / "escaped")) << c.name;
    EXPECT_FALSE(fs::exists(temp / "cache" / "escaped")) << c.name;
    // is_symlink looks at the link itself, whereas exists would follow it to its target.
    EXPECT_FALSE(fs::is_symlink(temp / "cache" / "inner" / "escaped")) << c.name;
  }
}

TEST(PosixUnpack, ARunningCopyKeepsItsFilesWhenThePayloadIsUnpackedAgain) {
  test::TempDir temp;
  const auto range = writeArchive(temp / "launcher", {{"MoxNode", "new", S_IFREG | 0755}});
  fs::create_directories(temp / "cache");
  test::writeFile(temp / "cache" / "MoxNode", "old");
  // Holding the old file open stands for the running program's mapped executable.
  const int running = ::open((temp / "cache" / "MoxNode").c_str(), O_RDONLY | O_CLOEXEC);
  // Overwriting the file in place would change what `running` reads; a new file under the same
  // name leaves the old contents to the open descriptor.
  ASSERT_TRUE(unpack(temp / "launcher", range, temp / "cache"));
  // Three bytes are read into four zeroed ones, which leaves the terminator for the string below.
  char seen[4] = {};
  EXPECT_EQ(::pread(running, seen, 3, 0), 3);
  EXPECT_EQ(std::string(seen), "old");
  EXPECT_EQ(test::readFile(temp / "cache" / "MoxNode"), "new");
  ::close(running);
}

TEST(PosixUnpack, ADamagedArchiveFails) {
  struct Case {
    const char* name;
    // Changes the file's bytes, the range handed to the unpack, or both.
    void (*damage)(std::string& file, std::pair<std::uint64_t, std::uint64_t>& range);
  };
  for (const Case& c : {
           Case{"a flipped byte in the packed data",
                [](std::string&file, std::pair<std::uint64_t, std::uint64_t>&range) {
                  // Skips the 30 fixed header bytes and the 7 of the name "MoxNode", then goes 100
                  // further.
                  file[range.first + 30 + 7 + 100] ^= 0x10;  // past the local header
                }},
           Case{"cut short",
                [](std::string&, std::pair<std::uint64_t, std::uint64_t>&range) {
                  // The central directory stands at the end of a ZIP, so half the length cuts it
                  // off.
                  range.second /= 2;
                }},
       }) {
    test::TempDir temp;
    std::string random(64 * 1024, '\0');
    // Gives 0, 138, 25 and so on, repeating only after 251 bytes. That many different bytes in a
    // row do not pack below 100, so the flipped byte falls within the data.
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 7919 % 251);
    auto range = writeArchive(temp / "launcher", {{"MoxNode", random}});
    std::string file = test::readFile(temp / "launcher");
    c.damage(file, range);
    test::writeFile(temp / "launcher", file);
    fs::create_directories(temp / "cache");
    EXPECT_FALSE(unpack(temp / "launcher", range, temp / "cache")) << c.name;
  }
}

}  // namespace
}  // namespace mox::launcher
