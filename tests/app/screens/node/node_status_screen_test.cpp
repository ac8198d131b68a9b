// The node status page with scripted services: a page whose statistics arrive before it is
// shown draws every card of them once it is shown.

#include <gtest/gtest.h>

#include <QLabel>
#include <QRect>

#include "node/node_status_screen.h"
#include "node_control/node_controller.h"
#include "support/widget_test.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {
namespace {

using mox::testing::waitUntil;

class NodeStatusScreenTest : public mox::testing::WidgetFixture {
 protected:
  void SetUp() override {
    WidgetFixture::SetUp();
    ui::Theme::apply(mox::testing::ensureWidgetApp());
  }
};

TEST_F(NodeStatusScreenTest, AnOperatorNodesCardIsFilledWhenThePageIsShownAfterItsStatistics) {
  NodeStatusServices s;
  s.nodeStats = []() -> QCoro::Task<std::optional<json::Json>> {
    co_return json::Json{{"enrolled_citizens", 3},
                         {"is_registered", true},
                         {"operator_id", "MOX-5E5F0A7C9B3D2E10"},
                         {"proof_score", 0.5},
                         {"live_nodes", 2}};
  };
  s.isConnected = [] { return false; };
  s.credentialHalt = [] { return std::optional<QString>(); };
  s.knownNodes = [] { return std::vector<sdk::MoxNodeEntry>{}; };
  s.node = &services().node;
  NodeStatusScreen page(s);
  // Loaded while the page is not on screen yet (the first visit loads as the page is made).
  ASSERT_TRUE(waitUntil([&] { return page.logic()->stats().has_value(); }));
  page.resize(1280, 720);
  page.show();
  auto* card = page.findChild<QWidget*>(QStringLiteral("nodeOperatorCard"));
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->isVisible());
  QStringList texts;
  // As read: the breaks long IDs may wrap at are not part of them.
  for (auto* label : card->findChildren<QLabel*>()) texts << label->text().remove(QChar(0x200B));
  EXPECT_TRUE(texts.contains(QStringLiteral("Operator Node"))) << texts.join('|').toStdString();
  EXPECT_TRUE(texts.contains(QStringLiteral("MOX-5E5F0A7C9B3D2E10")))
      << texts.join('|').toStdString();

  // A wide page sets the node's cards beside the connection and the statistics; a narrow one
  // stacks them below.
  const auto box = [&](const char* name) {
    auto* widget = page.findChild<QWidget*>(QString::fromUtf8(name));
    return QRect(widget->mapTo(&page, QPoint(0, 0)), widget->size());
  };
  ASSERT_TRUE(waitUntil([&] {
    return page.twoColumns() && box("nodeOperatorCard").left() > box("nodeConnectionCard").right();
  }));
  EXPECT_LT(box("nodeOperatorCard").top(), box("nodeConnectionCard").bottom());
  page.resize(700, 720);
  ASSERT_TRUE(waitUntil([&] {
    return !page.twoColumns() && box("nodeOperatorCard").top() > box("nodeConnectionCard").bottom();
  }));
}

}  // namespace
}  // namespace mox::screens
