// The Academy tab with made-up data: waiting for the status, filled (with and without the
// certified badge), the knowledge bank further down, empty and failed article lists, the reader
// and the publishing form (with an error), each diagram on its own, and the blueprint.

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include <qcoro/qcorotimer.h>

#include "academy/academy_screen.h"
#include "academy/academy_visuals.h"
#include "academy/article_sheets.h"
#include "academy/blueprint_screen.h"
#include "platform/clock.h"
#include "shots.h"
#include "ui_kit/desktop_frame.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::shots {
namespace {

using json::Json;
using screens::AcademyLogic;
using screens::AcademyScreen;
using screens::AcademyServices;


// The defaults describe a node that answers, has articles and grants no badge, so each shot names
// only what differs.
struct Node {
  bool answers = true;
  bool certified = false;
  bool articles = true;
  // Checked before the articles switch, so a failing list wins over a filled or empty one.
  bool listFails = false;
};

// Ages are counted back from one reading of the clock, so the articles keep their distances from
// each other whenever the shots are taken. The order matters too: the reader shots pick articles
// by index, 0 and 2. The LL suffix is needed for the oldest one, as 40 × 86,400,000 is
// 3,456,000,000 milliseconds, more than a 32-bit int holds.
std::vector<Json> madeUpArticles() {
  const qint64 now = platform::Clock::nowMs();
  const auto article = [now](const char* id, const char* title, const char* author,
                             const char* category, int upvotes, qint64 ago) {
    return Json{{"article_id", id},     {"title", title},          {"author_id", author},
                {"category", category}, {"upvote_count", upvotes}, {"created_at", now - ago}};
  };
  return {
      article("ART-1", "Keeping a home node up through the winter: power, heat and a UPS",
              "MOX-B41C07D2E99A3F10", "technology", 14, 3 * 3'600'000LL),
      article("ART-2", "How our village market started taking Mox", "MOX-0D5E6F7A8B9C1D2E",
              "economy", 9, 26 * 3'600'000LL),
      article("ART-3", "What I learned sitting on my first jury", "MOX-77AA12CC34EE56FF",
              "justice", 21, 4 * 86'400'000LL),
      article("ART-4",
              "A step-by-step guide to linking your forum to Mox Link, with the PHP kit and a "
              "callback page that checks every signature",
              "MOX-5C3B2A1908F7E6D5", "tutorial", 3, 12 * 86'400'000LL),
      article("ART-5", "Why the petition thresholds matter", "MOX-1122334455667788", "governance",
              0, 40 * 86'400'000LL),
  };
}

// Answers each call in process, from the switches in node or from fixed data. The lambdas that
// need node hold their own copy. A coroutine lambda reads its captures from the lambda object and
// not from the coroutine's frame, so these services have to outlive the tasks they start.
AcademyServices services(Node node) {
  AcademyServices s;
  s.isConnected = [] { return true; };
  s.connect = []() -> QCoro::Task<void> { co_return; };
  s.pioneerStatus = [node](QString) -> QCoro::Task<Json> {
    // Leaves the status request pending, which holds the tab in its waiting state for the
    // "loading" shot.
    if (!node.answers) co_return co_await never<Json>();
    co_return Json{{"success", true},
                   {"certifications", {{"relay_engineer", node.certified},
                                       {"enrollment_agent", false},
                                       {"protocol_specialist", false}}}};
  };
  s.listArticles = [node](std::optional<QString>) -> QCoro::Task<std::vector<Json>> {
    // Thrown inside the coroutine, so the error reaches the caller when it awaits the task, as a
    // failed request would.
    if (node.listFails) throw std::runtime_error("Could not reach relay");
    co_return node.articles ? madeUpArticles() : std::vector<Json>{};
  };
  // Looks the article up in the same made-up list and adds the body, which the listing does not
  // carry. The loop variable is a copy, so the body stays out of the list. An unknown id falls
  // through to nullopt, which the "reader-no-body" shot uses.
  s.getArticle = [](QString id) -> QCoro::Task<std::optional<Json>> {
    for (auto article : madeUpArticles()) {
      if (json::getString(article, "article_id") != id.toStdString()) continue;
      article["body"] =
          "Our node sits in a cupboard under the stairs. Last winter the power went out four "
          "times, and twice the node missed the hour it is allowed to be silent.\n\n"
          "This year it runs on a small UPS that carries it through two hours without mains, "
          "and the router is on the same UPS, so the node keeps answering its peers' challenges "
          "every ten minutes.\n\n"
          "Heat was the other problem: the cupboard reached 38 degrees in August. A vent in the "
          "door and a slow fan fixed it for the price of a week's payout.";
      co_return article;
    }
    co_return std::nullopt;
  };
  s.upvoteArticle = [](QString id, QString) -> QCoro::Task<std::optional<Json>> {
    co_return Json{{"success", true}, {"article_id", id.toStdString()}};
  };
  // Refuses whatever is sent, with an error code and the bond it asks for. A form that gets as far
  // as sending therefore ends in the state of the "publish-refused" shot.
  s.publishArticle = [](QString, QString, QString, QString,
                        QString) -> QCoro::Task<std::optional<Json>> {
    co_return Json{{"success", false}, {"error", "INSUFFICIENT_BALANCE_FOR_BOND"},
                   {"bond_seeds", 5'000'000}};
  };
  // Gives the same one-entry list whichever name is asked for. Saving does nothing, so no shot
  // leaves anything behind for the next.
  s.loadList = [](QString) { return QStringList{QStringLiteral("ART-3")}; };
  s.saveList = [](QString, QStringList) {};
  s.prefetchPalmName = [](QString, std::function<void()>) {};
  // Only the author of ART-1 has a name here; the other ids get an empty string. The tab thus
  // shows what it does with both kinds of author, and the "reader" shot opens the article of the
  // named one.
  s.cachedPalmName = [](QString id) {
    return id == QLatin1String("MOX-B41C07D2E99A3F10") ? QStringLiteral("AmberFalcon")
                                                       : QString();
  };
  s.nowMs = [] { return platform::Clock::nowMs(); };
  return s;
}

// The tab gets the whole window, as the shell gives it the area beside its navigation.
std::function<QWidget*(QSize)> tab(Node node, QString citizen = kOwn) {
  // The screen and its logic are made when the returned function is called, not when the shot is
  // listed, so each window gets a fresh pair with nothing left from an earlier one.
  return [node, citizen](QSize size) {
    auto* screen = new AcademyScreen(new AcademyLogic(citizen, services(node)));
    return besideNavigation(size, screen, screens::ShellTab::academy);
  };
}

// Finds the screen by its type, because the window handed to a shot is the wrapper from
// besideNavigation and not the tab itself.
AcademyScreen* academyIn(QWidget* window) {
  return window->findChild<AcademyScreen*>();
}

// Scrolls the tab so that `name` stands at its top.
void scrollTo(QWidget* window, const QString& name) {
  auto* screen = academyIn(window);
  auto* target = screen->findChild<QWidget*>(name);
  // An unknown name leaves the tab where it is, so after renaming an object in the tab, check the
  // shots that scroll to it: they would quietly show the top instead.
  if (!target) return;
  // The position is read only once, so the layout needs time to reach its final heights first.
  settleFor(100);
  auto* scroll = screen->scrollArea();
  // Measured against the scrolled content and not the window, so the result does not depend on how
  // far the tab is scrolled already. The target has to lie inside that content for mapTo to work.
  const int y = target->mapTo(scroll->widget(), QPoint(0, 0)).y();
  // Leaves a small gap above the target. The scroll bar limits the value to its range, so a target
  // near the end of the tab may stand lower than the top.
  scroll->verticalScrollBar()->setValue(y - ui::space::md);
  settleFor(300);
}

// One diagram on a page of its own, as wide as a knowledge-bank card.
std::function<QWidget*(QSize)> diagram(const QString& key) {
  // The key is captured by value, as the page is built long after the loop that lists the diagrams
  // has moved on.
  return [key](QSize size) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("academy_diagram_page"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(ui::space::lg, ui::space::lg, ui::space::lg, ui::space::lg);
    auto* card = new ui::Card(page);
    // As wide as a knowledge-bank card beside its text, or the page beside the rail allows.
    card->setFixedWidth(std::min(560, size.width() - railWidth(size) - 2 * ui::space::lg - 16));
    // The keys come from two sets, and a null from the first sends the lookup to the second. A key
    // has to be known to one of them.
    QWidget* frame = screens::AcademyVisuals::byKey(key, card);
    if (!frame) frame = screens::AcademyOperatorVisuals::byKey(key, card);
    card->body()->addWidget(frame);
    auto* scroll = new QScrollArea;
    // Lets the inner page follow the width of the view, which gives the stretches beside the card
    // room to centre it. A diagram taller than the window scrolls instead of being squeezed.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget;
    auto* innerColumn = new QVBoxLayout(inner);
    innerColumn->setContentsMargins(0, 0, 0, 0);
    // Centred by stretches: a centring alignment would measure the card's height at the
    // page's width instead of its own.
    auto* centre = new QHBoxLayout;
    centre->addStretch(1);
    centre->addWidget(card);
    centre->addStretch(1);
    innerColumn->addLayout(centre);
    // Takes up the spare height below, so a short card stays at the top with its own height.
    innerColumn->addStretch(1);
    scroll->setWidget(inner);
    column->addWidget(scroll);
    return besideNavigation(size, page, screens::ShellTab::academy);
  };
}

}  // namespace

void addAcademyShots(std::vector<Shot>& shots) {
  // Adds one shot under "academy". Without a settle step of its own, a shot just waits 300 ms for
  // the made-up answers and the layout.
  const auto shot = [&shots](const char* state, std::function<QWidget*(QSize)> make,
                             std::function<void(QWidget*)> settle = {}) {
    shots.push_back({QStringLiteral("academy"), QString::fromUtf8(state), std::move(make),
                     settle ? std::move(settle) : [](QWidget*) { settleFor(300); }});
  };
  shot("loading", tab({.answers = false}));
  shot("tab", tab({}));
  shot("certified", tab({.certified = true}));
  shot("tour", tab({}), [](QWidget* w) { scrollTo(w, QStringLiteral("academy_tour")); });
  shot("tour-stage-3", tab({}),
       [](QWidget* w) { scrollTo(w, QStringLiteral("academy_tour_stage_3")); });
  shot("tour-full-node", tab({}),
       [](QWidget* w) { scrollTo(w, QStringLiteral("academy_tour_panel_phone_desktop")); });
  shot("tour-firewall", tab({}),
       [](QWidget* w) { scrollTo(w, QStringLiteral("academy_tour_panel_firewall")); });
  shot("knowledge", tab({}), [](QWidget* w) { scrollTo(w, QStringLiteral("academy_knowledge")); });
  shot("knowledge-sign-in", tab({}),
       [](QWidget* w) { scrollTo(w, QStringLiteral("academy_entry_18")); });
  shot("knowledge-windows", tab({}),
       [](QWidget* w) { scrollTo(w, QStringLiteral("academy_entry_41")); });
  shot("knowledge-operators", tab({}),
       [](QWidget* w) { scrollTo(w, QStringLiteral("academy_entry_34")); });
  // The article states show where they are drawn: the articles, further down the tab.
  shot("empty", tab({.articles = false}),
       [](QWidget* w) { scrollTo(w, QStringLiteral("academy_articles")); });
  // The category is chosen first and given time to take effect, because the change can move what
  // lies below it and scrollTo measures only once. The node has no articles at all, so any
  // category would come up empty.
  shot("empty-category", tab({.articles = false}), [](QWidget* w) {
    academyIn(w)->logic()->chooseCategory(QStringLiteral("economy"));
    settleFor(300);
    scrollTo(w, QStringLiteral("academy_articles"));
  });
  shot("error", tab({.listFails = true}),
       [](QWidget* w) { scrollTo(w, QStringLiteral("academy_articles")); });
  // An empty id takes the place of the default kOwn; the node itself answers as usual.
  shot("no-citizen", tab({}, QString()));
  shot("reader", tab({}), [](QWidget* w) {
    // Lets the tab's first requests finish before the reader opens over it; the second wait is for
    // the article's body.
    settleFor(200);
    academyIn(w)->openArticle(madeUpArticles()[0]);
    settleFor(400);
  });
  shot("reader-no-body", tab({}), [](QWidget* w) {
    settleFor(200);
    auto listed = madeUpArticles()[2];
    // Changes the id on a copy of a listed article. getArticle does not know the new id and
    // returns nothing, so the reader has only the listed fields to show.
    listed["article_id"] = "ART-GONE";
    academyIn(w)->openArticle(listed);
    settleFor(400);
  });
  shot("publish", tab({}), [](QWidget* w) {
    settleFor(200);
    academyIn(w)->openPublishForm();
    settleFor(300);
  });
  shot("publish-error", tab({}), [](QWidget* w) {
    settleFor(200);
    academyIn(w)->openPublishForm();
    settleFor(200);
    // The form exists only once openPublishForm has run, so it is looked up afterwards, by type,
    // anywhere under the window.
    auto* form = w->findChild<screens::PublishArticleForm*>();
    form->titleField()->setText(QStringLiteral("Keeping a home node up through the winter"));
    // Only 21 characters, against 109 in the "publish-refused" shot, whose text is meant to get
    // past the form's own check.
    form->bodyField()->setPlainText(QStringLiteral("Too short to publish."));
    form->publishButton()->click();
    settleFor(300);
  });
  shot("publish-refused", tab({}), [](QWidget* w) {
    settleFor(200);
    academyIn(w)->openPublishForm();
    settleFor(200);
    auto* form = w->findChild<screens::PublishArticleForm*>();
    form->titleField()->setText(QStringLiteral("Keeping a home node up through the winter"));
    form->bodyField()->setPlainText(
        QStringLiteral("Our node sits in a cupboard under the stairs, on a small UPS that "
                       "carries it through two hours without mains."));
    // Goes through the real button, so the form's own path leads to publishArticle and its
    // refusal. The longer wait leaves time for the answer to be shown.
    form->publishButton()->click();
    settleFor(400);
  });
  // Walks the keys of both sets, so a newly listed diagram gets its shot without a change here.
  // The key becomes part of the shot's name after "diagram-".
  for (const auto& key : screens::AcademyVisuals::keys() + screens::AcademyOperatorVisuals::keys()) {
    shots.push_back({QStringLiteral("academy"), QStringLiteral("diagram-") + key, diagram(key),
                     [](QWidget*) { settleFor(200); }});
  }

  // Shared by the two shots below, which differ only in how far the page is scrolled. Each call
  // builds a new page.
  const auto blueprint = [](QSize size) {
    auto* page = ui::closedByBack(new screens::BlueprintViewerScreen());
    return besideNavigation(size, page, screens::ShellTab::academy);
  };
  shots.push_back({QStringLiteral("blueprint"), QStringLiteral("page"), blueprint,
                   [](QWidget*) { settleFor(200); }});
  // The first wait lets the layout set the scroll bar's maximum; read too early, it could still be
  // zero and the shot would show the top. The second wait lets the scrolled page be drawn.
  shots.push_back({QStringLiteral("blueprint"), QStringLiteral("end"), blueprint,
                   [](QWidget* w) {
                     settleFor(200);
                     if (auto* scroll = w->findChild<QScrollArea*>(
                             QStringLiteral("blueprint_scroll"))) {
                       scroll->verticalScrollBar()->setValue(
                           scroll->verticalScrollBar()->maximum());
                     }
                     settleFor(200);
                   }});
}

}  // namespace mox::shots
