// A suite whose set-up fails reports its tests as failed, so that ctest does not count them as
// skipped; a test that skips itself is still a skip.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace {

constexpr const char* kFailSetUp = "MOX_TEST_FAIL_SUITE_SET_UP";

// Fails its set-up only when the variable is set, in the run the tests below start.
class SuiteWhoseSetUpFails : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv(kFailSetUp) != nullptr) FAIL() << "set-up failed on purpose";
  }
};

TEST_F(SuiteWhoseSetUpFails, RunsWhenItsSetUpSucceeds) {}

// Skips only when the variable is set, in the run the tests below start.
TEST(SuiteThatSkips, SkipsOnRequest) {
  if (std::getenv(kFailSetUp) != nullptr) GTEST_SKIP() << "skipped on purpose";
}

// Runs this executable with the variable set; a run that hangs ends after 60 s.
std::pair<int, std::string> runSelf(const std::string& filter) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(kFailSetUp) + "=1 timeout 60 '" + self +
                              "' --gtest_filter=" + filter + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  return {::pclose(pipe), output};
}

TEST(SuiteSetUp, AFailedSetUpFailsTheSuitesTestsInsteadOfSkippingThem) {
  const auto [status, output] = runSelf("SuiteWhoseSetUpFails.*");
  EXPECT_NE(status, 0) << output;
  EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
  EXPECT_NE(output.find("[  FAILED  ] SuiteWhoseSetUpFails.RunsWhenItsSetUpSucceeds"),
            std::string::npos)
      << output;
}

TEST(SuiteSetUp, ASkippedTestIsStillASkip) {
  const auto [status, output] = runSelf("SuiteThatSkips.*");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  SKIPPED ] SuiteThatSkips.SkipsOnRequest"), std::string::npos)
      << output;
}

}  // namespace
