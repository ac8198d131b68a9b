/*
 * Draws an illustrated card: a gold title with a platform badge, an optional caption, a screenshot
 * in a gradient frame, and a numbered legend. The card builds its children once from its entry and
 * hands that same entry to the framed picture, which loads the image and paints it with numbered
 * discs on top. Discs and legend rows both count from 1 over the entry's marker list, so list
 * order alone ties a disc to its text. The picture's height follows from its width and the entry's
 * aspect, through one sizing function shared by layout and painting.
 */
#include "academy/academy_shot.h"

#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

// Tighter than the outer corner because the picture sits inside the frame; with equal radii the
// band between them would thicken at the corners.
constexpr double kAreaRadius = 19;
constexpr double kOuterRadius = 24;

// Works on a copy, so the shared theme colours keep their own alpha. Alpha runs from 0 to 255.
QColor withAlpha(QColor color, int alpha) {
  color.setAlpha(alpha);
  return color;
}

// A gold disc with its number in dark digits.
void paintDisc(QPainter& p, const QRectF& disc, int number, bool ring) {
  // Shared by the picture's markers and the legend, so a number looks alike in both. The digits
  // scale with the disc: a height of 23 gives 23 * 0.45 = 10.35, cut to font size 10. The ellipse
  // is inset by 1 so that the 2-wide white ring stays within the rectangle.
  QLinearGradient fill(disc.topLeft(), disc.bottomRight());
  fill.setColorAt(0, QColor(0xFF, 0xE0, 0x6A));
  fill.setColorAt(1, colors::goldSeed);
  p.setPen(ring ? QPen(Qt::white, 2) : Qt::NoPen);
  p.setBrush(fill);
  p.drawEllipse(disc.adjusted(1, 1, -1, -1));
  QFont font = Theme::font(static_cast<int>(disc.height() * 0.45), ring ? 800 : 700);
  p.setFont(font);
  p.setPen(colors::textOnAccent);
  p.drawText(disc, Qt::AlignCenter, QString::number(number));
}

// The disc in front of a legend row, drawn without the white ring that sets a marker off from the
// screenshot.
class LegendDisc : public QWidget {
 public:
  LegendDisc(int number, QWidget* parent) : QWidget(parent), _number(number) {
    setFixedSize(23, 23);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintDisc(p, QRectF(rect()), _number, false);
  }

 private:
  int _number;
};

}  // namespace

// ---- the framed picture

FramedShot::FramedShot(const ShotEntry& entry, double maxWidth, QWidget* parent)
    : QWidget(parent), _entry(entry), _maxWidth(maxWidth) {
  setObjectName(QStringLiteral("academy_shot_frame"));
  // Read once, here. If the file can't be loaded the image stays null, and paintEvent draws a
  // placeholder instead.
  _picture = QImage(AcademyShot::folder() + QLatin1Char('/') + entry.file);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Without this flag the layout would not ask heightForWidth, and the height would stop following
  // the width.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setMaximumWidth(static_cast<int>(maxWidth) + 2 * kFrame);
}

// Fits the width between 0 and maxWidth, then derives the height. With 700 available, a maximum of
// 520 and an aspect of 1.6, the area is 520 by 325. An aspect of zero or less gives height 0
// rather than a division by zero.
QSizeF FramedShot::areaFor(double available, double aspect, double maxWidth) {
  const double w = std::max(0.0, std::min(available, maxWidth));
  return {w, aspect > 0 ? w / aspect : 0.0};
}

// Marker x and y are fractions of the area, naming the disc's centre. Near an edge the disc is
// pushed back inside: x = 0 would start at minus half a disc and is clamped to 0. The inner max
// keeps the upper bound from falling below the lower one, which std::clamp requires, when the area
// is smaller than a disc.
QRectF FramedShot::markerRect(const ShotMarker& marker, QSizeF area) {
  const double half = kMarker / 2.0;
  const double left = std::clamp(marker.x * area.width() - half, 0.0,
                                 std::max(0.0, area.width() - kMarker));
  const double top = std::clamp(marker.y * area.height() - half, 0.0,
                                std::max(0.0, area.height() - kMarker));
  return {left, top, static_cast<double>(kMarker), static_cast<double>(kMarker)};
}

QSizeF FramedShot::area() const {
  return areaFor(width() - 2 * kFrame, _entry.aspect, _maxWidth);
}

int FramedShot::heightForWidth(int width) const {
  return static_cast<int>(std::ceil(areaFor(width - 2 * kFrame, _entry.aspect, _maxWidth).height())) +
         2 * kFrame;
}

QSize FramedShot::sizeHint() const {
  const int w = static_cast<int>(_maxWidth) + 2 * kFrame;
  return {w, heightForWidth(w)};
}

void FramedShot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Taken from the width alone, so extra height given to the widget stays empty below the frame.
  const QSizeF size = area();
  const QRectF outer(0, 0, size.width() + 2 * kFrame, size.height() + 2 * kFrame);
  QLinearGradient border(outer.topLeft(), outer.bottomRight());
  border.setColorAt(0, colors::gold);
  border.setColorAt(0.5, colors::page);
  border.setColorAt(1, withAlpha(colors::gold, 110));
  p.setPen(QPen(withAlpha(colors::gold, 40), 3));  // the faint glow
  p.setBrush(border);
  p.drawRoundedRect(outer.adjusted(1, 1, -1, -1), kOuterRadius, kOuterRadius);

  const QRectF picture(kFrame, kFrame, size.width(), size.height());
  QPainterPath clip;
  clip.addRoundedRect(picture, kAreaRadius, kAreaRadius);
  // The rounded clip must cover only the picture; restore() lifts it before the markers, whose
  // halos may reach past the picture's edge.
  p.save();
  p.setClipPath(clip);
  p.fillRect(picture, colors::backdrop);
  if (_picture.isNull()) {
    p.setFont(Theme::font(type::small));
    p.setPen(colors::textFaint);
    p.drawText(picture, Qt::AlignCenter, QStringLiteral("screenshot"));
  } else {
    // Keeps the file's own proportions even if they differ from the entry's aspect. A square image
    // in a 400 by 200 area is drawn 200 by 200, with 100 of backdrop on either side. Markers are
    // still placed on the whole area.
    QSizeF fitted = QSizeF(_picture.size()).scaled(picture.size(), Qt::KeepAspectRatio);
    const QRectF target(picture.center().x() - fitted.width() / 2,
                        picture.center().y() - fitted.height() / 2, fitted.width(), fitted.height());
    p.drawImage(target, _picture);
  }
  p.restore();

  int number = 0;
  for (const auto& marker : _entry.markers) {
    ++number;
    const QRectF disc = markerRect(marker, size).translated(kFrame, kFrame);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(colors::gold, 70));
    p.drawEllipse(disc.adjusted(-3, -3, 3, 3));
    paintDisc(p, disc, number, true);
  }
}

// ---- the card

AcademyShot::AcademyShot(ShotEntry entry, QWidget* parent) : QFrame(parent), _entry(std::move(entry)) {
  // From here on the body reads _entry, since the parameter has been moved from.
  rename(QStringLiteral("academy_shot"));
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(18);
  shadow->setOffset(0, 4);
  shadow->setColor(QColor(0, 0, 0, 120));
  setGraphicsEffect(shadow);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(space::md, space::md, space::md, space::md);
  column->setSpacing(space::sm);

  auto* header = new QHBoxLayout;
  header->setSpacing(space::xs);
  auto* bar = new QFrame(this);
  bar->setFixedSize(3, 18);
  bar->setStyleSheet(QStringLiteral("background: %1; border-radius: 1px;").arg(Theme::css(colors::gold)));
  header->addWidget(bar, 0, Qt::AlignTop);
  auto* title = textLabel(_entry.title, TextRole::bodyStrong, this);
  title->setObjectName(QStringLiteral("academy_shot_title"));
  title->setWordWrap(true);
  title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(Theme::css(colors::gold)));
  header->addWidget(title, 1);
  const QColor tint = badgeColor(_entry.platform);
  auto* badge = new QLabel(_entry.platform.toUpper(), this);
  badge->setObjectName(QStringLiteral("academy_shot_badge"));
  // Keeps a platform text containing markup from being rendered as rich text.
  badge->setTextFormat(Qt::PlainText);
  QFont badgeFont = Theme::font(type::caption, 700);
  badgeFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
  badge->setFont(badgeFont);
  badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3;"
                                      " border-radius: 9px; padding: 1px 8px; }")
                           .arg(Theme::css(tint), Theme::css(withAlpha(tint, 30)),
                                Theme::css(withAlpha(tint, 110))));
  header->addWidget(badge, 0, Qt::AlignTop);
  column->addLayout(header);

  if (!_entry.caption.isEmpty()) {
    auto* caption = textLabel(_entry.caption, TextRole::secondary, this);
    caption->setObjectName(QStringLiteral("academy_shot_caption"));
    caption->setWordWrap(true);
    // Indents the caption past the 3-wide bar and the header's spacing, so it lines up with the
    // title.
    caption->setContentsMargins(3 + space::xs, 0, 0, 0);
    column->addWidget(caption);
  }

  _framed = new FramedShot(_entry, kMaxWidth, this);
  auto* centre = new QHBoxLayout;
  centre->addStretch(1);
  // The 1:100:1 stretch gives the picture nearly all the width until it reaches its maximum;
  // beyond that the two sides share the rest and keep it centred.
  centre->addWidget(_framed, 100);
  centre->addStretch(1);
  column->addLayout(centre);

  if (!_entry.markers.empty()) {
    auto* line = new QFrame(this);
    line->setObjectName(QStringLiteral("academy_shot_divider"));
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: qlineargradient(x1:0, y1:0, x2:1, y2:0,"
                                       " stop:0 transparent, stop:0.5 %1, stop:1 transparent);")
                            .arg(Theme::css(colors::gold)));
    column->addWidget(line);
    auto* legend = new QWidget(this);
    legend->setObjectName(QStringLiteral("academy_shot_legend"));
    auto* rows = new QVBoxLayout(legend);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(space::xs);
    int number = 0;
    for (const auto& marker : _entry.markers) {
      ++number;
      auto* row = new QHBoxLayout;
      row->setSpacing(space::xs);
      row->addWidget(new LegendDisc(number, legend), 0, Qt::AlignTop);
      auto* text = textLabel(marker.label, TextRole::body, legend);
      text->setObjectName(QStringLiteral("academy_shot_legend_%1").arg(number));
      text->setWordWrap(true);
      text->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                              .arg(Theme::css(withAlpha(Qt::white, 235))));
      row->addWidget(text, 1);
      rows->addLayout(row);
    }
    column->addWidget(legend);
  }
}

// The style rule selects by object name, so name and sheet must change together; setting the name
// alone would lose the card's background and border. The selector also keeps the border off child
// frames and labels.
void AcademyShot::rename(const QString& name) {
  setObjectName(name);
  setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3;"
                               " border-radius: %4px; }")
                    .arg(name, Theme::css(colors::surface), Theme::css(withAlpha(colors::gold, 50)))
                    .arg(radius::card));
}

// Resolved beside the executable, not the working directory; needs the application object to
// exist.
QString AcademyShot::folder() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/assets/academy_shots");
}

// Matches "full node" anywhere, in any case, so "Full Node / Linux" is teal; everything else, an
// empty platform included, is gold.
QColor AcademyShot::badgeColor(const QString& platform) {
  return platform.toLower().contains(QLatin1String("full node")) ? colors::tealSoft : colors::gold;
}

}  // namespace mox::screens
