/*
 * Turns a name and an ID into a fixed picture and paints it. PalmAvatarPainter's constructor
 * settles the whole look once: a valid name yields palette, motif, colours and ring count, while
 * other input yields initials or nothing. Painting only reads that look, so it can be repeated at
 * different sizes with the same result. It stacks background, sheen, motif, rings and glows in
 * that order, and the motif methods take their proportions from hash bytes through _lerp.
 * PalmAvatar wraps the painter in a widget, clips it to rounded corners and swaps it whole when
 * the identity changes.
 */
#include "screens/biometrics/palm_avatar.h"

#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "common/crypto/crypto.h"
#include "messaging/palm_name_engine.h"

namespace mox::screens {
namespace {

constexpr double kPi = std::numbers::pi;
// A share of the side, so the shape is the same at each size: a side of 80 gives a corner radius
// of 17.6.
constexpr double kCornerRadius = 0.22;

QColor withAlpha(QColor colour, int alpha) {
  colour.setAlpha(std::clamp(alpha, 0, 255));
  return colour;
}

QPen pen(const QColor& colour, double width, bool round) {
  QPen p(colour, width);
  p.setCapStyle(round ? Qt::RoundCap : Qt::FlatCap);
  return p;
}

// Blurs a premultiplied ARGB picture in place with a Gaussian of `sigma` pixels, one direction
// at a time; the kernel reaches three sigmas and sees transparency beyond the edges.
void gaussianBlur(QImage& image, double sigma) {
  if (sigma <= 0) return;
  // A sigma of 3 gives a radius of 9 and so 19 weights.
  const int radius = static_cast<int>(std::ceil(3 * sigma));
  std::vector<double> kernel(2 * radius + 1);
  double total = 0;
  for (int i = -radius; i <= radius; ++i) {
    total += kernel[i + radius] = std::exp(-(i * i) / (2 * sigma * sigma));
  }
  // Scales the weights to a sum of 1, so that an evenly filled area keeps its value.
  for (double& k : kernel) k /= total;
  const int w = image.width();
  const int h = image.height();
  std::vector<double> buffer(std::size_t(w) * h * 4);
  // Reads the whole image into the buffer before writing back, since a pixel written early would
  // be read again, already blurred, by its neighbours. Blurring rows and then columns equals the
  // square kernel at far less cost: with radius 9, 38 reads per pixel instead of 361.
  auto pass = [&](bool horizontal) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Alpha comes first here and in the buffer, unlike the argument order of qRgba below.
        double sum[4] = {0, 0, 0, 0};
        for (int i = -radius; i <= radius; ++i) {
          const int sx = horizontal ? x + i : x;
          const int sy = horizontal ? y : y + i;
          if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
          const QRgb p = reinterpret_cast<const QRgb*>(image.constScanLine(sy))[sx];
          const double k = kernel[i + radius];
          sum[0] += k * qAlpha(p);
          sum[1] += k * qRed(p);
          sum[2] += k * qGreen(p);
          sum[3] += k * qBlue(p);
        }
        std::copy_n(sum, 4, &buffer[(std::size_t(y) * w + x) * 4]);
      }
    }
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < w; ++x) {
        const double* v = &buffer[(std::size_t(y) * w + x) * 4];
        auto c = [](double value) {
          return std::clamp(static_cast<int>(std::lround(value)), 0, 255);
        };
        const int a = c(v[0]);
        // Premultiplied: no channel above the alpha.
        row[x] = qRgba(std::min(c(v[1]), a), std::min(c(v[2]), a), std::min(c(v[3]), a), a);
      }
    }
  };
  pass(true);
  pass(false);
}

// A filled circle of `colour`, blurred, drawn over the square of side s.
void blurredCircle(QPainter& painter, double s, double radius, const QColor& colour, double sigma) {
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // The layer is measured in device pixels to stay sharp on dense screens: a side of 80 at ratio 2
  // gives 160 by 160. Sigma is multiplied by the same ratio below, so the blur keeps its apparent
  // width.
  const int side = static_cast<int>(std::ceil(s * ratio));
  if (side <= 0) return;
  QImage layer(side, side, QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    // The inner block ends this painter before the blur reads and writes the pixels directly.
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(ratio, ratio);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QPointF(s / 2, s / 2), radius, radius);
  }
  gaussianBlur(layer, sigma * ratio);
  // Set only after drawing: a painter opened on an image that already has a ratio applies it
  // itself, and with the scale call above the circle would be enlarged twice.
  layer.setDevicePixelRatio(ratio);
  painter.drawImage(QPointF(0, 0), layer);
}

void circle(QPainter& painter, QPointF centre, double radius, const QPen& stroke) {
  painter.setPen(stroke);
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(centre, radius, radius);
}

void disc(QPainter& painter, QPointF centre, double radius, const QColor& fill) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawEllipse(centre, radius, radius);
}

void fillAndStroke(QPainter& painter, const QPainterPath& path, const QColor& fill,
                   const QPen& stroke) {
  painter.fillPath(path, fill);
  painter.strokePath(path, stroke);
}

}  // namespace

PalmAvatarPainter::PalmAvatarPainter(QString palmName, QString citizenId)
    : _palmName(std::move(palmName)), _citizenId(std::move(citizenId)) {
  // The look starts out as a placeholder, so both early returns need only add initials and colours
  // to it.
  if (_palmName.isEmpty() || !sdk::PalmNameEngine::isValidPalmName(_palmName)) {
    _lookUpInitials();
    return;
  }
  QString adjective;
  // The first adjective that begins the name wins, so the list's order matters if one word starts
  // another. What follows must match a noun exactly: if the list holds "Frost", then "FrostHawk"
  // leaves "Hawk", which gives the cool palette and wings.
  for (const auto word : sdk::PalmNameEngine::adjectives) {
    const QString candidate = QString::fromLatin1(word.data(), qsizetype(word.size()));
    if (_palmName.startsWith(candidate)) {
      adjective = candidate;
      break;
    }
  }
  const QString noun = _palmName.mid(adjective.size());
  if (adjective.isEmpty() || noun.isEmpty()) {
    _lookUpInitials();
    return;
  }
  // The separator keeps the two parts apart: without it, "ab" with "c" would hash like "a" with
  // "bc". The ID goes in as given, so a change in its case or spacing changes the emblem, unlike
  // the placeholder, which trims and capitalises first.
  const auto digest =
      crypto::sha256(crypto::asBytes((_palmName + QLatin1Char('|') + _citizenId).toStdString()));
  std::copy_n(digest.begin(), 32, _look.hash.begin());
  _look.placeholder = false;
  _look.palette = _paletteFor(adjective);
  _look.archetype = _archetypeFor(noun);
  _look.colours = _colorsFor(_look.palette, _look.hash);
  // The two lowest bits give 0 to 3, hence 3 to 6 rings.
  _look.rings = (_look.hash[20] & 3) + 3;
}

void PalmAvatarPainter::_lookUpInitials() {
  // The letters after the "MOX-" prefix, as the exchange's and the contacts' avatars use; an ID
  // without the prefix gives its own first letters or digits.
  QString id = _citizenId.trimmed().toUpper();
  if (id.startsWith(QLatin1String("MOX-"))) id = id.mid(4);
  // Other characters are skipped rather than ending the search: " mox-a1b2" gives "A1", and "7-k"
  // gives "7K".
  for (const QChar c : id) {
    if (c.isLetterOrNumber()) _look.initials += c;
    if (_look.initials.size() == 2) break;
  }
  // The colours stay unset here; _drawPlaceholder does not read them when there are no initials.
  if (_look.initials.isEmpty()) return;
  const auto digest = crypto::sha256(crypto::asBytes(_citizenId.trimmed().toUpper().toStdString()));
  std::copy_n(digest.begin(), 32, _look.hash.begin());
  // Two bytes make a number up to 65535 before the modulo, so the full circle of hues can be
  // reached, which one byte could not do. Bytes 2 and 0 give 512 and so hue 152.
  const int hue = (_look.hash[0] << 8 | _look.hash[1]) % 360;
  _look.colours = {QColor::fromRgba(0xFF0D1F35), QColor::fromRgba(0xFF0D1F35),
                   _hsl(hue, 0.70, 0.72), _hsl(hue, 0.45, 0.36)};
}

bool PalmAvatarPainter::shouldRepaint(const PalmAvatarPainter& previous) const {
  return previous._palmName != _palmName || previous._citizenId != _citizenId;
}

PalmPalette PalmAvatarPainter::_paletteFor(const QString& adjective) {
  static const QStringList cool = {"Still", "Frost",  "Cold", "Clear", "Calm",
                                   "Lone",  "Silent", "Bare", "Deep"};
  static const QStringList warm = {"Bold",  "Iron", "Fierce", "Wild",
                                   "Ember", "Dark", "Stark",  "Grim"};
  static const QStringList ethereal = {"Bright", "Dawn", "Dusk",  "Stone",
                                       "Ash",    "Free", "Whole", "Tide"};
  // Matching is by whole word and case. An adjective in none of the lists still gets a palette,
  // the vivid one; _archetypeFor falls back to edge in the same way. Some words are in lists of
  // both methods: "Ember" is warm as an adjective and fire as a noun.
  if (cool.contains(adjective)) return PalmPalette::cool;
  if (warm.contains(adjective)) return PalmPalette::warm;
  if (ethereal.contains(adjective)) return PalmPalette::ethereal;
  return PalmPalette::vivid;
}

PalmArchetype PalmAvatarPainter::_archetypeFor(const QString& noun) {
  static const QStringList wings = {"Hawk", "Crow", "Heron", "Kite", "Drake"};
  static const QStringList flow = {"Tide", "River", "Shore", "Veil",
                                   "Mist", "Reed",  "Fern",  "Coil"};
  static const QStringList fire = {"Flame", "Ember", "Forge", "Ash", "Gale"};
  static const QStringList mountain = {"Ridge", "Peak",  "Dune",  "Vale",
                                       "Spire", "Crest", "Birch", "Prism"};
  static const QStringList force = {"Storm", "Rift", "Thorn", "Flint"};
  if (wings.contains(noun)) return PalmArchetype::wings;
  if (flow.contains(noun)) return PalmArchetype::flow;
  if (fire.contains(noun)) return PalmArchetype::fire;
  if (mountain.contains(noun)) return PalmArchetype::mountain;
  if (force.contains(noun)) return PalmArchetype::force;
  return PalmArchetype::edge;
}

PalmAvatarPainter::Colours PalmAvatarPainter::_colorsFor(PalmPalette palette, const Hash& hash) {
  struct Hsl {
    int hue;
    double s, l;
  };
  // Rows are picked by the integer value of PalmPalette, so their order must follow the enum, and
  // a new palette needs a row here or the lookup runs past the table.
  static constexpr Hsl kTable[4][4] = {
      {{200, 0.70, 0.18}, {215, 0.55, 0.28}, {185, 1.00, 0.65}, {200, 0.30, 0.90}},  // cool
      {{15, 0.80, 0.16}, {30, 0.75, 0.26}, {40, 1.00, 0.65}, {5, 0.30, 0.95}},       // warm
      {{270, 0.55, 0.14}, {290, 0.50, 0.24}, {295, 0.90, 0.72}, {255, 0.25, 0.95}},  // ethereal
      {{162, 0.60, 0.12}, {175, 0.55, 0.22}, {150, 1.00, 0.55}, {160, 0.15, 0.95}},  // vivid
  };
  // Gives -16 to 15 degrees, the same for the four colours so that their contrast holds. A hue of
  // 5 shifted by -16 becomes -11, which _hsl turns into 349.
  const int shift = (hash[0] & 31) - 16;
  Colours out;
  for (int i = 0; i < 4; ++i) {
    const Hsl& c = kTable[static_cast<int>(palette)][i];
    out[i] = _hsl(c.hue + shift, c.s, c.l);
  }
  return out;
}

QColor PalmAvatarPainter::_hsl(int hue, double saturation, double lightness) {
  double h = std::fmod(double(hue), 360.0);
  // fmod keeps the sign of its input, so negative hues are lifted here. The sector below is then 0
  // to 5, and default stands for 5.
  if (h < 0) h += 360.0;
  // Here c is the spread between the strongest and weakest channel, x the middle one and m the
  // amount added to each. Hue 200, saturation 0.70 and lightness 0.18 give c 0.252, x 0.168 and m
  // 0.054 in sector 3, so the colour is (14, 57, 78).
  const double c = (1 - std::abs(2 * lightness - 1)) * saturation;
  const double x = c * (1 - std::abs(std::fmod(h / 60, 2.0) - 1));
  const double m = lightness - c / 2;
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(h / 60)) {
    case 0:
      r = c, g = x;
      break;
    case 1:
      r = x, g = c;
      break;
    case 2:
      g = c, b = x;
      break;
    case 3:
      g = x, b = c;
      break;
    case 4:
      r = x, b = c;
      break;
    default:
      r = c, b = x;
      break;
  }
  auto channel = [m](double v) {
    return std::clamp(static_cast<int>(std::round((v + m) * 255)), 0, 255);
  };
  return QColor(channel(r), channel(g), channel(b), 255);
}

double PalmAvatarPainter::_lerp(double a, double b, int k) const {
  // Byte 0 gives a and 255 gives b; k must be below 32. Between 0.30 and 0.45, a byte of 51 is a
  // fifth of the way and gives 0.33.
  return a + (b - a) * _look.hash[k] / 255.0;
}

void PalmAvatarPainter::paint(QPainter& painter, const QRectF& area) const {
  const double s = area.width();
  // The drawing helpers leave pen, brush and font changed, so both exits must restore. Nothing is
  // clipped here, although wing tips and outer rings reach past the square; the caller has to set
  // a clip, as paintEvent does.
  painter.save();
  painter.translate(area.topLeft());
  painter.setRenderHint(QPainter::Antialiasing);
  if (_look.placeholder) {
    _drawPlaceholder(painter, s);
    painter.restore();
    return;
  }
  const auto& h = _look.hash;
  const auto& c = _look.colours;
  const QPointF centre(s / 2, s / 2);
  const QRectF square(0, 0, s, s);

  // Offsets run from -0.3 to 0.3 on a scale where -1 and 1 are the edges, which puts the light
  // centre between 0.35 and 0.65 of the side.
  const double ax = h[4] / 255.0 * 0.6 - 0.3;
  const double ay = h[5] / 255.0 * 0.6 - 0.3;
  QRadialGradient background(QPointF((1 + ax) * s / 2, (1 + ay) * s / 2), 0.85 * s);
  background.setColorAt(0, c[1]);
  background.setColorAt(1, c[0]);
  painter.fillRect(square, background);

  const double theta = h[6] / 255.0 * 2 * kPi;
  // The gradient runs through the centre at angle theta and is transparent at both ends, so it
  // shows as a soft band with no hard border.
  QLinearGradient sheen(
      QPointF((1 + 0.8 * std::cos(theta)) * s / 2, (1 + 0.8 * std::sin(theta)) * s / 2),
      QPointF((1 - 0.8 * std::cos(theta)) * s / 2, (1 - 0.8 * std::sin(theta)) * s / 2));
  sheen.setColorAt(0, withAlpha(c[1], 0));
  sheen.setColorAt(0.5, withAlpha(c[1], 100));
  sheen.setColorAt(1, withAlpha(c[1], 0));
  painter.fillRect(square, sheen);

  _drawArchetype(painter, s);

  // Radii grow from 0.28 of the side in steps of 0.085. The fourth, 0.535, is already past the
  // half side and shows only as arcs in the corners.
  for (int i = 0; i < _look.rings; ++i) {
    circle(painter, centre, (0.28 + 0.085 * i) * s, pen(withAlpha(c[3], 18 + 4 * i), 0.6, false));
  }
  // The sigmas 6 and 3 and the ring pen of 0.6 are not multiplied by s, so on a smaller avatar the
  // glows look relatively wider. They come after the motif in order to lie on top of it.
  blurredCircle(painter, s, 0.42 * s, withAlpha(c[2], 35), 6);
  circle(painter, centre, 0.40 * s, pen(withAlpha(c[2], 70), 0.025 * s, false));
  blurredCircle(painter, s, 0.10 * s, withAlpha(c[2], 180), 3);
  disc(painter, centre, 0.065 * s, withAlpha(c[3], 230));
  painter.restore();
}

void PalmAvatarPainter::_drawArchetype(QPainter& painter, double s) const {
  switch (_look.archetype) {
    case PalmArchetype::wings:
      return _drawWings(painter, s);
    case PalmArchetype::flow:
      return _drawFlow(painter, s);
    case PalmArchetype::fire:
      return _drawFire(painter, s);
    case PalmArchetype::mountain:
      return _drawMountain(painter, s);
    case PalmArchetype::force:
      return _drawForce(painter, s);
    case PalmArchetype::edge:
      return _drawEdge(painter, s);
  }
}

void PalmAvatarPainter::_drawWings(QPainter& painter, double s) const {
  const QColor& c2 = _look.colours[2];
  const double cx = s / 2, cy = s / 2;
  const double g = _lerp(0.30, 0.45, 10) * s;
  const double t = _lerp(0.12, 0.22, 9) * s;
  const double r = _lerp(0.55, 0.72, 8) * s;
  for (const double side : {-1.0, 1.0}) {  // left wing first
    QPainterPath wing(QPointF(cx, cy));
    // The first curve rises over the top to the tip, the second returns underneath to just below
    // the centre; side mirrors only the x values.
    wing.quadTo(QPointF(cx + side * g, cy - 1.3 * t), QPointF(cx + side * r, cy + 0.4 * t));
    wing.quadTo(QPointF(cx + side * 0.7 * g, cy - 0.3 * t), QPointF(cx, cy + 0.2 * t));
    wing.closeSubpath();
    fillAndStroke(painter, wing, withAlpha(c2, 35), pen(withAlpha(c2, 100), 0.055 * s, true));
  }
}

void PalmAvatarPainter::_drawFlow(QPainter& painter, double s) const {
  const QColor& c2 = _look.colours[2];
  const double cx = s / 2, cy = s / 2;
  const double a = _lerp(0.22, 0.35, 8) * s;
  const double offset = _lerp(-0.08, 0.08, 9) * s;
  for (int i = 0; i < 4; ++i) {
    // The four rows sit at -0.15, -0.05, 0.05 and 0.15 of the side around the centre, then shift
    // together by the offset. Their alpha falls from 120 to 54.
    const double y = cy + (i - 1.5) * 0.1 * s + offset;
    QPainterPath wave(QPointF(cx - 0.38 * s, y));
    wave.cubicTo(QPointF(cx - 0.12 * s, y - a), QPointF(cx + 0.12 * s, y + a),
                 QPointF(cx + 0.38 * s, y));
    painter.strokePath(wave, pen(withAlpha(c2, 120 - 22 * i), 0.04 * s, true));
  }
}

void PalmAvatarPainter::_drawFire(QPainter& painter, double s) const {
  const QColor& c2 = _look.colours[2];
  const QColor& c3 = _look.colours[3];
  const double cx = s / 2, cy = s / 2;
  const double w = _lerp(0.22, 0.30, 9) * s;
  const double k = _lerp(-0.06, 0.06, 10) * s;
  const double yb = cy + 0.22 * s;
  for (const int i : {-1, 0, 1}) {
    const double height = _lerp(0.38, 0.52, 8) * s * (i == 0 ? 1.0 : 0.72);
    const double x = cx + 0.65 * i * w;
    const double yc = yb - 0.55 * height;
    // k enters the two base corners with opposite signs, so a positive k narrows the flame by 2k
    // besides moving its tip by 0.3k. Even at the smallest w and largest k the base stays 0.122 of
    // the side wide.
    QPainterPath flame(QPointF(x - 0.55 * w + k, yb));
    flame.quadTo(QPointF(x - 0.35 * w + k, yc), QPointF(x + 0.3 * k, yb - height));
    flame.quadTo(QPointF(x + 0.35 * w - k, yc), QPointF(x + 0.55 * w - k, yb));
    flame.closeSubpath();
    fillAndStroke(painter, flame, withAlpha(c2, i == 0 ? 130 : 80),
                  pen(withAlpha(c3, i == 0 ? 170 : 120), 0.025 * s, true));
  }
}

void PalmAvatarPainter::_drawMountain(QPainter& painter, double s) const {
  const QColor& c2 = _look.colours[2];
  const QColor& c3 = _look.colours[3];
  const double cx = s / 2, cy = s / 2;
  for (const int n : {2, 1, 0}) {  // back to front
    // For n = 2 the triangle is 0.56 of full size, sits 0.12 of the side lower and has fill alpha
    // 130; the front one is full size with alpha 60, so those behind show through.
    const double q = 1 - 0.22 * n;
    const double dy = 0.06 * n * s;
    const double yb = cy + 0.22 * s;
    const QPointF peak(cx + _lerp(-0.08, 0.08, 10) * s * (1 - 0.3 * n),
                       yb - _lerp(0.40, 0.55, 8) * s * q + dy);
    const double hw = _lerp(0.46, 0.58, 9) * s * q * 0.85;
    QPainterPath triangle(peak);
    triangle.lineTo(cx + hw, yb + dy);
    triangle.lineTo(cx - hw, yb + dy);
    triangle.closeSubpath();
    fillAndStroke(painter, triangle, withAlpha(c2, 35 * n + 60),
                  pen(withAlpha(c3, 35 * n + 90), 0.018 * s, false));
  }
}

void PalmAvatarPainter::_drawForce(QPainter& painter, double s) const {
  const QColor& c2 = _look.colours[2];
  const double cx = s / 2, cy = s / 2;
  // Gives 6 to 9 spokes. The outer ends are turned by 9 to 36 degrees against the inner ones,
  // which makes the figure look as if it spins.
  const int m = (_look.hash[8] & 3) + 6;
  const double inner = _lerp(0.10, 0.18, 10) * s;
  const double outer = _lerp(0.32, 0.42, 9) * s;
  const double twist = _lerp(0.05, 0.20, 11) * kPi;
  for (int i = 0; i < m; ++i) {
    const double phi = 2 * kPi * i / m;
    painter.setPen(pen(withAlpha(c2, i % 2 == 0 ? 115 : 85), 0.04 * s, true));
    painter.drawLine(
        QPointF(cx + inner * std::cos(phi), cy + inner * std::sin(phi)),
        QPointF(cx + outer * std::cos(phi + twist), cy + outer * std::sin(phi + twist)));
  }
}

void PalmAvatarPainter::_drawEdge(QPainter& painter, double s) const {
  const QColor& c2 = _look.colours[2];
  const QColor& c3 = _look.colours[3];
  const double cx = s / 2, cy = s / 2;
  // The mask leaves 0 or 2, so the star has 6 or 8 points, never 7.
  const int p = 6 + (_look.hash[8] & 2);
  const double outer = _lerp(0.35, 0.44, 9) * s;
  const double inner = _lerp(0.14, 0.22, 10) * s;
  const double turn = _lerp(0, kPi / 6, 11);
  auto star = [&](double extraTurn, double scale) {
    QPainterPath path;
    for (int j = 0; j < 2 * p; ++j) {
      const double angle = j * kPi / p + turn + extraTurn;
      const double radius = (j % 2 == 0 ? outer : inner) * scale;
      const QPointF corner(cx + radius * std::cos(angle), cy + radius * std::sin(angle));
      // A new path starts at the origin, so beginning with lineTo would add a stray corner at the
      // top left.
      if (j == 0) {
        path.moveTo(corner);
      } else {
        path.lineTo(corner);
      }
    }
    path.closeSubpath();
    return path;
  };
  fillAndStroke(painter, star(0, 1), withAlpha(c2, 85), pen(withAlpha(c3, 130), 0.025 * s, false));
  // A turn of kPi / p is one corner step, so the points of the small star face the notches of the
  // large one.
  painter.fillPath(star(kPi / p, 0.58), withAlpha(c2, 50));
}

void PalmAvatarPainter::_drawPlaceholder(QPainter& painter, double s) const {
  painter.fillRect(QRectF(0, 0, s, s), QColor::fromRgba(0xFF0D1F35));
  const QPointF centre(s / 2, s / 2);
  if (_look.initials.isEmpty()) {
    circle(painter, centre, 0.38 * s, pen(QColor::fromRgba(0xFF1A3050), 0.03 * s, false));
    disc(painter, centre, 0.10 * s, QColor::fromRgba(0xFF2A5070));
    return;
  }
  circle(painter, centre, 0.38 * s, pen(_look.colours[3], 0.03 * s, false));
  QFont font = painter.font();
  // Qt refuses pixel sizes of 0 or less, hence the lower bound for tiny avatars; a side of 80
  // gives 24.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(0.30 * s))));
  font.setWeight(QFont::Bold);
  painter.setFont(font);
  painter.setPen(_look.colours[2]);
  painter.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, _look.initials);
}

PalmAvatar::PalmAvatar(QString palmName, QString citizenId, qreal size, QWidget* parent)
    : QWidget(parent), _painter(std::move(palmName), std::move(citizenId)), _size(size) {
  setObjectName(QStringLiteral("palmAvatar"));
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TranslucentBackground);
}

void PalmAvatar::setIdentity(const QString& palmName, const QString& citizenId) {
  // The new painter is complete before the comparison, so name, ID and look are replaced together
  // and cannot disagree.
  PalmAvatarPainter next(palmName, citizenId);
  if (!next.shouldRepaint(_painter)) return;
  _painter = std::move(next);
  update();
}

QSize PalmAvatar::sizeHint() const {
  // Rounded up so that a fractional size is not cut off: 72.5 gives a widget of 73, while
  // paintEvent still draws at 72.5.
  const int side = static_cast<int>(std::ceil(_size));
  return {side, side};
}

void PalmAvatar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, _size, _size), kCornerRadius * _size, kCornerRadius * _size);
  painter.setClipPath(clip);
  _painter.paint(painter, QRectF(0, 0, _size, _size));
}

}  // namespace mox::screens
