/*
 * Builds the shared frame of the tabs and works out the side margins that centre their columns,
 * with columnSide as the one source of that width.
 */
#include "exchange/tab_frame.h"

#include <QLayout>
#include <QListView>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "ui_kit/state_views.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::exchange {

using namespace mox::ui;

QStackedWidget* tabStates(QWidget* tab, const QString& loadingName) {
  auto* outer = new QVBoxLayout(tab);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* states = new QStackedWidget(tab);
  outer->addWidget(states);
  auto* busy = new BusyView(states);
  busy->setObjectName(loadingName);
  // The first page added to an empty stack becomes the current one, so the spinner shows until the
  // caller switches.
  states->addWidget(busy);
  return states;
}

QListView* rowList(QWidget* parent, const QString& name) {
  auto* list = new QListView(parent);
  list->setObjectName(name);
  list->setFrameShape(QFrame::NoFrame);
  list->setResizeMode(QListView::Adjust);
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list->verticalScrollBar()->setSingleStep(24);
  list->setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
  list->viewport()->setAutoFillBackground(false);
  return list;
}

int columnSide(int width) {
  const int column = width >= kWideFrom ? kWideColumn : kNarrowColumn;
  // At 1000 wide the sum is (1000 - 1200) / 2 = -100, so the minimum margin applies instead.
  return std::max(space::md, (width - column) / 2);
}

void centreColumns(QWidget* content, int width) {
  const int side = columnSide(width);
  // The content needs its layout before this call, as the pointer is used unchecked.
  content->layout()->setContentsMargins(side, space::xs, side, 0);
}

}  // namespace mox::screens::exchange
