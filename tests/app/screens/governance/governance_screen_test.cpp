// The governance tab's widgets over a scripted node: the names tests and tools find its lists and
// buttons by, the tab strip in a narrow window, vote cards packed into a wide window's columns,
// the petition bar's 33 % mark, what other citizens wrote shown as plain text, and the petition
// sheet that keeps a short title with its fault under the field, where Enter sends and
// Shift+Enter breaks the description's line.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTest>

#include <algorithm>

#include "common/protocol/governance_table.h"
#include "governance/governance_pages.h"
#include "governance/governance_screen.h"
#include "governance/governance_widgets.h"
#include "screens/governance/scripted_governance.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::waitUntil;
using testing::kCitizen;
using testing::kNow;
using testing::polls;
using testing::ScriptedGovernance;

// Drives a real GovernanceScreen against ScriptedGovernance, which stands in for the node. A test
// first fills the script's polls or petitions, then calls open(), which shows the screen and waits
// for the polls to load. After that it reads child widgets by object name, or sends mouse-free
// input such as key clicks and tab changes, and checks the widgets or the requests the script
// recorded. The script is declared before the screen, so the screen, which was built on its
// services, is destroyed first.
class GovernanceScreenTest : public mox::testing::WidgetFixture {
 protected:
  // Call it after filling the script, since the loads start from here. It waits for the polls
  // alone, so a test that reads petitions has to wait for those itself.
  GovernanceScreen* open() {
    screen = std::make_unique<GovernanceScreen>(kCitizen, node.services());
    // Set before a test opens a sheet, because here the screen itself is the modal host, with no
    // shell around it.
    ui::setModalHost(screen.get());
    screen->resize(1040, 720);
    screen->show();
    EXPECT_TRUE(waitUntil([&] { return !screen->logic()->loadingPolls(); }));
    return screen.get();
  }
  ScriptedGovernance node;
  std::unique_ptr<GovernanceScreen> screen;
};

TEST_F(GovernanceScreenTest, ListsAndButtonsGoByTheirNames) {
  // Epochs count minutes: kNow is in milliseconds, so dividing by 60'000 and adding 90 closes the
  // poll an hour and a half after the scripted time.
  node.open = polls({{{"poll_id", "poll_1"},
                      {"options", {"Activate", "Keep dormant"}},
                      {"close_epoch", kNow / 60'000 + 90}}});
  open();
  auto* constitution = screen->page(GovTab::constitution);
  EXPECT_EQ(constitution->list()->objectName(), "constitutionList");
  for (const auto& setting : protocol::governance::settings()) {
    // The key is passed with its length, so the conversion does not rely on a terminating zero.
    const auto name = QStringLiteral("proposeChange_") + QString::fromUtf8(setting.key.data(),
                                                                          setting.key.size());
    EXPECT_TRUE(constitution->findChild<QPushButton*>(name)) << name.toStdString();
  }
  auto* votes = screen->page(GovTab::votes);
  EXPECT_EQ(votes->list()->objectName(), "votesList");
  // Option buttons are numbered from 0 in the order of the poll's options, so two options give
  // voteOption_0 and voteOption_1. They are found although the Votes tab was never opened.
  EXPECT_TRUE(votes->findChild<QPushButton*>("voteOption_0"));
  EXPECT_TRUE(votes->findChild<QPushButton*>("voteOption_1"));
}

TEST_F(GovernanceScreenTest, ANarrowWindowNamesTheChosenTabAndShowsTheOthersByTheirIcon) {
  open();
  auto* tabs = screen->tabBar();
  const auto labels = [&] {
    QStringList shown;
    for (int i = 0; i < tabs->count(); ++i) shown << tabs->tabText(i);
    return shown;
  };
  const QStringList all = {"Justice", "Constitution", "Votes", "Petitions"};
  EXPECT_EQ(labels(), all);

  screen->resize(324, 720);  // the narrowest window beside the shell's rail
  // Justice is the current tab and keeps its text, so the wait watches tab 1, whose text has to
  // go.
  ASSERT_TRUE(waitUntil([&] { return tabs->tabText(1).isEmpty(); }));
  EXPECT_EQ(labels(), QStringList({"Justice", "", "", ""}));
  // The shortened strip has to fit the width it was given.
  EXPECT_LE(tabs->sizeHint().width(), tabs->width());
  // No wait follows: the labels have to change together with the current index.
  tabs->setCurrentIndex(static_cast<int>(GovTab::votes));
  EXPECT_EQ(labels(), QStringList({"", "", "Votes", ""}));
  // The name dropped from the strip stays reachable as the tab's tooltip.
  EXPECT_EQ(tabs->tabToolTip(1), "Constitution");

  screen->resize(1040, 720);
  // Votes is the current tab now, so tab 0 is one of the blank ones and shows when the names
  // return.
  ASSERT_TRUE(waitUntil([&] { return !tabs->tabText(0).isEmpty(); }));
  EXPECT_EQ(labels(), all);
}

// A wide window: a poll with many options beside short ones leaves no hole under the short
// cards; the next card goes up into the column that ends highest.
TEST_F(GovernanceScreenTest, WideVoteCardsFillTheirColumnsWithoutHoles) {
  const qint64 closes = kNow / 60'000 + 90;
  std::vector<Json> list;
  // Only the first card gets six options; the other five get two each, which makes one tall card
  // among short ones.
  for (int i = 0; i < 6; ++i) {
    Json options = i == 0 ? Json{"One", "Two", "Three", "Four", "Five", "Six"}
                          : Json{"Activate", "Keep dormant"};
    list.push_back(
        {{"poll_id", "poll_" + std::to_string(i)}, {"options", options}, {"close_epoch", closes}});
  }
  node.open = polls(list);
  open();
  screen->tabBar()->setCurrentIndex(static_cast<int>(GovTab::votes));
  screen->resize(1600, 1000);
  auto* grid = screen->page(GovTab::votes)->findChild<govui::ColumnGrid*>("votesCards");
  ASSERT_TRUE(grid);
  ASSERT_TRUE(waitUntil([&] { return grid->isVisible() && grid->columns() == 3; }));
  // The column count can be right before the cards have their final geometry, so the event loop
  // runs a little longer.
  QTest::qWait(50);
  const auto& cards = grid->cards();
  ASSERT_EQ(cards.size(), 6u);
  const int tall = cards[0]->height();
  for (auto* card : cards) {
    const QRect r = card->geometry();
    if (r.top() == 0) continue;
    // Right under another card of its column.
    const bool stacked = std::any_of(cards.begin(), cards.end(), [&](QWidget* other) {
      // QRect::bottom() is top + height - 1, so the difference is the gap plus one. A card 100
      // high at 0 ends at 99; one below it at 112 gives 13, within the limit of 16.
      const QRect o = other->geometry();
      return o.left() == r.left() && o.bottom() < r.top() && r.top() - o.bottom() <= 16;
    });
    EXPECT_TRUE(stacked) << card->property("pollId").toString().toStdString() << " at " << r.top();
  }
  // The tall card's column is not followed at once: the short ones stack beside it.
  EXPECT_LT(cards[1]->height() * 2, tall);
  // Cards 0, 1 and 2 open the three columns. Card 3 goes under card 1, not under the tall card 0
  // as row order would have it.
  EXPECT_EQ(cards[3]->x(), cards[1]->x());
}

TEST_F(GovernanceScreenTest, ThePetitionBarMarksAThirdOfItsWidth) {
  // One signature among three enrolled.
  node.petitions = Json{{"petitions",
                         {{{"petition_id", "PET-1"},
                           {"param_key", "mox_login"},
                           {"direction", "deactivate"},
                           {"status", "open"},
                           {"signature_count", 1}}}},
                        {"enrolled", 3}};
  open();
  screen->tabBar()->setCurrentIndex(static_cast<int>(GovTab::petitions));
  govui::ShareBar* bar = nullptr;
  // The bar is looked up anew on each try, since open() does not wait for petitions. The width
  // check keeps the mark from being measured before layout.
  ASSERT_TRUE(waitUntil([&] {
    bar = screen->page(GovTab::petitions)->findChild<govui::ShareBar*>("petitionBar");
    return bar && bar->isVisible() && bar->width() > 100;
  }));
  // The mark is 0.33 of the width, not an exact third: a bar 600 wide has it at 198, not 200.
  EXPECT_EQ(bar->markX(), qRound(0.33 * bar->width()));
}

TEST_F(GovernanceScreenTest, WhatOtherCitizensWroteShowsAsTheyTypedIt) {
  // Tags, a link and an entity: rich text would hide the tags and turn the entity into a plain
  // ampersand.
  const QString markup = QStringLiteral("<b>Vote</b> <a href='x'>here</a> &amp;");
  node.open = polls({{{"poll_id", "<i>poll</i>"},
                      {"question", markup.toStdString()},
                      {"options", {"<u>Yes</u>", "No"}},
                      {"close_epoch", kNow / 60'000 + 90}}});
  node.petitions = Json{{"petitions",
                         {{{"petition_id", "PET-1"},
                           {"param_key", "mox_login"},
                           {"direction", "deactivate"},
                           {"status", "open"},
                           {"title", markup.toStdString()},
                           {"description", markup.toStdString()},
                           {"signature_count", 1}}}},
                        {"enrolled", 3}};
  open();
  // open() has waited for the polls only, and two of the labels below come from petitions.
  ASSERT_TRUE(waitUntil([&] { return !screen->logic()->loadingPetitions(); }));
  const std::pair<GovTab, const char*> shown[] = {{GovTab::votes, "pollQuestion"},
                                                  {GovTab::votes, "pollOption_0"},
                                                  {GovTab::petitions, "petitionTitle"},
                                                  {GovTab::petitions, "petitionDescription"}};
  for (const auto& [tab, name] : shown) {
    auto* label = screen->page(tab)->findChild<QLabel*>(QString::fromUtf8(name));
    ASSERT_TRUE(label) << name;
    // This is the check that counts: QLabel::text() returns the string it was given even when it
    // is drawn as rich text.
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
    EXPECT_TRUE(label->text().contains(QStringLiteral("<"))) << name;
  }
  EXPECT_EQ(screen->page(GovTab::votes)->findChild<QLabel*>("pollQuestion")->text(), markup);
}

TEST_F(GovernanceScreenTest, ThePetitionSheetKeepsAShortTitleAndEnterSendsIt) {
  open();
  ui::Sheet* sheet = screen->openPetitionSheet(QStringLiteral("mox_enclave"),
                                               QStringLiteral("MOX Enclave"));
  // Turns null when the sheet is deleted, so the test can ask whether it is still open without
  // touching a dead pointer.
  QPointer<ui::Sheet> alive(sheet);
  auto* title = sheet->findChild<QLineEdit*>("petitionTitleInput");
  auto* description = sheet->findChild<QPlainTextEdit*>("petitionDescriptionInput");
  auto* error = sheet->findChild<QLabel*>("petitionTitleError");
  ASSERT_TRUE(title && description && error);
  // Nine characters, one below the minimum of ten.
  QTest::keyClicks(title, QStringLiteral("Too short"));
  QTest::keyClick(title, Qt::Key_Return);
  EXPECT_EQ(error->text(), "Title must be at least 10 characters");
  EXPECT_TRUE(alive);
  EXPECT_EQ(title->text(), "Too short");
  // The refusal happens in the sheet, and no request reached the node.
  EXPECT_TRUE(node.newPetitions.empty());

  // Typed after the text that was kept: 9 + 8 makes 17 characters, enough to pass.
  QTest::keyClicks(title, QStringLiteral(" for now"));
  QTest::keyClicks(description, QStringLiteral("One"));
  QTest::keyClick(description, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(description, QStringLiteral("Two"));
  EXPECT_TRUE(alive);
  QTest::keyClick(description, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !node.newPetitions.empty(); }));
  // Shift+Enter became the line break between the words, and the plain Enter that sent the form
  // added none.
  EXPECT_EQ(node.newPetitions[0],
            (Json{{"param_key", "mox_enclave"},
                  {"title", "Too short for now"},
                  {"description", "One\nTwo"}}));
  // The sheet goes away only after the request, so its disappearance is waited for.
  EXPECT_TRUE(waitUntil([&] { return !alive; }));
}

}  // namespace
}  // namespace mox::screens
