// Linked into every test executable. When a suite's SetUpTestSuite fails, GoogleTest reports each
// of the suite's tests as skipped, and ctest, which reads "[  SKIPPED ]" in a test's output as a
// skip whatever its exit code, then lists a suite that could not even start (its node did not
// come up, say) as skipped rather than failed. Those tests are marked failed instead.

#include <gtest/gtest.h>

namespace {

class SuiteSetUpFailures : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.skipped()) return;
    const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (suite == nullptr || !suite->ad_hoc_test_result().Failed()) return;
    ADD_FAILURE() << "not run: the set-up of " << suite->name() << " failed (see above)";
  }
};

const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpFailures);
  return true;
}();

}  // namespace
