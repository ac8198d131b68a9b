// Randomness drawn from the per-thread buffer: never the same bytes twice, across refills of the
// buffer and across a fork (a child that drew its parent's next bytes would repeat nonces).

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/crypto/buffered_random.h"

namespace mox::crypto {
namespace {

TEST(BufferedRandomTest, DrawsNeverRepeatAcrossRefillsOrAFork) {
  // Draws of a nonce's size well past one refill: no two alike, none all zero.
  std::vector<std::array<std::uint8_t, 24>> draws(600);
  for (auto& draw : draws) randomFillBuffered(draw.data(), draw.size());
  for (std::size_t i = 0; i < draws.size(); ++i) {
    const std::array<std::uint8_t, 24> zeros{};
    EXPECT_NE(draws[i], zeros) << i;
    for (std::size_t j = i + 1; j < draws.size(); ++j)
      ASSERT_NE(draws[i], draws[j]) << i << " " << j;
  }
  // One draw larger than the buffer.
  std::vector<std::uint8_t> large(10000);
  randomFillBuffered(large.data(), large.size());
  EXPECT_FALSE(std::equal(large.begin(), large.begin() + 4096, large.begin() + 4096));

  // The parent and a forked child draw next: they must not get the same bytes.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint8_t, 24> drawn{};
    randomFillBuffered(drawn.data(), drawn.size());
    const bool written =
        ::write(pipeFds[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
    ::_exit(written ? 0 : 1);
  }
  std::array<std::uint8_t, 24> parent{};
  randomFillBuffered(parent.data(), parent.size());
  std::array<std::uint8_t, 24> fromChild{};
  ASSERT_EQ(::read(pipeFds[0], fromChild.data(), fromChild.size()),
            static_cast<ssize_t>(fromChild.size()));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_NE(parent, fromChild);
}

}  // namespace
}  // namespace mox::crypto
