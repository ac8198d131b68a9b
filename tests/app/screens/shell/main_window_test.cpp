// The top-level window as the host opens it.

#include <gtest/gtest.h>

#include "shell/windowed_start.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

TEST(MainWindowTest, OpensTitledAtItsPlaceAndSize) {
  mox::testing::ensureWidgetApp();
  MainWindow window;
  window.show();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("MOX Node"));
  EXPECT_EQ(window.geometry(), QRect(10, 10, 1280, 720));
}

}  // namespace
}  // namespace mox::screens
