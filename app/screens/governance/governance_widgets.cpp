/*
 * Builds the labels, cards, buttons and layout widgets that the governance pages are put together
 * from. The free functions return widgets already parented to the caller's `parent`, ready to go
 * into a layout. Three widget classes adapt to their own size: one paints a bar from a stored
 * fraction and mark, one turns its box layout from a row into a column, and one deals its cards
 * out over columns. That last one has two modes sharing one card list, row by row or stacked by
 * measured height, and in both its resize handler is where the column count changes.
 */
#include "governance/governance_widgets.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "ui_kit/busy_indicator.h"
#include "ui_kit/surfaces.h"

namespace mox::screens::govui {

using namespace mox::ui;

CentredScroll pageScroll(QWidget* parent, const QString& objectName, int maxWidth) {
  auto scroll = centredScroll(parent, objectName, maxWidth);
  scroll.centre->setContentsMargins(0, space::xs, space::sm, space::xl);
  return scroll;
}

QLabel* text(const QString& value, TextRole role, QWidget* parent, bool wrap) {
  auto* label = textLabel(value, role, parent);
  label->setWordWrap(wrap);
  return label;
}

QWidget* sectionHeader(const QString& icon, const QString& label, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, space::md, 0, space::xxs);
  layout->setSpacing(space::xs);
  layout->addWidget(Theme::iconLabel(icon, 16, colors::gold, row));
  auto* title = textLabel(label.toUpper(), TextRole::caption, row);
  QFont font = Theme::font(type::small, 700);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  title->setFont(font);
  title->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
  layout->addWidget(title);
  layout->addStretch(1);
  return row;
}

QWidget* emptyState(const QString& title, const QString& subtitle, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("emptyState"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(space::md, space::lg, space::md, space::lg);
  column->setSpacing(space::xs);
  auto* head = text(title, TextRole::bodyStrong, box);
  head->setObjectName(QStringLiteral("emptyStateTitle"));
  head->setAlignment(Qt::AlignCenter);
  column->addWidget(head);
  if (!subtitle.isEmpty()) {
    auto* line = text(subtitle, TextRole::secondary, box);
    line->setObjectName(QStringLiteral("emptyStateSubtitle"));
    line->setAlignment(Qt::AlignCenter);
    column->addWidget(line);
  }
  return box;
}

QWidget* spinner(const QString& objectName, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(objectName);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, space::lg, 0, space::lg);
  auto* busy = new BusyIndicator(box, 28, 2.5);
  busy->setColor(colors::gold);
  column->addWidget(busy, 0, Qt::AlignHCenter);
  return box;
}

QLabel* fieldLabel(const QString& value, QWidget* parent) {
  auto* label = textLabel(value, TextRole::caption, parent);
  label->setFont(Theme::font(type::small, 600));
  return label;
}

QFrame* card(const QString& objectName, QWidget* parent, std::optional<QColor> accent,
             bool tinted) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(objectName);
  frame->setAttribute(Qt::WA_StyledBackground);
  QColor border = colors::border;
  QColor fill = colors::surface;
  if (accent) {
    border = *accent;
    // 140 of 255, so the frame shows the accent at a little over half strength.
    border.setAlpha(140);
    // Per channel, 88 parts surface to 12 parts accent in whole numbers: a surface value of 20
    // under an accent value of 255 gives (1760 + 3060) / 100 = 48. The fill stays opaque. Without
    // an accent `tinted` has no effect.
    if (tinted) {
      // The accent laid faintly over the surface.
      fill = QColor((colors::surface.red() * 88 + accent->red() * 12) / 100,
                    (colors::surface.green() * 88 + accent->green() * 12) / 100,
                    (colors::surface.blue() * 88 + accent->blue() * 12) / 100);
    }
  }
  // The rule selects by object name so that border and fill stay off the widgets inside the card.
  // Renaming the frame later would therefore strip its look.
  frame->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3;"
                                      " border-radius: %4px; }")
                           .arg(objectName, Theme::css(fill), Theme::css(border))
                           .arg(radius::card));
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(space::md, space::md, space::md, space::md);
  column->setSpacing(space::xs);
  return frame;
}

// Meant for frames made by card(), which carry a vertical layout; a frame with another kind of
// layout, or none, gives null.
QVBoxLayout* cardColumn(QFrame* card) {
  return qobject_cast<QVBoxLayout*>(card->layout());
}

QPushButton* button(const QString& label, const QString& icon, ButtonRole role,
                    const QString& objectName, QWidget* parent) {
  auto* b = new QPushButton(label, parent);
  b->setObjectName(objectName);
  Theme::setRole(b, role);
  if (!icon.isEmpty()) {
    // The icon is coloured once, for the role given here; changing the button's role afterwards
    // would leave the old colour.
    const QColor face = role == ButtonRole::primary ? colors::textOnAccent : colors::gold;
    b->setIcon(Theme::icon(icon, 18, face));
  }
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// ---- the share bar

ShareBar::ShareBar(QWidget* parent, int height)
    : QWidget(parent), _color(colors::gold), _height(height) {
  setFixedHeight(height);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ShareBar::set(double fraction, const QColor& color) {
  // fraction() returns the held value: 1.4 is stored and drawn as 1. A mark is stored as given and
  // held within range only in markX().
  _fraction = std::clamp(fraction, 0.0, 1.0);
  _color = color;
  update();
}

// -1 means no mark. On a bar 200 pixels wide a mark of 0.67 gives 134 and a mark of 1 gives 200,
// just past the last pixel; paintEvent pulls that back in.
int ShareBar::markX() const {
  return _mark ? static_cast<int>(std::lround(std::clamp(*_mark, 0.0, 1.0) * width())) : -1;
}

QSize ShareBar::sizeHint() const {
  return {120, _height};
}

void ShareBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const qreal r = height() / 2.0;
  painter.setBrush(colors::raised);
  painter.drawRoundedRect(rect(), r, r);
  if (_fraction > 0) {
    // At least as wide as the bar is high, so that a tiny share still shows as a round dot: 1 % of
    // 200 pixels would be 2, and a 6-pixel-high bar draws 6.
    QRectF filled(0, 0, std::max<qreal>(height(), width() * _fraction), height());
    painter.setBrush(_color);
    painter.drawRoundedRect(filled, r, r);
  }
  if (_mark) {
    painter.setBrush(colors::text);
    // The line is two pixels wide and starts at x - 1. At width 200, x is held within 1 … 198, so
    // a mark at the far end covers pixels 197 and 198. The inner max keeps the upper bound from
    // falling below the lower one on a very narrow bar.
    const int x = std::clamp(markX(), 1, std::max(1, width() - 2));
    painter.drawRect(QRect(x - 1, 0, 2, height()));
  }
}

// ---- the folding row

FoldingRow::FoldingRow(QWidget* parent) : QWidget(parent) {
  _box = new QBoxLayout(QBoxLayout::LeftToRight, this);
  _box->setContentsMargins(0, 0, 0, 0);
  _box->setSpacing(space::xs);
}

void FoldingRow::add(QWidget* part, int stretch) {
  part->setParent(this);
  _box->addWidget(part, stretch);
}

void FoldingRow::addStretch() {
  _box->addStretch(1);
}

// Replaces the layout's own minimum, which side by side is the sum of the parts and would keep a
// parent layout from ever making the row narrow enough to fold.
QSize FoldingRow::minimumSizeHint() const {
  // As narrow as its widest part: below the parts' sum it folds.
  int width = 0;
  int height = 0;
  for (int i = 0; i < _box->count(); ++i) {
    if (auto* part = _box->itemAt(i)->widget(); part && !part->isHidden()) {
      const QSize least = part->minimumSizeHint();
      width = std::max(width, least.width());
      // Stacked parts add up, each with a spacing after it: two parts 30 high with spacing 8 ask
      // for 76 when folded and 30 when not.
      height = _folded ? height + least.height() + _box->spacing()
                       : std::max(height, least.height());
    }
  }
  return {width, height};
}

void FoldingRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  int needed = 0;
  for (int i = 0; i < _box->count(); ++i) {
    if (auto* part = _box->itemAt(i)->widget(); part && !part->isHidden()) {
      // Preferred widths, not minimum ones, so the row folds before its parts get squeezed. The
      // sum does not depend on the current direction, so folding cannot trigger unfolding at the
      // same width.
      needed += part->sizeHint().width() + _box->spacing();
    }
  }
  const bool fold = needed > event->size().width();
  if (fold == _folded) return;
  _folded = fold;
  _box->setDirection(fold ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  // minimumSizeHint() depends on `_folded`, so the parent layout has to ask again.
  updateGeometry();
}

// ---- the grid

ColumnGrid::ColumnGrid(int minColumnWidth, int maxColumns, QWidget* parent, bool packed)
    : QWidget(parent), _minColumnWidth(minColumnWidth), _maxColumns(maxColumns), _packed(packed) {
  _grid = new QGridLayout(this);
  _grid->setContentsMargins(0, 0, 0, 0);
  _grid->setHorizontalSpacing(space::md);
  _grid->setVerticalSpacing(space::sm);
  if (_packed) {
    for (int c = 0; c < _maxColumns; ++c) {
      auto* stack = new QVBoxLayout;
      stack->setContentsMargins(0, 0, 0, 0);
      stack->setSpacing(_grid->verticalSpacing());
      // A closing stretch keeps the cards at the top of their column; cards are inserted just
      // before it, hence `count() - 1` wherever one goes in.
      stack->addStretch(1);
      _grid->addLayout(stack, 0, c);
      _stacks.push_back(stack);
    }
    // Starts with one column in use, matching `_columns`, so that add() works before the first
    // resize.
    _grid->setColumnStretch(0, 1);
    _packing.depth.assign(1, 0);
  }
}

// At width 1000 with spacing 16, three columns get (1000 - 32) / 3 = 322 pixels each. `columns`
// must be at least 1.
int ColumnGrid::_columnWidth(int columns) const {
  // Before the grid has its width the narrowest column stands in; a resize packs again.
  const int spacing = _grid->horizontalSpacing();
  const int width = (this->width() - (columns - 1) * spacing) / columns;
  return std::max(width, _minColumnWidth);
}

int ColumnGrid::_heightOf(QWidget* card, int columnWidth) const {
  // Style sheet fonts and padding are otherwise applied only when the card is first shown, and
  // measuring before that would give a wrong height.
  card->ensurePolished();
  const int height = card->hasHeightForWidth() ? card->heightForWidth(columnWidth) : -1;
  return height > 0 ? height : card->sizeHint().height();
}

// Computes an arrangement without moving anything. Heights 100, 40, 50 and 30 with spacing 10 in
// two columns go to columns 0, 1, 1, 0: after the third card both reach 110, and the tie goes to
// the left.
ColumnGrid::Packing ColumnGrid::_pack(int columns) const {
  const int width = _columnWidth(columns);
  Packing packing;
  packing.depth.assign(static_cast<std::size_t>(columns), 0);
  for (auto* card : _cards) {
    // The leftmost of the columns that end highest.
    const auto lowest = std::min_element(packing.depth.begin(), packing.depth.end());
    packing.columnOf.push_back(static_cast<int>(lowest - packing.depth.begin()));
    *lowest += _heightOf(card, width) + _grid->verticalSpacing();
  }
  return packing;
}

void ColumnGrid::add(QWidget* card) {
  card->setParent(this);
  _cards.push_back(card);
  if (_packed) {
    // The same choice as in _pack(), made for the new card alone, so the cards already placed stay
    // where they are.
    auto& depth = _packing.depth;
    const auto lowest = std::min_element(depth.begin(), depth.end());
    const int column = static_cast<int>(lowest - depth.begin());
    *lowest += _heightOf(card, _columnWidth(_columns)) + _grid->verticalSpacing();
    _packing.columnOf.push_back(column);
    QVBoxLayout* stack = _stacks[static_cast<std::size_t>(column)];
    stack->insertWidget(stack->count() - 1, card);
    return;
  }
  const int i = static_cast<int>(_cards.size()) - 1;
  // With three columns the fifth card, index 4, goes to row 1, column 1.
  _grid->addWidget(card, i / _columns, i % _columns);
}

void ColumnGrid::clear() {
  for (auto* card : _cards) {
    // Later, not now: the card may hold the button whose click is being handled.
    _grid->removeWidget(card);
    for (auto* stack : _stacks) stack->removeWidget(card);
    // Hidden and detached at once, so the card is gone from the page although its deletion waits
    // for the event loop.
    card->hide();
    card->setParent(nullptr);
    card->deleteLater();
  }
  _cards.clear();
  _packing.columnOf.clear();
  // Zeroed, not shortened: the column count stays, and the next add() fills the same columns from
  // the top.
  std::fill(_packing.depth.begin(), _packing.depth.end(), 0);
}

void ColumnGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // n columns need n widths and n - 1 gaps; adding one gap to both sides makes it a plain
  // division. Width 1000, minimum 320 and gap 16 give 1016 / 336 = 3. The clamp below keeps one
  // column on a window narrower than that minimum.
  const int fit = (event->size().width() + _grid->horizontalSpacing()) /
                  (_minColumnWidth + _grid->horizontalSpacing());
  const int columns = std::clamp(fit, 1, _maxColumns);
  if (!_packed) {
    if (columns != _columns) _place(columns);
    return;
  }
  // Packed cards change height with the columns' width, and so where they fit best.
  Packing packing = _pack(columns);
  // Same arrangement as before: only the measured depths are renewed for later add() calls, and no
  // card is taken out and put back while a window is being dragged.
  if (columns == _columns && packing.columnOf == _packing.columnOf) {
    _packing.depth = std::move(packing.depth);
    return;
  }
  for (int c = 0; c < _maxColumns; ++c) _grid->setColumnStretch(c, c < columns ? 1 : 0);
  _columns = columns;
  _stack(std::move(packing));
}

void ColumnGrid::_stack(Packing packing) {
  // All cards leave first and then return in the order they were added, which keeps that order
  // when reading down a column. `columnOf` needs an entry for each card.
  for (auto* card : _cards) {
    for (auto* stack : _stacks) stack->removeWidget(card);
  }
  _packing = std::move(packing);
  for (std::size_t i = 0; i < _cards.size(); ++i) {
    QVBoxLayout* stack = _stacks[static_cast<std::size_t>(_packing.columnOf[i])];
    stack->insertWidget(stack->count() - 1, _cards[i]);
  }
}

void ColumnGrid::_place(int columns) {
  // Columns no longer in use get stretch 0, so they claim no share of the width.
  for (int c = 0; c < _maxColumns; ++c) _grid->setColumnStretch(c, c < columns ? 1 : 0);
  _columns = columns;
  for (auto* card : _cards) _grid->removeWidget(card);
  for (std::size_t i = 0; i < _cards.size(); ++i) {
    const int n = static_cast<int>(i);
    _grid->addWidget(_cards[i], n / columns, n % columns);
  }
}

}  // namespace mox::screens::govui
