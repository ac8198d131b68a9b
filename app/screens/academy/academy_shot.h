#pragma once
// A screenshot of the app as a card of the academy's visual tour: a title with a platform
// badge, an optional caption, the picture in a device-like frame with numbered markers on it,
// and a legend that explains each marker. It keeps no state; a picture that cannot be loaded
// leaves a "screenshot" placeholder with the markers and the legend in place.

#include <QColor>
#include <QFrame>
#include <QImage>
#include <QRectF>
#include <QString>

#include <vector>

namespace mox::screens {

struct ShotMarker {
  double x;  // 0 to 1 of the picture's width, from the left
  double y;  // 0 to 1 of the picture's height, from the top
  QString label;
};

struct ShotEntry {
  QString file;  // in the app's assets/academy_shots/
  double aspect;  // width / height
  QString title;
  QString caption;  // empty: none
  QString platform;
  std::vector<ShotMarker> markers;
};

// The framed picture: the picture area W × H (W the width given, at most the maximum; H = W /
// aspect) inside a frame of kFrame units on every side, with the markers drawn on it.
class FramedShot : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kFrame = 5;
  static constexpr int kMarker = 32;

  FramedShot(const ShotEntry& entry, double maxWidth, QWidget* parent = nullptr);

  // The picture area's size for `available` units of width.
  static QSizeF areaFor(double available, double aspect, double maxWidth);
  // Marker `index` (from 0) in an area of `area`: a disc centred on its point, pushed inside.
  static QRectF markerRect(const ShotMarker& marker, QSizeF area);

  QSizeF area() const;
  bool placeholder() const { return _picture.isNull(); }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ShotEntry _entry;
  double _maxWidth;
  QImage _picture;
};

class AcademyShot : public QFrame {
  Q_OBJECT
 public:
  static constexpr double kMaxWidth = 340;

  explicit AcademyShot(ShotEntry entry, QWidget* parent = nullptr);

  // Where the tour's pictures are: the assets beside the executable.
  static QString folder();
  // Mint for a full node's badge, gold otherwise.
  static QColor badgeColor(const QString& platform);

  // Names the card (its look is keyed on its name).
  void rename(const QString& name);
  const ShotEntry& entry() const { return _entry; }
  FramedShot* framed() const { return _framed; }

 private:
  ShotEntry _entry;
  FramedShot* _framed = nullptr;
};

}  // namespace mox::screens
