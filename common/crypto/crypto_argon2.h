#pragma once
// Part of the crypto facade (see crypto.h): Argon2id (version 0x13) with the lanes that a stored
// file names, through the reference library (libargon2); libsodium's derivation in crypto.h runs
// one lane only. Kept in a header of its own, so that the few callers that read such files are
// the only ones that see it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto/crypto.h"

namespace mox::crypto {

// `iterations` passes over `memoryKiB` KiB split into `lanes` lanes. Parameters the algorithm
// refuses (a salt under 8 bytes, less than 8 KiB per lane, no pass) and a failed allocation give
// nothing, with the reason in `error` when it is asked for.
struct Argon2idCost {
  std::uint32_t iterations;
  std::uint32_t memoryKiB;
  std::uint32_t lanes;
};
std::optional<Bytes> argon2idDeriveLanes(std::string_view password, ByteView salt,
                                         const Argon2idCost& cost, std::size_t length,
                                         std::string* error = nullptr);

}  // namespace mox::crypto
