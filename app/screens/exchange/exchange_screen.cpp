/*
 * Assembles the market screen around one ExchangeLogic, which the screen creates and parents to
 * itself, and hands the same logic to the three swipeable pages. Page turns and the refresh button
 * go into the logic; its signals come back here as a repainted price strip, a spinner, notices,
 * and sheets or panels opened over this widget. The connections are made before the logic is
 * started, so that nothing it emits while starting is lost. Confirmations take another way: the
 * logic calls back through setAsk and awaits a yes or no.
 */
#include "exchange/exchange_screen.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "exchange/browse_tab.h"
#include "exchange/form_parts.h"
#include "exchange/listing_sheet.h"
#include "exchange/my_orders_tab.h"
#include "exchange/negotiation_sheets.h"
#include "exchange/order_book_tab.h"
#include "exchange/spark_line.h"
#include "exchange/tab_frame.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/swipe_pages.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

constexpr std::chrono::seconds kNoticeTime{4};
constexpr std::chrono::seconds kDisputeNoticeTime{5};

const QColor kDarkRed{0x7B, 0x1A, 0x1A};

// Red leaves the switch for the invalid QColor at the end, because _ask marks that tone
// destructive and does not ask for its colour. There is no default label, so a compiler can point
// out a tone added later without a case.
QColor toneColor(ActionPrompt::Tone tone) {
  switch (tone) {
    case ActionPrompt::Tone::gold:
      return colors::goldSeed;
    case ActionPrompt::Tone::teal:
      return exchange::kActionTeal;
    case ActionPrompt::Tone::darkRed:
      return kDarkRed;
    case ActionPrompt::Tone::red:
      break;  // the danger role's own
  }
  return {};
}

}  // namespace

ExchangeScreen::ExchangeScreen(QString myId, qint64 balanceSeeds, ExchangeServices services,
                               QWidget* parent)
    : QWidget(parent),
      _logic(new ExchangeLogic(std::move(myId), balanceSeeds, std::move(services), this)) {
  setObjectName(QStringLiteral("exchange_page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("Exchange"), true, this);
  connect(bar, &AppBar::backRequested, this, &ExchangeScreen::backRequested);
  // The order book's refresh turns here, beside the bar's own refresh, where it covers no figure
  // of the book it renews.
  _bookBusy = new BusyIndicator(bar, 20, 2);
  _bookBusy->setObjectName(QStringLiteral("exchange_book_refreshing"));
  _bookBusy->setToolTip(QStringLiteral("Refreshing the order book"));
  _bookBusy->hide();
  bar->layout()->addWidget(_bookBusy);
  auto* refresh = bar->addAction(QStringLiteral("refresh"), QStringLiteral("exchange_refresh"),
                                 QStringLiteral("Refresh the market"));
  connect(refresh, &QPushButton::clicked, _logic, &ExchangeLogic::resubscribeOrders);
  column->addWidget(bar);

  // The price strip and the tab bar stand over the tabs' column, not the window's edges.
  _header = new QWidget(this);
  auto* header = new QVBoxLayout(_header);
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(0);
  _strip = new exchange::SparkLine(_header);
  _strip->setObjectName(QStringLiteral("exchange_price_strip"));
  _strip->setFixedHeight(kStripHeight);
  _strip->setContentsMargins(0, 0, 0, space::xxs);
  header->addWidget(_strip);
  _tabs = new TabStrip({QStringLiteral("Browse"), QStringLiteral("My Orders"),
                        QStringLiteral("Order Book")},
                       QStringLiteral("exchange_tabs"), _header);
  header->addWidget(_tabs);
  column->addWidget(_header);
  _pages = new SwipePages(this);
  _pages->setObjectName(QStringLiteral("exchange_pages"));
  // The pages are added in the order of the tab titles above. Their index goes straight from
  // currentChanged to setTab, so moving a page means moving its title and the logic's tab number
  // too.
  _browse = new exchange::BrowseTab(_logic, _pages);
  _pages->addWidget(_browse);
  _myOrders = new exchange::MyOrdersTab(_logic, _pages);
  _pages->addWidget(_myOrders);
  _book = new exchange::OrderBookTab(_logic, _pages);
  _pages->addWidget(_book);
  _pages->follow(_tabs);
  column->addWidget(_pages, 1);

  // This connection and the next form a ring: a turned page sets the logic's tab, and a changed
  // tab slides the pages. QStackedWidget emits currentChanged only when the index differs, so
  // sliding to the page already in view starts no new round.
  connect(_pages, &QStackedWidget::currentChanged, _logic, &ExchangeLogic::setTab);
  connect(_logic, &ExchangeLogic::tabChanged, _pages, &SwipePages::slideTo);
  connect(_logic, &ExchangeLogic::changed, this, &ExchangeScreen::_refreshStrip);
  connect(_logic, &ExchangeLogic::changed, this, &ExchangeScreen::_showBookRefresh);
  // The spinner depends on which tab is in front as well as on the loading state, so a tab change
  // has to re-evaluate it too.
  connect(_logic, &ExchangeLogic::tabChanged, this, &ExchangeScreen::_showBookRefresh);
  connect(_logic, &ExchangeLogic::notice, this, &ExchangeScreen::_showNotice);
  // The callback holds the bare screen pointer. The logic is a child of the screen, so it does not
  // outlive it.
  _logic->setAsk([this](ActionPrompt prompt) { return _ask(std::move(prompt)); });
  connect(_logic, &ExchangeLogic::listingSheetRequested, this,
          [this](bool service) { exchange::ListingSheet::open(this, _logic, service); });
  connect(_logic, &ExchangeLogic::editSheetRequested, this,
          [this](const Json& order) { exchange::EditOrderSheet::open(this, _logic, order); });
  connect(_logic, &ExchangeLogic::chatRequested, this,
          [this](const QString& counterparty, const QString& orderId, bool sellerView) {
            exchange::ChatPanel::open(
                this, exchange::ChatArgs{orderId, _logic->myId(), counterparty, sellerView},
                _logic->services());
          });
  connect(_logic, &ExchangeLogic::inboxRequested, this, [this](const QString& orderId) {
    exchange::InboxPanel::open(this, _logic, orderId);
  });
  // Called once by hand, because a changed signal may be long in coming: with no fills yet, this
  // hides the strip.
  _refreshStrip();
  _logic->start();
  // Run after start, so that the spinner shows whatever loading state starting has left behind.
  _showBookRefresh();
}

void ExchangeScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int side = exchange::columnSide(width());
  // Only the side margins follow the window's width. Just the header is adjusted here, so the bar
  // above keeps the full width.
  _header->layout()->setContentsMargins(side, 0, side, 0);
}

// The prompt is taken by value: the coroutine's frame then owns it while the dialog waits for an
// answer, long after the caller's argument is gone.
QCoro::Task<bool> ExchangeScreen::_ask(ActionPrompt prompt) {
  Dialog::Options options;
  options.title = prompt.title;
  options.text = prompt.text;
  options.quote = prompt.quote.value_or(QString());
  options.textAfter = prompt.textAfter;
  options.cancelLabel = prompt.decline;
  options.confirmLabel = prompt.confirm;
  options.destructive = prompt.tone == ActionPrompt::Tone::red;
  // A destructive dialog keeps its own colour. Setting one for red would pass on the invalid
  // colour that toneColor returns for it.
  if (!options.destructive) options.confirmColor = toneColor(prompt.tone);
  co_return co_await Dialog::ask(this, std::move(options));
}

void ExchangeScreen::_showNotice(const QString& text, ExchangeLogic::NoticeTone tone) {
  using Tone = ExchangeLogic::NoticeTone;
  // Only the success tone gets the success look; the others, dispute included, show as errors. A
  // dispute also stays for 5 seconds instead of 4.
  Notice::show(modalHostFor(this), text, tone == Tone::dispute ? kDisputeNoticeTime : kNoticeTime,
               tone == Tone::success ? Notice::Kind::success : Notice::Kind::error);
}

void ExchangeScreen::_showBookRefresh() {
  // The first book waits on the tab's own spinner; a refresh keeps the figures in view.
  _bookBusy->setVisible(_logic->tab() == ExchangeLogic::orderBookTab && _logic->loadingBook() &&
                        !_logic->bids().empty());
}

void ExchangeScreen::_refreshStrip() {
  const auto& fills = _logic->fills();
  // Visibility is set before the comparison below. On the first call both lists are empty and the
  // function returns early, which would otherwise leave an empty strip standing.
  _strip->setVisible(!fills.empty());
  // The logic's changed signal covers far more than fills, so the last painted fills are kept and
  // the painter is rebuilt only when they differ.
  if (fills == _stripFills) return;
  _stripFills = fills;
  _strip->setPainter(exchange::SparkLinePainter(
      std::make_shared<const std::vector<double>>(exchange::pricePoints(fills)),
      colors::goldSeed));
}

}  // namespace mox::screens
