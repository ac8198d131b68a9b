#include "enrollment/scan_update.h"

#include <algorithm>

namespace mox::screens {

QString fillOvalText(const QString& handType) {
  return QStringLiteral("Fill the oval with your %1 palm").arg(handType);
}

ScanUpdate applyDetection(const ScanFields& fields,
                          const std::optional<sdk::DetectionResult>& detection, qint64 nowMs) {
  ScanUpdate update{fields};
  ScanFields& f = update.fields;
  if (!detection || detection->confidence < scan::kSeenThreshold) {
    // A miss fades the progress and takes one hit back, so a single bad frame does not undo a
    // nearly finished lock.
    f.lockProgress = std::clamp(f.lockProgress * scan::kMissDecay, 0.0, 1.0);
    f.guidance = fillOvalText(f.handType);
    f.detectedHand = HandType::unknown;
    f.palmInView = false;
    f.palmBox.reset();
    f.wrongHandStreak = 0;
    f.unsureHandStreak = 0;
    f.hits = std::clamp(f.hits - 1, 0, scan::kHitsToLock);
    return update;
  }
  const auto& d = *detection;
  f.palmAngle = d.angle;
  // A model that tells no side scores both alike: its "side" would be noise, and calling every
  // right hand a left one (or the reverse) would send enrollees away with the wrong palm.
  if (!d.handednessKnown) {
    f.detectedHand = HandType::unknown;
  } else {
    f.detectedHand = d.isRight ? HandType::right : HandType::left;
  }
  const HandType chosen =
      f.handType == QLatin1String("RIGHT") ? HandType::right : HandType::left;
  const bool wrong = f.detectedHand != HandType::unknown && f.detectedHand != chosen;
  const bool reliable = d.handednessReliable();
  f.wrongHandStreak = wrong && reliable ? f.wrongHandStreak + 1 : 0;
  f.unsureHandStreak = wrong && !reliable ? f.unsureHandStreak + 1 : 0;

  const double shown = f.steady ? d.confidence : d.confidence * scan::kUnsteadyFactor;
  f.lockProgress = std::clamp(
      f.lockProgress + (shown - f.lockProgress) * scan::kProgressSmoothing, 0.0, 1.0);

  if (f.wrongHandStreak > scan::kStreakLimit || f.unsureHandStreak > scan::kStreakLimit) {
    const QString seen =
        f.detectedHand == HandType::right ? QStringLiteral("RIGHT") : QStringLiteral("LEFT");
    f.guidance = QStringLiteral("That looks like your %1 palm — double-tap to switch, or show "
                                "your %2")
                     .arg(seen, f.handType);
  } else if (f.scanStartedAt && nowMs - *f.scanStartedAt > scan::kNoLockHintMs && f.hits == 0) {
    f.guidance = QStringLiteral("Not locking on — check it is your %1 palm (double-tap to "
                                "switch), and try brighter light")
                     .arg(f.handType);
  } else if (f.steady) {
    f.guidance = QStringLiteral("Hold still — locking on...");
  } else {
    f.guidance = QStringLiteral("Hold phone steady");
  }
  f.palmInView = true;
  f.palmBox = d.rect;
  if (d.confidence >= scan::kHitThreshold) {
    update.hit = true;
    f.hits += 1;
    update.lock = f.hits >= scan::kHitsToLock && !f.locked;
  }
  return update;
}

}  // namespace mox::screens
