#pragma once
// What one detection does to the palm scan: the hit counter that leads to the lock, the smoothed
// confidence that colours the guidance, the wrong-hand streaks and the guidance text itself. A
// pure function of the scan's fields, the detection and the time, so both ways of watching the
// camera (stream frames and still pictures) share it and tests can walk it frame by frame.

#include <QString>

#include <optional>

#include "biometrics/palm_image_engine.h"

namespace mox::screens {

// The side a detection reports; unknown while nothing is detected, and when the model tells no
// side at all.
enum class HandType { left, right, unknown };

struct ScanFields {
  QString handType = QStringLiteral("LEFT");  // the hand being enrolled
  bool steady = false;
  std::optional<qint64> scanStartedAt;  // ms since epoch
  bool locked = false;
  double lockProgress = 0;
  QString guidance;
  HandType detectedHand = HandType::unknown;
  double palmAngle = 0;
  int hits = 0;
  int wrongHandStreak = 0;
  int unsureHandStreak = 0;
  std::optional<sdk::DetectionResult::Rect> palmBox;
  bool palmInView = false;
};

struct ScanUpdate {
  ScanFields fields;
  bool hit = false;
  // The hit counter reached the lock with this detection.
  bool lock = false;
};

namespace scan {
constexpr double kSeenThreshold = 0.35;
constexpr double kHitThreshold = 0.4;
constexpr int kHitsToLock = 3;
constexpr double kUnsteadyFactor = 0.85;
constexpr double kProgressSmoothing = 0.4;
constexpr double kMissDecay = 0.85;
constexpr int kStreakLimit = 3;          // more than this many in a row
constexpr qint64 kNoLockHintMs = 9'000;  // more than this without a hit
constexpr int kBurstSize = 3;
// Above this the guidance line turns green.
constexpr double kGreenProgress = 0.7;
}  // namespace scan

ScanUpdate applyDetection(const ScanFields& fields,
                          const std::optional<sdk::DetectionResult>& detection, qint64 nowMs);

// "Fill the oval with your LEFT palm".
QString fillOvalText(const QString& handType);

}  // namespace mox::screens
