// The recovery screen's way out: its back arrow and Escape close it only when a page lies below
// it; opened as the window's only page (from the start or after a forgotten PIN) it stays until
// the recovery is done. Inside it, Escape first leads back to the method choice.

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "recovery/recovery_logic.h"
#include "recovery/recovery_screen.h"
#include "support/widget_test.h"
#include "ui_kit/navigator.h"

namespace mox::screens {
namespace {

using mox::testing::waitUntil;

class RecoveryScreenTest : public mox::testing::WidgetFixture {};

TEST_F(RecoveryScreenTest, BackArrowAndEscapeCloseItOnlyOverAnotherPage) {
  for (const bool overPage : {false, true}) {
    SCOPED_TRACE(overPage ? "over a page" : "the only page");
    ui::Navigator window;
    window.resize(800, 600);
    if (overPage) window.push(new QWidget, ui::Navigator::Fade{0});
    // The method choice asks nothing of the node, so no service is scripted.
    auto* logic = new RecoveryLogic(RecoveryLogic::Entry::methods, std::nullopt, RecoveryServices{});
    auto* screen = new RecoveryScreen(logic);
    window.push(screen, ui::Navigator::Fade{0});
    window.show();
    ASSERT_TRUE(waitUntil([&] { return screen->isVisible(); }));
    const int depth = window.depth();

    auto* back = screen->findChild<QPushButton*>(QStringLiteral("recovery_back"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->isVisible(), overPage);

    // From a later view Escape comes back to the method choice and keeps the screen.
    logic->chooseWordsOrFile();
    QTest::keyClick(screen, Qt::Key_Escape);
    EXPECT_EQ(logic->phase(), RecoveryPhase::methodSelect);
    EXPECT_EQ(window.depth(), depth);

    QTest::keyClick(screen, Qt::Key_Escape);
    EXPECT_EQ(window.depth(), overPage ? depth - 1 : depth);
  }
}

}  // namespace
}  // namespace mox::screens
