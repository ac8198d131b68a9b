#pragma once
// What the exchange's tabs are built of: a stack of states whose first page waits with a
// spinner, lists of rows that delegates draw on the page's own background, and a row of columns
// kept to a reading width in the middle of a wide window.

#include <QString>

class QListView;
class QStackedWidget;
class QWidget;

namespace mox::screens::exchange {

// Fills `tab` with a stack of states; its first page, `loadingName`, is a spinner.
QStackedWidget* tabStates(QWidget* tab, const QString& loadingName);
// A list without frame or background, scrolled by the pixel, its rows as wide as it is.
QListView* rowList(QWidget* parent, const QString& name);
// Side margins that keep `content`'s columns to `used` pixels in the middle of `width`.
void centreColumns(QWidget* content, int width, int used);

}  // namespace mox::screens::exchange
