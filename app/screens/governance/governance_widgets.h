#pragma once
// Pieces every governance page draws with: section headings, empty states, field labels, a thin
// share bar (with an optional threshold mark), a card frame in a status colour, and a grid that
// uses a wide window's width by laying its cards out in as many columns as fit.
//
// Texts are plain text: poll questions, petition titles and IDs come from the network.

#include <QColor>
#include <QFrame>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

class QBoxLayout;
class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace mox::screens::govui {

// Colours the governance pages add to the theme's.
namespace tone {
inline const QColor orange{0xFF, 0x8A, 0x3D};
inline const QColor lightBlue{0x6E, 0xC6, 0xFF};
inline const QColor grey{0x8A, 0x96, 0xA8};
}  // namespace tone

// A page's scrolling list (see ui::centredScroll): the screen keeps the side margins, the list
// only the room for its scroll bar.
ui::CentredScroll pageScroll(QWidget* parent, const QString& objectName, int maxWidth);
// A wrapped plain-text label in a text role.
QLabel* text(const QString& value, ui::TextRole role, QWidget* parent, bool wrap = true);
// A small icon and the label in small bold letter-spaced capitals.
QWidget* sectionHeader(const QString& icon, const QString& label, QWidget* parent);
// A title and, when `subtitle` is not empty, a dimmer line below it; centred.
QWidget* emptyState(const QString& title, const QString& subtitle, QWidget* parent);
// A gold spinner with room above and below, named `objectName`: a section still loading.
QWidget* spinner(const QString& objectName, QWidget* parent);
// A small label over a form field.
QLabel* fieldLabel(const QString& value, QWidget* parent);
// A card frame: the surface colour, or a faint tint of `accent` with a frame in it.
QFrame* card(const QString& objectName, QWidget* parent,
             std::optional<QColor> accent = std::nullopt, bool tinted = false);
QVBoxLayout* cardColumn(QFrame* card);
// A button in the look of `role`, with an optional icon, named `objectName`.
QPushButton* button(const QString& label, const QString& icon, ui::ButtonRole role,
                          const QString& objectName, QWidget* parent);

// A thin bar filled to `fraction` (held within 0 … 1) in `color`; with a mark, a thin vertical
// line crosses it at that fraction of its width.
class ShareBar : public QWidget {
  Q_OBJECT
 public:
  explicit ShareBar(QWidget* parent = nullptr, int height = 6);
  void set(double fraction, const QColor& color);
  void setMark(std::optional<double> fraction) {
    _mark = fraction;
    update();
  }
  double fraction() const { return _fraction; }
  std::optional<double> mark() const { return _mark; }
  // Where the mark is drawn, in pixels from the bar's left edge.
  int markX() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double _fraction = 0;
  QColor _color;
  std::optional<double> _mark;
  int _height;
};

// A row that stacks its parts one under another once they no longer fit side by side.
class FoldingRow : public QWidget {
  Q_OBJECT
 public:
  explicit FoldingRow(QWidget* parent = nullptr);
  // `stretch` as in QBoxLayout::addWidget.
  void add(QWidget* part, int stretch = 0);
  void addStretch();
  bool folded() const { return _folded; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QBoxLayout* _box;
  bool _folded = false;
};

// Cards in as many columns as fit `minColumnWidth` each (at most `maxColumns`); one column on a
// narrow window.
class ColumnGrid : public QWidget {
  Q_OBJECT
 public:
  // Without `packed`, cards go row by row in the order they were added, each as tall as its
  // row. `packed`: each card keeps its own height and goes to the column that ends highest, so
  // that a short card beside a tall one leaves no hole under it; reading down the columns keeps
  // the order they were added in wherever the heights allow.
  ColumnGrid(int minColumnWidth, int maxColumns, QWidget* parent = nullptr, bool packed = false);
  void add(QWidget* card);
  // Removes and deletes every card.
  void clear();
  int columns() const { return _columns; }
  const std::vector<QWidget*>& cards() const { return _cards; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Packing {
    std::vector<int> columnOf;  // the column of each card
    std::vector<int> depth;     // how far down each column reaches
  };
  void _place(int columns);
  void _stack(Packing packing);
  int _columnWidth(int columns) const;
  int _heightOf(QWidget* card, int columnWidth) const;
  // Where the cards go when packed into `columns` columns.
  Packing _pack(int columns) const;

  int _minColumnWidth;
  int _maxColumns;
  bool _packed;
  int _columns = 1;
  QGridLayout* _grid;
  std::vector<QWidget*> _cards;
  // Packed: one stack of cards per column, and where the cards are.
  std::vector<QVBoxLayout*> _stacks;
  Packing _packing;
};

}  // namespace mox::screens::govui
