// The centred palm similarity that app and node share.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/biometrics/palm_match.h"

namespace mox::biometrics {
namespace {

// A unit template near the mean, as real ones are, moved along a direction of its own.
std::vector<double> palmLike(int seed) {
  std::vector<double> t(kPalmMeanTemplate.begin(), kPalmMeanTemplate.end());
  for (std::size_t i = 0; i < t.size(); ++i) t[i] += 0.02 * std::sin(seed * 1.7 + i * 0.37 * seed);
  double norm = 0;
  for (double x : t) norm += x * x;
  for (double& x : t) x /= std::sqrt(norm);
  return t;
}

std::vector<double> roundedAsSent(std::vector<double> t) {
  for (double& x : t) x = std::round(x * 10000) / 10000;
  return t;
}

TEST(PalmMatch, CentredSimilarity) {
  const auto a = palmLike(1);
  const auto b = palmLike(2);
  EXPECT_NEAR(palmSimilarity(a, a), 1.0, 1e-12);
  // Close to the mean, both look alike by plain cosine but not once centred.
  double plain = 0;
  for (std::size_t i = 0; i < a.size(); ++i) plain += a[i] * b[i];
  EXPECT_GT(plain, 0.95);
  EXPECT_LT(palmSimilarity(a, b), 0.5);
  // The same template sent again, at the four decimals the app sends, is a duplicate.
  EXPECT_GE(palmSimilarity(roundedAsSent(a), a), kPalmDuplicateSimilarity);
  // Scale does not matter; a template of no length compares as nothing.
  auto doubled = a;
  for (double& x : doubled) x *= 2;
  EXPECT_NEAR(palmSimilarity(doubled, a), 1.0, 1e-12);
  EXPECT_EQ(palmSimilarity(std::vector<double>(128, 0.0), a), 0.0);
  // Other lengths: plain cosine, or nothing when the lengths differ.
  EXPECT_NEAR(palmSimilarity({1, 0, 1}, {2, 0, 2}), 1.0, 1e-12);
  EXPECT_NEAR(palmSimilarity({1, 0}, {0, 1}), 0.0, 1e-12);
  EXPECT_EQ(palmSimilarity({1, 2, 3}, {1, 2}), 0.0);
  EXPECT_EQ(palmSimilarity({}, {}), 0.0);
}

}  // namespace
}  // namespace mox::biometrics
