#pragma once
// The brand emblem: the logo, clipped round inside a gold-rimmed disc, optionally surrounded by
// two thin gold rings whose opacity can be animated. Without the logo file a large gold "M"
// stands in.

#include <QPixmap>
#include <QWidget>

namespace mox::ui {

class BrandMark : public QWidget {
  Q_OBJECT
  Q_PROPERTY(qreal ringOpacity READ ringOpacity WRITE setRingOpacity)
 public:
  // `disc`: the rimmed disc's diameter; with `rings`, the widget is 1.6 × as wide for them.
  explicit BrandMark(int disc, bool rings, QWidget* parent = nullptr);

  qreal ringOpacity() const { return _ringOpacity; }
  void setRingOpacity(qreal value);
  bool hasLogo() const { return !_logo.isNull(); }

  static QString logoPath();
  // The logo, read from its file once for every mark and icon that shows it; null without it.
  static QPixmap logo();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _disc;
  bool _rings;
  qreal _ringOpacity = 1.0;
  QPixmap _logo;
};

}  // namespace mox::ui
