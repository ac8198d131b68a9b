/*
 * Places items in rows that wrap at the available width. A height query and a real placement both
 * go through _arrange, which differs between them only by a flag, so the height reported for a
 * width is the height the items take when placed at that width. The preferred and minimum sizes
 * are worked out separately, straight from the items. The layout owns its items from addItem until
 * takeAt hands them out or the destructor deletes them. Hidden items, which report themselves as
 * empty, take no place and no spacing.
 */
#include "academy/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace mox::screens {

FlowLayout::FlowLayout(QWidget* parent, int hSpacing, int vSpacing)
    : QLayout(parent), _hSpacing(hSpacing), _vSpacing(vSpacing) {
  // Without this the layout would start with the margins of the widget style; a caller that wants
  // margins sets them afterwards, and the size calculations below include them.
  setContentsMargins(0, 0, 0, 0);
}

// QLayout leaves its items to the subclass, so they are deleted here. The loop ends because
// takeAt(0) returns null once the list is empty. Deleting a plain widget item does not delete its
// widget, which belongs to its parent widget.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

// Takes ownership of the item. The order of adding is the order in which items fill the rows.
void FlowLayout::addItem(QLayoutItem* item) { _items.append(item); }

int FlowLayout::count() const { return static_cast<int>(_items.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
  // Qt walks a layout by raising the index until it gets null, so an index past the end is a
  // normal call here and not an error.
  return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

// Ownership passes to the caller, who must delete the item. The later items move down by one, so
// emptying the layout means taking index 0 again and again.
QLayoutItem* FlowLayout::takeAt(int index) {
  return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

// No direction is set, which tells the parent layout that this one has no use for space beyond its
// size hint.
Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

// Makes Qt ask heightForWidth, since the number of rows, and with it the height, depends on the
// width given.
bool FlowLayout::hasHeightForWidth() const { return true; }

int FlowLayout::heightForWidth(int width) const {
  // A dry run: false leaves the widgets where they are. The height of 0 does no harm, because
  // _arrange reads only the left, top and width of the area.
  return _arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const {
  QSize size;
  // The widest and the tallest minimum are taken independently and may come from two different
  // items: minimums of 80x20 and 50x40 give 80x40. The height is thus that of a single row; the
  // height of wrapped rows comes from heightForWidth.
  for (const auto* item : _items) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// On one line when there is room for it.
QSize FlowLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  for (const auto* item : _items) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    // Spacing goes in only once some width has been collected, so none precedes the first visible
    // item. Items 40 and 50 wide with a spacing of 10 give 40 + 10 + 50 = 100.
    width += (width > 0 ? _hSpacing : 0) + hint.width();
    height = std::max(height, hint.height());
  }
  const QMargins m = contentsMargins();
  return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  // The base class records the rectangle so that geometry() reports it; it moves no items, which
  // is left to _arrange.
  QLayout::setGeometry(rect);
  _arrange(rect, true);
}

// Works in two passes: the first splits the visible items into rows by width, the second measures
// each row and, when apply is set, places its items. Returns the full height used, margins
// included. The method is const because it changes the items' geometry and not the layout's own
// fields.
int FlowLayout::_arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  // The items of each line first, then their places: a line's height is known only once it is
  // full.
  std::vector<std::vector<QLayoutItem*>> lines(1);
  int x = 0;
  for (auto* item : _items) {
    if (item->isEmpty()) continue;
    // An item wider than the area is narrowed to it: a hint of 300 in an area of 200 becomes 200.
    // The lower bound of 1 keeps the width positive even when the margins use up the whole
    // rectangle. The second pass repeats this formula twice, and all three must stay the same, or
    // rows would be placed with other widths than those they were split by.
    const int w = std::min(item->sizeHint().width(), std::max(1, area.width()));
    // The first item of a row is accepted whatever its width, so no empty row is left behind. With
    // an area of 100, a spacing of 10 and widths of 40, 50 and 30, the second item ends at 40 + 10
    // + 50 = 100 and still fits, while the third would reach 100 + 10 + 30 = 140 and opens a new
    // row.
    if (!lines.back().empty() && x + _hSpacing + w > area.width()) {
      lines.emplace_back();
      x = 0;
    }
    x += (lines.back().empty() ? 0 : _hSpacing) + w;
    lines.back().push_back(item);
  }
  int y = area.top();
  bool first = true;
  for (const auto& line : lines) {
    // The list starts with one empty row, which stays empty when there is no visible item.
    // Skipping it leaves the result at the margins alone.
    if (line.empty()) continue;
    // The gap is added before each row but the first, so none trails the last one. Rows of 30 and
    // 20 with a spacing of 8 end at 30 + 8 + 20 = 58.
    if (!first) y += _vSpacing;
    first = false;
    int height = 0;
    for (auto* item : line) {
      const int w = std::min(item->sizeHint().width(), std::max(1, area.width()));
      // An item whose height depends on its width, such as a word-wrapped label, is measured at
      // the width it will really get; its plain size hint could be too short after narrowing.
      height = std::max(height, item->hasHeightForWidth() ? item->heightForWidth(w)
                                                          : item->sizeHint().height());
    }
    int left = area.left();
    for (auto* item : line) {
      const int w = std::min(item->sizeHint().width(), std::max(1, area.width()));
      const int h = item->hasHeightForWidth() ? item->heightForWidth(w) : item->sizeHint().height();
      // Centres the item in its row: a height of 20 in a row of 30 starts 5 lower. The row height
      // is the maximum of these same heights, so the offset is never negative. An odd difference
      // leaves the extra pixel below.
      if (apply) item->setGeometry(QRect(left, y + (height - h) / 2, w, h));
      left += w + _hSpacing;
    }
    y += height;
  }
  const QMargins m = contentsMargins();
  // y stands just below the last row. Subtracting the top of the area leaves the height of the
  // rows alone, whatever position the rectangle had, and the margins removed at the start are
  // added back.
  return y - area.top() + m.top() + m.bottom();
}

}  // namespace mox::screens
