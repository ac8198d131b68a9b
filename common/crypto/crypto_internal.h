#pragma once
// Shared plumbing of the crypto facade's implementation files; not part of the facade.

#include <memory>
#include <string_view>

#include "common/crypto/crypto.h"

namespace mox::crypto::detail {

// Initialises libsodium once per process; safe to call from any thread, any number of times.
void ensureSodium();

// Throws CryptoError carrying `what` and the most recent OpenSSL error, and empties the
// thread's OpenSSL error queue so the error does not surface later in unrelated TLS code.
[[noreturn]] void throwOpenSsl(std::string_view what);

// Empties the thread's OpenSSL error queue after an expected failure (a forged tag, bad PEM).
void clearOpenSslErrors();

// A non-null pointer for every view: some library entry points reject a null pointer even
// when the length is zero.
inline const unsigned char* dataOf(ByteView v) {
  static constexpr unsigned char kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

// unique_ptr for OpenSSL objects: Owned<X509, X509_free>.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace mox::crypto::detail
