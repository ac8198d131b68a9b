// The palm scan's detection update, frame by frame: the hit counter and the lock, the smoothed
// progress, the guidance rules and the wrong-hand streaks.

#include <gtest/gtest.h>

#include <vector>

#include "enrollment/scan_update.h"

namespace mox::screens {
namespace {

constexpr qint64 kStart = 1'700'000'000'000;

sdk::DetectionResult palm(double confidence, bool isRight = false, double margin = 0.5,
                          bool sideKnown = true) {
  sdk::DetectionResult d;
  d.confidence = confidence;
  d.isRight = isRight;
  d.rightScore = isRight ? confidence : confidence - margin;
  d.leftScore = isRight ? confidence - margin : confidence;
  d.handednessKnown = sideKnown;
  d.rect = {0.1, 0.2, 0.6, 0.8};
  d.angle = 0.25;
  return d;
}

ScanFields started(bool steady = true) {
  ScanFields f;
  f.steady = steady;
  f.scanStartedAt = kStart;
  f.guidance = fillOvalText(f.handType);
  return f;
}

struct Walk {
  ScanFields fields;
  std::vector<int> hits;
  std::vector<bool> locks;
};

// Applies `frames` one second apart from the start of the run (unless `stepMs` says otherwise).
Walk walk(ScanFields f, const std::vector<std::optional<sdk::DetectionResult>>& frames,
          qint64 stepMs = 100) {
  Walk w;
  qint64 now = kStart;
  for (const auto& frame : frames) {
    now += stepMs;
    auto update = applyDetection(f, frame, now);
    f = update.fields;
    if (update.lock) f.locked = true;
    w.hits.push_back(f.hits);
    w.locks.push_back(update.lock);
  }
  w.fields = f;
  return w;
}

TEST(ScanUpdate, AMissTakesOneHitBackAndThreeHitsLockOnTheFifthFrame) {
  const auto w = walk(started(), {palm(0.4), palm(0.4), std::nullopt, palm(0.4), palm(0.4)});
  EXPECT_EQ(w.hits, (std::vector<int>{1, 2, 1, 2, 3}));
  EXPECT_EQ(w.locks, (std::vector<bool>{false, false, false, false, true}));
  // Once locked, more hits do not lock again.
  auto again = applyDetection(w.fields, palm(0.9), kStart + 600);
  EXPECT_FALSE(again.lock);

  // A detection below 0.35 is a miss like none at all; the counter never goes below zero.
  const auto low = walk(started(), {palm(0.34), palm(0.2)});
  EXPECT_EQ(low.hits, (std::vector<int>{0, 0}));
  EXPECT_FALSE(low.fields.palmInView);
  EXPECT_FALSE(low.fields.palmBox.has_value());
}

TEST(ScanUpdate, ASeenButWeakPalmShowsItsBoxAndNeverLocks) {
  const auto w = walk(started(), std::vector<std::optional<sdk::DetectionResult>>(12, palm(0.38)));
  for (bool lock : w.locks) EXPECT_FALSE(lock);
  EXPECT_EQ(w.fields.hits, 0);
  EXPECT_TRUE(w.fields.palmInView);
  ASSERT_TRUE(w.fields.palmBox.has_value());
  EXPECT_DOUBLE_EQ(w.fields.palmBox->left, 0.1);
  EXPECT_DOUBLE_EQ(w.fields.palmBox->bottom, 0.8);
  EXPECT_GT(w.fields.lockProgress, 0.3);
  EXPECT_LT(w.fields.lockProgress, 0.38);
  EXPECT_DOUBLE_EQ(w.fields.palmAngle, 0.25);
}

TEST(ScanUpdate, SteadinessDecidesTheGuidanceAndWhereTheProgressSettles) {
  // The same confident palm, steady and moving (no hits counted, to stay clear of the lock).
  struct Case {
    bool steady;
    const char* guidance;
    double settles;
  };
  for (const Case& c : {Case{true, "Hold still — locking on...", 0.9},
                        Case{false, "Hold phone steady", 0.765}}) {
    auto f = started(c.steady);
    double previous = 0;
    for (int i = 0; i < 40; ++i) {
      f = applyDetection(f, palm(0.9), kStart + 100 * i).fields;
      f.hits = 0;
      EXPECT_GE(f.lockProgress, previous) << c.steady;
      previous = f.lockProgress;
    }
    EXPECT_EQ(f.guidance, QString::fromUtf8(c.guidance));
    EXPECT_NEAR(f.lockProgress, c.settles, 1e-6) << c.steady;
    EXPECT_LE(f.lockProgress, c.settles + 1e-12);
  }
  // One step: 0 + (0.9 × 0.85 − 0) × 0.4.
  EXPECT_NEAR(applyDetection(started(false), palm(0.9), kStart).fields.lockProgress, 0.306, 1e-12);
  // A miss fades the progress by 0.85.
  auto f = started();
  f.lockProgress = 0.5;
  EXPECT_NEAR(applyDetection(f, std::nullopt, kStart).fields.lockProgress, 0.425, 1e-12);
}

TEST(ScanUpdate, FourDetectionsOfTheOtherHandAskForTheChosenOne) {
  const QString ruleA =
      QStringLiteral("That looks like your RIGHT palm — double-tap to switch, or show your LEFT");
  struct Case {
    const char* name;
    int frames;
    double margin;
    bool sideKnown;
    bool ruleA;
  };
  for (const Case& c : {Case{"four reliable", 4, 0.5, true, true},
                        Case{"three reliable", 3, 0.5, true, false},
                        Case{"four unsure", 4, 0.1, true, true},
                        Case{"side unknown", 8, 0.5, false, false}}) {
    const auto w = walk(started(), std::vector<std::optional<sdk::DetectionResult>>(
                                       std::size_t(c.frames), palm(0.37, true, c.margin, c.sideKnown)));
    EXPECT_EQ(w.fields.guidance == ruleA, c.ruleA) << c.name << ": " << w.fields.guidance.toStdString();
    if (!c.sideKnown) {
      EXPECT_EQ(w.fields.detectedHand, HandType::unknown);
      EXPECT_EQ(w.fields.wrongHandStreak, 0);
      EXPECT_EQ(w.fields.unsureHandStreak, 0);
    }
  }
  // The chosen hand resets the streak; with RIGHT chosen the same frames are right.
  auto f = walk(started(), std::vector<std::optional<sdk::DetectionResult>>(3, palm(0.37, true))).fields;
  f = applyDetection(f, palm(0.37, false), kStart + 400).fields;
  EXPECT_EQ(f.wrongHandStreak, 0);
  auto right = started();
  right.handType = QStringLiteral("RIGHT");
  const auto w = walk(right, std::vector<std::optional<sdk::DetectionResult>>(5, palm(0.37, true)));
  EXPECT_EQ(w.fields.wrongHandStreak, 0);
  EXPECT_EQ(w.fields.detectedHand, HandType::right);
  EXPECT_EQ(w.fields.guidance, "Hold still — locking on...");
}

TEST(ScanUpdate, TenSecondsWithoutAHitSuggestBrighterLight) {
  const QString ruleB = QStringLiteral(
      "Not locking on — check it is your LEFT palm (double-tap to switch), and try brighter light");
  auto f = started();
  // Nine seconds in: not yet.
  f = applyDetection(f, palm(0.37), kStart + 9'000).fields;
  EXPECT_EQ(f.guidance, "Hold still — locking on...");
  f = applyDetection(f, palm(0.37), kStart + 10'000).fields;
  EXPECT_EQ(f.guidance, ruleB);
  // A counted hit ends the hint from the next frame on (the text is chosen before the count).
  f = applyDetection(f, palm(0.5), kStart + 10'100).fields;
  EXPECT_EQ(f.guidance, ruleB);
  f = applyDetection(f, palm(0.5), kStart + 10'200).fields;
  EXPECT_EQ(f.guidance, "Hold still — locking on...");
  // A miss always asks to fill the oval.
  f = applyDetection(f, std::nullopt, kStart + 10'200).fields;
  EXPECT_EQ(f.guidance, "Fill the oval with your LEFT palm");
}

}  // namespace
}  // namespace mox::screens
