/*
 * Keeps idle OpenSSL library contexts on a mutex-guarded stack and ties one to each thread that
 * asks, through a thread-local holder that takes it on first use.
 */
#include "gateway/library_pool.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace mox::node::ws {

OSSL_LIB_CTX* LibraryPool::take() {
  std::lock_guard lock(_mutex);
  if (!_free.empty()) {
    auto* library = _free.back();
    _free.pop_back();
    return library;
  }
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  if (library && !OSSL_PROVIDER_load(library, "default")) {
    OSSL_LIB_CTX_free(library);
    library = nullptr;
  }
  return library;
}

void LibraryPool::give(OSSL_LIB_CTX* library) {
  if (!library) return;
  std::lock_guard lock(_mutex);
  _free.push_back(library);
}

OSSL_LIB_CTX* threadLibrary() {
  static auto* const pool = new LibraryPool;  // never destroyed: its contexts outlive threads
  struct Own {
    OSSL_LIB_CTX* library = pool->take();
    ~Own() { pool->give(library); }
  };
  // take() runs once per thread, so a thread that got nullptr keeps it until it ends.
  thread_local Own own;
  return own.library;
}

}  // namespace mox::node::ws
