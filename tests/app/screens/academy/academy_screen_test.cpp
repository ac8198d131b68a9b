// The Academy tab, its diagrams and the blueprint offscreen, with scripted services: one progress
// indicator until the status answers, the knowledge bank's 49 cards with their diagrams, the two
// diagram registries, the write button that covers no card, the reader, and the blueprint's nine
// sections.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <qcoro/qcorotimer.h>

#include "academy/academy_screen.h"
#include "academy/academy_visuals.h"
#include "academy/blueprint_screen.h"
#include "academy/knowledge_bank.h"
#include "support/widget_test.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/surfaces.h"

namespace mox::screens {
namespace {

using json::Json;

// The signed-in citizen that open() uses by default. It differs from the author of the one
// scripted article, so that article belongs to somebody else.
const QString kOwn = QStringLiteral("MOX-7F310AB58C0E69D2");

// State shared by a test and the scripted services. The services hold a reference to it, so a test
// can change an answer while the screen is running, and it has to outlive the screen.
struct Node {
  // While false, the status call stays pending. Tests that have no interest in the wait set it
  // before open(), and the call then answers without sleeping at all.
  bool statusAnswered = false;
  // Counts status calls, so a test can tell a request still waiting for its answer (1) from one
  // that was not sent (0).
  int statusAsked = 0;
  // What getArticle answers. Left empty it stands for a fetch that failed, which the reader test
  // relies on.
  std::optional<Json> fetched;
};

// Builds services that need no network. Only the status and the article fetch depend on the node;
// the rest give fixed answers whatever their arguments.
AcademyServices academyServices(Node& node) {
  AcademyServices s;
  s.isConnected = [] { return true; };
  s.connect = []() -> QCoro::Task<void> { co_return; };
  // The call is counted before the wait begins, so a test can see that the request has arrived and
  // check the screen while the answer is still held back. The flag is polled every 10 ms, which
  // keeps the event loop running in between.
  s.pioneerStatus = [&node](QString) -> QCoro::Task<Json> {
    ++node.statusAsked;
    while (!node.statusAnswered) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    co_return Json{{"success", true}, {"certifications", {{"protocol_specialist", true}}}};
  };
  // The category is ignored, so each filter gets the same single article. Its record carries no
  // body, which matters when the reader has nothing else to show.
  s.listArticles = [](std::optional<QString>) -> QCoro::Task<std::vector<Json>> {
    co_return std::vector<Json>{Json{{"article_id", "ART-1"},
                                     {"title", "A first article"},
                                     {"author_id", "MOX-B41C07D2E99A3F10"},
                                     {"upvote_count", 2},
                                     {"created_at", 1'772'700'000'000}}};
  };
  // Reads the node at the time of the call, not when the services are built.
  s.getArticle = [&node](QString) -> QCoro::Task<std::optional<Json>> {
    std::optional<Json> answer = node.fetched;
    co_return answer;
  };
  s.upvoteArticle = [](QString, QString) -> QCoro::Task<std::optional<Json>> {
    co_return Json{{"success", true}};
  };
  s.publishArticle = [](QString, QString, QString, QString,
                        QString) -> QCoro::Task<std::optional<Json>> { co_return std::nullopt; };
  // Answers with the listed article's id for whichever list is asked for, so that article counts
  // as already upvoted from the start.
  s.loadList = [](QString) { return QStringList{QStringLiteral("ART-1")}; };
  s.saveList = [](QString, QStringList) {};
  // The callback is not called and the cache below answers with an empty name, so no palm name
  // arrives to change a label in the middle of a test.
  s.prefetchPalmName = [](QString, std::function<void()>) {};
  s.cachedPalmName = [](QString) { return QString(); };
  // A fixed clock, equal to the article's created_at: its age is zero on every run, whatever the
  // real date.
  s.nowMs = [] { return qint64{1'772'700'000'000}; };
  return s;
}

// Collects texts from the whole tree under root, including labels that are hidden, so finding a
// text here does not prove that it can be seen.
QStringList labelTexts(const QWidget* root) {
  QStringList out;
  for (const auto* label : root->findChildren<QLabel*>()) out << label->text();
  return out;
}

class AcademyScreenTest : public testing::WidgetFixture {
 protected:
  // An empty citizen opens the tab with nobody signed in. The screen is made the modal host before
  // it is shown, and the reader test later looks for the sheet's widgets beneath it.
  void open(const QString& citizen = kOwn) {
    screen = std::make_unique<AcademyScreen>(new AcademyLogic(citizen, academyServices(node)));
    ui::setModalHost(screen.get());
    screen->resize(1040, 720);
    screen->show();
  }
  // False both for a widget that does not exist and for one that is hidden. Being scrolled out of
  // view does not count as hidden.
  bool shown(const QString& name) {
    auto* w = screen->findChild<QWidget*>(name);
    return w && w->isVisibleTo(screen.get());
  }
  // Declared before the screen so that it is destroyed after it: the screen's services still refer
  // to it.
  Node node;
  std::unique_ptr<AcademyScreen> screen;
};

TEST_F(AcademyScreenTest, OneIndicatorStandsForEverySectionUntilTheStatusAnswers) {
  open();
  // Without this wait the checks below could run before the request was sent and would say nothing
  // about the pending state.
  ASSERT_TRUE(testing::waitUntil([&] { return node.statusAsked == 1; }));
  EXPECT_TRUE(shown(QStringLiteral("academy_status_busy")));
  EXPECT_FALSE(shown(QStringLiteral("academy_sections")));
  EXPECT_FALSE(shown(QStringLiteral("academy_certified_badge")));
  // The scripted call notices the flag only at its next poll, so the test has to wait for the
  // logic to finish loading before it looks at the sections.
  node.statusAnswered = true;
  ASSERT_TRUE(testing::waitUntil([&] { return !screen->logic()->statusLoading(); }));
  EXPECT_FALSE(shown(QStringLiteral("academy_status_busy")));
  EXPECT_TRUE(shown(QStringLiteral("academy_sections")));
  // One track held is enough for the badge.
  EXPECT_TRUE(shown(QStringLiteral("academy_certified_badge")));
  EXPECT_TRUE(shown(QStringLiteral("academy_write_article")));
}

TEST_F(AcademyScreenTest, WithoutACitizenThereIsNoWaitNoButtonAndNoRequest) {
  open(QString());
  // The condition never comes true, so this simply runs the event loop for 100 ms. A status
  // request sent by mistake gets time to be counted before the zero is checked.
  testing::waitUntil([] { return false; }, 100);
  EXPECT_EQ(node.statusAsked, 0);
  EXPECT_FALSE(shown(QStringLiteral("academy_status_busy")));
  EXPECT_EQ(screen->writeButton(), nullptr);
  EXPECT_EQ(screen->findChild<QPushButton*>(QStringLiteral("academy_write_first")), nullptr);
}

TEST_F(AcademyScreenTest, TheKnowledgeBankShowsItsEntriesInOrderWithTheirDiagrams) {
  node.statusAnswered = true;
  open();
  const auto entries = academy::knowledgeBank();
  ASSERT_EQ(entries.size(), 49u);
  int withDiagram = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Cards are numbered from 1 and the entries from 0, so card 34 shows entries[33].
    const int number = static_cast<int>(i) + 1;
    SCOPED_TRACE(number);
    auto* card = screen->findChild<QWidget*>(QStringLiteral("academy_entry_%1").arg(number));
    ASSERT_NE(card, nullptr);
    const auto* title = card->findChild<QLabel*>(QStringLiteral("academy_entry_title"));
    EXPECT_EQ(title->text(), QString::fromUtf8(entries[i].title));
    const auto* body = card->findChild<QLabel*>(QStringLiteral("academy_entry_body"));
    EXPECT_FALSE(body->text().isEmpty());
    const QString key = QString::fromUtf8(entries[i].visual);
    // Searched by prefix instead of by the expected name, so a diagram on a card that should have
    // none is caught as well as a wrong one.
    QWidget* diagram = nullptr;
    for (auto* w : card->findChildren<QWidget*>()) {
      if (w->objectName().startsWith(QStringLiteral("visual_"))) diagram = w;
    }
    if (key.isEmpty()) {
      EXPECT_EQ(diagram, nullptr);
    } else {
      ASSERT_NE(diagram, nullptr);
      EXPECT_EQ(diagram->objectName(), QStringLiteral("visual_") + key);
      ++withDiagram;
    }
  }
  // The two registries hold 8 + 7 = 15 keys, fewer than these 18 cards, so cards and registry keys
  // do not pair off one to one.
  EXPECT_EQ(withDiagram, 18);
  for (int n = 1; n <= 8; ++n) EXPECT_TRUE(QString::fromUtf8(entries[n - 1].visual).isEmpty());
  // STREQ compares the characters; a plain EQ on these C strings would compare pointers.
  EXPECT_STREQ(entries[8].visual, "one_human");
  EXPECT_STREQ(entries[33].visual, "op_providers");
  // Entry 34's diagram came from the operator guides: a book in its header, no sideways scroll.
  auto* providers = screen->findChild<QWidget*>(QStringLiteral("academy_entry_34"))
                        ->findChild<QWidget*>(QStringLiteral("visual_op_providers"));
  // The header's icon is itself a label, so it is recognised by its text.
  EXPECT_TRUE(labelTexts(providers).contains(QStringLiteral("menu_book")));
  EXPECT_EQ(providers->findChild<QScrollArea*>(), nullptr);
}

TEST_F(AcademyScreenTest, TheTwoRegistriesAnswerOnlyTheirOwnKeys) {
  const QStringList general = AcademyVisuals::keys();
  const QStringList guides = AcademyOperatorVisuals::keys();
  EXPECT_EQ(general.size(), 8);
  EXPECT_EQ(guides.size(), 7);
  for (const auto& key : general) {
    // Without a parent the widget belongs to the caller, hence the unique_ptr. The lookups
    // expected to fail return null and leave nothing to free.
    std::unique_ptr<QWidget> own(AcademyVisuals::byKey(key));
    EXPECT_NE(own, nullptr) << key.toStdString();
    EXPECT_EQ(AcademyOperatorVisuals::byKey(key), nullptr) << key.toStdString();
  }
  for (const auto& key : guides) {
    std::unique_ptr<QWidget> own(AcademyOperatorVisuals::byKey(key));
    EXPECT_NE(own, nullptr) << key.toStdString();
    EXPECT_EQ(AcademyVisuals::byKey(key), nullptr) << key.toStdString();
  }
  // Keys match exactly: neither upper case nor a trailing space is forgiven, and an empty key, as
  // cards without a diagram have, gives null from both registries.
  for (const auto& key : {QString(), QStringLiteral("ONE_HUMAN"), QStringLiteral("one_human "),
                          QStringLiteral("supply2")}) {
    EXPECT_EQ(AcademyVisuals::byKey(key), nullptr);
    EXPECT_EQ(AcademyOperatorVisuals::byKey(key), nullptr);
  }
}

// Every diagram, at a card's width, gives each wrapped caption the lines it needs: none ends
// cut under the frame.
TEST_F(AcademyScreenTest, EveryDiagramShowsItsCaptionsWhole) {
  for (const auto& key : AcademyVisuals::keys()) {
    // The card is the diagram's parent and deletes it at the end of each round.
    QWidget card;
    auto* column = new QVBoxLayout(&card);
    column->addWidget(AcademyVisuals::byKey(key, &card));
    // Takes up the spare part of the 900 pixels. Otherwise the diagram would be stretched to fill
    // the card, and a caption that gets too little height could go unnoticed.
    column->addStretch(1);
    card.resize(560, 900);
    card.show();
    // Showing and resizing can post further layout requests, so a second round lets the heights
    // settle before they are measured.
    QApplication::processEvents();
    QApplication::processEvents();
    for (auto* label : card.findChildren<QLabel*>()) {
      if (!label->wordWrap() || !label->isVisible() || label->text().isEmpty()) continue;
      // heightForWidth gives the height the wrapped text needs at the width the label really
      // received; anything less would cut off its last line.
      EXPECT_GE(label->height(), label->heightForWidth(label->width()))
          << key.toStdString() << ": " << label->text().toStdString();
      // Nor does the sideways scroller holding the diagram cut its last lines off.
      for (QWidget* up = label->parentWidget(); up; up = up->parentWidget()) {
        // Only the nearest enclosing scroll area counts, and the climb ends there. A label whose
        // top is at 100 in the viewport and which is 40 high ends at 140, so the viewport must be
        // at least 140 high.
        auto* scroll = qobject_cast<QScrollArea*>(up);
        if (!scroll) continue;
        const int bottom = label->mapTo(scroll->viewport(), QPoint(0, label->height())).y();
        EXPECT_LE(bottom, scroll->viewport()->height())
            << key.toStdString() << ": " << label->text().toStdString();
        break;
      }
    }
  }
}

TEST_F(AcademyScreenTest, OperatorGuidesUpperCaseTheirHeadingsAndRestartStepsAtPathB) {
  std::unique_ptr<QWidget> firewall(AcademyOperatorVisuals::byKey(QStringLiteral("op_firewall")));
  QStringList headings;
  for (auto* l : firewall->findChildren<QLabel*>(QStringLiteral("diagram_heading"))) {
    headings << l->text();
  }
  // Comparing whole lists also proves that there is exactly one heading.
  EXPECT_EQ(headings, QStringList{QStringLiteral("OPEN THESE PORTS INBOUND (TCP, SOURCE 0.0.0.0/0)")});
  const QStringList texts = labelTexts(firewall.get());
  EXPECT_TRUE(texts.contains(QStringLiteral("Door 1  Cloud firewall")));
  EXPECT_TRUE(texts.contains(QStringLiteral("CLOSED")));

  std::unique_ptr<QWidget> windows(AcademyOperatorVisuals::byKey(QStringLiteral("op_windows")));
  QStringList numbers;
  for (auto* l : windows->findChildren<QLabel*>(QStringLiteral("diagram_step_number"))) {
    numbers << l->text();
  }
  // findChildren returns the labels in tree order, so this checks the sequence too: the count
  // starts again at 1 for the second path and does not run on to 6.
  EXPECT_EQ(numbers, (QStringList{"1", "2", "3", "1", "2", "3"}));
  QStringList windowHeadings;
  for (auto* l : windows->findChildren<QLabel*>(QStringLiteral("diagram_heading"))) {
    windowHeadings << l->text();
  }
  EXPECT_EQ(windowHeadings,
            (QStringList{QStringLiteral("PATH A — NORMAL HOME BROADBAND"),
                         QStringLiteral("PATH B — HOTSPOT / CGNAT / CAN'T PORT-FORWARD")}));

  // The sign-in flow's chips keep their three-line texts at any width.
  std::unique_ptr<QWidget> flow(AcademyVisuals::byKey(QStringLiteral("mox_link_flow")));
  // Narrow enough to press the chips together; the text checked below must still hold its own line
  // breaks.
  flow->resize(360, 400);
  flow->show();
  testing::waitUntil([] { return false; }, 50);
  EXPECT_TRUE(labelTexts(flow.get()).contains(QStringLiteral("Site: tap\n\"Sign in\nwith MOX\"")));
  std::unique_ptr<QWidget> snap(AcademyOperatorVisuals::byKey(QStringLiteral("op_snap")));
  QStringList commands;
  for (auto* l : snap->findChildren<QLabel*>(QStringLiteral("diagram_command"))) {
    commands << l->text();
  }
  EXPECT_EQ(commands.first(), QStringLiteral("curl -O http://192.0.2.10/mox-relay.snap"));
  EXPECT_EQ(commands.at(1), QStringLiteral("curl -o b.snap http://198.51.100.20/mox-relay.snap"));
}

// On a narrow window nothing is cut at the right: each diagram's texts and each article category
// lie within the width the page gives them, wrapping onto further lines instead.
TEST_F(AcademyScreenTest, NarrowWindowsWrapDiagramsAndCategoriesInsteadOfCuttingThem) {
  // The furthest right edge among the visible parts, in root's coordinates: a part at x 200 that
  // is 90 wide gives 290, which fits a width of 300. With no visible part the answer is 0.
  const auto rightEdges = [](QWidget* root, const QList<QWidget*>& parts) {
    int widest = 0;
    for (auto* part : parts) {
      // A hidden part may still have the geometry of an earlier layout, which would distort the
      // result.
      if (!part->isVisibleTo(root)) continue;
      widest = std::max(widest, part->mapTo(root, QPoint(part->width(), 0)).x());
    }
    return widest;
  };
  for (const auto& key : AcademyVisuals::keys()) {
    SCOPED_TRACE(key.toStdString());
    std::unique_ptr<QWidget> diagram(AcademyVisuals::byKey(key));
    diagram->resize(300, 600);
    diagram->show();
    testing::waitUntil([] { return false; }, 30);
    QList<QWidget*> labels;
    for (auto* l : diagram->findChildren<QLabel*>()) labels << l;
    EXPECT_LE(rightEdges(diagram.get(), labels), diagram->width());
  }

  node.statusAnswered = true;
  open();
  // Narrowed after opening at 1040, so the category row has to wrap again in a page already laid
  // out.
  screen->resize(400, 640);
  testing::waitUntil([] { return false; }, 50);
  QList<QWidget*> chips;
  for (const auto& category : AcademyLogic::categories()) {
    chips << screen->findChild<QWidget*>(QStringLiteral("academy_category_") + category);
  }
  // Guards the check below, which an empty list of categories would pass because rightEdges would
  // answer 0.
  ASSERT_EQ(chips.size(), 7);
  EXPECT_LE(rightEdges(screen.get(), chips), screen->width());
}

// In the smallest window the page stands beside the navigation rail, 324 pixels wide: nothing
// on it may hold the page wider than that.
TEST_F(AcademyScreenTest, ThePageFitsTheSmallestWindowBesideTheNavigation) {
  node.statusAnswered = true;
  open();
  screen->resize(324, 640);
  testing::waitUntil([] { return false; }, 50);
  // The widget inside the scroll area can be wider than the window when a child insists on its
  // minimum width. Its own width reveals that, while the screen's would not.
  auto* content = screen->findChild<QScrollArea*>(QStringLiteral("academy_scroll"))->widget();
  EXPECT_LE(content->width(), screen->width());
}

// Wherever the page is scrolled, "Write Article" lies over no card: it has its own room in the
// header instead of floating over the page.
TEST_F(AcademyScreenTest, TheWriteButtonCoversNoCardWhereverThePageIsScrolled) {
  node.statusAnswered = true;
  open();
  screen->resize(1280, 720);
  ASSERT_TRUE(testing::waitUntil([&] { return !screen->logic()->statusLoading(); }));
  auto* bar = screen->scrollArea()->verticalScrollBar();
  // Waits until the cards have made the page long enough to scroll; on a short page the four
  // positions below would nearly coincide.
  ASSERT_TRUE(testing::waitUntil([&] { return bar->maximum() > 1000; }));
  QPushButton* write = screen->writeButton();
  ASSERT_NE(write, nullptr);
  // The widget's rectangle in screen coordinates, clipped to the screen. A card 200 high at y -300
  // leaves an empty rectangle, which intersects nothing.
  const auto onScreen = [&](const QWidget* w) {
    return QRect(w->mapTo(screen.get(), QPoint(0, 0)), w->size()) & screen->rect();
  };
  // Top, a third, two thirds and bottom: a maximum of 3000 gives 0, 1000, 2000 and 3000.
  for (const int value : {0, bar->maximum() / 3, 2 * bar->maximum() / 3, bar->maximum()}) {
    bar->setValue(value);
    QApplication::processEvents();
    // Measured again after each scroll, because the button may move with the page.
    const QRect button = onScreen(write);
    for (const auto* card : screen->findChildren<ui::Card*>()) {
      // A card that contains the button overlaps it by nature, so it is left out.
      if (!card->isVisibleTo(screen.get()) || card->isAncestorOf(write)) continue;
      EXPECT_FALSE(button.intersects(onScreen(card)))
          << card->objectName().toStdString() << " at " << value;
    }
  }
}

TEST_F(AcademyScreenTest, TheReaderShowsWhatItWasOpenedWith) {
  node.statusAnswered = true;
  open();
  // The list arrives asynchronously, and taking its first article before then would read past the
  // end of an empty vector.
  ASSERT_TRUE(testing::waitUntil([&] { return !screen->logic()->articles().empty(); }));
  // The fetch failed: the list's record, without a body; already upvoted, so the chip is inert.
  screen->openArticle(screen->logic()->articles()[0]);
  QLabel* body = nullptr;
  ASSERT_TRUE(testing::waitUntil([&] {
    body = screen->findChild<QLabel*>(QStringLiteral("academy_reader_body"));
    return body != nullptr;
  }));
  // With neither a fetched article nor a body in the list's record, the reader falls back to this
  // text.
  EXPECT_EQ(body->text(), QStringLiteral("No content available."));
  EXPECT_EQ(screen->findChild<QPushButton*>(QStringLiteral("academy_reader_upvote"))->property("upvoted"),
            true);
  // The expected date comes from the same helper as the screen's logic offers, so the check does
  // not depend on the time zone of the machine.
  EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("academy_reader_date"))->text(),
            AcademyLogic::dateText(1'772'700'000'000));
}

// This test has no fixture to prepare the application, so it does so itself; Qt widgets cannot be
// created without one.
TEST(BlueprintTest, NineSectionsWithTheirTitlesExactly) {
  testing::ensureWidgetApp();
  BlueprintViewerScreen page;
  // Written as UTF-8 bytes and compared as bytes below, so the result does not depend on how the
  // compiler reads the source, and both spaces after each symbol count.
  const char* const titles[] = {
      "\xF0\x9F\x8C\x8D  What Mox Is",
      "\xF0\x9F\xAA\x99  Fixed Supply \xE2\x80\x94 50,000,000 Mox",
      "\xE2\x9C\x8B  Your Palm Is Your Identity",
      "\xE2\x9A\xA1  Sending & Receiving",
      "\xF0\x9F\x9B\xA1\xEF\xB8\x8F  Funds That Can Never Be Lost",
      "\xF0\x9F\x95\xB5\xEF\xB8\x8F  Private By Design",
      "\xF0\x9F\x97\xB3\xEF\xB8\x8F  Governed By Citizens",
      "\xE2\x9A\x96\xEF\xB8\x8F  Citizen Justice",
      "\xF0\x9F\x8C\x90  The Network Runs Itself",
  };
  for (int n = 1; n <= 9; ++n) {
    auto* card = page.findChild<QWidget*>(QStringLiteral("blueprint_section_%1").arg(n));
    ASSERT_NE(card, nullptr) << n;
    const auto* title = card->findChild<QLabel*>(QStringLiteral("blueprint_title"));
    EXPECT_EQ(title->text().toUtf8(), QByteArray(titles[n - 1])) << n;
    EXPECT_FALSE(card->findChild<QLabel*>(QStringLiteral("blueprint_body"))->text().isEmpty());
  }
  // Together with the loop above this fixes the number of sections at nine.
  EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("blueprint_section_10")), nullptr);
  EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("blueprint_closing"))->text(),
            QStringLiteral("One human · one account · one shared truth"));
}

}  // namespace
}  // namespace mox::screens
