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

// The one column the three tabs keep to, and the tab bar over them with it: a reading width on a
// narrow window, and from kWideFrom (where each tab lays its parts side by side) a wide width
// common to all three, so that the bar lines up with whichever tab is showing.
constexpr int kWideFrom = 880;
constexpr int kNarrowColumn = 640;
constexpr int kWideColumn = 1200;
// The room left of the column in a page `width` wide (and right of it).
int columnSide(int width);
// Side margins that keep `content`'s columns to the column in the middle of `width`.
void centreColumns(QWidget* content, int width);

}  // namespace mox::screens::exchange
