// The UI kit on one page, and each of its modal and state views, so that the theme can be
// judged as a whole.

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "shots.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/format.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/pin_pad.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::shots {
namespace {

using namespace mox::ui;

// Builds sample pages out of the kit's widgets and registers a picture of each. A page is made
// inside a stage window at the wanted size; views that lie over a page, such as the dialog, are
// opened afterwards in the settling step, when the window is already showing. The loading, empty
// and error views are chosen while the page is being made and need no settling. Pages are built
// afresh on each call, because the caller deletes the window after every picture.
QLabel* text(const QString& value, TextRole role, QWidget* parent) {
  auto* label = new QLabel(value, parent);
  label->setWordWrap(true);
  Theme::setRole(label, role);
  return label;
}

// Stacks the app bar over a scroll area, so the bar stays put while the controls below can scroll
// at the smaller window sizes.
QWidget* gallery() {
  auto* page = new QWidget;
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(new AppBar(QStringLiteral("UI kit"), true, page));
  auto* scroll = new QScrollArea(page);
  // Lets the body follow the width of the viewport, so the wrapped labels reflow instead of
  // keeping a fixed width.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Made without a parent; the scroll area takes ownership when setWidget is called near the end.
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(space::md, space::xs, space::md, space::lg);
  column->setSpacing(space::md);

  auto* balance = new Card(body);
  balance->body()->addWidget(text(QStringLiteral("Balance"), TextRole::caption, balance));
  // The same amount goes through two formatters, this line and the next, so their results can be
  // compared in one card.
  balance->body()->addWidget(text(fmt::moxAmount(12'500'000), TextRole::display, balance));
  balance->body()->addWidget(text(fmt::seedCount(12'500'000), TextRole::secondary, balance));
  auto* chips = new QHBoxLayout;
  chips->setSpacing(space::xs);
  chips->addWidget(new Chip(QStringLiteral("Serving"), colors::teal, balance));
  chips->addWidget(new Chip(QStringLiteral("Syncing"), colors::gold, balance));
  chips->addWidget(new Chip(QStringLiteral("Unreachable"), colors::red, balance));
  // Takes up the spare width, so the chips keep their natural size at the left.
  chips->addStretch(1);
  balance->body()->addSpacing(space::xxs);
  // The chip row was made without a parent and joins the card's layout here, which then owns it.
  balance->body()->addLayout(chips);
  column->addWidget(balance);

  auto* rows = new Card(body);
  rows->body()->addWidget(text(QStringLiteral("Recent"), TextRole::title, rows));
  // The age is worked out from the fixed times 0 and 300,000 ms, five minutes apart, and not from
  // the clock, so this line reads the same on every run.
  rows->body()->addWidget(text(fmt::idHub(QStringLiteral("MOX-7F3A9C21D04E88B5")) +
                                   QStringLiteral("  ·  ") + fmt::ageLong(0, 5 * 60'000),
                               TextRole::body, rows));
  rows->body()->addWidget(
      text(QStringLiteral("Messages are end-to-end encrypted."), TextRole::secondary, rows));
  column->addWidget(rows);

  // No text is set, so the placeholder is what shows.
  auto* field = new QLineEdit(body);
  field->setPlaceholderText(QStringLiteral("Recipient ID (MOX-…)"));
  column->addWidget(field);

  auto* primary = new QPushButton(QStringLiteral("Send MOX"), body);
  Theme::setRole(primary, ButtonRole::primary);
  auto* outlined = new QPushButton(QStringLiteral("Recover My Wallet"), body);
  Theme::setRole(outlined, ButtonRole::outlined);
  outlined->setIcon(Theme::icon(QStringLiteral("restore"), 20, colors::gold));
  // Two buttons to a row in the first two rows; the disabled one spans both columns of the third.
  auto* buttons = new QGridLayout;
  buttons->setSpacing(space::xs);
  buttons->addWidget(primary, 0, 0);
  buttons->addWidget(outlined, 0, 1);
  auto* textButton = new QPushButton(QStringLiteral("Not now"), body);
  Theme::setRole(textButton, ButtonRole::text);
  auto* danger = new QPushButton(QStringLiteral("Remove wallet"), body);
  Theme::setRole(danger, ButtonRole::danger);
  buttons->addWidget(textButton, 1, 0);
  buttons->addWidget(danger, 1, 1);
  // Gets no role, so it shows how the theme draws a plain button when disabled.
  auto* disabled = new QPushButton(QStringLiteral("Waiting…"), body);
  disabled->setEnabled(false);
  buttons->addWidget(disabled, 2, 0, 1, 2);
  column->addLayout(buttons);

  auto* progress = new QHBoxLayout;
  progress->addWidget(new BusyIndicator(body));
  progress->addSpacing(space::sm);
  progress->addWidget(new ProgressStrip(body, 180));
  progress->addStretch(1);
  column->addLayout(progress);
  // Collects spare height below the controls, so in a tall window they stay together at the top
  // instead of spreading apart.
  column->addStretch(1);
  // The column is complete by now, so the scroll area takes over a body whose layout already knows
  // its size.
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);
  return page;
}

// Equal stretches above and below keep the dots and the pad in the middle at any window height.
QWidget* pinPage() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->addStretch(1);
  auto* dots = new PinDots(page);
  // Set by hand, since no key is pressed: the dots show an entry under way with four digits typed.
  dots->setFilled(4);
  column->addWidget(dots, 0, Qt::AlignHCenter);
  column->addSpacing(space::xl);
  auto* pad = new PinPad(page);
  pad->setSubmit(PinPad::Submit::next, false);
  column->addWidget(pad, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return page;
}

// Returns a stack with a blank widget as its content; the caller picks the view to show and passes
// the stack to stage, whose layout takes ownership.
StateStack* states() {
  auto* stack = new StateStack;
  stack->setContent(new QWidget);
  return stack;
}

}  // namespace

// Each entry gives the screen name, the state, the function that makes the window and the one that
// settles it. The first two make file names such as kit-controls.png, so a state must be unique
// within the kit. An empty last field means there is nothing to settle.
void addKitShots(std::vector<Shot>& shots) {
  shots.push_back({QStringLiteral("kit"),
                   QStringLiteral("controls"),
                   [](QSize size) { return stage(size, gallery()); },
                   {}});
  shots.push_back({QStringLiteral("kit"),
                   QStringLiteral("pin_pad"),
                   [](QSize size) { return stage(size, pinPage()); },
                   {}});
  shots.push_back({QStringLiteral("kit"), QStringLiteral("dialog"),
                   [](QSize size) { return stage(size, gallery()); },
                   [](QWidget* window) {
                     // Opened on the frame's content widget, which stage has marked as the modal
                     // host, and not on the window itself. Nothing waits for the choice, so the
                     // dialog is still open when the picture is taken.
                     Dialog::open(stageHost(window),
                                  {QStringLiteral("Remove this wallet?"),
                                   QStringLiteral("Your coins stay on the network. Without your "
                                                  "recovery phrase you cannot get back in."),
                                   QStringLiteral("Remove"), QStringLiteral("Cancel"), true});
                   }});
  shots.push_back(
      {QStringLiteral("kit"), QStringLiteral("sheet"),
       [](QSize size) { return stage(size, gallery()); },
       [](QWidget* window) {
         // The sheet's content is built here for every window, because a widget can't be shared
         // between the sizes.
         auto* content = new QWidget;
         auto* column = new QVBoxLayout(content);
         // Drops the layout's default margins, so the spacing around the text comes from the sheet
         // alone.
         column->setContentsMargins(0, 0, 0, 0);
         column->addWidget(text(QStringLiteral("Select Recipient"), TextRole::title, content));
         column->addWidget(
             text(fmt::idPicker(QStringLiteral("MOX-7F3A9C21D04E88B5")), TextRole::mono, content));
         Sheet::open(stageHost(window), content);
       }});
  shots.push_back({QStringLiteral("kit"), QStringLiteral("notice"),
                   [](QSize size) { return stage(size, gallery()); },
                   [](QWidget* window) {
                     // One minute far outlasts the short wait before the picture is taken, so the
                     // notice can't time out first.
                     Notice::show(stageHost(window), QStringLiteral("Quendal ID copied"),
                                  std::chrono::minutes(1), Notice::Kind::success);
                   }});
  shots.push_back({QStringLiteral("kit"),
                   QStringLiteral("loading"),
                   [](QSize size) {
                     // The view is chosen before the stack is staged, so the window never shows
                     // the blank content first; the empty and error pictures work the same way.
                     auto* stack = states();
                     stack->showLoading(QStringLiteral("Loading transactions…"));
                     return stage(size, stack);
                   },
                   {}});
  shots.push_back({QStringLiteral("kit"),
                   QStringLiteral("empty"),
                   [](QSize size) {
                     auto* stack = states();
                     stack->showEmpty(QStringLiteral("receipt_long"),
                                      QStringLiteral("No transactions yet"),
                                      QStringLiteral("Payments you send and receive show here."));
                     return stage(size, stack);
                   },
                   {}});
  shots.push_back({QStringLiteral("kit"),
                   QStringLiteral("error"),
                   [](QSize size) {
                     auto* stack = states();
                     stack->showError(QStringLiteral("Could not load relay pool"),
                                      QStringLiteral("No node answered within 10 seconds."));
                     return stage(size, stack);
                   },
                   {}});
}

}  // namespace mox::shots
