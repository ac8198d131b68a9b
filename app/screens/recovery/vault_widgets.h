#pragma once
// Pieces the three vault pages and the new-vault sheet draw with: the icon-and-text row, the
// status chip in a tone, the small upper-case label over a field or section, the claim banner,
// a text of a few lines, and a grid that puts cards in as many columns as the width holds. Texts
// are plain: most come from the network.

#include <QColor>
#include <QFrame>
#include <QList>
#include <QPlainTextEdit>
#include <QString>
#include <QWidget>

#include "recovery/vault_format.h"

class QGridLayout;
class QLabel;

namespace mox::ui {
class Chip;
}  // namespace mox::ui

namespace mox::screens::vault {

QColor toneColor(Tone tone);

// A small icon and a wrapped text in `color`; the text label is named `objectName`.
QWidget* infoRow(const QString& icon, const QString& text, const QColor& color, QWidget* parent,
                 const QString& objectName);
// The same on one line that ends in "…" where the card is too narrow for it, never cut inside
// a glyph; `tip` (the whole value the text stands for) is the row's tool-tip.
QWidget* oneLineRow(const QString& icon, const QString& text, const QString& tip,
                    const QColor& color, QWidget* parent, const QString& objectName);
ui::Chip* statusChipFor(const Json& vault, QWidget* parent);
// The small upper-case label above a field or a section.
QLabel* fieldLabel(const QString& text, QWidget* parent);

// A framed box with one text: red on a red tint for an error, else white on the teal tint.
class ResultBanner : public QFrame {
  Q_OBJECT
 public:
  ResultBanner(const QString& objectName, bool error, QWidget* parent);
  // Hidden while the text is empty.
  void setText(const QString& text);
  QString text() const;

 private:
  QLabel* _text;
};

// A text of a few lines: Enter asks for the form's action (`submitted`), Shift+Enter breaks the
// line. As tall as `lines` lines; plain text only.
class LinesEdit : public QPlainTextEdit {
  Q_OBJECT
 public:
  LinesEdit(const QString& objectName, const QString& placeholder, int lines, QWidget* parent);

 Q_SIGNALS:
  void submitted();
};

// Cards laid out in rows of `columns`, equal widths, in the order given.
class CardGrid : public QWidget {
  Q_OBJECT
 public:
  explicit CardGrid(QWidget* parent = nullptr);
  // Replaces the cards (the old ones are deleted).
  void setCards(const QList<QWidget*>& cards);
  // As many columns as `width` holds cards of at least `minCardWidth`, between 1 and `most`.
  void fitColumns(int width, int minCardWidth, int most);
  int columns() const { return _columns; }
  const QList<QWidget*>& cards() const { return _cards; }

 private:
  void _place();
  QGridLayout* _grid;
  QList<QWidget*> _cards;
  int _columns = 1;
};

}  // namespace mox::screens::vault
