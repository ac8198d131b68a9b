#pragma once
// The yardstick of the network benchmarks: how many Ed25519 signatures one core of this
// machine verifies per second, measured in the same run as the figure it is compared with.

#include <chrono>
#include <iostream>
#include <string>

#include "common/crypto/crypto.h"

namespace mox::bench {

inline double ed25519VerifiesPerSecond() {
  constexpr int kCount = 20000;
  const auto seed = crypto::randomBytes(32);
  const auto keys = *crypto::ed25519FromSeed(seed);
  const std::string message(200, 'x');
  const auto signature = *crypto::ed25519Sign(seed, crypto::asBytes(message));
  int ok = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) {
    ok += crypto::ed25519Verify(keys.publicKey, crypto::asBytes(message), signature);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (ok != kCount) std::cerr << "verify failed\n";
  return kCount / took.count();
}

}  // namespace mox::bench
