#include "core/trailer.h"

#include <algorithm>

namespace mox::launcher {
namespace {

// The signature's bytes, masked; volatile, so that no compiler folds them back into a constant.
constexpr unsigned char kMask = 0xA5;
const volatile unsigned char kMaskedSignature[kSignatureSize] = {
    'M' ^ kMask, 'O' ^ kMask, 'X' ^ kMask, 'P' ^ kMask, 'K' ^ kMask, 0x01 ^ kMask, kMask, kMask};

}  // namespace

std::array<unsigned char, kSignatureSize> signature() {
  std::array<unsigned char, kSignatureSize> bytes{};
  for (std::size_t i = 0; i < kSignatureSize; ++i) {
    bytes[i] = static_cast<unsigned char>(kMaskedSignature[i] ^ kMask);
  }
  return bytes;
}

std::uint64_t readLittleEndian64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

TrailerSearch findTrailer(std::span<const unsigned char> tail, std::uint64_t fileSize) {
  TrailerSearch result;
  if (tail.size() < kTrailerSize || fileSize < tail.size()) {
    result.problem = TrailerProblem::tooSmall;
    return result;
  }
  const std::uint64_t tailStart = fileSize - tail.size();
  const auto wanted = signature();
  for (std::size_t at = tail.size() - kTrailerSize + 1; at-- > 0;) {
    if (!std::equal(wanted.begin(), wanted.end(), tail.begin() + at)) continue;
    Trailer found;
    found.zipOffset = readLittleEndian64(tail.data() + at + 8);
    found.payloadId = readLittleEndian64(tail.data() + at + 16);
    found.signatureOffset = tailStart + at;
    // An offset past the signature would make the archive's length wrap around into a huge
    // copy; such a file is as unpackaged as one without a trailer.
    if (found.zipOffset > found.signatureOffset) break;
    result.trailer = found;
    return result;
  }
  result.problem = TrailerProblem::missingPayload;
  return result;
}

std::array<unsigned char, kTrailerSize> encodeTrailer(std::uint64_t zipOffset,
                                                      std::uint64_t payloadId) {
  std::array<unsigned char, kTrailerSize> bytes{};
  const auto wanted = signature();
  std::copy(wanted.begin(), wanted.end(), bytes.begin());
  for (int i = 0; i < 8; ++i) {
    bytes[8 + i] = static_cast<unsigned char>(zipOffset >> (8 * i));
    bytes[16 + i] = static_cast<unsigned char>(payloadId >> (8 * i));
  }
  return bytes;
}

}  // namespace mox::launcher
