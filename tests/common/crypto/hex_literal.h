#pragma once
// Test vectors are written in hex; this turns them into bytes (and fails loudly on a typo).

#include <stdexcept>
#include <string_view>

#include "common/crypto/crypto.h"

namespace mox::crypto::testing {

inline Bytes hex(std::string_view text) {
  auto bytes = fromHex(text);
  if (!bytes) throw std::invalid_argument("bad hex in a test vector");
  return *bytes;
}

}  // namespace mox::crypto::testing
