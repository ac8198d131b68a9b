#pragma once

#include <chrono>
#include <cstdint>

namespace mox::util {

// Wall-clock milliseconds since the Unix epoch (what timestamps on the wire carry).
inline std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace mox::util
