#pragma once
// The payload trailer: the last 24 bytes of a packed launcher file name the ZIP archive that
// precedes them. Little-endian: an 8-byte signature, the archive's absolute file offset and the
// payload id that names the cache folder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace mox::launcher {

inline constexpr std::size_t kTrailerSize = 24;
// Only this much of the file's end is searched: the trailer is always the file's last bytes, and
// a bounded read keeps a damaged multi-megabyte file from being scanned whole.
inline constexpr std::size_t kSearchWindow = 1024 * 1024;
inline constexpr std::size_t kSignatureSize = 8;

// "MOXPK", 0x01, 0x00, 0x00. Built at run time: the launcher's own image must not hold these
// bytes, or a search through an image without payload would find them there.
std::array<unsigned char, kSignatureSize> signature();

struct Trailer {
  std::uint64_t zipOffset = 0;
  std::uint64_t payloadId = 0;
  // File offset of the signature, where the archive ends.
  std::uint64_t signatureOffset = 0;

  std::uint64_t archiveLength() const { return signatureOffset - zipOffset; }
};

enum class TrailerProblem { tooSmall, missingPayload };

struct TrailerSearch {
  std::optional<Trailer> trailer;
  TrailerProblem problem = TrailerProblem::missingPayload;  // when no trailer
};

// Searches `tail`, the last bytes of a file of `fileSize` bytes, for the signature nearest the
// end. A trailer whose archive would start after its own signature is no trailer.
TrailerSearch findTrailer(std::span<const unsigned char> tail, std::uint64_t fileSize);

std::array<unsigned char, kTrailerSize> encodeTrailer(std::uint64_t zipOffset,
                                                      std::uint64_t payloadId);

std::uint64_t readLittleEndian64(const unsigned char* bytes);

}  // namespace mox::launcher
