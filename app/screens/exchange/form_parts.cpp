/*
 * Builds the styled widgets that the exchange's forms share, with the theme's colours written into
 * style sheet text when a widget is made or repainted. The free functions parent what they create
 * to the widget passed in, so Qt deletes it along with that parent. DayTiles is the one piece with
 * state: a click stores the choice, repaints and then emits chosenChanged, while setChosen called
 * from outside repaints without a signal, so a form can push its state back in without a loop.
 */
#include "exchange/form_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>

#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::exchange {

using namespace mox::ui;

namespace {

// The colour arrives as a copy, so the shared theme constant keeps its own alpha.
QColor faint(QColor color, int alpha) {
  color.setAlpha(alpha);
  return color;
}

}  // namespace

QLabel* sectionTitle(const QString& text, QWidget* parent) {
  auto* label = textLabel(text, TextRole::caption, parent);
  QFont font = Theme::font(type::caption, 700);
  // The spacing is absolute, 1.2 pixels between letters whatever the font size. The text is not
  // upper-cased here; callers pass capitals themselves.
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::textSecondary)));
  return label;
}

QPushButton* actionButton(const QString& text, const QString& icon, const QColor& color,
                          const QString& objectName, QWidget* parent, bool filled) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(objectName);
  button->setMinimumHeight(38);
  button->setCursor(Qt::PointingHandCursor);
  // A filled button picks its ink by the grey value of its fill. For kActionTeal (0, 107, 94)
  // qGray gives (0 * 11 + 107 * 16 + 94 * 5) / 32 = 68, which is not above 128, so the label takes
  // colors::text. An outlined button writes in its own colour.
  const QColor ink = filled ? (qGray(color.rgb()) > 128 ? colors::textOnAccent : colors::text)
                            : color;
  if (!icon.isEmpty()) {
    button->setIcon(Theme::icon(icon, 18, ink));
    button->setIconSize(QSize(18, 18));
  }
  // Each arg() call fills the lowest-numbered markers still left, so the order of the chain
  // matters: the first call takes %1 and %2, the two numbers take %3 and %4, and the last call
  // takes %5 to %7.
  const QString css =
      filled ? QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                              " border-radius: %3px; padding: 0 %4px; font-weight: 600; }"
                              "QPushButton:hover { background: %5; }"
                              "QPushButton:disabled { background: %6; color: %7; }")
                   .arg(Theme::css(color), Theme::css(ink))
                   .arg(radius::control)
                   .arg(space::md)
                   .arg(Theme::css(color.lighter(112)), Theme::css(colors::raised),
                        Theme::css(colors::textFaint))
             : QStringLiteral("QPushButton { background: transparent; color: %1;"
                              " border: 1px solid %2; border-radius: %3px; padding: 0 %4px;"
                              " font-weight: 600; }"
                              "QPushButton:hover { background: %5; }"
                              "QPushButton:disabled { color: %6; border-color: %7; }")
                   .arg(Theme::css(color), Theme::css(faint(color, 160)))
                   .arg(radius::control)
                   .arg(space::md)
                   .arg(Theme::css(faint(color, 30)), Theme::css(colors::textFaint),
                        Theme::css(colors::border));
  button->setStyleSheet(css);
  return button;
}

void fitLines(QPlainTextEdit* input, int lines) {
  const QMargins margins = input->contentsMargins();
  // Everything around the text is added to the lines' own height. For example, 2 lines at 17
  // pixels, a document margin of 4, a frame of 1 and no contents margins make 34 + 8 + 2 = 44,
  // plus space::xs. The font is measured once, so a later font change needs another call.
  const int chrome = int(2 * input->document()->documentMargin()) + margins.top() +
                     margins.bottom() + 2 * input->frameWidth();
  input->setFixedHeight(lines * input->fontMetrics().lineSpacing() + chrome + space::xs);
}

// ---- the day tiles

DayTiles::DayTiles(const std::vector<int>& choices, const QString& objectName, QWidget* parent)
    : QWidget(parent), _choices(choices) {
  setObjectName(objectName);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(space::xs);
  // Tiles are stored in the order of _choices, and _paint pairs the two by index. They get their
  // style only with the first setChosen, which the owning form has to call.
  for (int days : _choices) {
    auto* tile = new QPushButton(this);
    tile->setObjectName(objectName + QStringLiteral("_") + QString::number(days));
    tile->setText(QString::number(days) + QLatin1Char('\n') +
                  (days == 1 ? QStringLiteral("day") : QStringLiteral("days")));
    tile->setMinimumHeight(56);
    tile->setCursor(Qt::PointingHandCursor);
    tile->setToolTip(QString::number(days) + (days == 1 ? QStringLiteral(" day")
                                                         : QStringLiteral(" days")));
    connect(tile, &QPushButton::clicked, this, [this, days] {
      if (days == _chosen) return;
      // The choice is stored before the signal goes out, so a handler that reads chosen() sees the
      // new value.
      setChosen(days);
      Q_EMIT chosenChanged(days);
    });
    row->addWidget(tile, 1);
    _tiles.push_back(tile);
  }
}

// A number that matches no tile, such as the initial 0, leaves them all unselected.
void DayTiles::setChosen(int days) {
  _chosen = days;
  _paint();
}

void DayTiles::_paint() {
  for (size_t i = 0; i < _tiles.size(); ++i) {
    const bool on = _choices[i] == _chosen;
    _tiles[i]->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                       " border-radius: %4px; font-weight: 600; }"
                       "QPushButton:hover { border-color: %5; }")
            .arg(Theme::css(on ? colors::goldTint : colors::raised),
                 Theme::css(on ? colors::gold : colors::textSecondary),
                 Theme::css(on ? colors::gold : colors::border))
            .arg(radius::control)
            .arg(Theme::css(faint(colors::gold, 160))));
  }
}

}  // namespace mox::screens::exchange
