/*
 * Shows justice councils as a grid of cards and sends the citizen's votes back. InheritanceLogic
 * owns the data: its changed signal runs _refresh, which chooses between the spinner and the page
 * and rebuilds the cards only when the list differs from the copy drawn last. Input takes the
 * opposite way: a pull or a vote button only calls the logic, and the result comes back through
 * the next changed signal. TallyBar stands apart from this and works out its three widths anew at
 * each paint.
 */
#include "recovery/vault_council_page.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>

#include <algorithm>
#include <cmath>

#include "recovery/inheritance_logic.h"
#include "recovery/vault_format.h"
#include "recovery/vault_widgets.h"
#include "ui_kit/pull_to_refresh.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;
using json::Json;

namespace vault {

namespace {
// Both colours are white with a low alpha (90 and 24 of 255), so they tint whatever lies behind
// the bar.
const QColor kAbstain{0xFF, 0xFF, 0xFF, 90};
const QColor kEmptyBar{0xFF, 0xFF, 0xFF, 24};
}  // namespace

// Only the height is fixed. The width is whatever the layout gives, and the segments are scaled to
// it when painting.
TallyBar::TallyBar(QWidget* parent) : QWidget(parent) {
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Negative counts are stored as 0. segments() clamps again because it is static and can be called
// without going through here.
void TallyBar::setCounts(qint64 approve, qint64 reject, qint64 abstain) {
  _approve = std::max<qint64>(0, approve);
  _reject = std::max<qint64>(0, reject);
  _abstain = std::max<qint64>(0, abstain);
  update();
}

// Splits by cumulative edges instead of rounding each share alone. With 1, 1 and 1 votes in a
// width of 100 the edges fall at 33 and 67, which gives 33, 34 and 33. Rounded one by one the
// shares would be 33 each and leave a pixel uncovered.
std::array<int, 3> TallyBar::segments(qint64 approve, qint64 reject, qint64 abstain, int width) {
  // Counts come from the node: a negative one counts as none, so each edge stays inside the bar.
  const auto votes = [](qint64 count) { return static_cast<double>(std::max<qint64>(count, 0)); };
  const double yes = votes(approve);
  const double no = votes(reject);
  // Summed as doubles, so very large counts cannot overflow qint64 in the addition.
  const double total = yes + no + votes(abstain);
  // Avoids a division by zero. Three zeros are also the sign by which paintEvent knows that there
  // is nothing to divide.
  if (total <= 0 || width <= 0) return {0, 0, 0};
  // Rounded at the running edges, so the three always fill the bar and touch.
  const int first = static_cast<int>(std::lround(width * (yes / total)));
  // This edge is never left of the first nor beyond the width, so no segment is negative. Without
  // abstentions the ratio is exactly 1, the edge equals the width and the last segment is 0.
  const int second = static_cast<int>(std::lround(width * ((yes + no) / total)));
  return {first, second - first, width - second};
}

void TallyBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QRectF bar = rect();
  // Half the height as the radius turns both ends into half circles.
  const qreal round = bar.height() / 2;
  QPainterPath outline;
  outline.addRoundedRect(bar, round, round);
  const auto widths = segments(_approve, _reject, _abstain, width());
  // The widths add up to the full width or to 0, so a sum of 0 means no votes, and the faint track
  // is drawn alone.
  if (widths[0] + widths[1] + widths[2] == 0) {
    painter.fillPath(outline, kEmptyBar);
    return;
  }
  // The segments are plain rectangles. The clip rounds the outer ends, while the borders between
  // colours stay straight.
  painter.setClipPath(outline);
  const std::array<QColor, 3> colours{colors::green, colors::red, kAbstain};
  int x = 0;
  // The order of colours must match the order segments() returns: approve, reject, abstain. Each
  // rectangle starts where the one before ended.
  for (std::size_t i = 0; i < widths.size(); ++i) {
    painter.fillRect(QRect(x, 0, widths[i], height()), colours[i]);
    x += widths[i];
  }
}

}  // namespace vault

namespace {

// The one colour goes to both the text and the border, since %1 appears twice in the style.
QPushButton* voteButton(const QString& label, const QColor& colour, const QString& objectName,
                        QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  button->setObjectName(objectName);
  Theme::setRole(button, ButtonRole::outlined);
  button->setFont(Theme::font(type::body, 700));
  // Narrow side padding: the three choices share one row even on the narrowest window.
  button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border-color: %1; padding: 0 6px; }")
                            .arg(Theme::css(colour)));
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return button;
}

}  // namespace

VaultCouncilPage::VaultCouncilPage(InheritanceLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("vault_council_page"));
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  // The order in which pages are added matters: the spinner becomes index 0 and the pull page
  // index 1, and _refresh switches by these numbers.
  _states = new QStackedWidget(this);
  fill->addWidget(_states);
  auto* busy = new BusyView(_states);
  busy->setObjectName(QStringLiteral("vault_councils_loading"));
  _states->addWidget(busy);

  auto page = centredScroll(nullptr, QStringLiteral("vault_council_scroll"), kMaxWidth);
  // In place before the page is filled (see ui::centredScroll).
  _pull = new PullToRefresh(page.scroll, _states);
  _pull->setObjectName(QStringLiteral("vault_council_pull"));
  _pull->watch(page.scroll);
  _states->addWidget(_pull);
  // The pull only starts a load. Its turning sign is set in _refresh from councilsLoading(), so it
  // also turns for loads started elsewhere.
  connect(_pull, &PullToRefresh::refreshRequested, _logic, [this] { _logic->loadCouncils(); });
  auto* column = new QVBoxLayout(page.content);
  column->setContentsMargins(0, space::md, 0, space::md);
  column->setSpacing(space::md);
  auto* empty = new EmptyView(page.content);
  empty->setObjectName(QStringLiteral("vault_councils_empty"));
  empty->set(QStringLiteral("gavel"), QStringLiteral("No active councils"),
             QStringLiteral("Justice councils appear here when you are a member or have an "
                            "active claim."));
  _empty = empty;
  column->addWidget(_empty);
  _grid = new vault::CardGrid(page.content);
  _grid->setObjectName(QStringLiteral("vault_council_cards"));
  column->addWidget(_grid);
  column->addStretch(1);

  connect(_logic, &InheritanceLogic::changed, this, &VaultCouncilPage::_refresh);
  // Called once by hand, so the page shows the state the logic already has without waiting for the
  // next signal.
  _refresh();
}

void VaultCouncilPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Measured from the page and not from the grid: a margin is taken off both sides, and the rest
  // is capped at kMaxWidth.
  _grid->fitColumns(std::min(width() - 2 * space::lg, kMaxWidth), kMinCardWidth, 3);
}

// Runs on every changed signal, whatever caused it, so it has to be cheap and harmless when
// nothing about the councils is new.
void VaultCouncilPage::_refresh() {
  const InheritanceLogic& l = *_logic;
  // The first load keeps the spinner; a later one shows what it has while the pull turns.
  _states->setCurrentIndex(l.councilsLoading() && !_drewOnce ? 0 : 1);
  _pull->setRefreshing(l.councilsLoading());
  // While a load runs the list is left unread. The cards or the empty note of the last load stay,
  // and the page does not flicker to "No active councils" in between.
  if (l.councilsLoading()) return;
  const auto& councils = l.councils();
  _empty->setVisible(councils.empty());
  _grid->setVisible(!councils.empty());
  // An unchanged list keeps its cards, and so its buttons. _drewOnce is needed too: a first list
  // that is empty equals the initial _drawn, and returning then would leave the flag unset and
  // bring the spinner back on the next load.
  if (_drewOnce && councils == _drawn) return;
  _drewOnce = true;
  _drawn = councils;
  QList<QWidget*> cards;
  for (const Json& c : councils) cards << _card(c);
  _grid->setCards(cards);
}

// Builds one card from the node's JSON. The card has no parent yet; _refresh hands it to the grid
// with the others.
QWidget* VaultCouncilPage::_card(const Json& council) {
  const qint64 id = vault::whole(council, "id");
  const bool active = vault::isActive(council);
  auto* card = new Card;
  card->setObjectName(QStringLiteral("vault_council_%1").arg(id));
  if (active) {
    // The selector names this one card, so the gold border is not inherited by the widgets inside
    // it.
    card->setStyleSheet(QStringLiteral("#vault_council_%1 { border: 1px solid %2; }")
                            .arg(id)
                            .arg(Theme::css(colors::gold)));
  }
  card->body()->setSpacing(space::xs);
  auto* top = new QHBoxLayout;
  auto* chip =
      new Chip(active ? QStringLiteral("Active") : vault::text(council, "status").toUpper(),
               active ? colors::gold : colors::textFaint, card);
  chip->setObjectName(QStringLiteral("vault_council_status"));
  top->addWidget(chip);
  top->addStretch(1);
  auto* number = textLabel(QStringLiteral("Council #%1").arg(id), TextRole::bodyStrong, card);
  number->setObjectName(QStringLiteral("vault_council_number"));
  top->addWidget(number);
  card->body()->addLayout(top);
  // The ID is shortened on the card; the whole of it is one hover away.
  const QString claimant = vault::text(council, "claimant_quendal_id");
  card->body()->addWidget(vault::oneLineRow(QStringLiteral("person"), vault::claimantText(claimant),
                                            claimant, colors::textSecondary, card,
                                            QStringLiteral("vault_council_claimant")));
  card->body()->addWidget(vault::infoRow(
      QStringLiteral("schedule"), vault::expiresText(vault::whole(council, "expires_at")),
      colors::textSecondary, card, QStringLiteral("vault_council_expires")));
  const QString statement = vault::text(council, "claimant_statement");
  if (!statement.isEmpty()) {
    card->body()->addWidget(vault::infoRow(QStringLiteral("comment"), statement,
                                           colors::textSecondary, card,
                                           QStringLiteral("vault_council_statement")));
  }
  const qint64 approve = vault::whole(council, "votes_approve");
  const qint64 reject = vault::whole(council, "votes_reject");
  const qint64 abstain = vault::whole(council, "votes_abstain");
  auto* bar = new vault::TallyBar(card);
  bar->setObjectName(QStringLiteral("vault_council_tally"));
  bar->setCounts(approve, reject, abstain);
  card->body()->addSpacing(space::xxs);
  card->body()->addWidget(bar);
  auto* cast = textLabel(vault::votesCastText(approve + reject + abstain), TextRole::caption, card);
  cast->setObjectName(QStringLiteral("vault_council_votes"));
  card->body()->addWidget(cast);
  // Takes up spare height when the card is taller than its content, which keeps the vote row at
  // the bottom.
  card->body()->addStretch(1);

  // The ballot decides the foot of the card: three buttons, a note that the vote is cast, or
  // nothing when the council can only be watched.
  switch (vault::ballot(council)) {
    case vault::Ballot::buttons: {
      auto* row = new QHBoxLayout;
      row->setSpacing(space::xs);
      const struct {
        const char* label;
        const char* vote;
        QColor colour;
      } choices[] = {{"Approve", "approve", colors::green},
                     {"Reject", "reject", colors::red},
                     {"Abstain", "abstain", colors::textFaint}};
      for (const auto& choice : choices) {
        auto* button =
            voteButton(QString::fromLatin1(choice.label), choice.colour,
                       QStringLiteral("vault_vote_") + QString::fromLatin1(choice.vote), card);
        const QString vote = QString::fromLatin1(choice.vote);
        // The lambda keeps copies of the id and the vote. `council` is a reference that holds only
        // during this call, while the click comes later.
        connect(button, &QPushButton::clicked, _logic,
                [logic = _logic, id, vote] { logic->castVote(id, vote); });
        row->addWidget(button, 1);
      }
      card->body()->addLayout(row);
      break;
    }
    case vault::Ballot::voted: {
      auto* voted = textLabel(QStringLiteral("✓ You have voted"), TextRole::secondary, card);
      voted->setObjectName(QStringLiteral("vault_council_voted"));
      voted->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::green)));
      card->body()->addWidget(voted);
      break;
    }
    case vault::Ballot::none:
      break;
  }
  return card;
}

}  // namespace mox::screens
