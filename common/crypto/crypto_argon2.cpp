// Argon2id through the reference library (libargon2), for derivations whose lane count comes
// from stored data.

#include <argon2.h>

#include <limits>

#include "common/crypto/crypto_argon2.h"

namespace mox::crypto {

// On success the result is `length` raw bytes, with no salt or cost encoded in it, and `error` is
// left untouched.
std::optional<Bytes> argon2idDeriveLanes(std::string_view password, ByteView salt,
                                         const Argon2idCost& cost, std::size_t length,
                                         std::string* error) {
  const auto refuse = [error](const char* reason) -> std::optional<Bytes> {
    if (error) *error = reason;
    return std::nullopt;
  };
  // The algorithm's lengths are 32-bit. Checking before `out` is allocated means an excessive
  // length costs no memory.
  if (password.size() > std::numeric_limits<std::uint32_t>::max() ||
      salt.size() > std::numeric_limits<std::uint32_t>::max() ||
      length > std::numeric_limits<std::uint32_t>::max()) {
    return refuse("Argon2id input too long");
  }
  Bytes out(length);
  // Cost values are passed on unchecked; the library validates them and reports through the
  // status.
  const int status = argon2id_hash_raw(
      cost.iterations, cost.memoryKiB, cost.lanes, password.data(), password.size(), salt.data(),
      salt.size(), out.data(), out.size());
  if (status != ARGON2_OK) return refuse(argon2_error_message(status));
  return out;
}

}  // namespace mox::crypto
