// The Votes page: the Active / Completed filter over the poll cards, each with its options'
// shares and, on an open poll the citizen has not voted in, a button per option.

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "governance/governance_logic.h"
#include "governance/governance_pages.h"
#include "governance/governance_view.h"
#include "governance/governance_widgets.h"
#include "platform/background.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using json::Json;
using namespace mox::ui;

namespace {

constexpr int kMaxWidth = 1400;
constexpr int kCardColumnWidth = 440;

// The complete style of one filter button. _refresh sets it on both buttons with opposite values,
// so exactly one of them is gold. The three colours go in through a single arg() call, which
// replaces all places at once and never rescans inserted text.
QString filterStyle(bool selected) {
  const QColor fill = selected ? colors::goldTint : colors::surface;
  const QColor edge = selected ? colors::gold : colors::border;
  const QColor ink = selected ? colors::gold : colors::textSecondary;
  return QStringLiteral("QPushButton { background: %1; border: 1px solid %2; color: %3;"
                        " min-height: 38px; }")
      .arg(Theme::css(fill), Theme::css(edge), Theme::css(ink));
}

}  // namespace

// Builds the filter and a stack of three pages: spinner, message and cards. _refresh only chooses
// among them and fills the last two, so the frame is built once and survives every reload.
VotesPage::VotesPage(GovernanceLogic* logic, QWidget* parent) : GovPage(parent), _logic(logic) {
  setObjectName(QStringLiteral("votesPage"));
  auto scroll = govui::pageScroll(this, QStringLiteral("votesList"), kMaxWidth);
  setList(scroll.scroll);  // before the list is filled (see ui::centredScroll)
  _scroll = scroll.scroll;
  auto* column = new QVBoxLayout(scroll.content);
  column->setContentsMargins(0, space::xs, 0, 0);
  column->setSpacing(space::md);

  // A switch between two lists at its own width at the left: stretched across a wide window its
  // two halves would sit far apart from each other and from a short list's message.
  auto* filterBox = new QWidget(scroll.content);
  filterBox->setObjectName(QStringLiteral("votesFilter"));
  auto* filters = new QHBoxLayout(filterBox);
  filters->setContentsMargins(0, 0, 0, 0);
  filters->setSpacing(space::sm);
  _active = new QPushButton(QStringLiteral("Active"), filterBox);
  _active->setObjectName(QStringLiteral("filterActive"));
  _completed = new QPushButton(QStringLiteral("Completed"), filterBox);
  _completed->setObjectName(QStringLiteral("filterCompleted"));
  for (auto* b : {_active, _completed}) {
    b->setCursor(Qt::PointingHandCursor);
    filters->addWidget(b);
  }
  column->addWidget(filterBox, 0, Qt::AlignLeft);
  // The handlers only tell the logic which list is wanted. The buttons are coloured from
  // showCompleted() in _refresh, so the highlight follows the logic's state and not the click.
  connect(_active, &QPushButton::clicked, _logic, [this] { _logic->setShowCompleted(false); });
  connect(_completed, &QPushButton::clicked, _logic, [this] { _logic->setShowCompleted(true); });

  // The order in which pages are added below fixes their numbers: 0 for the spinner, 1 for the
  // message, 2 for the cards. _refresh switches by these numbers, so a new page belongs at the
  // end.
  _state = new QStackedWidget(scroll.content);
  auto* busy = new QWidget(_state);
  busy->setObjectName(QStringLiteral("votesLoading"));
  auto* busyColumn = new QVBoxLayout(busy);
  busyColumn->setContentsMargins(0, space::xxl, 0, space::xxl);
  auto* spinner = new BusyIndicator(busy, 32, 2.5);
  spinner->setColor(colors::gold);
  busyColumn->addWidget(spinner, 0, Qt::AlignHCenter | Qt::AlignTop);
  busyColumn->addStretch(1);
  _state->addWidget(busy);
  auto* message = new QWidget(_state);
  message->setObjectName(QStringLiteral("votesMessage"));
  // Left empty here; _refresh puts the fitting message in.
  _message = new QVBoxLayout(message);
  _message->setContentsMargins(0, 0, 0, 0);
  _state->addWidget(message);
  _cards = new govui::ColumnGrid(kCardColumnWidth, 3, _state, true);
  _cards->setObjectName(QStringLiteral("votesCards"));
  _state->addWidget(_cards);
  column->addWidget(_state);
  column->addStretch(1);

  connect(_logic, &GovernanceLogic::changed, this, &VotesPage::_refresh);
  // Time left moves on while nothing else changes.
  auto* minute = new QTimer(this);
  // Shorter than the minute that _refresh compares, so a new minute shows within about 20 seconds
  // of its start. About two ticks in three find the same minute and redraw no cards.
  minute->setInterval(std::chrono::seconds(20));
  connect(minute, &QTimer::timeout, this, &VotesPage::_refresh);
  minute->start();
  _refresh();
}

// Brings the page in line with the logic, on changed(), on the timer and once at construction. The
// two filter buttons are styled on every call; the stack is touched only when the text built from
// the inputs differs from the last one.
void VotesPage::_refresh() {
  const bool completed = _logic->showCompleted();
  _active->setStyleSheet(filterStyle(!completed));
  _completed->setStyleSheet(filterStyle(completed));
  const auto& polls = completed ? _logic->closedPolls() : _logic->openPolls();
  // Taken for the same list as `polls`: one list may have been answered while the other has not.
  const bool known = completed ? _logic->closedPollsKnown() : _logic->openPollsKnown();
  // The cards hold the time left, so the minute is part of what they were drawn from.
  const qint64 minute = _logic->services().nowMs() / 60'000;
  QString shown = QStringLiteral("%1|%2|%3|%4|")
                      .arg(_logic->loadingPolls())
                      .arg(completed)
                      .arg(known)
                      .arg(minute);
  // The whole poll is included, so a new vote count or the citizen's own vote redraws the cards.
  for (const auto& poll : polls) shown += QString::fromStdString(json::compact(poll));
  if (shown == _shown) return;
  _shown = shown;

  // Loading wins over whatever polls are held. The flag is part of the compared text, so the end
  // of loading gets past the check above even when the same polls come back.
  if (_logic->loadingPolls()) {
    _state->setCurrentIndex(0);
    return;
  }
  if (polls.empty()) {
    clearLayout(_message);
    QWidget* empty = nullptr;
    // Asked before the filter: a list that was never answered is empty as well, and "No completed
    // votes yet." would then claim something the page does not know.
    if (!known) {
      empty = govui::emptyState(GovernanceLogic::kNoResponse,
                                QStringLiteral("Pull down or press F5 to try again."), this);
    } else if (completed) {
      empty = govui::emptyState(QStringLiteral("No completed votes yet."), QString(), this);
    } else {
      empty = govui::emptyState(
          QStringLiteral("No active proposals yet."),
          QStringLiteral("Be the first to propose a network change from the Constitution tab."),
          this);
    }
    _message->addWidget(empty);
    _state->setCurrentIndex(1);
    return;
  }
  // The cards are rebuilt from nothing, with no attempt to match old ones to new, and the page is
  // brought to the front once the grid is full.
  _cards->clear();
  for (const auto& poll : polls) _cards->add(_pollCard(poll, _cards));
  _state->setCurrentIndex(2);
}

// Draws one poll from gov::PollCard, which turns the row into texts, shares and flags. An open
// poll also shows its time left, and the vote buttons appear under the options when the card
// allows voting.
QWidget* VotesPage::_pollCard(const Json& poll, QWidget* parent) {
  const auto card = gov::PollCard::from(poll, _logic->services().nowMs());
  auto* frame = govui::card(QStringLiteral("pollCard"), parent);
  // All cards have the same object name; the poll's ID is kept as a property to tell them apart.
  frame->setProperty("pollId", card.pollId);
  auto* body = govui::cardColumn(frame);
  body->setSpacing(space::xs);

  auto* head = new QHBoxLayout;
  auto* chip = new Chip(card.open ? QStringLiteral("ACTIVE") : QStringLiteral("CLOSED"),
                        card.open ? colors::green : govui::tone::grey, frame);
  chip->setObjectName(QStringLiteral("pollStatus"));
  head->addWidget(chip);
  head->addStretch(1);
  if (card.open) {
    head->addWidget(Theme::iconLabel(QStringLiteral("schedule"), 16, colors::textSecondary, frame));
    auto* left = govui::text(card.timeLeft, TextRole::caption, frame, false);
    left->setObjectName(QStringLiteral("pollTimeLeft"));
    head->addWidget(left);
  }
  body->addLayout(head);

  auto* question = govui::text(card.question, TextRole::title, frame);
  question->setObjectName(QStringLiteral("pollQuestion"));
  body->addWidget(question);

  auto* votes = new QHBoxLayout;
  votes->setSpacing(space::xs);
  auto* line = govui::text(card.votesLine, TextRole::secondary, frame, false);
  // Holds the count at the width of its text, so the spare room goes to the quorum text beside it,
  // or to the stretch when there is no quorum.
  line->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  line->setObjectName(QStringLiteral("pollVotes"));
  votes->addWidget(line);
  // The quorum is optional, and it is read only in this branch. Its icon and text turn from grey
  // to green together once it is met.
  if (card.quorum) {
    votes->addWidget(govui::text(QStringLiteral("·"), TextRole::secondary, frame, false));
    const QColor quorumColor = card.quorumMet ? colors::green : govui::tone::grey;
    votes->addWidget(Theme::iconLabel(
        card.quorumMet ? QStringLiteral("check_circle") : QStringLiteral("pending"), 16,
        quorumColor, frame));
    auto* quorum = govui::text(
        QStringLiteral("quorum ") + QString::number(*card.quorum) + QStringLiteral(" needed"),
        TextRole::secondary, frame);
    quorum->setObjectName(QStringLiteral("pollQuorum"));
    quorum->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(quorumColor)));
    votes->addWidget(quorum, 1);
  } else {
    votes->addStretch(1);
  }
  body->addLayout(votes);

  // Copied for the handlers below, because `card` ends with this function while the buttons live
  // on.
  const QString pollId = card.pollId;
  // The position only makes the object names unique, as in pollOption_0 and pollBar_0. The vote
  // itself is sent with the option's text.
  for (std::size_t i = 0; i < card.options.size(); ++i) {
    const auto& option = card.options[i];
    body->addSpacing(space::xxs);
    auto* row = new QHBoxLayout;
    row->setSpacing(space::xs);
    auto* name = govui::text(option.text, TextRole::body, frame);
    name->setObjectName(QStringLiteral("pollOption_%1").arg(i));
    // The citizen's own choice is marked three times: a bold gold name, a tick and a gold bar. The
    // other options keep a grey bar.
    if (option.mine) {
      name->setStyleSheet(
          QStringLiteral("color: %1; font-weight: 700;").arg(Theme::css(colors::gold)));
    }
    row->addWidget(name, 1);
    if (option.mine) {
      auto* tick = Theme::iconLabel(QStringLiteral("check_circle"), 16, colors::gold, frame);
      tick->setObjectName(QStringLiteral("pollMine_%1").arg(i));
      row->addWidget(tick);
    }
    auto* percent = govui::text(option.percent, TextRole::bodyStrong, frame, false);
    percent->setObjectName(QStringLiteral("pollShare_%1").arg(i));
    row->addWidget(percent);
    body->addLayout(row);
    auto* bar = new govui::ShareBar(frame, 6);
    bar->setObjectName(QStringLiteral("pollBar_%1").arg(i));
    bar->set(option.share, option.mine ? colors::gold : govui::tone::grey);
    body->addWidget(bar);
    // The question is put to the card and not to the option, so either every option gets a button
    // or none does.
    if (card.canVote()) {
      auto* vote = govui::button(QStringLiteral("Vote for \"") + option.text + QLatin1Char('"'),
                                 {}, ButtonRole::outlined, QStringLiteral("voteOption_%1").arg(i),
                                 frame);
      vote->setStyleSheet(QStringLiteral("QPushButton { min-height: 36px; font-size: 13px; }"));
      // `option` refers into the local card, so the handler needs a copy of the text.
      const QString text = option.text;
      connect(vote, &QPushButton::clicked, _logic, [this, pollId, text] {
        platform::Background::detach(_logic->vote(pollId, text), "GOVERNANCE");
      });
      body->addWidget(vote);
    }
  }
  // If the grid makes a card taller than its content, the extra height gathers at the bottom.
  body->addStretch(1);
  return frame;
}

}  // namespace mox::screens
