#pragma once
// Small pieces the hub's tabs and pages share: a round letter avatar, a list row that is one
// button, the round floating action button, a citizen-ID field, a count badge, and the way a
// page is opened over the hub and a notice shown.

#include <QColor>
#include <QPushButton>
#include <QString>

#include <chrono>
#include <functional>

#include "ui_kit/navigator.h"
#include "ui_kit/notice.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;

namespace mox::ui {
class ElidedLabel;
}

namespace mox::screens::hub {

// A circle of `size` pixels holding `letter`.
QLabel* letterAvatar(const QString& letter, const QColor& fill, const QColor& ink, int size,
                     QWidget* parent);
// A flat row that is one button (hover shade, focus ring); its labels should pass clicks.
QPushButton* rowButton(const QString& objectName, QWidget* parent, int minHeight = 56);
// The round gold button at the bottom right of a tab; the caller places it (placeFab).
QPushButton* fab(const QString& icon, const QString& objectName, const QString& tip,
                 QWidget* parent);
// Puts `button` at the bottom right of `screen`, whose list column is at most `listWidth` wide.
// Where the column leaves no room beside the button (narrow windows), the screen's layout keeps
// a band free under the list for it, so that no row can slide beneath the button. Call it on
// every resize and whenever the button is shown or hidden.
void placeFab(QPushButton* button, QWidget* screen, int listWidth);
// A monospaced field for a citizen ID that writes in capitals.
QLineEdit* idField(const QString& hint, const QString& objectName, QWidget* parent);
// A round badge with a count ("3", "99+").
QLabel* badge(const QString& text, QWidget* parent);
// A short text in a colour of the theme.
QLabel* tinted(const QString& text, const QColor& color, int pixelSize, QWidget* parent,
               int weight = 400);

// The bar at the top of a page opened over the hub: a back arrow that pops the page, the title
// over an optional subtitle (hidden while empty), then the actions the caller adds to `row`.
struct PageBar {
  QWidget* bar;
  QHBoxLayout* row;
  ui::ElidedLabel* title;
  QLabel* subtitle;
};
PageBar pageBar(QWidget* page, const QString& objectName, const QString& titleName,
                const QString& subtitleName);

// Opens `page` on the page stack that holds `from`; `onClosed` runs once it is popped. Without
// a page stack the page is shown as a window of its own (tests).
void openPage(QWidget* from, QWidget* page, std::function<void()> onClosed = {});
// A notice over the screen area that holds `from`.
void say(QWidget* from, const QString& text, std::chrono::milliseconds duration,
         ui::Notice::Kind kind = ui::Notice::Kind::info);

}  // namespace mox::screens::hub
