// pack-launcher: makes the one-file installation. It appends a folder, as a deflate ZIP
// archive, and the payload trailer to a launcher image:
//
//   pack-launcher <launcher image> <payload folder> <output file>
//
// The payload id is the first 8 bytes of the archive's SHA-256, so a payload with other
// contents unpacks into a cache folder of its own, and the same contents packed again reuse
// the one already unpacked. Entries are sorted and carry a fixed time, so the same folder
// always gives the same archive.

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/util/help.h"
#include "core/trailer.h"

namespace fs = std::filesystem;

namespace {

// 2020-01-01 00:00:00 UTC: the time every entry carries.
constexpr time_t kEntryTime = 1577836800;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<char> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned unixMode(const fs::path& path, unsigned type) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Failure("cannot stat " + path.string());
  return type | (st.st_mode & 0777);
}

class Archive {
 public:
  Archive() {
    zip_error_t error;
    zip_error_init(&error);
    _buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (_buffer) _zip = zip_open_from_source(_buffer, ZIP_TRUNCATE, &error);
    if (!_zip) throw Failure(std::string("libzip: ") + zip_error_strerror(&error));
    // The archive is read back from the buffer after zip_close.
    zip_source_keep(_buffer);
  }
  ~Archive() {
    if (_zip) zip_discard(_zip);
    if (_buffer) zip_source_free(_buffer);
  }

  void addFolder(const std::string& name, unsigned mode) {
    const zip_int64_t index = zip_dir_add(_zip, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) _fail(name);
    _describe(index, mode, name);
  }

  void addFile(const std::string& name, std::vector<char> contents, unsigned mode) {
    _contents.push_back(std::move(contents));
    const auto& bytes = _contents.back();
    zip_source_t* source = zip_source_buffer(_zip, bytes.data(), bytes.size(), 0);
    if (!source) _fail(name);
    const zip_int64_t index = zip_file_add(_zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      _fail(name);
    }
    if (zip_set_file_compression(_zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) < 0) {
      _fail(name);
    }
    _describe(index, mode, name);
  }

  std::vector<unsigned char> finish() {
    if (zip_close(_zip) < 0) _fail("the archive");
    _zip = nullptr;
    std::vector<unsigned char> bytes;
    zip_stat_t info;
    if (zip_source_stat(_buffer, &info) < 0 || zip_source_open(_buffer) < 0) {
      throw Failure("libzip: cannot read the archive back");
    }
    bytes.resize(info.size);
    const zip_int64_t got = zip_source_read(_buffer, bytes.data(), bytes.size());
    zip_source_close(_buffer);
    if (got != static_cast<zip_int64_t>(bytes.size())) throw Failure("libzip: short archive");
    return bytes;
  }

 private:
  void _describe(zip_int64_t index, unsigned mode, const std::string& name) {
    const auto at = static_cast<zip_uint64_t>(index);
    // Unix modes, so that the app's executables stay executable when unpacked.
    if (zip_file_set_external_attributes(_zip, at, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(mode) << 16) < 0 ||
        zip_file_set_mtime(_zip, at, kEntryTime, 0) < 0) {
      _fail(name);
    }
  }
  [[noreturn]] void _fail(const std::string& what) {
    throw Failure("libzip: " + what + ": " + zip_strerror(_zip));
  }

  zip_source_t* _buffer = nullptr;
  zip_t* _zip = nullptr;
  std::vector<std::vector<char>> _contents;
};

std::vector<unsigned char> archiveFolder(const fs::path& folder, std::size_t* entries) {
  if (!fs::is_directory(folder)) throw Failure(folder.string() + " is not a folder");
  std::vector<fs::path> paths;
  for (const auto& entry :
       fs::recursive_directory_iterator(folder, fs::directory_options::follow_directory_symlink)) {
    paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  Archive archive;
  for (const auto& path : paths) {
    const std::string name = path.lexically_relative(folder).generic_string();
    if (fs::is_directory(path)) {
      archive.addFolder(name + "/", unixMode(path, S_IFDIR));
    } else if (fs::is_regular_file(path)) {
      archive.addFile(name, readFile(path), unixMode(path, S_IFREG));
    } else {
      throw Failure(path.string() + " is neither a file nor a folder");
    }
  }
  *entries = paths.size();
  return archive.finish();
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: pack-launcher <launcher image> <payload folder> <output file>\n"
      "Packs the folder behind the launcher image into one executable that unpacks it once and\n"
      "starts the app from it.\n";
  if (mox::util::answerHelp(argc, argv, kUsage)) return 0;
  if (argc != 4) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    const fs::path image = argv[1], folder = argv[2], output = argv[3];
    const std::vector<char> program = readFile(image);
    std::size_t entries = 0;
    const std::vector<unsigned char> archive = archiveFolder(folder, &entries);
    const mox::crypto::Bytes digest = mox::crypto::sha256(archive);
    const std::uint64_t payloadId = mox::launcher::readLittleEndian64(digest.data());
    const auto trailer = mox::launcher::encodeTrailer(program.size(), payloadId);

    // Written beside the output and renamed, so a failed pack never leaves a half file.
    const fs::path partial = output.string() + ".partial";
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(program.data(), static_cast<std::streamsize>(program.size()));
      out.write(reinterpret_cast<const char*>(archive.data()),
                static_cast<std::streamsize>(archive.size()));
      out.write(reinterpret_cast<const char*>(trailer.data()),
                static_cast<std::streamsize>(trailer.size()));
      if (!out.flush()) throw Failure("cannot write " + partial.string());
    }
    fs::permissions(partial, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    fs::rename(partial, output);
    std::cout << "packed " << output.string() << ": payload " << payloadId << ", " << entries
              << " entries, " << archive.size() << " archive bytes\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "pack-launcher: " << e.what() << '\n';
    return 1;
  }
}
