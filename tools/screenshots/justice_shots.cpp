// The Justice page of the Governance tab inside the main shell with made-up data: a jury
// invitation (and its answer on the way) over the citizen's cases (one open to vote on, one
// decided) and the disputes they sit on; the dispute form with photos and a refusal; the
// contact picker; the verdict dialog; a node that fell silent; and a citizen with no cases yet.

#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "governance/governance_logic.h"
#include "governance/governance_pages.h"
#include "governance/governance_screen.h"
#include "governance/justice_logic.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/file_dialogs.h"
#include "shell/main_shell.h"
#include "shell/routes.h"
#include "shell/window_context.h"
#include "shots.h"
#include "ui_kit/modal_layer.h"

namespace mox::shots {
namespace {

using json::Json;
using screens::GovernanceScreen;
using screens::GovernanceServices;
using screens::GovTab;
using screens::JusticeLogic;
using screens::JusticeServices;

// Registers one picture for each state of the page, pairing a function that builds the shell with
// one that settles it. The builder swaps the governance tab's factory for one that feeds the
// screen canned answers chosen by a Data value. The settling step lets the tab come up, puts the
// app's own factory back, delivers the invitation if wanted, and then drives the page through its
// widgets or its logic. The swapped route is shared by the whole tool, so each build has to be
// followed by its settling step before another screen is made.
constexpr int kGovernanceTab = 3;
constexpr qint64 kHour = 3'600'000;

// The case rows, the contact list and nameOf share these ids, so a party's name is found by the
// same string the cases carry.
const char* kAda = "MOX-A1D4E5F6A7B8C9D0";
const char* kBen = "MOX-B3E4F5A6B7C8D9E0";
const char* kCyd = "MOX-C7D8E9F0A1B2C3D4";
const char* kDee = "MOX-D2E3F4A5B6C7D8E9";

// Picks the canned answers for one picture. It is initialised by position, so {true, false, false}
// means a node that answers, no cases and no invitation; a reordered field would silently change
// the pictures.
struct Data {
  bool answers = true;  // false: the node is silent
  bool cases = true;    // false: the citizen has none
  // Read by the settling step, not by the services: the invitation is handed straight to the
  // logic.
  bool invite = true;
};

// Runs a nested event loop instead of sleeping, so timers, repaints and detached tasks go on while
// the caller waits.
void pumpFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Deadlines are offsets from the current clock, so the open cases still have time left whenever
// the tool runs. The first row is the juror's open case, with one vote of three cast.
Json rows(Data data) {
  const qint64 now = platform::Clock::nowMs();
  Json cases = Json::array();
  if (!data.cases) return cases;
  cases.push_back({{"case_id", "CASE-4F2A91C07B3D5E68"},
                   {"role", "juror"},
                   {"status", "open"},
                   {"plaintiff_id", kBen},
                   {"defendant_id", kCyd},
                   {"claim_amount", 45'000'000},
                   {"votes_uphold", 1},
                   {"votes_dismiss", 0},
                   {"total_jurors", 3},
                   {"expires_at", now + 51 * kHour}});
  // Its deadline lies 20 hours back and the votes stand 2 to 1, in line with the verdict it
  // carries.
  cases.push_back({{"case_id", "CASE-9B1C3E5D7F0A2468"},
                   {"role", "plaintiff"},
                   {"status", "closed"},
                   {"plaintiff_id", kAda},
                   {"defendant_id", kDee},
                   {"claim_amount", 12'500'000},
                   {"verdict", "uphold_plaintiff"},
                   {"votes_uphold", 2},
                   {"votes_dismiss", 1},
                   {"total_jurors", 3},
                   {"expires_at", now - 20 * kHour}});
  // The edge case among the rows: no claim, no jurors yet, no vote counts at all, and a defendant
  // id that nameOf doesn't know, so the page has to do without a name.
  cases.push_back({{"case_id", "CASE-77E0D1C2B3A49586"},
                   {"role", "plaintiff"},
                   {"status", "open"},
                   {"plaintiff_id", kAda},
                   {"defendant_id", "9f3c2a71be04d5e6f7a8b9c0d1e2f3a4b5c6d7e8"},
                   {"claim_amount", 0},
                   {"total_jurors", 0},
                   {"expires_at", now + 70 * kHour}});
  return cases;
}

// Repeats the id, parties, claim and 51-hour deadline of the first row in rows, so both lists
// describe the same case; change them together.
Json disputes(Data data) {
  const qint64 now = platform::Clock::nowMs();
  Json list = Json::array();
  if (!data.cases) return list;
  list.push_back({{"case_id", "CASE-4F2A91C07B3D5E68"},
                  {"plaintiff_id", kBen},
                  {"defendant_id", kCyd},
                  {"claim_amount", 45'000'000},
                  {"expires_at", now + 51 * kHour}});
  return list;
}

// Uses a case id found in neither list, so the invitation is a case of its own beside them.
Json invite() {
  return {{"case_id", "CASE-2D4F6A8C0E1B3D5F"},
          {"plaintiff_id", kCyd},
          {"defendant_id", kDee},
          {"claim_amount", 8'000'000},
          {"response_window_hours", 48},
          {"expires_at", platform::Clock::nowMs() + 71 * kHour}};
}

// An unknown id gives a null QString, which is how a name that isn't cached looks to the page.
QString nameOf(const QString& id) {
  static const std::map<QString, QString> names = {
      {kAda, "Ada Lumen"}, {kBen, "Ben Harrow"}, {kCyd, "Cyd Marlowe"}, {kDee, "Dee Okafor"}};
  const auto it = names.find(id);
  return it == names.end() ? QString() : it->second;
}

// The rows are built once here and copied into the lambdas, so repeated requests get the same
// deadlines.
JusticeServices justiceServices(Data data) {
  JusticeServices s;
  const Json cases = rows(data);
  const Json open = disputes(data);
  const bool answers = data.answers;
  // A coroutine lambda reads its captures from the function object, not from its own frame. That
  // holds here because nothing is awaited before they are used; an added wait would need the
  // object to outlive it.
  s.myCases = [answers, cases](QString) -> QCoro::Task<Json> {
    if (!answers) co_return Json{{"success", false}, {"error", "No response from relay"}};
    co_return Json{{"success", true}, {"cases", cases}};
  };
  s.openDisputes = [answers, open](QString) -> QCoro::Task<Json> {
    if (!answers) co_return Json{{"success", false}, {"error", "No response from relay"}};
    co_return Json{{"success", true}, {"disputes", open}};
  };
  // Refuses whatever is filed, which gives the form_refused picture its result.
  s.fileDispute = [](QString, QString, QString, QStringList, QString) -> QCoro::Task<Json> {
    co_return Json{{"success", false}, {"error", "INSUFFICIENT_BALANCE_FOR_BOND"}};
  };
  // Awaits never, so the request stays pending while the picture is taken; respond below does the
  // same for the invitation.
  s.vote = [](QString, QString, QString) -> QCoro::Task<Json> { co_return co_await never<Json>(); };
  s.respond = [](QString, QString, QString) -> QCoro::Task<Json> {
    co_return co_await never<Json>();
  };
  // One contact has an empty name, and one has a name that differs from nameOf's for the same id,
  // so the picker is shown with uneven entries.
  s.contacts = []() -> QCoro::Task<std::vector<screens::justice::PickableContact>> {
    co_return std::vector<screens::justice::PickableContact>{
        {kBen, "Ben Harrow"}, {kCyd, "Cyd Marlowe"}, {kDee, ""}, {kAda, "Ada (market)"}};
  };
  // Goes through the platform's dialogs rather than returning a file itself, so that fillForm can
  // seat fake ones.
  s.pickImage = [](qint64 limit) {
    return platform::fileDialogs()->openFile(QStringLiteral("Choose an evidence photo"), limit);
  };
  // Reports the name as known before returning; cachedName can answer straight away, so no waiting
  // is needed.
  s.prefetchName = [](QString, std::function<void()> onKnown) { onKnown(); };
  s.cachedName = [](QString id) { return nameOf(id); };
  s.nowMs = [] { return platform::Clock::nowMs(); };
  return s;
}

// The other governance requests get empty lists or a plain failure, enough for the screen to be
// built around the Justice page.
GovernanceServices services(Data data) {
  GovernanceServices s;
  s.listPolls = [](QString, QString) -> QCoro::Task<std::optional<Json>> {
    co_return Json{{"success", true}, {"polls", Json::array()}};
  };
  s.governanceParams = []() -> QCoro::Task<std::optional<Json>> {
    co_return Json{{"success", true}, {"params", Json::object()}};
  };
  s.valueStatus = [](QString) -> QCoro::Task<Json> { co_return Json{{"success", false}}; };
  s.listPetitions = []() -> QCoro::Task<std::optional<Json>> {
    co_return Json{{"petitions", Json::array()}, {"enrolled", 41}};
  };
  s.nowMs = [] { return platform::Clock::nowMs(); };
  s.justice = justiceServices(data);
  return s;
}

// Null when the window holds no governance screen; callers check before using it.
GovernanceScreen* screenIn(QWidget* window) {
  return window->findChild<GovernanceScreen*>();
}

// The static copies the route on the first call, so that call must come before the route is
// replaced. Otherwise the canned factory would be kept as the original and put back for later
// screens.
screens::Routes::TabFactory& appsGovernanceTab() {
  static screens::Routes::TabFactory original = windowContext().routes.governanceTab;
  return original;
}

std::function<QWidget*(QSize)> justice(Data data) {
  return [data](QSize size) {
    // Called for its side effect: it saves the app's factory before the next statement overwrites
    // it.
    appsGovernanceTab();
    windowContext().routes.governanceTab = [data](screens::MainShellLogic* shell) {
      return new GovernanceScreen(shell->ownId(), services(data));
    };
    return filledShell(size, kGovernanceTab);
  };
}

// Draws a simple scene and returns it as JPEG bytes. The seed shifts the shapes so that two photos
// differ: seed 0 puts the box at x 120 and the disc at 520, seed 1 at 150 and 460.
QByteArray photo(const QColor& from, const QColor& to, int seed) {
  QImage image(640, 480, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient sky(0, 0, 0, 480);
  sky.setColorAt(0, from);
  sky.setColorAt(1, to);
  // A new QImage has uninitialised pixels; this fill covers them all.
  painter.fillRect(image.rect(), sky);
  painter.setBrush(QColor(40, 40, 48));
  painter.setPen(Qt::NoPen);
  painter.drawRect(120 + seed * 30, 220, 300, 200);
  painter.setBrush(QColor(230, 200, 120));
  painter.drawEllipse(QPoint(520 - seed * 60, 110), 48, 48);
  // Painting must be finished before the image is encoded below.
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 70);
  return bytes;
}

JusticeLogic* logicIn(QWidget* window) {
  auto* screen = screenIn(window);
  return screen ? screen->logic()->justice() : nullptr;
}

// Scrolls the Justice page so that `child` stands near its top.
void scrollTo(QWidget* window, const char* child) {
  auto* screen = screenIn(window);
  if (!screen) return;
  auto* page = screen->page(GovTab::justice);
  auto* target = page->findChild<QWidget*>(QString::fromUtf8(child));
  // Leaves 40 pixels above the target, so a widget at y 600 scrolls to 560. Without a target it
  // goes to the top, and the scroll bar clamps values outside its range.
  page->list()->verticalScrollBar()->setValue(
      target ? target->mapTo(page->list()->widget(), QPoint(0, 0)).y() - 40 : 0);
  pumpFor(100);
}

// Fills the form as a citizen would, without filing it. Fields that aren't found are skipped.
void fillForm(QWidget* window, bool photos) {
  auto* screen = screenIn(window);
  if (!screen) return;
  auto* page = screen->page(GovTab::justice);
  if (auto* field = page->findChild<QLineEdit*>(QStringLiteral("disputeDefendant"))) {
    field->setText(QString::fromUtf8(kDee));
  }
  if (auto* field = page->findChild<QPlainTextEdit*>(QStringLiteral("disputeDescription"))) {
    field->setPlainText(QStringLiteral(
        "I paid 12.50 MOX for a used bicycle on 3 March. The seller confirmed the payment in "
        "chat, then stopped answering and never handed it over."));
  }
  if (photos) {
    // Photos as the picker would hand them over, through the logic's own encoding.
    auto* logic = logicIn(window);
    auto dialogs = std::make_shared<platform::FakeFileDialogs>();
    dialogs->picks = {
        platform::PickedFile{"bike.jpg", photo(QColor(90, 140, 200), QColor(20, 30, 60), 0)},
        platform::PickedFile{"chat.jpg", photo(QColor(200, 120, 80), QColor(40, 20, 30), 1)}};
    // The fake dialogs are seated for this scope, so the waits in the loop must stay inside it: a
    // photo picked later would meet the real dialogs.
    platform::ScopedFileDialogs seat(dialogs);
    // One round for each of the two picks above, each given time to finish before the next begins.
    for (int i = 0; i < 2 && logic; ++i) {
      platform::Background::detach(logic->addPhoto(), "SHOTS");
      pumpFor(150);
    }
  }
  pumpFor(100);
}

}  // namespace

void addJusticeShots(std::vector<Shot>& shots) {
  const QString name = QStringLiteral("justice");
  // The settling lambda runs long after this function has returned, so it copies data and settle
  // instead of referring to them.
  const auto add = [&](const char* state, Data data, std::function<void(QWidget*)> settle) {
    shots.push_back(
        {name, QString::fromUtf8(state), justice(data), [data, settle](QWidget* window) {
           // The canned factory stays in place during this wait, so a tab built late still gets
           // it; then the route is restored for the screens that follow.
           pumpFor(150);
           windowContext().routes.governanceTab = appsGovernanceTab();
           if (auto* screen = screenIn(window); screen && data.invite) {
             screen->logic()->onJuryInvite(invite());
           }
           pumpFor(200);
           if (settle) settle(window);
         }});
  };
  // Empty braces give the Data defaults, and an empty settle function is skipped.
  add("invitation", {}, {});
  add("responding", {}, [](QWidget* w) {
    if (auto* accept = w->findChild<QPushButton*>(QStringLiteral("inviteAccept"))) accept->click();
    pumpFor(200);
  });
  add("cases", {true, true, false}, [](QWidget* w) { scrollTo(w, "caseCard"); });
  add("form_photos", {true, true, false}, [](QWidget* w) {
    fillForm(w, true);
    scrollTo(w, "disputeForm");
  });
  // The result is scrolled to after the wait, since the refusal must arrive before there is
  // anything to show.
  add("form_refused", {true, true, false}, [](QWidget* w) {
    fillForm(w, false);
    if (auto* logic = logicIn(w)) {
      platform::Background::detach(logic->submitDispute(), "SHOTS");
      pumpFor(200);
    }
    scrollTo(w, "disputeResult");
  });
  // The defendant is left blank and the description is short, so the click on the button meets the
  // form's own checks.
  add("form_errors", {true, false, false}, [](QWidget* w) {
    auto* screen = screenIn(w);
    if (!screen) return;
    auto* page = screen->page(GovTab::justice);
    if (auto* field = page->findChild<QPlainTextEdit*>(QStringLiteral("disputeDescription"))) {
      field->setPlainText(QStringLiteral("Too short to judge."));
    }
    if (auto* file = page->findChild<QPushButton*>(QStringLiteral("disputeFile"))) file->click();
    pumpFor(150);
  });
  // The task is detached because the picker stays open for the picture; waiting for its choice
  // would not end.
  add("contact_picker", {true, true, false}, [](QWidget* w) {
    if (auto* logic = logicIn(w)) {
      platform::Background::detach(logic->pickDefendant(), "SHOTS");
      pumpFor(300);
    }
  });
  add("verdict_dialog", {}, [](QWidget* w) {
    // Calling front on an empty list is undefined, so the dialog is opened only once the cases
    // have arrived.
    if (auto* logic = logicIn(w); logic && !logic->cases().empty()) {
      platform::Background::detach(logic->castVerdict(logic->cases().front()), "SHOTS");
      pumpFor(300);
    }
  });
  // With answers off both lists fail before the rows are looked at, so the cases flag has no
  // effect here. The next picture differs in that the node answers with empty lists.
  add("no_response", {false, true, false}, {});
  add("empty", {true, false, false}, {});
}

}  // namespace mox::shots
