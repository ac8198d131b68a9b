#pragma once
// A citizen's emblem, drawn from the palm name and the citizen ID: the adjective of the palm
// name picks a palette, the noun a motif, and a SHA-256 of "name|ID" the hue shift, gradient
// positions, proportions and ring count. The same name and ID always give the same picture;
// two citizens with the same palm name still differ. A text that is not a palm name gives a
// placeholder that still tells citizens apart: the ID's two first characters after "MOX-", as
// the app's letter avatars show them, in a colour the ID picks; without an ID an empty ring.
// Shown by the profile header (72 px) and the ID card sheet (80 px).

#include <QColor>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>

class QPainter;
class QRectF;

namespace mox::screens {

enum class PalmPalette { cool, warm, ethereal, vivid };
enum class PalmArchetype { wings, flow, fire, mountain, force, edge };

class PalmAvatarPainter {
 public:
  using Hash = std::array<std::uint8_t, 32>;
  using Colours = std::array<QColor, 4>;  // c0, c1 dark background; c2 motif; c3 outline

  // What a name and an ID draw; `placeholder` when the name is not a palm name.
  struct Look {
    bool placeholder = true;
    PalmPalette palette = PalmPalette::vivid;
    PalmArchetype archetype = PalmArchetype::edge;
    Hash hash{};
    Colours colours{};
    int rings = 0;
    // The placeholder's letters (empty without an ID); colours[2] is their ink.
    QString initials;
  };

  PalmAvatarPainter(QString palmName, QString citizenId);

  // Draws into the square whose side is the area's width, at the area's top-left.
  void paint(QPainter& painter, const QRectF& area) const;
  // Only a different name or ID changes the picture.
  bool shouldRepaint(const PalmAvatarPainter& previous) const;
  const Look& look() const { return _look; }

 private:
  friend struct PalmAvatarPainterTestAccess;

  static PalmPalette _paletteFor(const QString& adjective);
  static PalmArchetype _archetypeFor(const QString& noun);
  static Colours _colorsFor(PalmPalette palette, const Hash& hash);
  // Hue in degrees (taken modulo 360), saturation and lightness in 0..1; opaque.
  static QColor _hsl(int hue, double saturation, double lightness);

  void _drawArchetype(QPainter& painter, double s) const;
  void _drawWings(QPainter& painter, double s) const;
  void _drawFlow(QPainter& painter, double s) const;
  void _drawFire(QPainter& painter, double s) const;
  void _drawMountain(QPainter& painter, double s) const;
  void _drawForce(QPainter& painter, double s) const;
  void _drawEdge(QPainter& painter, double s) const;
  void _drawPlaceholder(QPainter& painter, double s) const;
  void _lookUpInitials();
  // a + (b - a) · h[k] / 255
  double _lerp(double a, double b, int k) const;

  QString _palmName;
  QString _citizenId;
  Look _look;
};

class PalmAvatar : public QWidget {
  Q_OBJECT
 public:
  PalmAvatar(QString palmName, QString citizenId, qreal size, QWidget* parent = nullptr);

  // Repaints only when the name or the ID differs.
  void setIdentity(const QString& palmName, const QString& citizenId);
  const PalmAvatarPainter& painter() const { return _painter; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PalmAvatarPainter _painter;
  qreal _size;
};

}  // namespace mox::screens
