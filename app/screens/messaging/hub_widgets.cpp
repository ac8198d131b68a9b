/*
 * Builds the small widgets that the hub's tabs and pages share, and handles button placement, page
 * opening and notices. The functions keep no state of their own; a widget they create belongs to
 * the parent passed in, so callers hold plain pointers. Looks come from style sheets filled with
 * theme values, and the button rules select by object name so that they stay on that button.
 * openPage() pushes a page on the navigator found from a widget, and the back arrow made by
 * pageBar() pops it again.
 */
#include "messaging/hub_widgets.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui_kit/banner.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::hub {

using namespace mox::ui;

QLabel* letterAvatar(const QString& letter, const QColor& fill, const QColor& ink, int size,
                     QWidget* parent) {
  auto* avatar = new QLabel(letter, parent);
  // Keeps QLabel from guessing the format and rendering markup found in the text.
  avatar->setTextFormat(Qt::PlainText);
  avatar->setAlignment(Qt::AlignCenter);
  avatar->setFixedSize(size, size);
  // Half the size as radius gives a circle, and the letter takes two fifths: size 40 yields a
  // radius of 20 and a 16 px font.
  avatar->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: %3px;"
                                       " font-size: %4px; font-weight: 700;")
                            .arg(Theme::css(fill), Theme::css(ink))
                            .arg(size / 2)
                            .arg(size * 2 / 5));
  // Lets a click on the avatar reach the row button beneath it.
  avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  return avatar;
}

QPushButton* rowButton(const QString& objectName, QWidget* parent, int minHeight) {
  auto* row = new RowButton(parent);
  row->setObjectName(objectName);
  row->setCursor(Qt::PointingHandCursor);
  // arg() fills the lowest-numbered marker first, wherever it stands in the text. The minimum
  // height is %5 and must therefore come last, although it appears before %3.
  row->setStyleSheet(QStringLiteral("QPushButton#%1 { background: transparent; border: none;"
                                    " padding: 0; border-radius: %2px; text-align: left;"
                                    " min-height: %5px; }"
                                    "QPushButton#%1:hover { background: %3; }"
                                    "QPushButton#%1[focusRing=\"true\"] { border: 2px solid %4; }")
                         .arg(objectName)
                         .arg(radius::control)
                         .arg(Theme::css(colors::raised), Theme::css(colors::teal))
                         .arg(minHeight));
  return row;
}

QPushButton* fab(const QString& icon, const QString& objectName, const QString& tip,
                 QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(objectName);
  button->setToolTip(tip);
  // The button shows only an icon, so a screen reader needs the tip as its name.
  button->setAccessibleName(tip);
  button->setIcon(Theme::icon(icon, 26, colors::textOnAccent));
  button->setIconSize(QSize(26, 26));
  // The style's radius of 28 px is half this size; change both together to keep the circle.
  button->setFixedSize(56, 56);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral("QPushButton#%1 { background: %2; border-radius: 28px;"
                                       " min-height: 0; padding: 0; }"
                                       "QPushButton#%1:hover { background: %3; }")
                            .arg(objectName, Theme::css(colors::gold),
                                 Theme::css(colors::goldDeep)));
  return button;
}

void placeFab(QPushButton* button, QWidget* screen, int listWidth) {
  if (!button || !screen) return;
  // The column is centred with the scroll area's side margin; the button needs its own width,
  // its margin and a little air between them.
  const int beside = std::max(space::lg, (screen->width() - listWidth) / 2);
  // A 1000 px screen with a 720 px list has (1000 - 720) / 2 = 140 px beside the column. A screen
  // narrower than the list gives a negative number, which the floor of space::lg replaces, so a
  // shown button then gets its band. isHidden() asks about the button itself, so a page merely out
  // of sight does not lose the band.
  const bool banded = !button->isHidden() && beside < button->width() + space::lg + space::xs;
  const int band = banded ? button->height() + 2 * space::sm : 0;
  if (QLayout* layout = screen->layout()) {
    QMargins margins = layout->contentsMargins();
    // Setting margins invalidates the layout, and this runs on every resize, so an unchanged band
    // is left alone. The other three margins are kept.
    if (margins.bottom() != band) {
      margins.setBottom(band);
      layout->setContentsMargins(margins);
    }
  }
  // move() works in the coordinates of the button's parent, which may lie further out than the
  // screen. mapTo() requires that parent to be the screen itself or one of its ancestors.
  const QPoint corner =
      screen->mapTo(button->parentWidget(), QPoint(screen->width(), screen->height()));
  const int below = banded ? space::sm : space::lg;
  button->move(corner.x() - button->width() - space::lg, corner.y() - button->height() - below);
  button->raise();
}

QLineEdit* idField(const QString& hint, const QString& objectName, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(objectName);
  field->setPlaceholderText(hint);
  field->setFont(Theme::monoFont(type::body));
  field->setMinimumHeight(44);
  // textEdited fires for typing but not for setText(), so the correction does not call itself.
  // setText() also sends the cursor to the end, hence the saved position: a letter typed mid-ID
  // leaves the cursor where it was.
  QObject::connect(field, &QLineEdit::textEdited, field, [field](const QString& text) {
    const QString upper = text.toUpper();
    if (upper == text) return;
    const int at = field->cursorPosition();
    field->setText(upper);
    field->setCursorPosition(at);
  });
  return field;
}

QLabel* badge(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  // With a radius of 11 px, one digit sits in a circle; longer text such as "99+" widens it to a
  // pill.
  label->setMinimumSize(22, 22);
  label->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 11px;"
                                      " padding: 0 6px; font-size: %3px; font-weight: 700;")
                           .arg(Theme::css(colors::gold), Theme::css(colors::textOnAccent))
                           .arg(type::caption));
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

QLabel* tinted(const QString& text, const QColor& color, int pixelSize, QWidget* parent,
               int weight) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3;")
                           .arg(Theme::css(color))
                           .arg(pixelSize)
                           .arg(weight));
  return label;
}

PageBar pageBar(QWidget* page, const QString& objectName, const QString& titleName,
                const QString& subtitleName) {
  auto* bar = new QWidget(page);
  bar->setObjectName(objectName);
  bar->setFixedHeight(64);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(space::xs, 0, space::xs, 0);
  row->setSpacing(space::xs);
  auto* back = iconButton(bar, QStringLiteral("arrow_back"), QStringLiteral("back"),
                          QStringLiteral("Back"));
  QObject::connect(back, &QPushButton::clicked, page, [page] {
    // Looked up at the click, because the bar is built before its page is pushed. A page shown as
    // its own window has no navigator, and the arrow then does nothing.
    if (auto* navigator = Navigator::of(page)) navigator->pop();
  });
  row->addWidget(back);
  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  auto* title = new ElidedLabel(1, bar);
  title->setObjectName(titleName);
  title->setTextFormat(Qt::PlainText);
  Theme::setRole(title, TextRole::title);
  auto* subtitle = new QLabel(bar);
  subtitle->setObjectName(subtitleName);
  subtitle->setTextFormat(Qt::PlainText);
  subtitle->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                              .arg(Theme::css(colors::textFaint))
                              .arg(type::caption));
  // Starts hidden, so a caller that sets a subtitle must also show it. The stretches above and
  // below keep the title centred until then.
  subtitle->hide();
  names->addStretch();
  names->addWidget(title);
  names->addWidget(subtitle);
  names->addStretch();
  row->addLayout(names, 1);
  return {bar, row, title, subtitle};
}

void openPage(QWidget* from, QWidget* page, std::function<void()> onClosed) {
  // Nothing opens for a null page, and onClosed does not run either.
  if (!page) return;
  if (auto* navigator = Navigator::of(from)) {
    navigator->push(page, Navigator::Fade{200}, [onClosed](const QVariant&) {
      if (onClosed) onClosed();
    });
    return;
  }
  page->setAttribute(Qt::WA_DeleteOnClose);
  // destroyed is emitted from the page's destructor, so onClosed must not use the page. No context
  // object ends this connection early: whatever onClosed captures has to outlive the window.
  if (onClosed) QObject::connect(page, &QObject::destroyed, [onClosed] { onClosed(); });
  page->show();
}

void say(QWidget* from, const QString& text, std::chrono::milliseconds duration,
         Notice::Kind kind) {
  QWidget* host = modalHostFor(from);
  // Without a modal host the notice is placed on the calling widget itself.
  Notice::show(host ? host : from, text, duration, kind);
}

}  // namespace mox::screens::hub
