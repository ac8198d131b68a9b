#pragma once
// Temporary folders and raw file access for the storage tests.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace mox::node::storage::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mox-storage-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    _path = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(std::string_view name) const { return _path / name; }

 private:
  std::filesystem::path _path;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool fileContains(const std::filesystem::path& path, std::string_view needle) {
  return readFile(path).find(needle) != std::string::npos;
}

inline void patchFile(const std::filesystem::path& path, std::uint64_t offset,
                      std::string_view bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readAt(const std::filesystem::path& path, std::uint64_t offset, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  return out;
}

// Keeps a one-thread executor busy from hold() until release(), so that what is posted after
// waits. It gives up after a while, so that a fault shows as a failed check rather than a hang.
class ThreadGate {
 public:
  void hold(const boost::asio::any_io_executor& thread) {
    boost::asio::post(thread, [opened = _opened] { opened.wait_for(std::chrono::seconds(20)); });
  }
  void release() { _open.set_value(); }

 private:
  std::promise<void> _open;
  std::shared_future<void> _opened = _open.get_future().share();
};

}  // namespace mox::node::storage::test
