/*
 * Checks the sink that diagnostic lines go to and the millisecond clock. The fixture installs a
 * sink that collects lines, and because setDiagSink returns the sink it replaces, a test can put
 * in another one and then go back to the capture. TearDown restores the sink that was there
 * before.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/util/diag.h"
#include "common/util/time.h"

namespace {

using mox::util::diag;
using mox::util::setDiagSink;

// Installs a capturing sink for one test and puts the previous one back.
class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _previous = setDiagSink([this](std::string_view line) {
      // The sink can run on several threads at once, and the vector needs the lock.
      std::lock_guard lock(_mutex);
      lines.emplace_back(line);
    });
  }
  void TearDown() override { setDiagSink(_previous); }

  std::vector<std::string> lines;

 private:
  std::mutex _mutex;
  mox::util::DiagSink _previous;
};

TEST_F(DiagTest, SinkGetsOneLinePerCall) {
  diag("[RELAY] connected");
  // Each line break becomes one space, so "\r " ends up as two, and a message cannot forge a
  // second line.
  diag("[EVIL] first\nforged second\r line");
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[RELAY] connected", "[EVIL] first forged second  line"}));
}

TEST_F(DiagTest, ConcurrentCallersLoseNoLine) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) diag("[T] line");
    });
  }
  // The size is read without the mutex, so all writers must have finished first.
  for (auto& th : threads) th.join();
  EXPECT_EQ(lines.size(), 800u);
}

TEST_F(DiagTest, ThrowingSinkDoesNotEscapeAndSinksCanBeSwapped) {
  auto capture = setDiagSink([](std::string_view) { throw std::runtime_error("sink broke"); });
  EXPECT_NO_THROW(diag("[X] lost"));
  setDiagSink(capture);
  diag("[X] kept");
  EXPECT_EQ(lines, std::vector<std::string>{"[X] kept"});
}

TEST_F(DiagTest, EmptySinkRestoresStderr) {
  auto capture = setDiagSink({});
  testing::internal::CaptureStderr();
  diag("[D] to stderr");
  const std::string written = testing::internal::GetCapturedStderr();
  setDiagSink(capture);
  // The newline is added on the way to stderr; a sink gets the line without it.
  EXPECT_EQ(written, "[D] to stderr\n");
  EXPECT_TRUE(lines.empty());
}

TEST(Time, NowMsIsWallClockMilliseconds) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto now = mox::util::nowMs();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
