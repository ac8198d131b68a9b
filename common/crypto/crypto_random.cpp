#include <sodium.h>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_internal.h"

namespace mox::crypto {

Bytes randomBytes(std::size_t count) {
  detail::ensureSodium();
  Bytes out(count);
  if (count > 0) randombytes_buf(out.data(), count);
  return out;
}

std::uint32_t randomUniform(std::uint32_t upperBound) {
  detail::ensureSodium();
  return randombytes_uniform(upperBound);  // 0 for an upper bound below 2, without bias
}

std::string randomHex(std::size_t byteCount) {
  return toHex(randomBytes(byteCount));
}

bool equalConstantTime(ByteView a, ByteView b) {
  detail::ensureSodium();
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(Bytes& data) {
  detail::ensureSodium();
  if (!data.empty()) sodium_memzero(data.data(), data.size());
  data.clear();
}

}  // namespace mox::crypto
