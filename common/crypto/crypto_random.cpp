/*
 * Supplies random bytes and keeps secret bytes out of ordinary memory. Small requests can draw on
 * a per-thread reserve that is refilled in blocks of 4096 bytes, while randomBytes asks libsodium
 * directly each time. SecretBytes owns one guarded allocation, filled once, then made read-only
 * and freed on release or destruction. Entry points that call libsodium first go through
 * ensureSodium, directly or through a helper.
 */
#include <sodium.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/crypto/buffered_random.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_internal.h"

namespace mox::crypto {

Bytes randomBytes(std::size_t count) {
  detail::ensureSodium();
  Bytes out(count);
  if (count > 0) randombytes_buf(out.data(), count);
  return out;
}

namespace {

struct RandomReserve {
  std::uint8_t bytes[4096];
  std::size_t left = 0;  // unused bytes at the end of `bytes`
};

thread_local RandomReserve tReserve;

// A forked child runs on in the thread that forked: that thread's reserve must not be reused.
void forgetReserveInChild() {
  sodium_memzero(tReserve.bytes, sizeof tReserve.bytes);
  tReserve.left = 0;
}

}  // namespace

// Copies from the reserve and refills it whenever it runs dry, so a request may span several
// refills. On a fresh thread, 5000 bytes take all 4096, then 904 of the next block, leaving 3192.
void randomFillBuffered(std::uint8_t* out, std::size_t count) {
  detail::ensureSodium();
  // Fork handlers accumulate, so the static registers this one once per process, before this
  // function first fills a reserve.
  static const bool forkHandled = [] {
    ::pthread_atfork(nullptr, nullptr, forgetReserveInChild);
    return true;
  }();
  (void)forkHandled;
  auto& reserve = tReserve;
  while (count > 0) {
    if (reserve.left == 0) {
      randombytes_buf(reserve.bytes, sizeof reserve.bytes);
      reserve.left = sizeof reserve.bytes;
    }
    const std::size_t take = std::min(count, reserve.left);
    // Unused bytes sit at the end: with 100 left, reading starts at offset 3996.
    std::uint8_t* from = reserve.bytes + (sizeof reserve.bytes - reserve.left);
    std::memcpy(out, from, take);
    sodium_memzero(from, take);  // a byte handed out is not kept
    reserve.left -= take;
    out += take;
    count -= take;
  }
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
  // The length is not hidden; only the comparison of equally long contents takes constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(Bytes& data) {
  detail::ensureSodium();
  // Zeroing must come before clear, which resets the size but leaves the old bytes in the buffer.
  if (!data.empty()) sodium_memzero(data.data(), data.size());
  data.clear();
}

namespace {

// Guarded memory for `size` bytes (at least one, so an empty secret owns nothing odd).
std::uint8_t* allocateGuarded(std::size_t size) {
  detail::ensureSodium();
  auto* data = static_cast<std::uint8_t*>(sodium_malloc(size == 0 ? 1 : size));
  if (data == nullptr) throw CryptoError("guarded memory could not be allocated");
  return data;
}

}  // namespace

SecretBytes SecretBytes::copyOf(ByteView data) {
  std::uint8_t* memory = allocateGuarded(data.size());
  if (!data.empty()) std::memcpy(memory, data.data(), data.size());
  sodium_mprotect_readonly(memory);
  return SecretBytes(memory, data.size());
}

// Decodes straight into guarded memory, so the binary secret never passes through an ordinary
// buffer. Empty text gives an empty secret, not nullopt.
std::optional<SecretBytes> SecretBytes::fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const std::size_t size = hex.size() / 2;
  std::uint8_t* memory = allocateGuarded(size);
  std::size_t written = 0;
  const int status =
      sodium_hex2bin(memory, size, hex.data(), hex.size(), nullptr, &written, nullptr);
  // With no end pointer passed, libsodium reports a stray non-hex character as an error. No
  // SecretBytes owns the memory yet, so it is freed by hand here.
  if (status != 0 || written != size) {
    sodium_free(memory);
    return std::nullopt;
  }
  sodium_mprotect_readonly(memory);
  return SecretBytes(memory, size);
}

// The source is left null and empty, so its destructor frees nothing.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    _release();
    _data = std::exchange(other._data, nullptr);
    _size = std::exchange(other._size, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  _release();
}

void SecretBytes::_release() noexcept {
  // sodium_free zeroes the memory before giving it back, whatever its protection.
  if (_data != nullptr) sodium_free(_data);
  _data = nullptr;
  _size = 0;
}

}  // namespace mox::crypto
