#pragma once
// The reticle over the palm scan's camera view: green corner brackets with dashed edges around
// the detected palm, or, while no palm is in view, a faint frame that breathes with the pulse.

#include <QColor>
#include <QLineF>
#include <QSizeF>
#include <QWidget>

#include <optional>
#include <vector>

#include "biometrics/palm_image_engine.h"

class QPainter;
class QVariantAnimation;

namespace mox::screens {

struct SmartReticlePainter {
  static inline const QColor kBracket{0x69, 0xF0, 0xAE};
  static inline const QColor kDashColor{0x00, 0xFF, 0x9D};
  static constexpr double kArmShare = 0.22;
  static constexpr double kBracketWidth = 5;
  static constexpr double kDashWidth = 1.5;
  static constexpr double kDashLength = 8;
  static constexpr double kGap = 5;
  static constexpr double kIdleInset = 8;

  std::optional<sdk::DetectionResult::Rect> box;  // fractions of the frame
  bool palmInView = false;
  double pulse = 0;  // 0..1

  void paint(QPainter& painter, const QSizeF& size) const;
  bool shouldRepaint(const SmartReticlePainter& old) const;

  // The box in canvas units and its arms (22 % of its width and of its height).
  struct Placed {
    double l, t, r, b, h, v;
  };
  std::optional<Placed> placed(const QSizeF& size) const;
  // The eight bracket strokes for a canvas of `size` (empty when the idle frame is drawn).
  std::vector<QLineF> brackets(const QSizeF& size) const;
  // The opacity of the idle frame's white.
  double idleOpacity() const { return 0.15 + 0.1 * pulse; }
  // The dashes of a dashed line from `a` to `b`: 8 drawn, 5 skipped, the last piece cut at b.
  static std::vector<QLineF> dashes(QPointF a, QPointF b);
};

// The reticle as a layer over the camera view, repainted on every tick of the pulse. It also
// rounds the camera area's corners by covering them in the page's colour.
class ReticleView : public QWidget {
  Q_OBJECT
 public:
  explicit ReticleView(QWidget* parent = nullptr);
  void setDetection(std::optional<sdk::DetectionResult::Rect> box, bool palmInView);
  void setPulse(double pulse);
  const SmartReticlePainter& reticle() const { return _reticle; }

  static constexpr int kCornerRadius = 26;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SmartReticlePainter _reticle;
};

}  // namespace mox::screens
