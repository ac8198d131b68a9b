/*
 * Stacks short announcements along the top of a host widget and sizes their texts to the width
 * available. The state the banners share is kept in two dynamic properties of the host: the list
 * of its banners, oldest first, and the top margin its layout had before. Showing, dismissing and
 * resizing all end in `_restack`, which drops finished banners from the list, places the others
 * and adjusts the host's margin. `ElidedLabel` works out its own line breaks, so that its height
 * follows from its width.
 */
#include "ui_kit/banner.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>
#include <QVBoxLayout>

#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {
constexpr const char* kHostProperty = "mox_banners";
// The top margin the host's layout had before banners took room in it.
constexpr const char* kMarginProperty = "mox_banner_margin";
constexpr int kTop = space::xs;
constexpr int kSide = space::md;
constexpr int kGap = space::xs;
constexpr int kAccentBar = 4;

using BannerList = QList<QPointer<QObject>>;

// A host without the property yields an empty list. Entries are guarded pointers, so a banner
// deleted elsewhere reads as null and is skipped.
BannerList listOf(QWidget* host) {
  return host->property(kHostProperty).value<BannerList>();
}

void storeList(QWidget* host, const BannerList& list) {
  host->setProperty(kHostProperty, QVariant::fromValue(list));
}
}  // namespace

// Word wrap is off because the label is given text that already contains its line breaks. The
// ignored horizontal policy lets a layout make it narrower than its text.
ElidedLabel::ElidedLabel(int lines, QWidget* parent) : QLabel(parent), _lines(std::max(1, lines)) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
  _full = text;
  _elide();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  // The preferred width stops at 400, however long the text is; the height is the one needed at
  // the present width.
  return {std::min(metrics.horizontalAdvance(_full), 400), heightForWidth(width())};
}

QSize ElidedLabel::minimumSizeHint() const {
  return {0, QFontMetrics(font()).lineSpacing()};
}

int ElidedLabel::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  // Passing null only counts the rows. Two rows at a line spacing of 16 with no margins give 32.
  return _layout(width - m.left() - m.right(), nullptr) * QFontMetrics(font()).lineSpacing() +
         m.top() + m.bottom();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  _elide();
}

int ElidedLabel::_layout(int width, QString* shown) const {
  width = std::max(1, width);
  const QFontMetrics metrics(font());
  const QString flat = _lines == 1 ? QString(_full).replace(QLatin1Char('\n'), QLatin1Char(' '))
                                   : _full;
  // The chosen elide mode applies only to one-line labels; with more lines the cut is at the end.
  if (_lines == 1) {
    if (shown) *shown = metrics.elidedText(flat, _mode, width);
    return 1;
  }
  QTextLayout layout(flat, font());
  layout.beginLayout();
  QStringList rows;
  for (int line = 0; line < _lines; ++line) {
    QTextLine row = layout.createLine();
    if (!row.isValid()) break;
    row.setLineWidth(width);
    const bool last = line == _lines - 1;
    // If the last permitted row starts at 20 and holds 18 of 50 characters, 38 < 50 means text is
    // left over. That row then takes everything from character 20 on and is shortened to fit, so
    // the "…" stands for all that is missing.
    const bool more = row.textStart() + row.textLength() < flat.size();
    if (last && more) {
      rows << metrics.elidedText(flat.mid(row.textStart()).simplified(), Qt::ElideRight, width);
    } else {
      rows << flat.mid(row.textStart(), row.textLength()).trimmed();
    }
  }
  layout.endLayout();
  if (shown) *shown = rows.join(QLatin1Char('\n'));
  // Empty text still counts as one row, so the label keeps its height.
  return std::max<int>(1, static_cast<int>(rows.size()));
}

void ElidedLabel::setTipWhenCut(bool on) {
  _tipWhenCut = on;
  _elide();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
  _mode = mode;
  _elide();
}

void ElidedLabel::_elide() {
  QString shown;
  _layout(contentsRect().width(), &shown);
  // Setting the text can cause a new layout, a resize and another call to this method; stopping
  // when nothing differs ends that circle.
  if (shown != text()) {
    setText(shown);
    updateGeometry();
  }
  // Lines broken where they wrap still show the whole text: only a cut counts.
  const bool cut = QString(shown).replace(QLatin1Char('\n'), QLatin1Char(' ')).simplified() !=
                   _full.simplified();
  if (_tipWhenCut) setToolTip(cut ? _full : QString());
}

Banner* Banner::show(QWidget* host, const Options& options) {
  auto* banner = new Banner(host, options);
  BannerList list = listOf(host);
  // A few at a time, so that a burst never buries the page: the oldest gives way.
  std::vector<Banner*> shown = showing(host);
  // The new banner is not in the list yet. With two showing, i = 0 satisfies 0 + 2 <= 2 and the
  // oldest goes, while i = 1 does not; with one showing, none goes.
  for (size_t i = 0; i + kMaxShowing <= shown.size(); ++i) shown[i]->_dismiss(false);
  // Each dismissal stored a shorter list, so the copy read earlier is out of date.
  list = listOf(host);
  list.append(banner);
  storeList(host, list);
  banner->_timer.setSingleShot(true);
  banner->_timer.start(options.duration);
  // Qualified because the static `show` of this class hides the one inherited from QWidget.
  banner->QWidget::show();
  _restack(host);
  return banner;
}

std::vector<Banner*> Banner::showing(QWidget* host) {
  std::vector<Banner*> result;
  for (const auto& object : listOf(host)) {
    // A dismissed banner exists until its deferred deletion, so a non-null pointer is not enough
    // to count it as showing.
    if (auto* banner = qobject_cast<Banner*>(object.data()); banner && !banner->_gone) {
      result.push_back(banner);
    }
  }
  return result;
}

Banner::Banner(QWidget* host, const Options& options)
    : QFrame(host), _host(host), _accent(options.accent), _background(options.background) {
  setObjectName(options.objectName);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(options.headline);
  auto* row = new QHBoxLayout(this);
  // The left margin includes the width of the accent bar, which is painted rather than laid out.
  row->setContentsMargins(kAccentBar + space::md, space::sm, space::md, space::sm);
  row->setSpacing(space::sm);
  row->addWidget(Theme::iconLabel(options.icon, 24, options.accent, this), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  _headline = new QLabel(this);
  _headline->setObjectName(QStringLiteral("banner_headline"));
  _headline->setTextFormat(Qt::PlainText);
  _headline->setFont(Theme::font(type::body, 700));
  _headline->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(
      options.headlineColor.isValid() ? options.headlineColor : colors::text)));
  // The headline is cut once, for the widest possible banner, and is not fitted again on a resize.
  // The full text stays in the tool-tip, where `headline()` reads it.
  _headline->setText(QFontMetrics(_headline->font()).elidedText(options.headline, Qt::ElideRight,
                                                                kMaxWidth));
  _headline->setToolTip(options.headline);
  texts->addWidget(_headline);
  _body = new ElidedLabel(options.bodyLines, this);
  _body->setObjectName(QStringLiteral("banner_body"));
  _body->setFont(Theme::font(type::small));
  _body->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::textSecondary)));
  _body->setFullText(options.body);
  texts->addWidget(_body);
  row->addLayout(texts, 1);
  if (options.chevron) {
    row->addWidget(Theme::iconLabel(QStringLiteral("chevron_right"), 22, options.accent, this), 0,
                   Qt::AlignVCenter);
  }
  connect(&_timer, &QTimer::timeout, this, [this] { _dismiss(false); });
  // Each banner watches the host itself; Qt removes the filter when the banner is destroyed.
  host->installEventFilter(this);
}

QString Banner::headline() const {
  return _headline->toolTip();
}

QString Banner::body() const {
  return _body->fullText();
}

// Places the host's banners from the top down, each centred: one 560 wide on a host 800 wide
// starts at x = 120. It can be called at any time, since it works everything out afresh from the
// stored list.
void Banner::_restack(QWidget* host) {
  BannerList kept;
  int y = kTop;
  const int width = std::min(kMaxWidth, host->width() - 2 * kSide);
  for (const auto& object : listOf(host)) {
    auto* banner = qobject_cast<Banner*>(object.data());
    if (!banner || banner->_gone) continue;
    kept.append(banner);
    // Measured as drawn: the style sheet's fonts apply once polished, and the layout's cached
    // heights predate them.
    banner->ensurePolished();
    banner->layout()->invalidate();
    const int forWidth = banner->layout()->heightForWidth(width);
    // A layout whose height does not depend on its width reports no positive value here, so the
    // size hint is used.
    const int height = forWidth > 0 ? forWidth : banner->sizeHint().height();
    banner->setGeometry((host->width() - width) / 2, y, width, height);
    banner->raise();
    y += height + kGap;
  }
  storeList(host, kept);
  // The page makes room for the banners instead of lying under them, and takes it back once
  // they have gone.
  if (QLayout* layout = host->layout()) {
    QMargins margins = layout->contentsMargins();
    QVariant own = host->property(kMarginProperty);
    // The margin is saved only on the first pass, while it is still the host's own; reading it
    // later would take a raised margin for the original.
    if (!own.isValid()) {
      own = margins.top();
      host->setProperty(kMarginProperty, own);
    }
    // With an own margin of 10 and banners ending at y = 60, gap included, the page starts at 60
    // and returns to 10 after the last one. An own margin larger than y is kept.
    margins.setTop(kept.isEmpty() ? own.toInt() : std::max(own.toInt(), y));
    if (margins != layout->contentsMargins()) layout->setContentsMargins(margins);
  }
}

void Banner::_dismiss(bool tapped) {
  if (_gone) return;
  // Set before `_restack` so that this banner is left out, and so that a click and a timeout close
  // together dismiss it once.
  _gone = true;
  _timer.stop();
  hide();
  _restack(_host);
  // Deletion is deferred because this runs inside the banner's own event handler or timer
  // callback, and `tapped` is still to be emitted from it.
  deleteLater();
  if (tapped) Q_EMIT this->tapped();
}

void Banner::mouseReleaseEvent(QMouseEvent* event) {
  // Moving off the banner before letting go of the button cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    _dismiss(true);
  }
}

void Banner::keyPressEvent(QKeyEvent* event) {
  // The keyboard equivalent of a click; Escape below closes the banner without reporting a tap.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
      event->key() == Qt::Key_Space) {
    _dismiss(true);
    return;
  }
  if (event->key() == Qt::Key_Escape) {
    _dismiss(false);
    return;
  }
  QFrame::keyPressEvent(event);
}

bool Banner::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _host && event->type() == QEvent::Resize) _restack(_host);
  // Only observes: the host still handles the event. With two banners a resize restacks twice,
  // with the same result.
  return false;
}

void Banner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset puts the centre of a one-pixel outline in the middle of the edge pixels,
  // so it is not cut off.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(box, radius::control, radius::control);
  painter.fillPath(shape, _background.isValid() ? _background : colors::surface);
  painter.save();
  // Clipping makes the square bar follow the rounded corners; it is lifted again before the
  // outline is drawn.
  painter.setClipPath(shape);
  painter.fillRect(QRectF(box.left(), box.top(), kAccentBar, box.height()), _accent);
  painter.restore();
  QColor edge = _accent;
  // Without focus the outline is a faint accent colour, 70 of 255; with keyboard focus it becomes
  // teal and twice as wide.
  edge.setAlpha(hasFocus() ? 255 : 70);
  painter.setPen(QPen(hasFocus() ? colors::teal : edge, hasFocus() ? 2 : 1));
  painter.drawPath(shape);
}

}  // namespace mox::ui
