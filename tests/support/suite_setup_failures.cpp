// Linked into every test executable. When a suite's SetUpTestSuite fails, GoogleTest reports each
// of the suite's tests as skipped, and ctest, which reads "[  SKIPPED ]" in a test's output as a
// skip whatever its exit code, then lists a suite that could not even start (its node did not
// come up, say) as skipped rather than failed. Those tests are marked failed instead.

#include <gtest/gtest.h>

namespace {

class SuiteSetUpFailures : public ::testing::EmptyTestEventListener {
  // The suite is remembered from its start rather than asked of the UnitTest: a GTEST_SKIP
  // reports its result while GoogleTest holds the UnitTest's lock, so asking would deadlock.
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override { _suite = &suite; }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { _suite = nullptr; }

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.skipped() || _suite == nullptr) return;
    if (!_suite->ad_hoc_test_result().Failed()) return;
    ADD_FAILURE() << "not run: the set-up of " << _suite->name() << " failed (see above)";
  }

  const ::testing::TestSuite* _suite = nullptr;
};

const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpFailures);
  return true;
}();

}  // namespace
