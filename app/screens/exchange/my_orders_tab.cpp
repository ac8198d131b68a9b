/*
 * Shows the citizen's own listings and the orders they filled as cards whose buttons call into
 * ExchangeLogic. Each changed signal leads to a new snapshot of the logic's state; if it differs
 * from the one on screen, both sections are cleared and built again from it. A build ends by
 * arming a timer for the next refund, which drops the snapshot so that passing time can force a
 * rebuild although the data is the same. Placement is separate: a resize moves the same widgets
 * between one and two columns and leaves the cards alone.
 */
#include "exchange/my_orders_tab.h"

#include <QBoxLayout>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "exchange/exchange_format.h"
#include "exchange/exchange_logic.h"
#include "exchange/form_parts.h"
#include "exchange/tab_frame.h"
#include "platform/clock.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::exchange {

using namespace mox::ui;

namespace {

const QString kServiceIcon = QStringLiteral("military_tech");

// A description in italics (the caller quotes it).
QLabel* italic(const QString& text, QWidget* parent) {
  auto* label = textLabel(text, TextRole::body, parent);
  QFont italic = label->font();
  italic.setItalic(true);
  label->setFont(italic);
  label->setStyleSheet(QStringLiteral("font-style: italic;"));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// A card's first line: the amount and its status badge side by side, the badge under the amount
// where the card is too narrow for both (a long badge beside a large amount would otherwise hold
// the whole list wider than a narrow window).
class Headline : public QWidget {
 public:
  Headline(const QString& amount, const Badge& badge, const QString& badgeName, QWidget* parent)
      : QWidget(parent) {
    _row = new QBoxLayout(QBoxLayout::LeftToRight, this);
    _row->setContentsMargins(0, 0, 0, 0);
    _row->setSpacing(space::xs);
    _value = textLabel(amount, TextRole::headline, this);
    _value->setObjectName(QStringLiteral("order_amount"));
    _value->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
    _row->addWidget(_value, 1);
    _chip = new Chip(badge.text, badge.color, this);
    _chip->setObjectName(badgeName);
    _row->addWidget(_chip, 0, Qt::AlignVCenter);
  }

  // The width is that of the wider part, not the sum of both, so a layout may squeeze the headline
  // until the two no longer fit side by side; resizeEvent then stacks them. The height comes from
  // the row and so follows its current direction.
  QSize minimumSizeHint() const override {
    const int width = std::max(_value->minimumSizeHint().width(), _chip->sizeHint().width());
    return {width, _row->minimumSize().height()};
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // Compares with the full wish of both parts: an amount of 200, a gap of 8 and a badge of 90
    // stay side by side from a width of 298 and stack at 297.
    const bool side =
        width() >= _value->sizeHint().width() + _row->spacing() + _chip->sizeHint().width();
    const auto direction = side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // Without this return every resize would invalidate the layout again, even when nothing about
    // the arrangement changes.
    if (_row->direction() == direction) return;
    _row->setDirection(direction);
    _row->setAlignment(_chip, side ? Qt::AlignVCenter : Qt::AlignLeft);
    // Stacking changes the height this widget needs, so the card around it has to ask for the size
    // hints again.
    updateGeometry();
  }

 private:
  QBoxLayout* _row = nullptr;
  QLabel* _value = nullptr;
  Chip* _chip = nullptr;
};

// A framed box holding one line: what an empty section says.
QWidget* emptyBox(const QString& text, const QString& objectName, QWidget* parent) {
  auto* box = new QFrame(parent);
  box->setObjectName(objectName);
  box->setAttribute(Qt::WA_StyledBackground);
  // The rule is tied to the box's object name because QLabel is itself a QFrame: a plain QFrame
  // rule would draw a second border around the text inside. The name therefore has to be usable as
  // a style sheet id.
  box->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: %3px; }")
                         .arg(objectName, Theme::css(colors::border))
                         .arg(radius::card));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(space::md, space::lg, space::md, space::lg);
  auto* label = textLabel(text, TextRole::secondary, box);
  label->setObjectName(objectName + QStringLiteral("_text"));
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  column->addWidget(label);
  return box;
}

QWidget* spinnerRow(const QString& objectName, QWidget* parent) {
  auto* holder = new QWidget(parent);
  holder->setObjectName(objectName);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, space::md, 0, space::md);
  row->addWidget(new BusyIndicator(holder, 28), 0, Qt::AlignCenter);
  return holder;
}

// Takes the reload as a pointer to member, so that one banner serves both lists: Retry calls that
// method on the logic, and the outcome comes back through its changed signal.
QWidget* failure(const QString& text, const QString& objectName, ExchangeLogic* logic,
                 void (ExchangeLogic::*reload)(), QWidget* parent) {
  auto* banner = new ErrorBanner(parent);
  banner->setObjectName(objectName);
  banner->setMessage(text);
  banner->setRetryLabel(QStringLiteral("Retry"));
  QObject::connect(banner, &ErrorBanner::retry, logic, reload);
  return banner;
}

}  // namespace

MyOrdersTab::MyOrdersTab(ExchangeLogic* logic, QWidget* parent) : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("exchange_my_orders"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _scroll = new QScrollArea(this);
  _scroll->setObjectName(QStringLiteral("myOrdersList"));
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->verticalScrollBar()->setSingleStep(24);
  // Created without a parent because setWidget below hands it to the scroll area, which then owns
  // it. As the content is resizable and the horizontal bar is off, the cards have to fit the
  // viewport's width.
  _content = new QWidget;
  _content->setObjectName(QStringLiteral("my_orders_content"));
  _grid = new QGridLayout(_content);
  _grid->setHorizontalSpacing(space::lg);
  _grid->setVerticalSpacing(space::md);

  _buttons = new QWidget(_content);
  auto* buttons = new QBoxLayout(QBoxLayout::TopToBottom, _buttons);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(space::xs);
  auto* list = actionButton(QStringLiteral("List New Order"), QStringLiteral("add"),
                            colors::gold, QStringLiteral("listOrderButton"), _buttons, true);
  list->setMinimumHeight(44);
  auto* service = actionButton(QStringLiteral("List a Service"), kServiceIcon, colors::teal,
                               QStringLiteral("listServiceButton"), _buttons);
  service->setMinimumHeight(44);
  buttons->addWidget(list);
  buttons->addWidget(service);
  connect(list, &QPushButton::clicked, logic, [logic] { logic->showListOrderSheet(false); });
  connect(service, &QPushButton::clicked, logic, [logic] { logic->showListOrderSheet(true); });

  _listingsSection = new QWidget(_content);
  _listingsSection->setObjectName(QStringLiteral("my_listings"));
  // The layout installs itself on the section, which is why no pointer is kept; _build gets it
  // back with a cast to QVBoxLayout, so the type here and the cast there must stay the same.
  new QVBoxLayout(_listingsSection);
  _fillsSection = new QWidget(_content);
  _fillsSection->setObjectName(QStringLiteral("my_fills"));
  new QVBoxLayout(_fillsSection);
  for (QWidget* section : {_listingsSection, _fillsSection}) {
    section->layout()->setContentsMargins(0, 0, 0, 0);
    section->layout()->setSpacing(space::xs);
  }
  _scroll->setWidget(_content);
  outer->addWidget(_scroll);
  // The scroll bar comes and goes with the cards' height; the margins follow it.
  _scroll->viewport()->installEventFilter(this);

  _expiry = new QTimer(this);
  _expiry->setSingleShot(true);
  // The lists themselves have not changed when an expiry passes, so _refresh would find an equal
  // snapshot and return. Dropping the old one first makes it rebuild.
  connect(_expiry, &QTimer::timeout, this, [this] {
    _shown.reset();
    _refresh();
  });
  connect(logic, &ExchangeLogic::changed, this, &MyOrdersTab::_refresh);
  // The first placement puts the sections into the grid. The timer has to exist before _refresh,
  // because the build it starts ends in _armExpiry.
  _place();
  _refresh();
}

// Copies what the cards depend on out of the logic. The has flags keep a list that was fetched and
// is empty apart from one that was not fetched yet: the first shows the empty box, the second a
// spinner or a failure.
MyOrdersTab::Shown MyOrdersTab::_snapshot() const {
  Shown s;
  if (const auto& listings = _logic->myListings()) {
    s.listings = *listings;
    s.hasListings = true;
  }
  if (const auto& fills = _logic->myFills()) {
    s.fills = *fills;
    s.hasFills = true;
  }
  s.loadingListings = _logic->loadingListings();
  s.loadingFills = _logic->loadingFills();
  s.listingsError = _logic->listingsError();
  s.fillsError = _logic->fillsError();
  // Records the busy orders among those in the two lists, in list order, so a request on an order
  // that has no card here causes no rebuild. The references spare a copy of both lists.
  for (const auto& list : {std::cref(s.listings), std::cref(s.fills)}) {
    for (const auto& order : list.get()) {
      const QString id = orderId(order);
      if (_logic->busy(id)) s.busy.push_back(id);
    }
  }
  return s;
}

// The changed signal carries no detail, so the comparison decides whether there is anything to
// redraw. _shown must be set before _build, which reads its data from there and not from the
// logic's lists.
void MyOrdersTab::_refresh() {
  Shown now = _snapshot();
  if (_shown && *_shown == now) return;
  _shown = std::move(now);
  _build();
}

void MyOrdersTab::_build() {
  // Read before the sections are cleared, since an emptied content can shrink the scroll bar's
  // range and with it the value.
  const int scrolled = _scroll->verticalScrollBar()->value();
  // Set before any card is made: _filledOrderCard and _armExpiry both read it.
  _drawnAtMs = platform::Clock::nowMs();
  auto* listings = static_cast<QVBoxLayout*>(_listingsSection->layout());
  auto* fills = static_cast<QVBoxLayout*>(_fillsSection->layout());
  clearLayout(listings);
  clearLayout(fills);
  const Shown& s = *_shown;
  // The section description holds references into _shown, which stays untouched for the length of
  // this call. The second field is the stem of the object names, so this list yields
  // my_listings_loading, my_listings_error, my_listings_stale and my_listings_empty.
  _fillSection(listings, {QStringLiteral("MY LISTINGS"), QStringLiteral("my_listings"),
                          QStringLiteral("No active listings — tap \"List New Order\" above."),
                          s.listings, s.hasListings, s.loadingListings, s.listingsError,
                          &ExchangeLogic::loadMyListings, &MyOrdersTab::_myOrderCard});
  _fillSection(fills, {QStringLiteral("ORDERS I'M FILLING"), QStringLiteral("my_fills"),
                       QStringLiteral("You haven't filled any orders yet."), s.fills, s.hasFills,
                       s.loadingFills, s.fillsError, &ExchangeLogic::loadMyFilledOrders,
                       &MyOrdersTab::_filledOrderCard});
  // The reader stays where they were while a list is fetched again.
  _content->adjustSize();
  // Comes after adjustSize because a scroll bar clamps a value to its range; set earlier, the
  // position could be cut to the range of the content before it grew back.
  _scroll->verticalScrollBar()->setValue(scrolled);
  _armExpiry();
}

// Picks the earliest coming refund among the filled orders and sets the single-shot timer for it.
// It runs at the end of each build, so a timer left from the previous lists is stopped first, and
// no timer runs when no order has a refund ahead.
void MyOrdersTab::_armExpiry() {
  // A timer runs at most this long; a later expiry is looked at again when it fires.
  constexpr qint64 kLongestWaitMs = 24LL * 60 * 60 * 1000;
  _expiry->stop();
  // Judged as the cards were: an expiry that passed while they were being drawn (a slow
  // build) still has a card without its refund, which the timer redraws at once.
  qint64 next = 0;
  for (const auto& order : _shown->fills) {
    const qint64 from = filledOrderCard(order, _drawnAtMs).refundFromMs;
    // A value of 0 or less sets no timer. For values of 0, 5000 and 3000 the result is 3000.
    if (from > 0 && (next == 0 || from < next)) next = from;
  }
  if (next == 0) return;
  // The refund is offered once the expiry has passed, a millisecond after it.
  const qint64 wait = std::max<qint64>(0, next - platform::Clock::nowMs() + 1);
  // With next at 1000 and the clock at 400 the wait is 601 ms; a moment already past gives 0. The
  // cap also keeps the cast in range: 30 days are 2,592,000,000 ms, more than a 32-bit int holds,
  // while 24 hours are 86,400,000.
  _expiry->start(static_cast<int>(std::min(wait, kLongestWaitMs)));
}

// Chooses between the states of a list. Without a first result, an error shows the banner unless a
// new request is running; in the other cases the spinner stands there, also before any request has
// begun. With a result the cards stay, and an error adds a line above them, while a reload under
// way is not shown.
void MyOrdersTab::_fillSection(QVBoxLayout* section, const Section& what) {
  QWidget* parent = section->parentWidget();
  section->addWidget(sectionTitle(what.title, parent));
  if (!what.has) {
    if (!what.error.isEmpty() && !what.loading) {
      section->addWidget(failure(what.error, what.name + QStringLiteral("_error"), _logic,
                                 what.reload, parent));
    } else {
      section->addWidget(spinnerRow(what.name + QStringLiteral("_loading"), parent));
    }
  } else {
    if (!what.error.isEmpty()) {
      auto* stale = fieldError(what.name + QStringLiteral("_stale"), parent);
      showFieldError(stale, what.error + QStringLiteral(" — showing the last list"));
      section->addWidget(stale);
    }
    if (what.orders.empty()) {
      section->addWidget(emptyBox(what.empty, what.name + QStringLiteral("_empty"), parent));
    }
    // The card maker is a pointer to a member of this tab, hence the call through this; the
    // section widget becomes the card's parent.
    for (const auto& order : what.orders) section->addWidget((this->*what.card)(order, parent));
  }
  // Takes up spare height, so that the cards keep their own height at the top when the section is
  // taller than they are.
  section->addStretch(1);
}

// Turns one listing into a card. myOrderCard decides from the order and the time which actions
// exist; this method only lays them out. A card does not follow the logic by itself: a change of
// its busy state alters the snapshot, and the card is replaced.
QWidget* MyOrdersTab::_myOrderCard(const Json& order, QWidget* parent) {
  const MyOrderCardView v = myOrderCard(order, platform::Clock::nowMs());
  const QString id = orderId(order);
  const bool busy = _logic->busy(id);
  auto* card = new Card(parent);
  card->setObjectName(QStringLiteral("myOrderCard_") + id);
  auto* column = card->body();
  column->addWidget(new Headline(v.amount, v.badge, QStringLiteral("myOrderBadge"), card));
  if (v.description.service) {
    auto* chip = new Chip(QStringLiteral("SERVICE"), colors::teal, card);
    chip->setObjectName(QStringLiteral("serviceChip"));
    chip->setIcon(kServiceIcon);
    column->addWidget(chip, 0, Qt::AlignLeft);
  }
  auto* description =
      italic(QLatin1Char('"') + v.description.shown + QLatin1Char('"'), card);
  description->setObjectName(QStringLiteral("myOrderDescription"));
  column->addWidget(description);
  auto* expiry = textLabel(v.expiry, TextRole::caption, card);
  expiry->setObjectName(QStringLiteral("myOrderExpiry"));
  column->addWidget(expiry);

  // Shared by the card's buttons: while a request on this order runs they stay visible but
  // disabled, which prevents a second action on the same order. The logic is the receiver, so the
  // connection also ends with it.
  const auto bind = [this, busy](QPushButton* button, auto action) {
    button->setEnabled(!busy);
    connect(button, &QPushButton::clicked, _logic, action);
  };
  if (v.canEdit || v.canCancel) {
    auto* row = new QHBoxLayout;
    row->setSpacing(space::xs);
    if (v.canEdit) {
      auto* edit = actionButton(QStringLiteral("Edit"), QStringLiteral("edit"), colors::gold,
                                QStringLiteral("myOrderEdit"), card);
      // The order is captured by value because the reference points into _shown, which the next
      // refresh replaces.
      bind(edit, [this, order] { _logic->showEditOrderSheet(order); });
      // Equal stretch halves the row between Edit and Cancel; if just one of them is allowed, it
      // fills the whole width.
      row->addWidget(edit, 1);
    }
    if (v.canCancel) {
      auto* cancel = actionButton(QStringLiteral("Cancel"), QStringLiteral("cancel"), colors::red,
                                  QStringLiteral("myOrderCancel"), card);
      bind(cancel, [this, order] { _logic->cancelOrder(order); });
      row->addWidget(cancel, 1);
    }
    column->addLayout(row);
  }
  if (v.canOpenInbox) {
    auto* inbox = actionButton(v.inboxLabel, QStringLiteral("chat_bubble_outline"), colors::gold,
                               QStringLiteral("myOrderInbox"), card);
    bind(inbox, [this, id] { _logic->openSellerInbox(id); });
    column->addWidget(inbox);
  }
  if (v.canConfirm) {
    auto* confirm = actionButton(QStringLiteral("Confirm Payment Received"),
                                 QStringLiteral("check_circle"), kActionTeal,
                                 QStringLiteral("myOrderConfirm"), card, true);
    bind(confirm, [this, id] { _logic->confirmDeliveryFlow(id); });
    column->addWidget(confirm);
  }
  if (v.canDispute) {
    auto* dispute = actionButton(QStringLiteral("Dispute"), QStringLiteral("gavel"), colors::red,
                                 QStringLiteral("myOrderDispute"), card);
    bind(dispute, [this, order] { _logic->raiseDispute(order); });
    column->addWidget(dispute);
  }
  if (busy) column->addWidget(new BusyIndicator(card, 22), 0, Qt::AlignHCenter);
  return card;
}

// The buyer's counterpart of _myOrderCard, with the same rules for busy orders and for captures by
// value. The relay and the date are left out when their text is empty, so no blank line remains.
QWidget* MyOrdersTab::_filledOrderCard(const Json& order, QWidget* parent) {
  // Uses the build's moment and not the current time, so that the card and _armExpiry get the same
  // answer from filledOrderCard for the same order.
  const FilledOrderCardView v = filledOrderCard(order, _drawnAtMs);
  const QString id = orderId(order);
  const bool busy = _logic->busy(id);
  auto* card = new Card(parent);
  card->setObjectName(QStringLiteral("filledCard_") + id);
  auto* column = card->body();
  column->addWidget(new Headline(v.amount, v.badge, QStringLiteral("filledBadge"), card));
  auto* description = italic(v.description, card);
  description->setObjectName(QStringLiteral("filledDescription"));
  column->addWidget(description);
  auto* who = new QHBoxLayout;
  who->setSpacing(space::xs);
  auto* seller = textLabel(v.seller, TextRole::mono, card);
  seller->setObjectName(QStringLiteral("filledSeller"));
  seller->setToolTip(v.fullSeller);
  seller->setTextInteractionFlags(Qt::TextSelectableByMouse);
  who->addWidget(seller);
  if (!v.relay.isEmpty()) {
    auto* relay = textLabel(v.relay, TextRole::caption, card);
    relay->setObjectName(QStringLiteral("filledRelay"));
    who->addWidget(relay);
  }
  who->addStretch(1);
  column->addLayout(who);
  if (!v.filledOn.isEmpty()) {
    auto* when = textLabel(v.filledOn, TextRole::caption, card);
    when->setObjectName(QStringLiteral("filledOn"));
    column->addWidget(when);
  }
  const auto bind = [this, busy](QPushButton* button, auto action) {
    button->setEnabled(!busy);
    connect(button, &QPushButton::clicked, _logic, action);
  };
  if (v.canMessage) {
    auto* message = actionButton(QStringLiteral("Message Seller"),
                                 QStringLiteral("chat_bubble_outline"), colors::gold,
                                 QStringLiteral("filledMessage"), card);
    // The chat is opened with the full seller ID, not with the text of the label above. An order
    // without an ID passes no thread instead of an empty string.
    const QString sellerId = v.fullSeller;
    const std::optional<QString> thread = id.isEmpty() ? std::nullopt : std::optional(id);
    bind(message, [this, sellerId, thread] { _logic->openChat(sellerId, thread, false); });
    column->addWidget(message);
  }
  if (v.canRefund) {
    auto* refund = actionButton(QStringLiteral("Request Refund"), QStringLiteral("undo"),
                                colors::teal, QStringLiteral("filledRefund"), card);
    bind(refund, [this, order] { _logic->requestRefund(order); });
    column->addWidget(refund);
  }
  if (v.canDispute) {
    auto* dispute = actionButton(QStringLiteral("Raise Dispute"), QStringLiteral("gavel"),
                                 colors::red, QStringLiteral("filledDispute"), card);
    bind(dispute, [this, order] { _logic->raiseDispute(order); });
    column->addWidget(dispute);
  }
  if (busy) column->addWidget(new BusyIndicator(card, 22), 0, Qt::AlignHCenter);
  return card;
}

void MyOrdersTab::_place() {
  // Narrow: one column, the buttons stacked. Wide: the buttons side by side over the listings
  // and the fills, each in a column of its own.
  // The column stands where the other tabs' does, under the tab bar: a scroll bar takes its
  // width out of the right-hand margin rather than out of the column.
  const int side = columnSide(width());
  // The width the viewport lacks is what the scroll bar takes. With a side of 40 and a bar of 12
  // the right margin becomes 28, so a tab 800 wide keeps a column of 788 - 40 - 28 = 720, the same
  // as without the bar. The lower bound of 0 matters when the bar is wider than the side margin.
  const int scrollBar = width() - _scroll->viewport()->width();
  _grid->setContentsMargins(side, space::md, std::max(0, side - scrollBar), space::xl);
  // The margins above are set on each call, but the widgets move only when the mode flips.
  // _placedWide starts out empty and so differs from either mode, which lets the constructor's
  // call do the first placement.
  if (_placedWide == _wide) return;
  _placedWide = _wide;
  // Taking a widget out of the grid neither deletes it nor changes its parent, so the sections
  // keep their cards while they move.
  _grid->removeWidget(_buttons);
  _grid->removeWidget(_listingsSection);
  _grid->removeWidget(_fillsSection);
  auto* buttons = static_cast<QBoxLayout*>(_buttons->layout());
  buttons->setDirection(_wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  if (_wide) {
    _grid->addWidget(_buttons, 0, 0, 1, 2);
    _grid->addWidget(_listingsSection, 1, 0, Qt::AlignTop);
    _grid->addWidget(_fillsSection, 1, 1, Qt::AlignTop);
    _grid->setColumnStretch(0, 1);
    _grid->setColumnStretch(1, 1);
  } else {
    _grid->addWidget(_buttons, 0, 0);
    _grid->addWidget(_listingsSection, 1, 0);
    _grid->addWidget(_fillsSection, 2, 0);
    _grid->setColumnStretch(0, 1);
    // Clears the stretch a wide placement left on the second column; otherwise that empty column
    // would go on taking half of the width.
    _grid->setColumnStretch(1, 0);
  }
  // Row 3 is empty in both arrangements and absorbs the spare height, which keeps the rows above
  // together at the top.
  _grid->setRowStretch(3, 1);
}

// Needed beside resizeEvent because the viewport's width also changes when the scroll bar appears,
// while the tab keeps its size. The event is passed on, so the viewport still handles its own
// resize.
bool MyOrdersTab::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _scroll->viewport() && event->type() == QEvent::Resize) _place();
  return QWidget::eventFilter(watched, event);
}

void MyOrdersTab::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The mode must be settled before _place, which reads _wide to choose the arrangement.
  _wide = width() >= kWideFrom;
  _place();
}

}  // namespace mox::screens::exchange
