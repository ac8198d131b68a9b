// Stands in for Windows' own tar.exe in the wine tests (wine ships none). It understands the
// one command the launcher gives, "tar -xf <zip> -C <folder>", and unpacks stored and deflated
// entries with zlib. A file it cannot write (in use by a running program) makes it go on and
// end with 1, as tar does. MOX_STANDIN_RECORD: a file that gets one line per run;
// MOX_TAR_DELAY_MS: a pause before unpacking, so that two launchers overlap.

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::uint32_t le(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

bool inflateRaw(const unsigned char* in, std::size_t inSize, std::vector<unsigned char>& out) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  stream.next_in = const_cast<unsigned char*>(in);
  stream.avail_in = static_cast<uInt>(inSize);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  return status == Z_STREAM_END && stream.total_out == out.size();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  fs::path zipPath, folder;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) == L"-xf") zipPath = argv[i + 1];
    if (std::wstring(argv[i]) == L"-C") folder = argv[i + 1];
  }
  if (const char* record = std::getenv("MOX_STANDIN_RECORD")) {
    std::ofstream(record, std::ios::app) << "tar " << zipPath.string() << "\n";
  }
  if (const char* delay = std::getenv("MOX_TAR_DELAY_MS")) Sleep(std::atoi(delay));
  if (zipPath.empty() || folder.empty()) {
    std::fputs("tar: usage: tar -xf <zip> -C <folder>\n", stderr);
    return 2;
  }
  std::ifstream in(zipPath, std::ios::binary);
  const std::vector<unsigned char> zip{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
  // The end-of-central-directory record: the last "PK\5\6".
  std::size_t end = zip.size() >= 22 ? zip.size() - 22 : std::string::npos;
  while (end != std::string::npos && le(&zip[end], 4) != 0x06054b50)
    end = end ? end - 1 : std::string::npos;
  if (end == std::string::npos) {
    std::fputs("tar: not a ZIP archive\n", stderr);
    return 1;
  }
  const std::uint32_t count = le(&zip[end + 10], 2);
  std::size_t at = le(&zip[end + 16], 4);
  int result = 0;
  for (std::uint32_t n = 0; n < count; ++n) {
    if (at + 46 > zip.size() || le(&zip[at], 4) != 0x02014b50) return 1;
    const std::uint32_t method = le(&zip[at + 10], 2);
    const std::uint32_t packed = le(&zip[at + 20], 4);
    const std::uint32_t size = le(&zip[at + 24], 4);
    const std::uint32_t nameLength = le(&zip[at + 28], 2);
    const std::uint32_t extra = le(&zip[at + 30], 2);
    const std::uint32_t comment = le(&zip[at + 32], 2);
    const std::uint32_t local = le(&zip[at + 42], 4);
    const std::string name(reinterpret_cast<const char*>(&zip[at + 46]), nameLength);
    at += 46 + nameLength + extra + comment;

    const fs::path target = folder / fs::u8path(name);
    if (!name.empty() && name.back() == '/') {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    const std::size_t data = local + 30 <= zip.size()
                                 ? local + 30 + le(&zip[local + 26], 2) + le(&zip[local + 28], 2)
                                 : zip.size();
    std::vector<unsigned char> bytes(size);
    const bool inside = data + packed <= zip.size();
    const bool ok = inside && (method == 0   ? (std::copy_n(&zip[data], size, bytes.begin()), true)
                               : method == 8 ? inflateRaw(&zip[data], packed, bytes)
                                             : false);
    std::ofstream out;
    if (ok) out.open(target, std::ios::binary | std::ios::trunc);
    if (!ok || !out.write(reinterpret_cast<const char*>(bytes.data()), size)) {
      std::fprintf(stderr, "tar: %s: cannot extract\n", name.c_str());
      result = 1;
    }
  }
  return result;
}
