// The Justice page's widgets over a scripted node: photos added and removed through the form, a
// silent node said once with a way to ask again, a jury answer's spinner, faults under their
// fields with Enter filing and Shift+Enter breaking the description's line, what the network
// sent shown as plain text, and the form beside the cases on a wide window and everything within
// a narrow one.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <qcoro/qcorotimer.h>

#include "governance/governance_pages.h"
#include "governance/governance_screen.h"
#include "platform/file_dialogs.h"
#include "screens/governance/scripted_governance.h"
#include "screens/governance/scripted_justice.h"
#include "support/widget_test.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/modal_layer.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::waitUntil;
using testing::kCitizen;
using testing::noResponse;
using testing::ok;
using testing::ScriptedGovernance;
using testing::ScriptedJustice;

QByteArray picture(const QColor& color) {
  QImage image(120, 90, QImage::Format_RGB32);
  image.fill(color);
  return testing::pictureFile(image, "PNG");
}

// Runs the whole governance screen over two scripted sources. The scripts are consulted at each
// call, so a test can change an answer such as node.cases while the screen is open and the next
// load will see it.
class JusticePageTest : public mox::testing::WidgetFixture {
 protected:
  JusticePage* open(int width = 1280) {
    auto services = gov.services();
    services.justice = node.services(this->services());
    // The hook has the last word on the services before they are moved into the screen, so it must
    // be set before open() is called.
    if (adjust) adjust(services.justice);
    // A second open() destroys the previous screen, and with it each widget a test has looked up
    // so far.
    screen = std::make_unique<GovernanceScreen>(kCitizen, std::move(services));
    ui::setModalHost(screen.get());
    screen->resize(width, 720);
    screen->show();
    auto* justice = screen->logic()->justice();
    // Failed loads end here too: the flags drop whether the script answers or not, so tests of a
    // silent node can use the same open().
    EXPECT_TRUE(waitUntil([&] { return !justice->loadingCases() && !justice->loadingDisputes(); }));
    return static_cast<JusticePage*>(screen->page(GovTab::justice));
  }
  template <class W>
  W* find(const char* name) {
    auto* found = screen->page(GovTab::justice)->findChild<W*>(QString::fromUtf8(name));
    EXPECT_TRUE(found) << name;
    return found;
  }
  // Thumbnails are counted by the prefix of their names, as what follows it differs from photo to
  // photo; each match adds one.
  int thumbnails() {
    int n = 0;
    for (auto* w : screen->findChildren<QWidget*>())
      n += w->objectName().startsWith("evidencePhoto_");
    return n;
  }

  // The scripts are declared before the screen and so destroyed after it, which keeps them alive
  // for as long as the screen may call them.
  ScriptedGovernance gov;
  ScriptedJustice node;
  std::function<void(JusticeServices&)> adjust;  // before the screen opens
  std::unique_ptr<GovernanceScreen> screen;
};

TEST_F(JusticePageTest, PhotosAreAddedThreeAtMostAndRemovedByTheirBadge) {
  auto dialogs = std::make_shared<platform::FakeFileDialogs>();
  platform::ScopedFileDialogs seat(dialogs);
  dialogs->picks = {platform::PickedFile{"a.png", picture(Qt::red)},
                    platform::PickedFile{"b.png", picture(Qt::green)},
                    platform::PickedFile{"c.png", picture(Qt::blue)}};
  open();
  auto* add = find<QPushButton>("disputeAddPhoto");
  EXPECT_EQ(add->text(), "Add Evidence Photo");
  // Each click takes the next of the three picks. The wait matters because the photo is added
  // later, not within the click.
  for (int i = 1; i <= 3; ++i) {
    add->click();
    ASSERT_TRUE(waitUntil([&] { return thumbnails() == i; })) << i;
    if (i < 3) {
      EXPECT_EQ(add->text(), "Add Another Photo");
    }
  }
  // At three photos the button is hidden, so a fourth cannot be asked for; removing one brings it
  // back, still with the wording for a form that already has photos.
  EXPECT_FALSE(add->isVisible());
  QTest::mouseClick(find<QPushButton>("removePhoto_0"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return thumbnails() == 2; }));
  EXPECT_TRUE(add->isVisible());
  EXPECT_EQ(add->text(), "Add Another Photo");
}

TEST_F(JusticePageTest, FaultsSitUnderTheirFieldsAndEnterFiles) {
  open();
  auto* defendant = find<QLineEdit>("disputeDefendant");
  auto* description = find<QPlainTextEdit>("disputeDescription");
  auto* defendantError = find<QLabel>("disputeDefendantError");
  auto* descriptionError = find<QLabel>("disputeDescriptionError");
  auto* counter = find<QLabel>("disputeCounter");
  // Filing the empty form must report both fields in one go and put the focus on the first, so the
  // keys typed next land where the correction is due.
  QTest::mouseClick(find<QPushButton>("disputeFile"), Qt::LeftButton);
  EXPECT_TRUE(defendantError->isVisible());
  EXPECT_EQ(defendantError->text(), "Enter a transaction ID");
  EXPECT_TRUE(descriptionError->isVisible());  // both faults at once
  EXPECT_EQ(screen->focusWidget(), defendant);  // the first of them
  QTest::keyClicks(defendant, QStringLiteral("MOX-BB00000000000002"));
  // The fault goes away with typing, without another attempt to file.
  EXPECT_FALSE(defendantError->isVisible());

  QTest::keyClicks(description, QString(30, QLatin1Char('a')));
  QTest::keyClick(description, Qt::Key_Return, Qt::ShiftModifier);  // a line break
  QTest::keyClicks(description, QString(10, QLatin1Char('b')));
  // 30 letters, one line break and 10 letters make 41: the break from Shift+Enter counts as a
  // character.
  EXPECT_EQ(counter->text(), "41/50 minimum");
  QTest::keyClick(description, Qt::Key_Return);  // files: refused
  EXPECT_EQ(descriptionError->text(), "Description must be at least 50 characters (41/50)");
  EXPECT_TRUE(descriptionError->isVisible());
  EXPECT_TRUE(node.filings.empty());

  // Nine more characters bring the text from 41 to 50, exactly the minimum, which must be
  // accepted.
  QTest::keyClicks(description, QString(9, QLatin1Char('c')));
  EXPECT_FALSE(descriptionError->isVisible());
  QTest::keyClick(description, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !node.filings.empty(); }));
  // The line break travels to the node as typed, and the Enter that filed the dispute adds none of
  // its own.
  EXPECT_EQ(node.filings[0]["memo"],
            std::string(30, 'a') + "\n" + std::string(10, 'b') + std::string(9, 'c'));
  auto* result = find<QLabel>("disputeResultText");
  ASSERT_TRUE(waitUntil([&] { return result->isVisible(); }));
  EXPECT_EQ(result->text(), "Dispute filed. Jurors have been notified.");
  EXPECT_TRUE(defendant->text().isEmpty());
  EXPECT_TRUE(description->toPlainText().isEmpty());
}

TEST_F(JusticePageTest, AnAnswerToJuryDutyTurnsASpinnerUntilTheNodeReplies) {
  adjust = [](JusticeServices& s) {
    // The scripted answer is copied into the closure before s.respond is replaced; calling
    // s.respond from inside would call this wrapper again. The 300 ms hold the reply back long
    // enough for the spinner to be seen. The arguments are taken by value because the coroutine
    // still needs them after the sleep.
    s.respond = [answer = s.respond](QString caseId, QString word,
                                     QString ownId) -> QCoro::Task<Json> {
      co_await QCoro::sleepFor(std::chrono::milliseconds(300));
      co_return co_await answer(caseId, word, ownId);
    };
  };
  open();
  // Handed straight to the logic, with no stream in between. The fields left out must not keep the
  // card from being drawn.
  screen->logic()->onJuryInvite(Json{{"case_id", "CASE-7"}, {"plaintiff_id", "MOX-A"}});
  QPushButton* accept = nullptr;
  ASSERT_TRUE(
      waitUntil([&] { return (accept = screen->findChild<QPushButton*>("inviteAccept")); }));
  accept->click();
  ASSERT_TRUE(waitUntil([&] {
    auto* spinner = screen->findChild<ui::BusyIndicator*>("inviteResponding");
    return spinner && spinner->isVisible();
  }));
  // The button is disabled while the answer is on its way, so a second click cannot send another.
  EXPECT_FALSE(screen->findChild<QPushButton*>("inviteAccept")->isEnabled());
  ASSERT_TRUE(waitUntil([&] { return !node.answers.empty(); }));
  EXPECT_TRUE(
      waitUntil([&] { return !screen->findChild<ui::BusyIndicator*>("inviteResponding"); }));
}

// A silent node is said once, at the top, with a button that asks again; the sections it left
// empty say only that they are. Another failure has no banner, so the sections say how to retry.
TEST_F(JusticePageTest, ASilentNodeIsSaidOnceAndTryAgainAsksAgain) {
  node.cases = noResponse("cases");
  node.disputes = noResponse("disputes");
  auto* page = open();
  // Counts the visible labels that contain the text, so that "said once" can be checked as exactly
  // 1 and a hidden banner does not count.
  const auto saying = [&](const QString& text) {
    int n = 0;
    for (auto* label : page->findChildren<QLabel*>())
      n += label->isVisible() && label->text().contains(text);
    return n;
  };
  EXPECT_EQ(saying(QStringLiteral("No response from relay")), 1);
  auto* banner = find<QWidget>("justiceSilent");
  ASSERT_TRUE(banner);
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(saying(QStringLiteral("Your cases could not be loaded.")), 1);
  EXPECT_EQ(saying(QStringLiteral("Open disputes could not be loaded.")), 1);
  EXPECT_EQ(saying(QStringLiteral("try again")), 0) << "the banner's button says it";

  node.cases = ok({{"cases", Json::array()}});
  node.disputes = ok({{"disputes", Json::array()}});
  // Taken before the click, so that the wait below proves a new load and not the one made by
  // open().
  const int loads = node.caseLoads;
  find<QPushButton>("justiceRetry")->click();
  ASSERT_TRUE(waitUntil([&] { return node.caseLoads > loads && !banner->isVisible(); }));
  EXPECT_TRUE(waitUntil([&] { return saying(QStringLiteral("No justice cases yet.")) == 1; }));

  // Refused outright rather than unanswered: no banner, and each section says how to retry.
  node.unreachable = true;
  // This replaces the screen, so page is assigned again; saying() captured it by reference and
  // therefore searches the new page.
  page = open();
  EXPECT_FALSE(find<QWidget>("justiceSilent")->isVisible());
  // Two, once for the cases and once for the open disputes.
  EXPECT_EQ(saying(QStringLiteral("Pull down or press F5 to try again.")), 2);
}

TEST_F(JusticePageTest, WhatTheNetworkSentIsPlainTextAndTheCardsFollowTheWindowsWidth) {
  const QString markup = QStringLiteral("<b>Mallory</b>");
  node.names[QStringLiteral("MOX-BB00000000000002")] = markup;
  // The case ID carries markup of its own, so the title is tested along with the looked-up name.
  // The juror's role with a panel of 2 makes the card draw its vote and expand buttons, the widest
  // row it can have.
  node.cases = ok({{"cases", Json::array({{{"case_id", "<i>CASE</i>"},
                                           {"role", "juror"},
                                           {"defendant_id", "MOX-BB00000000000002"},
                                           {"status", "open"},
                                           {"total_jurors", 2}}})}});
  auto* page = open(1280);
  EXPECT_TRUE(page->twoPanes());
  // The angle brackets must survive in the text and the format must be plain; with Qt's automatic
  // detection, a label would render such text as rich text.
  for (const char* name : {"caseTitle", "caseVersus"}) {
    auto* label = find<QLabel>(name);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
    EXPECT_TRUE(label->text().contains('<')) << name;
  }
  EXPECT_EQ(find<QLabel>("caseVersus")->text(), "vs " + markup);
  EXPECT_TRUE(find<QPushButton>("caseExpandPanel"));
  screen->resize(700, 720);
  EXPECT_TRUE(waitUntil([&] { return !page->twoPanes(); }));
  // The narrowest window: the juror's vote buttons stack rather than push the list past its
  // right edge, where the cards' frames were cut off.
  screen->resize(324, 720);
  auto* list = page->list();
  // The viewport drops below 324 only once the resize has reached the list. The short wait after
  // it lets the buttons settle in their new arrangement before widths are compared.
  ASSERT_TRUE(waitUntil([&] { return list->viewport()->width() < 324; }));
  QTest::qWait(50);
  // Content no wider than the viewport means that nothing is cut off at the right edge.
  EXPECT_LE(list->widget()->width(), list->viewport()->width());
}

}  // namespace
}  // namespace mox::screens
