// The Petitions page: how petitions work, the protocols in force (each with its open petition's
// progress, or a way to start one), and the open petitions as cards with their progress toward
// the two thresholds. A wide window lays the rows and the cards out in columns.

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "governance/governance_logic.h"
#include "governance/governance_pages.h"
#include "governance/governance_view.h"
#include "governance/governance_widgets.h"
#include "platform/background.h"
#include "ui_kit/banner.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using json::Json;
using namespace mox::ui;
using govui::tone::orange;

namespace {

constexpr int kMaxWidth = 1400;
constexpr int kRowColumnWidth = 400;
constexpr int kCardColumnWidth = 440;

// Orange marks a petition that would switch a protocol off, green one that would bring it back.
// petitionCard uses the result for the frame, the icon and the chip, and hands it on to tierColor
// as the base colour.
QColor directionColor(bool deactivate) {
  return deactivate ? orange : colors::green;
}

// The colour of a card's percentage (`forText`) or of its bar, by how far the signatures have
// come. The flip tier is green whichever way the petition goes, and the poll tier takes the
// petition's own colour. A deactivate petition thus goes from pale orange to full orange to green,
// while a reactivate one is full green from the poll tier on.
QColor tierColor(gov::Tier tier, const QColor& direction, bool forText) {
  switch (tier) {
    case gov::Tier::flip:
      return colors::green;
    case gov::Tier::poll:
      return direction;
    // Leaves the switch for the lines below it. With no default case, a compiler that checks enum
    // switches can point here when a tier is added.
    case gov::Tier::below:
      break;
  }
  // Only the lowest tier tells text from bar: the figure gets an opaque faint ink, the bar the
  // direction's colour at alpha 110 of 255.
  if (forText) return colors::textFaint;
  QColor pale = direction;
  pale.setAlpha(110);
  return pale;
}

// A text-only button (the icon name is left empty) in the low height that suits a card's row. The
// object name comes from the caller, because the protocol rows build theirs from the protocol's
// key.
QPushButton* smallButton(const QString& label, const QString& objectName, ButtonRole role,
                         QWidget* parent) {
  auto* b = govui::button(label, {}, role, objectName, parent);
  b->setStyleSheet(QStringLiteral("QPushButton { min-height: 34px; padding: 0 14px;"
                                  " font-size: 13px; }"));
  return b;
}

// Builds one open petition's card from values already worked out in gov::PetitionCard; nothing is
// computed here but colours. It is a free function, so the logic that takes the signature is
// passed in. The widgets hang below `frame` and are deleted with it when _refresh clears the list.
QWidget* petitionCard(const gov::PetitionCard& card, GovernanceLogic* logic, QWidget* parent) {
  const QColor color = directionColor(card.deactivate);
  auto* frame = govui::card(QStringLiteral("petitionCard"), parent, color);
  // The cards share one object name, so the ID is kept as a property to tell them apart.
  frame->setProperty("petitionId", card.petitionId);
  auto* body = govui::cardColumn(frame);
  body->setSpacing(space::xs);

  auto* head = new QHBoxLayout;
  head->setSpacing(space::xs);
  head->addWidget(Theme::iconLabel(
      card.deactivate ? QStringLiteral("remove_circle") : QStringLiteral("add_circle"), 18, color,
      frame));
  auto* chip = new Chip(card.deactivate ? QStringLiteral("DEACTIVATE") : QStringLiteral("REACTIVATE"),
                        color, frame);
  chip->setObjectName(QStringLiteral("petitionDirection"));
  head->addWidget(chip);
  // A long key gives way (with "…") to the days left on a narrow window.
  auto* key = new ElidedLabel(1, frame);
  key->setObjectName(QStringLiteral("petitionKey"));
  Theme::setRole(key, TextRole::mono);
  key->setFullText(card.paramKey);
  head->addWidget(key, 1);
  // Zero or a negative count adds no label, and the key then has the rest of the line to itself.
  if (card.daysLeft > 0) {
    auto* days = govui::text(QString::number(card.daysLeft) + QStringLiteral(" d left"),
                             TextRole::caption, frame, false);
    days->setObjectName(QStringLiteral("petitionDaysLeft"));
    head->addWidget(days);
  }
  body->addLayout(head);

  auto* title = govui::text(card.title, TextRole::title, frame);
  title->setObjectName(QStringLiteral("petitionTitle"));
  body->addWidget(title);
  // An empty description adds no label at all, so it leaves no blank line and no extra spacing
  // under the title.
  if (!card.description.isEmpty()) {
    auto* description = new ElidedLabel(2, frame);
    description->setObjectName(QStringLiteral("petitionDescription"));
    Theme::setRole(description, TextRole::secondary);
    description->setFullText(card.description);
    body->addWidget(description);
  }

  auto* counts = new QHBoxLayout;
  // Signatures against all enrolled citizens: 12 of 400 reads "12 / 400 enrolled". The same line
  // ends with the percentage.
  auto* signatures = govui::text(QStringLiteral("%1 / %2 enrolled").arg(card.signatures).arg(card.enrolled),
                                 TextRole::secondary, frame, false);
  signatures->setObjectName(QStringLiteral("petitionSignatures"));
  counts->addWidget(signatures, 1);
  auto* percent = govui::text(card.percent, TextRole::bodyStrong, frame, false);
  percent->setObjectName(QStringLiteral("petitionPercent"));
  percent->setStyleSheet(
      QStringLiteral("color: %1;").arg(Theme::css(tierColor(card.tier, color, true))));
  counts->addWidget(percent);
  body->addLayout(counts);
  auto* bar = new govui::ShareBar(frame, 8);
  bar->setObjectName(QStringLiteral("petitionBar"));
  bar->set(card.ratio, tierColor(card.tier, color, false));
  // The mark stands at the first threshold, on the same 0 to 1 scale as the ratio. It is only
  // drawn: the tier that picks the colours arrives in `card`, so a change of threshold has to be
  // made here, in the two captions below and in the page's how-to lines as well as where the tier
  // is worked out.
  bar->setMark(0.33);
  body->addWidget(bar);
  auto* marks = new QHBoxLayout;
  marks->addWidget(govui::text(QStringLiteral("33% → poll"), TextRole::caption, frame, false));
  marks->addStretch(1);
  marks->addWidget(govui::text(QStringLiteral("67% → direct flip"), TextRole::caption, frame, false));
  body->addLayout(marks);

  auto* foot = new govui::FoldingRow(frame);
  // The icon and the name sit in one widget, so the folding row handles them as a single item and
  // cannot part them.
  auto* author = new QWidget(foot);
  auto* authorRow = new QHBoxLayout(author);
  authorRow->setContentsMargins(0, 0, 0, 0);
  authorRow->setSpacing(space::xs);
  authorRow->addWidget(Theme::iconLabel(QStringLiteral("person"), 16, colors::textFaint, author));
  auto* by = govui::text(QStringLiteral("by ") + card.createdBy, TextRole::caption, author, false);
  by->setObjectName(QStringLiteral("petitionBy"));
  authorRow->addWidget(by, 1);
  foot->add(author, 1);
  auto* sign =
      smallButton(QStringLiteral("Sign Petition"), QStringLiteral("signPetition"),
                  ButtonRole::primary, foot);
  // Copied for the click handler. `card` refers to a temporary that _refresh makes for this call,
  // and it is long gone when the button is pressed.
  const QString id = card.petitionId;
  // With `logic` as the context object, the connection ends when either the button or the logic
  // goes. The handler cannot wait for the request, so the task is detached and runs on by itself.
  QObject::connect(sign, &QPushButton::clicked, logic, [logic, id] {
    platform::Background::detach(logic->signPetition(id), "GOVERNANCE");
  });
  foot->add(sign);
  body->addWidget(foot);
  return frame;
}

}  // namespace

// Builds the parts that stay the same once: the how-to card, the headings, the refresh button and
// two empty columns. What depends on data is put into _protocolRows and _petitionCards by
// _refresh, which runs on each changed() signal and once at the end of the constructor for the
// first drawing.
PetitionsPage::PetitionsPage(GovernanceLogic* logic, GovPageHooks hooks, QWidget* parent)
    : GovPage(parent), _logic(logic), _hooks(std::move(hooks)) {
  setObjectName(QStringLiteral("petitionsPage"));
  auto scroll = govui::pageScroll(this, QStringLiteral("petitionsList"), kMaxWidth);
  setList(scroll.scroll);  // before the list is filled (see ui::centredScroll)
  _scroll = scroll.scroll;
  auto* column = new QVBoxLayout(scroll.content);
  column->setContentsMargins(0, space::xs, 0, 0);
  column->setSpacing(space::sm);

  auto* how = govui::card(QStringLiteral("petitionsHowTo"), scroll.content, colors::gold);
  auto* howBody = govui::cardColumn(how);
  auto* howHead = new QHBoxLayout;
  howHead->setSpacing(space::xs);
  howHead->addWidget(Theme::iconLabel(QStringLiteral("info_outline"), 18, colors::gold, how));
  howHead->addWidget(govui::text(QStringLiteral("How Petitions Work"), TextRole::bodyStrong, how));
  howHead->addStretch(1);
  howBody->addLayout(howHead);
  // The lines hold bullets and arrows outside ASCII, so they are plain char strings read with
  // fromUtf8. The percentages are fixed text and do not follow the logic's thresholds.
  for (const char* line :
       {"• Any citizen can start a petition to deactivate an active protocol or reactivate a "
        "dormant one.",
        "• At 33% of enrolled citizens signing → a formal governance poll is automatically "
        "created.",
        "• At 67% (supermajority) → the parameter is flipped directly without a poll.",
        "• Petitions expire after 30 days if thresholds are not met."}) {
    howBody->addWidget(govui::text(QString::fromUtf8(line), TextRole::secondary, how));
  }
  column->addWidget(how);

  column->addWidget(govui::sectionHeader(QStringLiteral("shield"),
                                         QStringLiteral("Active Protocols"), scroll.content));
  column->addWidget(govui::text(QStringLiteral("These protocols are currently active. Start a "
                                               "petition if you believe one should be "
                                               "deactivated."),
                                TextRole::secondary, scroll.content));
  // The rows get a widget and a layout of their own, so that _refresh can clear them without
  // touching the headings around them. The petition cards further down are set apart in the same
  // way.
  auto* protocolRows = new QWidget(scroll.content);
  protocolRows->setObjectName(QStringLiteral("activeProtocols"));
  _protocolRows = new QVBoxLayout(protocolRows);
  _protocolRows->setContentsMargins(0, 0, 0, 0);
  column->addWidget(protocolRows);

  auto* petitionsHead = new QHBoxLayout;
  petitionsHead->addWidget(govui::sectionHeader(QStringLiteral("edit_note"),
                                                QStringLiteral("Open Petitions"), scroll.content),
                           1);
  auto* refresh = govui::button(QStringLiteral("Refresh"), QStringLiteral("refresh"),
                                ButtonRole::text, QStringLiteral("petitionsRefresh"),
                                scroll.content);
  refresh->setStyleSheet(QStringLiteral("QPushButton { min-height: 30px; font-size: 13px; }"));
  // Loads the petitions only; the button asks for neither polls nor protocols. The handler reaches
  // the logic through `this`, which holds because the button belongs to the page's widget tree and
  // its connection goes with it.
  connect(refresh, &QPushButton::clicked, _logic, [this] {
    platform::Background::detach(_logic->loadPetitions(), "GOVERNANCE");
  });
  petitionsHead->addWidget(refresh, 0, Qt::AlignBottom);
  column->addLayout(petitionsHead);
  auto* cards = new QWidget(scroll.content);
  cards->setObjectName(QStringLiteral("openPetitions"));
  _petitionCards = new QVBoxLayout(cards);
  _petitionCards->setContentsMargins(0, 0, 0, 0);
  column->addWidget(cards);
  // Takes up the spare height, so a short page stays packed at the top.
  column->addStretch(1);

  // Connected before the first drawing; later changes come in through this signal alone, as the
  // page has no timer.
  connect(_logic, &GovernanceLogic::changed, this, &PetitionsPage::_refresh);
  _refresh();
}

// One protocol in force with a single action: "Sign" when a petition against it is open, otherwise
// "Start Petition". With an open petition the frame turns orange and a progress line and bar
// follow. The object names carry the protocol's key, so each row's button can be found by name.
QWidget* PetitionsPage::_protocolRow(const gov::ActiveProtocolRow& row, QWidget* parent) {
  auto* frame = govui::card(QStringLiteral("activeProtocol_") + row.key, parent,
                            row.petitionOpen ? std::optional<QColor>(orange) : std::nullopt);
  auto* body = govui::cardColumn(frame);
  body->setSpacing(space::xs);
  auto* head = new QHBoxLayout;
  head->setSpacing(space::sm);
  auto* title = govui::text(row.title, TextRole::bodyStrong, frame);
  head->addWidget(title, 1);
  QPushButton* action = nullptr;
  // Signing needs the petition's ID, so both the flag and the ID are checked before the optional
  // is read.
  if (row.petitionOpen && row.petitionId) {
    action = smallButton(QStringLiteral("Sign"), QStringLiteral("signProtocol_") + row.key,
                         ButtonRole::primary, frame);
    const QString id = *row.petitionId;
    connect(action, &QPushButton::clicked, _logic, [this, id] {
      platform::Background::detach(_logic->signPetition(id), "GOVERNANCE");
    });
  } else {
    action = smallButton(QStringLiteral("Start Petition"),
                         QStringLiteral("startPetition_") + row.key, ButtonRole::outlined, frame);
    // No second petition can be started while one is being created. The same flag is part of the
    // text _refresh compares, so the buttons are redrawn when it changes.
    action->setEnabled(!_logic->creatingPetition());
    // Copies again: `row` lives in a vector local to _refresh, which has ended by the time of a
    // click.
    const QString key = row.key;
    const QString name = row.title;
    connect(action, &QPushButton::clicked, this, [this, key, name] {
      // The hook may be unset, and calling an empty std::function throws.
      if (_hooks.startPetition) _hooks.startPetition(key, name);
    });
  }
  head->addWidget(action, 0, Qt::AlignVCenter);
  body->addLayout(head);
  if (row.petitionOpen) {
    auto* progress = new govui::FoldingRow(frame);
    auto* figures = govui::text(row.progress, TextRole::bodyStrong, progress, false);
    figures->setObjectName(QStringLiteral("protocolProgress"));
    figures->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(orange)));
    progress->add(figures);
    progress->addStretch();
    progress->add(govui::text(QStringLiteral("Deactivate petition open"), TextRole::caption,
                              progress, false));
    body->addWidget(progress);
    auto* bar = new govui::ShareBar(frame, 4);
    bar->set(row.ratio, orange);
    body->addWidget(bar);
  }
  return frame;
}

// Redraws the rows and cards, but only when something they are drawn from has changed. The inputs
// are joined into one string and compared with the string of the last drawing, so a changed()
// about something else leaves the widgets in place. Whatever is newly drawn here has to go into
// that string too, or the page will keep showing its old value.
void PetitionsPage::_refresh() {
  QString shown = QStringLiteral("%1|%2|%3|%4|%5|%6|")
                      .arg(_logic->loadingPolls())
                      .arg(_logic->loadingPetitions())
                      .arg(_logic->petitionsKnown())
                      .arg(_logic->creatingPetition())
                      .arg(_logic->enrolled())
                      .arg(_logic->services().nowMs() / 86'400'000);
  for (const auto& [key, value] : _logic->liveParams()) shown += key + '=' + value + ';';
  // Each petition goes in whole, so a difference in any field counts as a change.
  for (const auto& p : _logic->petitions()) shown += QString::fromStdString(json::compact(p));
  if (shown == _shown) return;
  _shown = shown;

  clearLayout(_protocolRows);
  // The rows wait for the polls, not for the petitions. While only the petitions are loading, the
  // rows are drawn with the petitions the logic holds at that moment.
  if (_logic->loadingPolls()) {
    _protocolRows->addWidget(govui::spinner(QStringLiteral("petitionsLoading"), this));
  } else {
    // Brings the live parameters and the petitions together, so each row knows whether a petition
    // on it is open; the enrolled count is what the progress is measured against.
    const auto rows = gov::activeProtocols(_logic->liveParams(), _logic->petitions(),
                                           _logic->enrolled());
    if (rows.empty()) {
      _protocolRows->addWidget(
          govui::emptyState(QStringLiteral("No protocols are active yet."),
                            QStringLiteral("Protocols activated by governance votes will appear "
                                           "here."),
                            this));
    }
    if (!rows.empty()) {
      auto* grid = new govui::ColumnGrid(kRowColumnWidth, 3, this);
      for (const auto& row : rows) grid->add(_protocolRow(row, grid));
      // The layout takes the grid over as a child of its own widget, so the next clearLayout finds
      // it there.
      _protocolRows->addWidget(grid);
    }
  }

  clearLayout(_petitionCards);
  // Loading comes first, then the empty list, then the cards. An empty list has two readings,
  // which petitionsKnown() separates: the node answered that there are none, or no answer has
  // come.
  if (_logic->loadingPetitions()) {
    _petitionCards->addWidget(govui::spinner(QStringLiteral("petitionsLoading"), this));
  } else if (_logic->petitions().empty()) {
    _petitionCards->addWidget(
        _logic->petitionsKnown()
            ? govui::emptyState(QStringLiteral("No open petitions."),
                                QStringLiteral("Start the first one using an active protocol "
                                               "above."),
                                this)
            : govui::emptyState(GovernanceLogic::kNoResponse,
                                QStringLiteral("Pull down or press F5 to try again."), this));
  } else {
    // Read once, so that the days left on all cards are counted from the same moment.
    const qint64 now = _logic->services().nowMs();
    auto* grid = new govui::ColumnGrid(kCardColumnWidth, 3, this, true);
    for (const auto& petition : _logic->petitions()) {
      grid->add(
          petitionCard(gov::PetitionCard::from(petition, _logic->enrolled(), now), _logic, grid));
    }
    _petitionCards->addWidget(grid);
  }
}

}  // namespace mox::screens
