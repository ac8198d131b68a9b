/*
 * Shows an EconomyLogic's figures as cards and redraws them whenever the logic emits changed.
 * _refresh decides what is on screen: an error or a loading text while there is no view, else all
 * cards built anew from the current view, in one or two columns by the page's width. The refresh
 * action and the error's retry only call fetch; its result comes back through changed. A resize
 * rebuilds the cards only when the width crosses the two-column limit.
 */
#include "wallet/economy_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "ui_kit/format.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

// The supply and the 10 seconds are written out in the text, so a change of
// EconomyLogic::kSupplyCapSeeds or kPollPeriod needs one here too. The 50,000,000 MOX are
// 50,000,000,000,000 seeds there, 1,000,000 to the MOX.
const QString kClosingNote = QStringLiteral(
    "The 50,000,000 MOX total supply is fixed forever. Every MOX is either in a reserve pool or "
    "in a citizen wallet. Reserve pools are operated by the protocol — no person, company, or "
    "government can change these balances. Pools fill from transfer fees and platform "
    "registration fees, and pay out to citizens according to protocol rules. This screen updates "
    "every 10 seconds directly from the relay node you are connected to.");

// The frame's layout is a QVBoxLayout, and the card builders below cast frame->layout() to that
// type without a check, so the two must change together.
QWidget* card(QWidget* parent, const QString& name, const QColor& border = colors::border) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(name);
  // The name in the selector keeps the border to the frame itself: QLabel derives from QFrame, so
  // a plain QFrame rule would box the labels inside the card too. The three-argument arg fills %1
  // to %3 and leaves %4 for the radius.
  frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3;"
                                      " border-radius: %4px; }")
                           .arg(name, Theme::css(colors::surface), Theme::css(border))
                           .arg(radius::card));
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(space::md, space::md, space::md, space::md);
  column->setSpacing(space::xs);
  return frame;
}

// A label on the left and a value on the right.
QHBoxLayout* pair(QWidget* parent, const QString& label, QLabel* value) {
  auto* row = new QHBoxLayout;
  auto* name = textLabel(label, TextRole::secondary, parent);
  name->setWordWrap(true);
  // The label takes the spare width and wraps, so a long one does not squeeze the figure beside
  // it.
  row->addWidget(name, 1);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(value);
  return row;
}

QLabel* colored(QLabel* label, const QColor& color) {
  // Replaces any style sheet set on the label itself; the label is handed back so the call can
  // wrap textLabel.
  label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(color)));
  return label;
}

QLabel* heading(const QString& text, QWidget* parent) {
  auto* label = textLabel(text, TextRole::title, parent);
  label->setContentsMargins(0, space::sm, 0, 0);
  return label;
}

}  // namespace

EconomySnapshotScreen::EconomySnapshotScreen(EconomyLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic ? logic : new EconomyLogic()) {
  // Makes the page the owner even of a logic that came with another parent, so the logic goes when
  // the page does.
  _logic->setParent(this);
  setObjectName(QStringLiteral("economy_page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("MOX Network Economy"), true, this);
  connect(bar, &AppBar::backRequested, this, &EconomySnapshotScreen::backRequested);
  auto* refresh = bar->addAction(QStringLiteral("refresh"), QStringLiteral("economy_refresh"),
                                 QStringLiteral("Refresh now"));
  // The returned task is dropped: a QCoro task runs on without its handle, and the outcome arrives
  // by changed.
  connect(refresh, &QPushButton::clicked, this, [this] { _logic->fetch(); });
  column->addWidget(bar);

  _state = new StateStack(this);
  connect(_state, &StateStack::retry, this, [this] { _logic->fetch(); });
  auto scroll = centredScroll(this, QStringLiteral("economy_scroll"), kWalletWideWidth);
  _body = scroll.content;
  auto* columns = new QHBoxLayout(_body);
  columns->setContentsMargins(space::md, space::xs, space::md, space::lg);
  columns->setSpacing(space::lg);
  _rows = new QVBoxLayout;
  _rows->setSpacing(space::sm);
  columns->addLayout(_rows, 1);
  _side = new QVBoxLayout;
  _side->setSpacing(space::sm);
  columns->addLayout(_side, 1);
  _state->setContent(scroll.scroll);
  column->addWidget(_state, 1);

  // Connected before start, since a fetcher that finishes without waiting would emit changed
  // inside that call. The _refresh in between puts up the loading text, or the cards if a logic
  // passed in already has a view.
  connect(_logic, &EconomyLogic::changed, this, &EconomySnapshotScreen::_refresh);
  _refresh();
  _logic->start();
}

void EconomySnapshotScreen::_refresh() {
  const auto& view = _logic->view();
  // Matters only until the first snapshot: the logic keeps its view through later failures, so its
  // error is not asked for again.
  if (!view) {
    if (auto error = _logic->error()) {
      _state->showError(QStringLiteral("Economy unavailable"), *error);
    } else {
      _state->showLoading(QStringLiteral("Fetching the economy snapshot…"));
    }
    return;
  }
  // Read before the rows are cleared and set again at the end, so a poll does not lose the
  // reader's place.
  const int scrolled = _state->findChild<QScrollArea*>()->verticalScrollBar()->value();
  clearLayout(_rows);
  clearLayout(_side);
  // A wide page: the supply and the fees on the left, the reserve pools beside them; else one
  // column at the reading width, in that order.
  _twoColumns = width() >= kWalletTwoColumnsFrom;
  _body->setMaximumWidth(_twoColumns ? kWalletWideWidth : kWalletPageWidth);
  // In one column the pools go into _rows, between the supply card and the fees; in two they go
  // into _side. The code below is the same for both.
  QVBoxLayout* pools = _twoColumns ? _side : _rows;
  _rows->addWidget(_supplyCard(*view));
  auto* poolsHeading = heading(QStringLiteral("Reserve pools"), _body);
  // Beside the supply card the heading would push the pools below its top.
  if (_twoColumns) poolsHeading->setContentsMargins(0, 0, 0, 0);
  pools->addWidget(poolsHeading);
  for (size_t i = 0; i < view->pools.size(); ++i) {
    pools->addWidget(_poolCard(view->pools[i], static_cast<int>(i)));
  }
  // Takes up the height left over, so the pool cards keep to the top when the left column is the
  // taller one.
  if (_twoColumns) _side->addStretch(1);
  if (view->fees) {
    _rows->addWidget(heading(QStringLiteral("Fee revenue → operator pool"), _body));
    _rows->addWidget(_feesCard(*view->fees));
  }
  auto* note = textLabel(kClosingNote, TextRole::caption, _body);
  note->setWordWrap(true);
  _rows->addWidget(note);
  _rows->addStretch(1);
  _state->showContent();
  _state->findChild<QScrollArea*>()->verticalScrollBar()->setValue(scrolled);
}

void EconomySnapshotScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A page as narrow as a phone's column gives its cards the whole width.
  const int side = width() < kWalletNarrowPage ? 0 : space::md;
  _body->layout()->setContentsMargins(side, space::xs, side, space::lg);
  // Compares the column count this width asks for with the one drawn; while they agree, the
  // layouts adapt by themselves. Without a view there are no cards to move, and _refresh reads the
  // width itself once one arrives.
  if (_logic->view() && (width() >= kWalletTwoColumnsFrom) != _twoColumns) _refresh();
}

// Border, icon, status words and the colour of the live total all hang on the one ok. It is the
// verdict carried by the snapshot; liveTotal is not compared with capSeeds here.
QWidget* EconomySnapshotScreen::_supplyCard(const EconomyView& v) {
  const bool ok = v.invariantOk;
  auto* frame = card(_body, QStringLiteral("economy_supply"), ok ? colors::border : colors::red);
  auto* column = static_cast<QVBoxLayout*>(frame->layout());
  auto* head = new QHBoxLayout;
  head->setSpacing(space::xs);
  head->addWidget(Theme::iconLabel(ok ? QStringLiteral("verified") : QStringLiteral("warning"), 20,
                                   ok ? colors::green : colors::red, frame));
  auto* status = colored(textLabel(ok ? QStringLiteral("Network supply within 50M cap")
                                      : QStringLiteral("SUPPLY INVARIANT BROKEN"),
                                   TextRole::bodyStrong, frame),
                         ok ? colors::green : colors::red);
  status->setObjectName(QStringLiteral("economy_status"));
  head->addWidget(status, 1);
  column->addLayout(head);

  column->addWidget(
      textLabel(QStringLiteral("Total minted from genesis"), TextRole::secondary, frame));
  auto* cap = textLabel(fmt::moxFull(v.capSeeds), TextRole::display, frame);
  cap->setObjectName(QStringLiteral("economy_cap"));
  column->addWidget(cap);
  column->addLayout(pair(frame, QStringLiteral("In reserve pools"),
                         textLabel(fmt::moxFull(v.inPools), TextRole::bodyStrong, frame)));
  column->addLayout(pair(frame, QStringLiteral("In citizen wallets"),
                         textLabel(fmt::moxFull(v.inWallets), TextRole::bodyStrong, frame)));
  auto* counts = textLabel(v.countsLine, TextRole::caption, frame);
  counts->setObjectName(QStringLiteral("economy_counts"));
  counts->setWordWrap(true);
  column->addWidget(counts);
  column->addWidget(divider(frame));
  auto* live = colored(textLabel(fmt::moxFull(v.liveTotal), TextRole::bodyStrong, frame),
                       ok ? colors::text : colors::red);
  live->setObjectName(QStringLiteral("economy_live_total"));
  column->addLayout(pair(frame, QStringLiteral("Live total (pools + wallets)"), live));
  const QString updated = _logic->updatedText();
  if (!updated.isEmpty()) {
    auto* at = textLabel(updated, TextRole::caption, frame);
    at->setObjectName(QStringLiteral("economy_updated"));
    column->addWidget(at);
  }
  return frame;
}

QWidget* EconomySnapshotScreen::_poolCard(const EconomyView::Pool& pool, int index) {
  // The index gives each pool card its own object name, economy_pool_0 for the first, which card
  // also puts into the style rule.
  auto* frame = card(_body, QStringLiteral("economy_pool_%1").arg(index));
  auto* column = static_cast<QVBoxLayout*>(frame->layout());
  column->addWidget(textLabel(pool.label, TextRole::bodyStrong, frame));
  if (!pool.note.isEmpty()) {
    auto* note = textLabel(pool.note, TextRole::caption, frame);
    note->setWordWrap(true);
    column->addWidget(note);
  }
  auto* figures = new QHBoxLayout;
  const std::pair<const char*, qint64> columns[] = {
      {"Allocated", pool.allocated}, {"Remaining", pool.remaining}, {"Paid out", pool.distributed}};
  // Equal stretch for the three cells keeps the figures lined up from card to card.
  for (const auto& [name, seeds] : columns) {
    auto* cell = new QVBoxLayout;
    cell->setSpacing(0);
    cell->addWidget(textLabel(QString::fromUtf8(name), TextRole::caption, frame));
    cell->addWidget(
        textLabel(fmt::moxCompact(seeds) + QStringLiteral(" MOX"), TextRole::bodyStrong, frame));
    figures->addLayout(cell, 1);
  }
  column->addLayout(figures);
  auto* bar = new QProgressBar(frame);
  bar->setObjectName(QStringLiteral("economy_pool_bar"));
  // QProgressBar counts in whole numbers, so the fraction is scaled to steps of 0.01 %: 0.1234
  // stands at 1,234.
  bar->setRange(0, 10'000);
  // Clamped because QProgressBar ignores a value outside its range: a pool at 1.25 fills the bar
  // instead of leaving it unset. The percentage below is made from the unclamped fraction.
  bar->setValue(static_cast<int>(std::clamp(pool.paidFraction, 0.0, 1.0) * 10'000));
  bar->setTextVisible(false);
  // Twice the 3px radius in the sheet below, which makes the ends fully round; change the two
  // together.
  bar->setFixedHeight(6);
  bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: "
                                    "3px; } QProgressBar::chunk { background: %2; border-radius: "
                                    "3px; }")
                         .arg(Theme::css(colors::raised), Theme::css(colors::gold)));
  column->addWidget(bar);
  column->addWidget(textLabel(fmt::percent(pool.paidFraction) + QStringLiteral(" distributed"),
                              TextRole::caption, frame));
  return frame;
}

// Called only when the view holds fees. The lines per pool keep the snapshot's order and are not
// summed or checked against the all-time total above them.
QWidget* EconomySnapshotScreen::_feesCard(const EconomyView::Fees& fees) {
  auto* frame = card(_body, QStringLiteral("economy_fees"));
  auto* column = static_cast<QVBoxLayout*>(frame->layout());
  column->addLayout(pair(
      frame, QStringLiteral("Total fees collected (all time)"),
      colored(textLabel(fmt::moxFull(fees.allTime), TextRole::bodyStrong, frame), colors::green)));
  auto* explain = textLabel(QStringLiteral("Transfer fees + platform registration + exchange fees "
                                           "— every fund routed into the operator reward pool."),
                            TextRole::caption, frame);
  explain->setWordWrap(true);
  column->addWidget(explain);
  for (const auto& line : fees.byPool) {
    column->addLayout(
        pair(frame, line.label, textLabel(fmt::moxFull(line.seeds), TextRole::body, frame)));
  }
  column->addWidget(divider(frame));
  column->addLayout(pair(
      frame, QStringLiteral("Paid out to operators"),
      textLabel(fmt::moxFull(fees.paidOut) + QStringLiteral("  (%1 payouts)").arg(fees.payoutCount),
                TextRole::body, frame)));
  return frame;
}

}  // namespace mox::screens
