// The kit's pointer gestures offscreen: tabs over pages that turn by their tab or a sideways
// drag (a tap still clicks, a drag over a button does not), and pull-to-refresh by drag, wheel
// and F5.

#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "support/widget_test.h"
#include "ui_kit/pull_to_refresh.h"
#include "ui_kit/swipe_pages.h"

namespace mox::ui {
namespace {

using mox::testing::ensureWidgetApp;

// Presses at `from` (once a page that slides in has settled), moves through `steps` points to
// `to`, rests `restMs` and lets go there.
void drag(QWidget* on, QPoint from, QPoint to, int restMs = 150, int steps = 6) {
  QTest::qWait(250);
  QTest::mousePress(on, Qt::LeftButton, {}, from);
  for (int i = 1; i <= steps; ++i) QTest::mouseMove(on, from + (to - from) * i / steps);
  if (restMs > 0) QTest::qWait(restMs);
  QTest::mouseRelease(on, Qt::LeftButton, {}, to);
}

class Gestures : public ::testing::Test {
 protected:
  void SetUp() override { ensureWidgetApp(); }
};

TEST_F(Gestures, PagesTurnByTabOrSidewaysDragAndATapStillClicks) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* tabs = new TabStrip({"One", "Two", "Three"}, QStringLiteral("tabs"), &window);
  auto* pages = new SwipePages(&window);
  auto* button = new QPushButton(QStringLiteral("Tap me"));
  button->setMinimumSize(360, 400);
  pages->addWidget(button);
  pages->addWidget(new QWidget);
  pages->addWidget(new QWidget);
  pages->follow(tabs);
  column->addWidget(tabs);
  column->addWidget(pages, 1);
  window.resize(400, 600);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy clicks(button, &QPushButton::clicked);

  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(2).center());
  EXPECT_EQ(pages->currentIndex(), 2);
  tabs->setCurrentIndex(0);
  EXPECT_EQ(pages->currentIndex(), 0);

  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(200, 200));
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_EQ(pages->currentIndex(), 0);

  // Dragged left over the button: the next page, and no click.
  drag(button, QPoint(300, 200), QPoint(120, 210));
  EXPECT_EQ(pages->currentIndex(), 1);
  EXPECT_EQ(tabs->currentIndex(), 1);
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_FALSE(button->isDown());

  // Too short and too slow to turn: the page springs back. Mostly downwards: not a swipe.
  drag(pages, QPoint(100, 200), QPoint(150, 200));
  EXPECT_EQ(pages->currentIndex(), 1);
  drag(pages, QPoint(100, 100), QPoint(180, 400));
  EXPECT_EQ(pages->currentIndex(), 1);
  // A quick flick turns it however short.
  drag(pages, QPoint(100, 200), QPoint(160, 200), 0);
  EXPECT_EQ(pages->currentIndex(), 0);
  // Past the first page there is nothing to turn to.
  drag(button, QPoint(50, 200), QPoint(350, 200));
  EXPECT_EQ(pages->currentIndex(), 0);
  EXPECT_EQ(clicks.count(), 1);
}

TEST_F(Gestures, PullToRefreshByDragWheelAndF5OnlyFromTheTop) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  QStringList rows;
  for (int i = 0; i < 60; ++i) rows << QStringLiteral("Row %1").arg(i);
  QStringListModel model(rows);
  auto* list = new QListView;
  list->setModel(&model);
  auto* pull = new PullToRefresh(list, &window);
  pull->watch(list);
  column->addWidget(pull);
  window.resize(400, 600);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QSignalSpy refreshes(pull, &PullToRefresh::refreshRequested);
  auto* indicator = pull->findChild<QWidget*>(QStringLiteral("pullIndicator"));
  ASSERT_NE(indicator, nullptr);
  QWidget* viewport = list->viewport();

  // Pulled far enough: one refresh. Pulled a little: none.
  QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(200, 40));
  QTest::mouseMove(viewport, QPoint(200, 60));
  QTest::mouseMove(viewport, QPoint(200, 120));
  EXPECT_TRUE(indicator->isVisible());
  EXPECT_GT(pull->pullProgress(), 0.0);
  QTest::mouseMove(viewport, QPoint(200, 220));
  QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(200, 220));
  EXPECT_EQ(refreshes.count(), 1);
  drag(viewport, QPoint(200, 40), QPoint(200, 90));
  EXPECT_EQ(refreshes.count(), 1);
  EXPECT_FALSE(indicator->isVisible());

  // The indicator turns while the owner says a refresh runs.
  pull->setRefreshing(true);
  EXPECT_TRUE(indicator->isVisible());
  pull->setRefreshing(false);
  EXPECT_FALSE(indicator->isVisible());

  // Scrolled down, a downward drag or the wheel pulls nothing.
  list->scrollToBottom();
  drag(viewport, QPoint(200, 40), QPoint(200, 300));
  const auto wheelUp = [&] {
    QWheelEvent wheel(QPointF(200, 100), viewport->mapToGlobal(QPointF(200, 100)), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &wheel);
  };
  for (int i = 0; i < 3; ++i) wheelUp();
  EXPECT_EQ(refreshes.count(), 1);

  // At the top, three notches up pull it all the way.
  list->scrollToTop();
  wheelUp();
  wheelUp();
  EXPECT_EQ(refreshes.count(), 1);
  wheelUp();
  EXPECT_EQ(refreshes.count(), 2);

  QTest::keyClick(&window, Qt::Key_F5);
  EXPECT_EQ(refreshes.count(), 3);
  // Hidden, it takes no key.
  pull->hide();
  QTest::keyClick(&window, Qt::Key_F5);
  EXPECT_EQ(refreshes.count(), 3);
  pull->show();

  // A tap selects a row and refreshes nothing.
  QTest::mouseClick(viewport, Qt::LeftButton, {}, list->visualRect(model.index(2)).center());
  EXPECT_EQ(list->currentIndex().row(), 2);
  EXPECT_EQ(refreshes.count(), 3);
}

}  // namespace
}  // namespace mox::ui
