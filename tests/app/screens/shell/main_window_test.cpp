// The top-level window as the host opens it, and the start that fills it: it runs its steps in
// order up to the root, and an app that ends while a step still waits (a secure store that has
// not answered) leaves that step nothing of the window to touch when it answers afterwards. Under
// the address sanitizer a step that touched the freed window or tray would end the test.

#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include "platform/background.h"
#include "platform/secure_store.h"
#include "shell/quendal_app.h"
#include "shell/window_context.h"
#include "shell/windowed_start.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using mox::testing::waitUntil;
using namespace std::chrono_literals;

TEST(MainWindowTest, OpensTitledAtItsPlaceAndSize) {
  mox::testing::ensureWidgetApp();
  MainWindow window;
  window.show();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("MOX Node"));
  EXPECT_EQ(window.geometry(), QRect(10, 10, 1280, 720));
}

// A store that holds every read until it is released, as a keyring that has not unlocked yet.
class HeldStore final : public platform::MemorySecureStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    if (!_released) {
      ++waiting;
      if (!_gate.isActive()) _gate.start(1h);
      co_await _gate;
    }
    co_return co_await MemorySecureStore::read(std::move(key));
  }
  void release() {
    _released = true;
    _gate.start(0);
  }
  int waiting = 0;

 private:
  QTimer _gate;
  bool _released = false;
};

class WindowedStartTest : public mox::testing::WidgetFixture {
 protected:
  void SetUp() override {
    WidgetFixture::SetUp();
    _seat = std::make_unique<platform::ScopedSecureStore>(store);
  }
  void TearDown() override {
    _seat.reset();
    WidgetFixture::TearDown();
  }
  static int roots() {
    int count = 0;
    for (QWidget* widget : QApplication::allWidgets()) {
      if (qobject_cast<QuendalApp*>(widget)) ++count;
    }
    return count;
  }

  std::shared_ptr<HeldStore> store = std::make_shared<HeldStore>();

 private:
  std::unique_ptr<platform::ScopedSecureStore> _seat;
};

TEST_F(WindowedStartTest, TheStartWaitsForTheKeysThenPutsTheRootInTheWindow) {
  WindowedApp app(services());
  app.start();
  ASSERT_TRUE(waitUntil([&] { return store->waiting > 0; }));
  EXPECT_FALSE(app.started());
  EXPECT_EQ(app.window()->root(), nullptr);
  store->release();
  ASSERT_TRUE(waitUntil([&] { return app.started(); }));
  ASSERT_NE(app.window()->root(), nullptr);
  EXPECT_TRUE(app.window()->isVisible());
}

TEST_F(WindowedStartTest, AnAppEndedWhileAStartStepWaitsLeavesThatStepNothingToTouch) {
  auto app = std::make_unique<WindowedApp>(services());
  app->start();
  ASSERT_TRUE(waitUntil([&] { return store->waiting > 0; }));
  app.reset();  // the window, its tray and its context go, as at the end of the event loop
  store->release();
  // The step answers now; the rest of the start finds the app gone and stops.
  ASSERT_TRUE(platform::Background::settle(10s));
  EXPECT_EQ(roots(), 0);
}

}  // namespace
}  // namespace mox::screens
