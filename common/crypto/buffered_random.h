#pragma once
// Randomness for many small draws (a nonce for every database page written), without a system
// call each.

#include <cstddef>
#include <cstdint>

namespace mox::crypto {

// Fills `out` with bytes drawn from a per-thread buffer of the system's randomness, refilled
// 4 KiB at a time; bytes handed out are wiped from the buffer. A child made by fork() starts
// with an empty buffer, so it never repeats its parent's draws.
void randomFillBuffered(std::uint8_t* out, std::size_t count);

}  // namespace mox::crypto
