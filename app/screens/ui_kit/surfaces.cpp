/*
 * Makes the shared widgets that screens are assembled from: centred scrolling pages, cards,
 * buttons, chips, form error lines and the top bar. The factory functions build a widget, style it
 * from the theme and leave it to its Qt parent. The page and row helpers share one resize filter
 * with one width limit, so a strip above a page thins its margins as the page does. Chips measure
 * and paint through static routines that work without a widget too, so their measuring and drawing
 * must change together.
 */
#include "ui_kit/surfaces.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "ui_kit/banner.h"
#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {
constexpr int kChipHeight = 24;
constexpr int kChipIcon = 14;
constexpr int kBarHeight = 56;
// Below this width a centred page keeps thin side margins, so that its cards keep their room.
constexpr int kNarrowPage = 440;

// Thins the side margins of a centred page while it is narrow and gives the page's own back
// once it widens (whatever the page set them to by then).
class NarrowMargins : public QObject {
 public:
  // `inset`: room the page keeps inside its column, kept also while narrow.
  NarrowMargins(QWidget* watched, QHBoxLayout* centre, int inset = 0)
      : QObject(watched), _centre(centre), _inset(inset) {
    // The filter is a child of the widget it watches, so it lives as long as that widget and
    // nobody has to keep the pointer.
    watched->installEventFilter(this);
  }

 protected:
  // Acts only when a resize crosses the limit: a width of 439 is narrow, 440 is not. It returns
  // false on every path, so the widget still handles its own resize.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Resize) return false;
    const bool narrow = static_cast<QWidget*>(watched)->width() < kNarrowPage;
    if (narrow == _narrow) return false;
    _narrow = narrow;
    QMargins m = _centre->contentsMargins();
    if (narrow) {
      // Saved at the moment of narrowing, so margins the page set after construction are the ones
      // that come back.
      _left = m.left();
      _right = m.right();
      // The smaller value wins, so margins already thinner than the narrow ones are not widened.
      m.setLeft(std::min(m.left(), space::xs + _inset));
      m.setRight(std::min(m.right(), space::xs + _inset));
    } else {
      m.setLeft(_left);
      m.setRight(_right);
    }
    _centre->setContentsMargins(m);
    return false;
  }

 private:
  QHBoxLayout* _centre;
  int _inset;
  bool _narrow = false;
  int _left = 0;
  int _right = 0;
};
}  // namespace

CentredScroll centredScroll(QWidget* parent, const QString& objectName, int maxWidth) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(objectName);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* viewport = new QWidget;
  auto* centre = new QHBoxLayout(viewport);
  centre->setContentsMargins(space::lg, space::xs, space::lg, space::xl);
  auto* content = new QWidget(viewport);
  content->setMaximumWidth(maxWidth);
  centre->addWidget(content, 1);
  // The scroll area is watched, not its viewport, whose width can also change when the vertical
  // scroll bar comes and goes.
  new NarrowMargins(scroll, centre);
  // In place before it is filled: a filled page moved under the styled window afterwards would
  // be polished and measured again as a whole.
  scroll->setWidget(viewport);
  return {scroll, viewport, centre, content};
}

QWidget* centredRow(QWidget* item, int maxWidth, QWidget* parent, int inset) {
  auto* row = new QWidget(parent);
  auto* centre = new QHBoxLayout(row);
  centre->setContentsMargins(space::lg + inset, 0, space::lg + inset, 0);
  centre->setSpacing(0);
  // A widget held to its largest width sits in the middle of the room it is given.
  item->setParent(row);
  // The inset goes into the margins and comes off the item's width: for a maxWidth of 600 and an
  // inset of 10 the item is at most 580 wide, just what a 600-wide column has left with 10 kept
  // free on each side.
  item->setMaximumWidth(maxWidth - 2 * inset);
  centre->addWidget(item, 1);
  new NarrowMargins(row, centre, inset);
  return row;
}

QPushButton* iconButton(QWidget* parent, const QString& icon, const QString& objectName,
                        const QString& tip, int iconSize) {
  auto* button = new QPushButton(parent);
  button->setObjectName(objectName);
  button->setToolTip(tip);
  // A button with only an icon has no text for a screen reader, so the tip serves as its name too.
  button->setAccessibleName(tip);
  button->setIcon(Theme::icon(icon, iconSize, colors::text));
  button->setIconSize(QSize(iconSize, iconSize));
  // Leaves 8 pixels on each side of the icon: the default 24 gives a 40-pixel square, and the
  // corner radius of 40 / 2 = 20 makes it a circle.
  const int side = iconSize + 16;
  button->setFixedSize(side, side);
  button->setStyleSheet(
      QStringLiteral(
          "QPushButton { min-height: 0; padding: 0; border-radius: %2px; background: transparent; }"
          "QPushButton:hover { background: rgba(255, 255, 255, 18); }"
          "QPushButton[focusRing=\"true\"] { border: 2px solid %1; }")
          .arg(Theme::css(colors::teal))
          .arg(side / 2));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

RowButton::RowButton(QWidget* parent) : QPushButton(parent) {
  // Preferred lets the width shrink below the hint, down to the layout's minimum; Minimum keeps
  // the height from falling below the hint.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

QSize RowButton::sizeHint() const {
  // The total includes the layout's margins. Until a layout is set, the plain button's hint
  // serves.
  return layout() ? layout()->totalSizeHint() : QPushButton::sizeHint();
}

QSize RowButton::minimumSizeHint() const {
  return layout() ? layout()->totalMinimumSize() : QPushButton::minimumSizeHint();
}

Card::Card(QWidget* parent) : QFrame(parent) {
  setProperty("card", true);
  setAttribute(Qt::WA_StyledBackground);
  _body = new QVBoxLayout(this);
  _body->setContentsMargins(space::md, space::md, space::md, space::md);
  _body->setSpacing(space::xs);
}

Chip::Chip(const QString& text, const QColor& color, QWidget* parent)
    : QLabel(text, parent), _color(color) {
  setTextFormat(Qt::PlainText);
  setFont(pillFont());
  setAlignment(Qt::AlignCenter);
  setFixedHeight(kChipHeight);
}

void Chip::setColor(const QColor& color) {
  _color = color;
  update();
}

void Chip::setIcon(const QString& glyph) {
  // A glyph set while the icon font is unavailable is not kept. The icon changes the chip's width,
  // so the parent layout is told as well; a new colour needs only a repaint.
  _icon = Theme::iconsAvailable() ? glyph : QString();
  updateGeometry();
  update();
}

QSize Chip::sizeHint() const {
  return pillSize(text(), _icon, font());
}

QFont Chip::pillFont() {
  return Theme::font(type::small, 600);
}

QSize Chip::pillSize(const QString& text, const QString& glyph, const QFont& font) {
  const QFontMetrics metrics(font);
  // The icon's 14 pixels and its gap count only under the same condition by which paintPill draws
  // it. If the two differed, the text would be cut or sit off its place.
  const int iconWidth = glyph.isEmpty() || !Theme::iconsAvailable() ? 0 : kChipIcon + space::xxs;
  return {metrics.horizontalAdvance(text) + iconWidth + 2 * space::sm, kChipHeight};
}

void Chip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintPill(painter, rect(), text(), _color, _icon, font());
}

void Chip::paintPill(QPainter& painter, const QRect& area, const QString& text,
                     const QColor& color, const QString& glyph, const QFont& font) {
  // The caller may go on drawing with this painter, so its pen, brush, font and hints are put back
  // at the end.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = color;
  fill.setAlpha(38);
  QColor edge = color;
  edge.setAlpha(110);
  painter.setPen(QPen(edge, 1));
  painter.setBrush(fill);
  // Half a pixel in on each side keeps the one-pixel outline inside the area. A 24-pixel chip
  // gives a shape 23 high with a radius of 11.5, so its ends are half circles.
  const QRectF pill = QRectF(area).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
  painter.setPen(color);
  QRect textArea = area;
  const bool icon = !glyph.isEmpty() && Theme::iconsAvailable();
  if (icon) {
    const QRect mark(area.left() + space::sm, area.top() + (area.height() - kChipIcon) / 2,
                     kChipIcon, kChipIcon);
    painter.setFont(Theme::iconFont(kChipIcon));
    painter.drawText(mark, Qt::AlignCenter, glyph);
    // QRect::right() is the last column inside the rectangle, so one more steps past the icon
    // before the gap is added.
    textArea.setLeft(mark.right() + 1 + space::xxs);
    textArea.setRight(area.right() - space::sm);
  }
  painter.setFont(font);
  painter.drawText(textArea, icon ? Qt::AlignVCenter | Qt::AlignLeft : Qt::AlignCenter, text);
  painter.restore();
}

AppBar::AppBar(const QString& title, bool back, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("app_bar"));
  setFixedHeight(kBarHeight);
  _row = new QHBoxLayout(this);
  _row->setContentsMargins(space::xs, 0, space::xs, 0);
  _row->setSpacing(space::xs);
  if (back) {
    _back = iconButton(this, QStringLiteral("arrow_back"), QStringLiteral("back"),
                       QStringLiteral("Back"));
    connect(_back, &QPushButton::clicked, this, &AppBar::backRequested);
    _row->addWidget(_back);
  } else {
    // Without an arrow _back stays null, and so does what backButton() returns.
    _row->addSpacing(space::xs);
  }
  // A long title gives way to the actions beside it rather than hold a narrow window wide: it
  // takes a second line first (two fit the bar) and is cut only past that.
  _title = new ElidedLabel(2, this);
  _title->setObjectName(QStringLiteral("app_bar_title"));
  Theme::setRole(_title, TextRole::title);
  _title->setTipWhenCut(true);
  _title->setFullText(title);
  // The title takes all the stretch, so actions added later line up at the right edge in the order
  // of the calls.
  _row->addWidget(_title, 1);
}

void AppBar::setTitle(const QString& title) {
  _title->setFullText(title);
}

QPushButton* AppBar::addAction(const QString& icon, const QString& objectName, const QString& tip) {
  auto* button = iconButton(this, icon, objectName, tip);
  _row->addWidget(button);
  return button;
}

QPushButton* cardButton(const QString& objectName, QWidget* parent, int minHeight) {
  auto* card = new RowButton(parent);
  card->setObjectName(objectName);
  card->setCursor(Qt::PointingHandCursor);
  // Each arg call fills the lowest-numbered places still open, so the order of the chain decides:
  // three strings take %1 to %3, the radius %4, two colours %5 and %6, the height %7, wherever
  // these stand in the text. The selectors hold the object name, so renaming the button later
  // would lose its style.
  card->setStyleSheet(QStringLiteral("QPushButton#%1 { background: %2; border: 1px solid %3;"
                                     " border-radius: %4px; padding: 0; text-align: left;"
                                     " min-height: %7px; }"
                                     "QPushButton#%1:hover { background: %5; }"
                                     "QPushButton#%1[focusRing=\"true\"] { border: 2px solid %6; }")
                          .arg(objectName, Theme::css(colors::surface), Theme::css(colors::border))
                          .arg(radius::card)
                          .arg(Theme::css(colors::raised), Theme::css(colors::teal))
                          .arg(minHeight));
  return card;
}

QLabel* textLabel(const QString& text, TextRole role, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  Theme::setRole(l, role);
  return l;
}

QLabel* fieldError(const QString& objectName, QWidget* parent) {
  return fieldError(objectName, parent, TextRole::caption);
}

QLabel* fieldError(const QString& objectName, QWidget* parent, TextRole role) {
  auto* label = textLabel(QString(), role, parent);
  label->setObjectName(objectName);
  label->setProperty(kFieldErrorProperty, true);
  label->setWordWrap(true);
  // A widget's own style sheet outranks the application's, so the line is red in whichever role it
  // is given.
  label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::red)));
  // Hidden explicitly, so that showing the form does not bring up the empty line with it.
  label->hide();
  return label;
}

void showFieldError(QLabel* label, const QString& text) {
  label->setText(text);
  label->setVisible(!text.isEmpty());
}

void passClicks(QWidget* widget) {
  // The attribute covers the widget's children as well, so a label inside it cannot catch the
  // click either.
  widget->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QWidget* divider(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  line->setAttribute(Qt::WA_StyledBackground);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(Theme::css(colors::divider)));
  return line;
}

// Takes items from the front until none is left, emptying nested layouts on the way. Deleting an
// item frees a spacer or an emptied nested layout but not a widget, which a layout item does not
// own, so widgets are released separately.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QLayout* inner = item->layout()) clearLayout(inner);
    if (QWidget* widget = item->widget()) {
      // Later, not now: the widget may be the button whose click is being handled.
      widget->hide();
      // Without a parent it is no longer found among the container's children while it waits to be
      // deleted.
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
}

}  // namespace mox::ui
