// The palm thresholds held to what generated palms measure: the node's duplicate similarity
// lies above every pair of different pictures yet catches a template sent again; palm unlock
// is offered only when second photographs of a palm score above every other picture; the
// empty-frame gate passes palms and textures and refuses flat frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "biometrics/palm_image_engine.h"
#include "common/biometrics/palm_match.h"
#include "palm_separation.h"

namespace mox::biometrics {
namespace {

using tools::crossClassMax;
using tools::summarise;

// A threshold of at least the unlock floor, above every pair that must not match, that still
// accepts at least half of the second photographs.
bool separates(tools::SimilarityRows& rows) {
  const double median = summarise(rows["same palm"]).median;
  return median > crossClassMax(rows) && median >= kPalmUnlockSimilarity;
}

TEST(PalmThresholds, HoldToTheMeasuredSeparation) {
  auto separation = tools::measureSeparation(4, 1, QStringLiteral(MOX_PALM_FIXTURES));
  ASSERT_EQ(separation.centred["same palm"].size(), 4u * 21u);

  // A stranger is never refused; the same template sent again always is.
  EXPECT_GT(kPalmDuplicateSimilarity, crossClassMax(separation.centred));
  for (auto sent : separation.baseTemplates) {
    const auto original = sent;
    for (double& x : sent) x = std::round(x * 10000) / 10000;
    EXPECT_GE(palmSimilarity(sent, original), kPalmDuplicateSimilarity);
  }
  // Neither measure separates on these palms, so palm unlock stays off.
  EXPECT_EQ(kPalmUnlockOffered, separates(separation.centred));
  EXPECT_FALSE(separates(separation.plain));
  EXPECT_GE(kPalmUnlockSimilarity, 0.75);
  // Centring is what leaves the duplicate check room: plain cosine puts different palms close
  // to identical.
  EXPECT_GT(crossClassMax(separation.plain), 0.95);
  EXPECT_LT(crossClassMax(separation.centred), 0.8);

  // The crease gate.
  for (const char* kind : {"palm", "texture", "noise"}) {
    for (double count : separation.creaseCounts[kind]) {
      EXPECT_FALSE(sdk::PalmImageEngine::isTooBlurry({{}, int(count)})) << kind << " " << count;
    }
  }
  for (double count : separation.creaseCounts["flat"]) {
    EXPECT_TRUE(sdk::PalmImageEngine::isTooBlurry({{}, int(count)})) << count;
  }
}

}  // namespace
}  // namespace mox::biometrics
