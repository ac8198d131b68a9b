/*
 * Builds the small widgets of the vault pages and lays their cards out in a grid. The rows share
 * one icon-first layout and then add either a wrapped label or an elided one. Colours come from
 * the theme through a tone, apart from one blue kept here. The card grid holds the current cards
 * and column count, and both a new set of cards and a change of width end in the same placing
 * step.
 */
#include "recovery/vault_widgets.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

#include <algorithm>

#include "ui_kit/banner.h"
#include "ui_kit/compose_input.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::vault {

using namespace mox::ui;

namespace {
// The "published" chip: the one colour the theme has no word for.
const QColor kBlue{0x5A, 0xA9, 0xFF};
}  // namespace

// Grey leaves the switch and shares the final return, so a value outside the enum gets the faint
// text colour as well. With no default case, a compiler can warn when a new tone is not handled.
QColor toneColor(Tone tone) {
  switch (tone) {
    case Tone::gold:
      return colors::gold;
    case Tone::blue:
      return kBlue;
    case Tone::green:
      return colors::green;
    case Tone::grey:
      break;
  }
  return colors::textFaint;
}

namespace {

// A row with `icon` at its start, ready for its text.
QHBoxLayout* iconLine(const QString& icon, const QColor& color, QWidget* row) {
  // Constructing the layout with `row` installs it there, so `row` must not have a layout yet.
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(space::xs);
  auto* glyph = Theme::iconLabel(icon, 16, color, row);
  // The fixed width makes the texts of stacked rows start at the same x, whichever glyph is used.
  glyph->setFixedWidth(18);
  // Aligned to the top, the icon stays beside the first line when the text wraps.
  line->addWidget(glyph, 0, Qt::AlignTop);
  return line;
}

}  // namespace

QWidget* infoRow(const QString& icon, const QString& text, const QColor& color, QWidget* parent,
                 const QString& objectName) {
  auto* row = new QWidget(parent);
  auto* line = iconLine(icon, color, row);
  auto* label = new QLabel(text, row);
  label->setObjectName(objectName);
  // Without this QLabel guesses the format, and markup inside a value would be rendered instead of
  // shown as typed.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setFont(Theme::font(type::small));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(color)));
  line->addWidget(label, 1);
  return row;
}

QWidget* oneLineRow(const QString& icon, const QString& text, const QString& tip,
                    const QColor& color, QWidget* parent, const QString& objectName) {
  auto* row = new QWidget(parent);
  row->setToolTip(tip);
  auto* line = iconLine(icon, color, row);
  auto* label = new ElidedLabel(1, row);
  label->setObjectName(objectName);
  label->setFont(Theme::font(type::small));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(color)));
  label->setFullText(text);
  // Set on the label as well as on the row, so the tip shows over both the text and the icon.
  label->setToolTip(tip);
  line->addWidget(label, 1);
  return row;
}

ui::Chip* statusChipFor(const Json& vault, QWidget* parent) {
  // The unqualified Chip is the look (a text and a tone); the widget needs its ui:: prefix.
  const Chip look = statusChip(vault);
  auto* chip = new ui::Chip(look.text, toneColor(look.tone), parent);
  chip->setObjectName(QStringLiteral("vault_chip"));
  return chip;
}

QLabel* fieldLabel(const QString& text, QWidget* parent) {
  return textLabel(text, TextRole::caption, parent);
}

ResultBanner::ResultBanner(const QString& objectName, bool error, QWidget* parent)
    : QFrame(parent) {
  setObjectName(objectName);
  setAttribute(Qt::WA_StyledBackground);
  const QColor accent = error ? colors::red : colors::teal;
  // The selector is the object name, so the border and background stay off the child labels, and
  // renaming the banner later would lose its look. The radius goes in through a second arg()
  // because the several-argument form takes strings only.
  setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }")
                    .arg(objectName, Theme::css(error ? colors::redTint : colors::tealTint),
                         Theme::css(accent))
                    .arg(radius::control));
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(space::md, space::sm, space::md, space::sm);
  line->setSpacing(space::xs);
  line->addWidget(
      Theme::iconLabel(error ? QStringLiteral("error_outline") : QStringLiteral("check_circle"), 18,
                       accent, this),
      0, Qt::AlignTop);
  _text = new QLabel(this);
  _text->setObjectName(objectName + QStringLiteral("_text"));
  _text->setTextFormat(Qt::PlainText);
  _text->setWordWrap(true);
  _text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _text->setStyleSheet(
      QStringLiteral("color: %1;").arg(Theme::css(error ? colors::red : colors::text)));
  line->addWidget(_text, 1);
  // An explicit hide keeps the banner from appearing along with its parent before it has a text.
  hide();
}

void ResultBanner::setText(const QString& text) {
  _text->setText(text);
  setVisible(!text.isEmpty());
}

QString ResultBanner::text() const {
  return _text->text();
}

LinesEdit::LinesEdit(const QString& objectName, const QString& placeholder, int lines,
                     QWidget* parent)
    : QPlainTextEdit(parent) {
  setObjectName(objectName);
  setPlaceholderText(placeholder);
  // Tab moves to the next field of the form instead of typing a tab character.
  setTabChangesFocus(true);
  // The height is worked out once, from the font at construction. Three lines with a spacing of 16
  // and a frame of 1 give 48 + 20 + 2 + 6 = 76 px.
  const int lineHeight = fontMetrics().lineSpacing();
  // The style sheet's padding (10 px above and below) and the frame.
  setFixedHeight(lines * lineHeight + 2 * 10 + 2 * frameWidth() + 6);
  enterSends(this, [this] { Q_EMIT submitted(); });
}

CardGrid::CardGrid(QWidget* parent) : QWidget(parent), _grid(new QGridLayout(this)) {
  _grid->setContentsMargins(0, 0, 0, 0);
  _grid->setHorizontalSpacing(space::md);
  _grid->setVerticalSpacing(space::md);
}

// Takes ownership by reparenting the cards to the grid. They must be new widgets: one that is
// already shown here would still be deleted with the old set.
void CardGrid::setCards(const QList<QWidget*>& cards) {
  for (QWidget* old : _cards) {
    // Out of the tree at once, deleted later: its button's click may be what is running.
    _grid->removeWidget(old);
    // Hidden before it loses its parent, since a widget without one is a window of its own.
    old->hide();
    old->setParent(nullptr);
    old->deleteLater();
  }
  _cards = cards;
  for (QWidget* card : _cards) card->setParent(this);
  _place();
}

void CardGrid::fitColumns(int width, int minCardWidth, int most) {
  const int spacing = _grid->horizontalSpacing();
  // n cards need only n - 1 gaps, so one spacing is added to the width before dividing. With 900
  // px, cards of 280 and a spacing of 12, 912 / 292 gives 3; with 200 px the division gives 0 and
  // is raised to 1.
  const int fit = std::max(1, (width + spacing) / (minCardWidth + spacing));
  // std::clamp needs its upper bound to be no lower than the lower one, hence the floor of 1 on
  // `most`.
  const int columns = std::clamp(fit, 1, std::max(1, most));
  // Most resizes keep the count, and then the layout is left alone.
  if (columns == _columns) return;
  _columns = columns;
  _place();
}

void CardGrid::_place() {
  for (QWidget* card : _cards) _grid->removeWidget(card);
  // QGridLayout does not forget columns it once had. Going from 3 to 2, the third would keep its
  // stretch and take a share of the width while empty.
  for (int c = 0; c < _grid->columnCount(); ++c) _grid->setColumnStretch(c, 0);
  for (int i = 0; i < _cards.size(); ++i) {
    // Row by row: with 3 columns, card 4 lands in row 1, column 1.
    _grid->addWidget(_cards[i], i / _columns, i % _columns);
    // setParent hides a widget, so new cards have to be shown again.
    _cards[i]->show();
  }
  // All columns stretch, even unfilled ones, so two cards in a grid of three do not widen.
  for (int c = 0; c < _columns; ++c) _grid->setColumnStretch(c, 1);
}

}  // namespace mox::screens::vault
