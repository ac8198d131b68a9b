// A suite whose set-up fails reports its tests as failed, so that ctest does not count them as
// skipped.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kFailSetUp = "MOX_TEST_FAIL_SUITE_SET_UP";

// Fails its set-up only when the variable is set, in the run the test below starts.
class SuiteWhoseSetUpFails : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv(kFailSetUp) != nullptr) FAIL() << "set-up failed on purpose";
  }
};

TEST_F(SuiteWhoseSetUpFails, RunsWhenItsSetUpSucceeds) {}

TEST(SuiteSetUp, AFailedSetUpFailsTheSuitesTestsInsteadOfSkippingThem) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(kFailSetUp) + "=1 '" + self +
                              "' --gtest_filter=SuiteWhoseSetUpFails.* 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  const int status = ::pclose(pipe);
  EXPECT_NE(status, 0) << output;
  EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
  EXPECT_NE(output.find("[  FAILED  ] SuiteWhoseSetUpFails.RunsWhenItsSetUpSucceeds"),
            std::string::npos)
      << output;
}

}  // namespace
