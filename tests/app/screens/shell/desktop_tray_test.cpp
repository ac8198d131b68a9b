// The tray with a scripted icon and local node: closing hides, the menu shows the node's state
// at the last close, quitting stops the node and removes the icon, and a desktop without a tray
// never leaves the app hidden.

#include <QCloseEvent>
#include <QFile>

#include <gtest/gtest.h>

#include "platform/diag.h"
#include "shell/desktop_tray.h"
#include "shell/local_node.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using mox::testing::runTask;
using mox::testing::waitUntil;

struct FakeTray : TrayBackend {
  bool available() const override { return hasTray; }
  bool setUp(const QIcon&, const QString& tip) override {
    toolTip = tip;
    shown = true;
    return true;
  }
  void setMenu(const std::vector<TrayMenuItem>& items) override { ++menus, menu = items; }
  void destroy() override {
    shown = false;
    ++*takenDown;
  }

  bool hasTray = true;
  bool shown = false;
  std::shared_ptr<int> takenDown = std::make_shared<int>(0);  // outlives the backend
  int menus = 0;
  QString toolTip;
  std::vector<TrayMenuItem> menu;
};

struct FakeNode : LocalNode {
  bool serving() const override { return running; }
  QCoro::Task<void> stop() override {
    ++stops;
    running = false;
    co_return;
  }
  bool running = false;
  int stops = 0;
};

class TrayTest : public mox::testing::WidgetFixture {
 protected:
  void SetUp() override {
    WidgetFixture::SetUp();
    node = std::make_shared<FakeNode>();
    // The icon file the build renders beside the executable.
    ASSERT_TRUE(QFile::exists(DesktopTray::iconPath()));
  }
  void TearDown() override {
    desktop.reset();
    WidgetFixture::TearDown();
  }

  FakeTray* install(bool hasTray) {
    auto backend = std::make_unique<FakeTray>();
    backend->hasTray = hasTray;
    FakeTray* raw = backend.get();
    desktop = std::make_unique<DesktopTray>(node, std::move(backend), [this] { ++quits; });
    return raw;
  }

  static QString labels(const std::vector<TrayMenuItem>& menu) {
    QStringList out;
    for (const auto& item : menu) out << (item.isSeparator() ? "—" : item.label);
    return out.join(" | ");
  }

  std::shared_ptr<FakeNode> node;
  std::unique_ptr<DesktopTray> desktop;
  int quits = 0;
};

TEST_F(TrayTest, CloseHidesAndTheMenuShowsTheNodeAtThatMoment) {
  FakeTray* tray = install(true);
  QWidget window;
  window.show();
  runTask(desktop->init(&window));
  EXPECT_EQ(tray->toolTip, "MOX Node");
  EXPECT_EQ(labels(tray->menu),
            "Open MOX Node | — | ○ Full node: off | — | Quit (stops your node)");
  EXPECT_FALSE(tray->menu[2].enabled);

  node->running = true;
  EXPECT_EQ(labels(tray->menu).count("off"), 1) << "not rebuilt until the next close";
  window.close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(tray->menu[2].label, "● Full node: serving");

  tray->onMenuItem("node");  // the status line does nothing
  EXPECT_FALSE(window.isVisible());
  tray->onMenuItem("show");
  EXPECT_TRUE(window.isVisible());
  window.close();
  tray->onClick(TrayBackend::Click::right);
  EXPECT_FALSE(window.isVisible()) << "the right button only opens the menu";
  tray->onClick(TrayBackend::Click::left);
  EXPECT_TRUE(window.isVisible());

  const int menus = tray->menus;
  runTask(desktop->init(&window));
  EXPECT_EQ(tray->menus, menus) << "a second init does nothing";
}

TEST_F(TrayTest, QuitStopsTheNodeRemovesTheIconAndEnds) {
  FakeTray* tray = install(true);
  QWidget window;
  window.show();
  runTask(desktop->init(&window));
  tray->onMenuItem("quit");
  ASSERT_TRUE(waitUntil([this] { return quits == 1; }));
  EXPECT_EQ(node->stops, 1);
  EXPECT_FALSE(tray->shown);
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(desktop->quitting());
}

// The tray ends with the window's context, before the application object: its icon and menu go
// with it, and the window closes as any window does.
TEST_F(TrayTest, TheTraysEndTakesItsIconDownAndGivesTheWindowBack) {
  const auto takenDown = install(true)->takenDown;
  QWidget window;
  window.show();
  runTask(desktop->init(&window));
  desktop.reset();
  EXPECT_EQ(*takenDown, 1);
  window.close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(quits, 0);
}

TEST_F(TrayTest, WithoutATrayCloseQuitsInsteadOfHiding) {
  install(false);
  QStringList lines;
  platform::ScopedDiagSink sink([&lines](const QString& line) { lines << line; });
  QWidget window;
  window.show();
  runTask(desktop->init(&window));
  EXPECT_TRUE(lines.filter("[tray] setup failed (continuing without tray): ").size() == 1)
      << lines.join('\n').toStdString();
  node->running = true;
  window.close();
  ASSERT_TRUE(waitUntil([this] { return quits == 1; }));
  EXPECT_EQ(node->stops, 1);
}

}  // namespace
}  // namespace mox::screens
