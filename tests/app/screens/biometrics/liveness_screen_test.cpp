// The liveness page as the app opens it: the route of the home tab's pill and the profile's
// Proof of Life row gives the screen, whose close button pops it with false and Escape with no
// result.

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "biometrics/liveness_logic.h"
#include "biometrics/liveness_screen.h"
#include "platform/background.h"
#include "platform/devices/fake_camera_service.h"
#include "shell/routes.h"
#include "shell/window_context.h"
#include "support/widget_test.h"
#include "ui_kit/navigator.h"

namespace mox::screens {
namespace {

using mox::testing::waitUntil;

class LivenessScreenTest : public mox::testing::WidgetFixture {
 protected:
  std::shared_ptr<platform::FakeCameraService> camera =
      std::make_shared<platform::FakeCameraService>();
  platform::ScopedCameraService seat{camera};
};

TEST_F(LivenessScreenTest, TheRouteOpensTheScreenAndItsWaysOutGiveTheirResults) {
  for (const bool byClose : {true, false}) {
    ui::Navigator navigator;
    navigator.resize(800, 700);
    navigator.push(new QWidget, ui::Navigator::Fade{0});
    std::optional<QVariant> popped;
    QWidget* page = Routes::standard(window()).liveness(QStringLiteral("MOX-87DCDE7FA6DF23E1"));
    ASSERT_EQ(page->objectName(), "liveness_page");
    navigator.push(page, ui::Navigator::Fade{0}, [&](const QVariant& r) { popped = r; });
    navigator.show();
    auto* screen = qobject_cast<LivenessScreen*>(page);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(waitUntil([&] { return screen->logic()->scanning(); }));
    if (byClose) {
      page->findChild<QPushButton*>("liveness_close")->click();
    } else {
      QTest::keyClick(page, Qt::Key_Escape);
    }
    ASSERT_TRUE(waitUntil([&] { return popped.has_value(); }));
    if (byClose) {
      EXPECT_EQ(*popped, QVariant(false));
    } else {
      EXPECT_FALSE(popped->isValid());
    }
  }
  platform::Background::settle(std::chrono::seconds(5));
  EXPECT_TRUE(camera->leftoverPictures().isEmpty());
  EXPECT_EQ(camera->controllersAlive(), 0);
}

}  // namespace
}  // namespace mox::screens
