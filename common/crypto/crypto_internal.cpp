#include "common/crypto/crypto_internal.h"

#include <openssl/err.h>
#include <sodium.h>

#include <string>

namespace mox::crypto::detail {

void ensureSodium() {
  // sodium_init is itself idempotent, but the static makes the cost a single load after the
  // first call and gives the initialisation a clear happens-before for every thread.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw CryptoError("libsodium could not be initialised");
}

[[noreturn]] void throwOpenSsl(std::string_view what) {
  std::string message(what);
  if (const unsigned long code = ERR_peek_last_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw CryptoError(message);
}

void clearOpenSslErrors() {
  ERR_clear_error();
}

}  // namespace mox::crypto::detail
