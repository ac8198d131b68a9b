#pragma once
// Building blocks of every screen: a rounded card, a pill chip that carries a status colour,
// and the bar at the top of a pushed page (back arrow, title, actions on the right).

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>

class QHBoxLayout;
class QPainter;
class QLayout;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace mox::ui {

class Card : public QFrame {
  Q_OBJECT
 public:
  explicit Card(QWidget* parent = nullptr);
  QVBoxLayout* body() const { return _body; }

 private:
  QVBoxLayout* _body = nullptr;
};

class Chip : public QLabel {
  Q_OBJECT
 public:
  // Teal: serving or connected; gold: in progress; red: failing; faint: neutral.
  explicit Chip(const QString& text, const QColor& color, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  // A glyph of the icon font before the text (empty: none).
  void setIcon(const QString& glyph);
  QSize sizeHint() const override;

  // A chip drawn straight onto a painter (item delegates draw many without widgets): its size
  // for a text, glyph and font, and the drawing in `area`.
  static QFont pillFont();
  static QSize pillSize(const QString& text, const QString& glyph, const QFont& font = pillFont());
  static void paintPill(QPainter& painter, const QRect& area, const QString& text,
                        const QColor& color, const QString& glyph = {},
                        const QFont& font = pillFont());

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _color;
  QString _icon;
};

// A button whose face is a layout of its own (a symbol, a title over a subtitle, a chevron). It
// asks for the room that layout needs; a plain QPushButton asks only for its own text's room
// and squeezes such a face to a sliver. Unlike a QPushButton it may be narrower than its hint
// (its texts wrap).
class RowButton : public QPushButton {
  Q_OBJECT
 public:
  explicit RowButton(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

enum class TextRole;

inline constexpr const char* kFieldErrorProperty = "mox_field_error";

// A plain-text label in a text role of the theme.
QLabel* textLabel(const QString& text, TextRole role, QWidget* parent);
// The red line under a form field that says what is wrong with it; hidden until it has a text.
// It carries the property kFieldErrorProperty, by which a notice knows to leave it readable.
QLabel* fieldError(const QString& objectName, QWidget* parent);
// The same in another text role: a form's own error, under its last field, in the body's size.
QLabel* fieldError(const QString& objectName, QWidget* parent, TextRole role);
// Shows `text` in the line, or hides the line when `text` is empty.
void showFieldError(QLabel* label, const QString& text);
// Lets clicks through to the button the widget lies on.
void passClicks(QWidget* widget);
// A thin line between rows.
QWidget* divider(QWidget* parent);
// Empties `layout`; the widgets it held are taken out at once and deleted later.
void clearLayout(QLayout* layout);

// A card that is one big button (its labels should let the clicks through), at least
// `minHeight` tall.
QPushButton* cardButton(const QString& objectName, QWidget* parent, int minHeight = 0);

// A round, quiet button that shows one icon (back arrows, copy, refresh, show/hide).
QPushButton* iconButton(QWidget* parent, const QString& icon, const QString& objectName,
                        const QString& tip, int iconSize = 24);

// A tab's body that scrolls down, never sideways, its content centred and at most `maxWidth`
// wide. `viewport` is already `scroll`'s widget (a later setWidget of it changes nothing); the
// caller fills `content` and may set `centre`'s margins, and puts `scroll` into any other
// container before filling it, since a filled page that moves is polished again as a whole.
// While the body is narrower than a phone's column its side margins thin, so that cards keep
// their room.
struct CentredScroll {
  QScrollArea* scroll;
  QWidget* viewport;
  QHBoxLayout* centre;
  QWidget* content;
};
CentredScroll centredScroll(QWidget* parent, const QString& objectName, int maxWidth);
// A full-width row that holds `item` (a tab strip over a centred page) in the same column as
// centredScroll's content of `maxWidth`, side margins thinning alike; `inset` is the room the
// page keeps inside its column on each side, which the item keeps too.
QWidget* centredRow(QWidget* item, int maxWidth, QWidget* parent, int inset = 0);

class ElidedLabel;

class AppBar : public QWidget {
  Q_OBJECT
 public:
  // With `back` the bar starts with a back arrow ("back") that emits backRequested. A title
  // longer than the bar has room for wraps onto a second line; longer still, it ends in "…" and
  // is whole in its tool-tip.
  explicit AppBar(const QString& title, bool back = true, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  // Adds an icon button on the right, named `objectName`, with `tip` as its tool-tip.
  QPushButton* addAction(const QString& icon, const QString& objectName, const QString& tip);
  QPushButton* backButton() const { return _back; }
  ElidedLabel* titleLabel() const { return _title; }

 Q_SIGNALS:
  void backRequested();

 private:
  ElidedLabel* _title = nullptr;
  QPushButton* _back = nullptr;
  QHBoxLayout* _row = nullptr;
};

}  // namespace mox::ui
