/*
 * Lists the open orders as painted cards and, when the tab is wide enough, shows the selected one
 * in full beside them. ExchangeLogic holds the state: its changed signal runs _refresh(), which
 * picks the loading, list or empty page and copies the orders into the model. OrderCardDelegate
 * lays a card out in geometry(), which the size hint, painting and hit test share. Clicks on a
 * card or in OrderDetail come back as a CardAction, and _act() hands them to the logic. Narrow
 * tabs have the buttons on the cards, wide ones in the detail.
 */
#include "exchange/browse_tab.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "exchange/exchange_logic.h"
#include "exchange/tab_frame.h"
#include "platform/clock.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/pull_to_refresh.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::exchange {

using namespace mox::ui;

namespace {

// Metrics of a card. geometry() builds its rectangles from them, so a change moves the drawing,
// the row height and the clickable areas together.
constexpr int kPad = space::md;
constexpr int kGap = space::xs;
constexpr int kAmountHeight = 30;
constexpr int kLine = 18;
constexpr int kButtonHeight = 36;
constexpr int kDescriptionLines = 3;
// The detail side's width on a wide window; the list takes the rest of the column.
constexpr int kDetailWidth = 460;

// paintButton() and the payment row draw such names as text in the icon font, so they first ask
// Theme::iconsAvailable() and otherwise leave out the icon and its space.
const QString kPaymentIcon = QStringLiteral("payments");
const QString kServiceIcon = QStringLiteral("military_tech");
const QString kCancelIcon = QStringLiteral("delete_outline");
const QString kChatIcon = QStringLiteral("chat_bubble_outline");

QFont amountFont() {
  return Theme::font(type::headline, 700);
}
QFont bodyFont() {
  return Theme::font(type::body);
}
QFont smallFont() {
  return Theme::font(type::small);
}
QFont buttonFont() {
  return Theme::font(type::body, 600);
}

QColor faint(QColor color, int alpha) {
  color.setAlpha(alpha);
  return color;
}

// An empty result means no badge: geometry() then leaves its rectangle null and the detail hides
// its chip. On the user's own order the listing mark takes the place of the reputation.
QString badgeText(const OrderCardView& card) {
  if (card.own) return QStringLiteral("Your Listing");
  return card.reputation ? card.reputationText : QString();
}

QColor badgeColor(const OrderCardView& card) {
  return card.own ? colors::gold : card.reputationColor;
}

// Has to add up to what paintButton() lays out, 18 for the icon and space::xxs before the label,
// or the label would come too close to the border.
int buttonWidth(const QString& label, bool icon) {
  const int text = QFontMetrics(buttonFont()).horizontalAdvance(label);
  return text + 2 * space::md + (icon && Theme::iconsAvailable() ? 18 + space::xxs : 0);
}

void paintButton(QPainter& p, const QRect& r, const QString& label, const QColor& color,
                 bool filled, bool hovered, bool enabled, const QString& icon = {}) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Moved in by half a pixel, so that the border, 1 wide, covers whole pixels instead of blurring
  // over two.
  const QRectF box = QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor ink = color;
  if (filled) {
    p.setPen(Qt::NoPen);
    p.setBrush(!enabled ? colors::raised : hovered ? color.lighter(112) : color);
    ink = enabled ? colors::textOnAccent : colors::textFaint;
  } else {
    p.setPen(QPen(faint(color, enabled ? 160 : 60), 1));
    p.setBrush(hovered && enabled ? faint(color, 30) : QColor(Qt::transparent));
    if (!enabled) ink = colors::textFaint;
  }
  p.drawRoundedRect(box, radius::control, radius::control);
  p.setPen(ink);
  QRect text = r;
  if (!icon.isEmpty() && Theme::iconsAvailable()) {
    // Icon and label are centred as one group: in a button 100 wide with 70 of content, the icon
    // starts 15 from the left.
    const int inner = QFontMetrics(buttonFont()).horizontalAdvance(label) + 18 + space::xxs;
    const int left = r.left() + (r.width() - inner) / 2;
    p.setFont(Theme::iconFont(18));
    p.drawText(QRect(left, r.top(), 18, r.height()), Qt::AlignCenter, icon);
    text = QRect(left + 18 + space::xxs, r.top(), inner - 18 - space::xxs, r.height());
  }
  p.setFont(buttonFont());
  p.drawText(text, Qt::AlignCenter, label);
  p.restore();
}

}  // namespace

// ---- the model

int OrderListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_orders.size());
}

// There is no display text, as the delegate takes the order straight from the model; only the
// accessible text and the tooltip come through here.
QVariant OrderListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Json& order = _orders[static_cast<size_t>(index.row())];
  if (role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) {
    const auto amount = fmtMoxFromSeeds(json::find(order, "mox_amount"));
    return amount + QStringLiteral(" — ") + describe(order).shown;
  }
  return {};
}

void OrderListModel::setOrders(std::vector<Json> orders) {
  // A reset makes the view forget its current item and selection, so a caller that wants to keep
  // them must save them first, as _refresh() does.
  beginResetModel();
  _orders = std::move(orders);
  endResetModel();
}

int OrderListModel::rowOf(const QString& orderId) const {
  for (size_t i = 0; i < _orders.size(); ++i) {
    if (exchange::orderId(_orders[i]) == orderId) return static_cast<int>(i);
  }
  return -1;
}

// ---- the card

OrderCardDelegate::OrderCardDelegate(const ExchangeLogic* logic, OrderListModel* model,
                                     QListView* view)
    : QStyledItemDelegate(view), _logic(logic), _model(model), _view(view) {}

// Works from top to bottom, with y as the next free position in the card's own coordinates. Parts
// the card lacks keep a null rectangle, which paint() skips and _hit() cannot match. The result
// depends on the card, the width, the fonts and _cardButtons, so the callers agree as long as they
// pass the same width.
CardGeometry OrderCardDelegate::geometry(const OrderCardView& card, int width) const {
  CardGeometry g;
  const int inner = std::max(0, width - 2 * kPad);
  int y = kPad;
  const QFontMetrics amount(amountFont());
  g.amount = QRect(kPad, y, std::min(inner, amount.horizontalAdvance(card.amount) + 2),
                   kAmountHeight);
  if (const QString badge = badgeText(card); !badge.isEmpty()) {
    const QSize size = Chip::pillSize(badge, {});
    g.badge = QRect(width - kPad - size.width(), y + (kAmountHeight - size.height()) / 2,
                    size.width(), size.height());
  }
  y += kAmountHeight + kGap;
  if (card.description.service) {
    const QSize size = Chip::pillSize(QStringLiteral("SERVICE"), kServiceIcon);
    g.chip = QRect(kPad, y, size.width(), size.height());
    y += size.height() + kGap;
  }
  if (!card.description.shown.isEmpty()) {
    const QFontMetrics body(bodyFont());
    // The height of 100'000 stands for no limit: the call only measures how tall the wrapped text
    // would be.
    const QRect need = body.boundingRect(QRect(0, 0, inner, 100'000),
                                         Qt::TextWordWrap | Qt::TextWrapAnywhere,
                                         card.description.shown);
    g.descriptionLines =
        std::clamp((need.height() + body.lineSpacing() - 1) / body.lineSpacing(), 1,
                   kDescriptionLines);
    g.description = QRect(kPad, y, inner, g.descriptionLines * body.lineSpacing());
    y += g.description.height() + kGap;
  }
  if (!card.payment.isEmpty()) {
    g.payment = QRect(kPad, y, inner, kLine);
    y += kLine + kGap;
  }
  // The bottom row: who and how long at the left, the actions at the right. Where the row is
  // too narrow for the seller's ID beside the actions, the actions go to a row of their own
  // below it, so that the ID is shown whole.
  int fillWidth = 0;
  int chatWidth = 0;
  int cancelWidth = 0;
  // With _cardButtons off no width is set, so the bottom row holds just text. Filling wins over
  // cancelling, and chat comes only beside a fill button.
  if (_cardButtons && card.canFill) {
    fillWidth = std::max(96, buttonWidth(card.fillLabel, false));
    if (card.canChat) chatWidth = buttonWidth(QStringLiteral("Chat"), true);
  } else if (_cardButtons && card.canCancel) {
    cancelWidth = std::max(96, buttonWidth(QStringLiteral("Cancel"), true));
  }
  const int actions = fillWidth + (chatWidth > 0 ? kGap + chatWidth : 0) + cancelWidth;
  // The same choice of font as in paint(); measured with another one, the ID could be judged to
  // fit and then be cut.
  const QFont sellerFont = card.own ? Theme::font(type::small, 600) : Theme::monoFont(type::small);
  const int sellerNeed = QFontMetrics(sellerFont).horizontalAdvance(card.seller) + 2;
  const int expiryNeed = QFontMetrics(smallFont()).horizontalAdvance(card.expiry) + 2;
  // The wider of the two texts must fit beside the buttons. If kGap were 8, an inner width of 320
  // with 180 of buttons would leave 132: an ID of 120 stays beside them, one of 150 sends them to
  // a row below.
  const bool besideActions =
      actions == 0 || std::max(sellerNeed, expiryNeed) <= inner - actions - kGap;
  const int left = besideActions ? std::max(0, inner - (actions > 0 ? actions + kGap : 0)) : inner;
  g.seller = QRect(kPad, y, left, kLine);
  g.expiry = QRect(kPad, y + kLine + space::xxs, std::min(left, expiryNeed), kLine);
  if (!card.relay.isEmpty()) {
    // QRect::right() is the last column inside, hence the + 1. The relay gets what the expiry
    // leaves, and a width of 0 when nothing is left.
    const int relayLeft = g.expiry.right() + 1 + kGap;
    g.relay = QRect(relayLeft, g.expiry.top(), std::max(0, kPad + left - relayLeft), kLine);
  }
  const int textHeight = 2 * kLine + space::xxs;
  int buttonsTop = y + 2;
  if (besideActions) {
    // The buttons start 2 below y, so 4 more than their height keeps the same 2 beneath them.
    y += std::max(kButtonHeight + 4, textHeight);
  } else {
    buttonsTop = y + textHeight + kGap;
    y = buttonsTop + kButtonHeight;
  }
  if (fillWidth > 0) {
    g.fill = QRect(width - kPad - fillWidth, buttonsTop, fillWidth, kButtonHeight);
    if (chatWidth > 0) {
      g.chat = QRect(g.fill.left() - kGap - chatWidth, buttonsTop, chatWidth, kButtonHeight);
    }
  } else if (cancelWidth > 0) {
    g.cancel = QRect(width - kPad - cancelWidth, buttonsTop, cancelWidth, kButtonHeight);
  }
  y += kPad;
  g.height = y;
  return g;
}

QSize OrderCardDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  // QListView puts its spacing on both sides of an item, so the card is narrower than the viewport
  // by twice that. The width matters for the height, because the description wraps to it.
  const int width = _view->viewport()->width() - 2 * _view->spacing();
  const auto card = orderCard(_model->order(index.row()), _logic->myId(), platform::Clock::nowMs());
  return {width, geometry(card, width).height};
}

void OrderCardDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  _painted.insert(index.row());
  const Json& order = _model->order(index.row());
  // Built anew from the order and the current time at each paint, so a plain update of the
  // viewport shows fresh text without touching the model.
  const auto card = orderCard(order, _logic->myId(), platform::Clock::nowMs());
  const QRect r = option.rect;
  const CardGeometry g = geometry(card, r.width());
  const bool busy = _logic->busy(exchange::orderId(order));
  // Selection is drawn only when the buttons are off the cards, since that is when it decides what
  // the detail shows.
  const bool selected = !_cardButtons && (option.state & QStyle::State_Selected);
  const bool hovered = option.state & QStyle::State_MouseOver;

  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  // From here on the painter's origin is the card's corner, which is what the rectangles from
  // geometry() are relative to.
  p->translate(r.topLeft());
  const QRectF box = QRectF(0, 0, r.width(), r.height()).adjusted(0.5, 0.5, -0.5, -0.5);
  p->setBrush(selected || hovered ? colors::raised : colors::surface);
  p->setPen(QPen(card.own || selected ? faint(colors::gold, selected ? 220 : 150)
                                      : faint(Qt::white, 26),
                 selected ? 1.5 : 1));
  p->drawRoundedRect(box, radius::card, radius::card);
  if (option.state & QStyle::State_HasFocus && _view->hasFocus()) {
    p->setPen(QPen(faint(colors::gold, 120), 1, Qt::DashLine));
    p->setBrush(Qt::NoBrush);
    p->drawRoundedRect(box.adjusted(3, 3, -3, -3), radius::card - 3, radius::card - 3);
  }

  p->setFont(amountFont());
  p->setPen(colors::gold);
  p->drawText(g.amount, Qt::AlignLeft | Qt::AlignVCenter, card.amount);
  if (!g.badge.isNull()) Chip::paintPill(*p, g.badge, badgeText(card), badgeColor(card));
  if (!g.chip.isNull()) Chip::paintPill(*p, g.chip, QStringLiteral("SERVICE"), colors::teal,
                                        kServiceIcon);
  if (!g.description.isNull()) {
    const QFontMetrics body(bodyFont());
    // Longer descriptions end with "…" on their last line; the detail shows them whole.
    QStringList lines;
    QString rest = card.description.shown.simplified();
    for (int i = 0; i < g.descriptionLines && !rest.isEmpty(); ++i) {
      if (i == g.descriptionLines - 1) {
        lines << body.elidedText(rest, Qt::ElideRight, g.description.width());
        break;
      }
      qsizetype cut = rest.size();
      // Drops words from the end until the line fits, and single characters once no blank is left.
      // In "pay on delivery" with room for six letters, cut goes from 15 to the blank at 6, and
      // "delivery" starts the next line.
      while (cut > 0 && body.horizontalAdvance(rest.left(cut)) > g.description.width()) {
        const qsizetype blank = rest.lastIndexOf(QLatin1Char(' '), cut - 1);
        cut = blank > 0 ? blank : cut - 1;
      }
      cut = std::max<qsizetype>(cut, 1);
      lines << rest.left(cut);
      rest = rest.mid(cut).trimmed();
    }
    p->setFont(bodyFont());
    p->setPen(colors::text);
    for (int i = 0; i < lines.size(); ++i) {
      p->drawText(QRect(g.description.left(), g.description.top() + i * body.lineSpacing(),
                        g.description.width(), body.lineSpacing()),
                  Qt::AlignLeft | Qt::AlignVCenter, lines[i]);
    }
  }
  if (!g.payment.isNull()) {
    QRect text = g.payment;
    if (Theme::iconsAvailable()) {
      p->setFont(Theme::iconFont(16));
      p->setPen(colors::textFaint);
      p->drawText(QRect(text.left(), text.top(), 16, text.height()), Qt::AlignCenter,
                  kPaymentIcon);
      text.setLeft(text.left() + 16 + space::xxs);
    }
    p->setFont(smallFont());
    p->setPen(colors::textSecondary);
    p->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(smallFont())
                    .elidedText(QStringLiteral("Accepts: ") + card.payment, Qt::ElideRight,
                                text.width()));
  }
  p->setFont(card.own ? Theme::font(type::small, 600) : Theme::monoFont(type::small));
  p->setPen(card.own ? colors::gold : colors::textSecondary);
  p->drawText(g.seller, Qt::AlignLeft | Qt::AlignVCenter,
              QFontMetrics(p->font()).elidedText(card.seller, Qt::ElideRight, g.seller.width()));
  p->setFont(smallFont());
  p->setPen(colors::textFaint);
  p->drawText(g.expiry, Qt::AlignLeft | Qt::AlignVCenter, card.expiry);
  if (!g.relay.isNull()) {
    p->setPen(colors::textFaint);
    p->drawText(g.relay, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(smallFont()).elidedText(card.relay, Qt::ElideRight, g.relay.width()));
  }
  const auto isHovered = [&](CardAction a) {
    return _hovered && _hovered->first == index.row() && _hovered->second == a;
  };
  if (!g.fill.isNull()) {
    // The rectangle was measured for the normal label and is kept while busy, so the card does not
    // change its layout during an action.
    paintButton(*p, g.fill, busy ? QStringLiteral("Working…") : card.fillLabel, colors::gold, true,
                isHovered(CardAction::fill), !busy);
  }
  if (!g.chat.isNull()) {
    paintButton(*p, g.chat, QStringLiteral("Chat"), colors::gold, false,
                isHovered(CardAction::chat), true, kChatIcon);
  }
  if (!g.cancel.isNull()) {
    paintButton(*p, g.cancel, busy ? QStringLiteral("Working…") : QStringLiteral("Cancel"),
                colors::red, false, isHovered(CardAction::cancel), !busy,
                busy ? QString() : kCancelIcon);
  }
  p->restore();
}

// Finds the button under a point by building the same geometry that was painted, then moving the
// point into the card's coordinates. The result is empty for the rest of the card.
std::optional<CardAction> OrderCardDelegate::_hit(const QStyleOptionViewItem& option,
                                                  const QModelIndex& index, QPoint at) const {
  if (!_cardButtons || !index.isValid()) return std::nullopt;
  const Json& order = _model->order(index.row());
  // While an action on this order is under way its painted buttons do not respond, so a second
  // click on them starts nothing.
  if (_logic->busy(exchange::orderId(order))) return std::nullopt;
  const auto card = orderCard(order, _logic->myId(), platform::Clock::nowMs());
  const CardGeometry g = geometry(card, option.rect.width());
  const QPoint local = at - option.rect.topLeft();
  if (g.fill.contains(local)) return CardAction::fill;
  if (g.chat.contains(local)) return CardAction::chat;
  if (g.cancel.contains(local)) return CardAction::cancel;
  return std::nullopt;
}

// Handles the buttons, which are only painted and get no events of their own. Moves update the
// hover, a press notes row and button, and a release on the same pair emits action(). True tells
// the view that the event was used up.
bool OrderCardDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
                                    const QStyleOptionViewItem& option, const QModelIndex& index) {
  const auto type = event->type();
  if (type == QEvent::MouseMove) {
    const auto hit = _hit(option, index, static_cast<QMouseEvent*>(event)->position().toPoint());
    const std::optional<std::pair<int, CardAction>> now =
        hit ? std::optional(std::pair{index.row(), *hit}) : std::nullopt;
    if (now != _hovered) {
      _hovered = now;
      _view->viewport()->setCursor(now ? Qt::PointingHandCursor : Qt::ArrowCursor);
      _view->viewport()->update();
    }
    return false;
  }
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  const auto hit = _hit(option, index, mouse->position().toPoint());
  if (type == QEvent::MouseButtonPress) {
    _pressed = hit ? std::optional(std::pair{index.row(), *hit}) : std::nullopt;
    return hit.has_value();
  }
  // Taken and cleared in one step, so a press serves one release at most, even when that release
  // lands on another button.
  const auto pressed = std::exchange(_pressed, std::nullopt);
  if (!hit || !pressed || pressed->first != index.row() || pressed->second != *hit) {
    return false;
  }
  Q_EMIT action(index.row(), *hit);
  return true;
}

// Hands over the rows painted since the last call and starts a new set.
std::set<int> OrderCardDelegate::takePaintedRows() {
  return std::exchange(_painted, {});
}

// ---- the detail side

OrderDetail::OrderDetail(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("exchange_detail"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _pages = new QStackedWidget(this);
  outer->addWidget(_pages);

  auto* hint = new EmptyView(_pages);
  hint->set(QStringLiteral("touch_app"), QStringLiteral("Select an order"),
            QStringLiteral("Its whole description, the seller and what you can do show here."));
  _pages->addWidget(hint);

  auto* card = new Card(_pages);
  card->setObjectName(QStringLiteral("exchange_detail_card"));
  auto* column = card->body();
  column->setSpacing(space::sm);
  auto* head = new QHBoxLayout;
  _amount = textLabel(QString(), TextRole::display, card);
  _amount->setObjectName(QStringLiteral("exchange_detail_amount"));
  _amount->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
  head->addWidget(_amount, 1);
  _badge = new Chip(QString(), colors::gold, card);
  _badge->setObjectName(QStringLiteral("exchange_detail_badge"));
  head->addWidget(_badge, 0, Qt::AlignVCenter);
  column->addLayout(head);
  _service = new Chip(QStringLiteral("SERVICE"), colors::teal, card);
  _service->setObjectName(QStringLiteral("serviceChip"));
  _service->setIcon(kServiceIcon);
  column->addWidget(_service, 0, Qt::AlignLeft);
  _description = textLabel(QString(), TextRole::body, card);
  _description->setObjectName(QStringLiteral("exchange_detail_description"));
  _description->setWordWrap(true);
  _description->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(_description);
  _payment = textLabel(QString(), TextRole::secondary, card);
  _payment->setObjectName(QStringLiteral("exchange_detail_payment"));
  _payment->setWordWrap(true);
  column->addWidget(_payment);
  column->addWidget(divider(card));
  _seller = textLabel(QString(), TextRole::mono, card);
  _seller->setObjectName(QStringLiteral("exchange_detail_seller"));
  _seller->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _seller->setWordWrap(true);
  column->addWidget(_seller);
  _expiry = textLabel(QString(), TextRole::caption, card);
  _expiry->setObjectName(QStringLiteral("exchange_detail_expiry"));
  column->addWidget(_expiry);
  _relay = textLabel(QString(), TextRole::caption, card);
  _relay->setObjectName(QStringLiteral("exchange_detail_relay"));
  _relay->setWordWrap(true);
  column->addWidget(_relay);
  column->addSpacing(space::xs);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(space::xs);
  _busy = new BusyIndicator(card, 24);
  buttons->addWidget(_busy);
  buttons->addStretch(1);
  _cancel = new QPushButton(QStringLiteral("Cancel"), card);
  _cancel->setObjectName(QStringLiteral("exchange_detail_cancel"));
  _cancel->setIcon(Theme::icon(kCancelIcon, 18, colors::red));
  Theme::setRole(_cancel, ButtonRole::outlined);
  _cancel->setStyleSheet(QStringLiteral("QPushButton { color: %1; border-color: %2; }")
                             .arg(Theme::css(colors::red), Theme::css(faint(colors::red, 160))));
  connect(_cancel, &QPushButton::clicked, this, [this] { Q_EMIT action(CardAction::cancel); });
  buttons->addWidget(_cancel);
  _chat = new QPushButton(QStringLiteral("Chat"), card);
  _chat->setObjectName(QStringLiteral("exchange_detail_chat"));
  _chat->setIcon(Theme::icon(kChatIcon, 18, colors::gold));
  Theme::setRole(_chat, ButtonRole::outlined);
  _chat->setToolTip(QStringLiteral("Agree a price with the seller"));
  connect(_chat, &QPushButton::clicked, this, [this] { Q_EMIT action(CardAction::chat); });
  buttons->addWidget(_chat);
  _fill = new QPushButton(QStringLiteral("Fill Order"), card);
  _fill->setObjectName(QStringLiteral("exchange_detail_fill"));
  Theme::setRole(_fill, ButtonRole::primary);
  connect(_fill, &QPushButton::clicked, this, [this] { Q_EMIT action(CardAction::fill); });
  buttons->addWidget(_fill);
  column->addLayout(buttons);

  auto* holder = new QWidget(_pages);
  auto* holderColumn = new QVBoxLayout(holder);
  holderColumn->setContentsMargins(0, 0, 0, 0);
  holderColumn->addWidget(card);
  // Takes up the spare height, so the card keeps its natural size at the top.
  holderColumn->addStretch(1);
  _pages->addWidget(holder);
}

void OrderDetail::showOrder(const std::optional<Json>& order, const OrderCardView& card,
                            bool busy) {
  _pages->setCurrentIndex(order ? 1 : 0);
  if (!order) return;
  _amount->setText(card.amount);
  const QString badge = badgeText(card);
  _badge->setText(badge);
  _badge->setColor(badgeColor(card));
  _badge->setVisible(!badge.isEmpty());
  _service->setVisible(card.description.service);
  _description->setText(card.description.shown);
  _description->setVisible(!card.description.shown.isEmpty());
  _payment->setText(QStringLiteral("Accepts: ") + card.payment);
  _payment->setVisible(!card.payment.isEmpty());
  _seller->setText(card.own ? QStringLiteral("Your order") : card.fullSeller);
  // The style sheet first: setting one puts back the font the label had before it, which would
  // undo the font set here.
  _seller->setStyleSheet(card.own ? QStringLiteral("color: %1;").arg(Theme::css(colors::gold))
                                  : QString());
  _seller->setFont(card.own ? Theme::font(type::small, 600) : Theme::monoFont(type::small));
  _expiry->setText(card.expiry);
  _relay->setText(QStringLiteral("↗ ") + card.fullRelay);
  _relay->setVisible(!card.fullRelay.isEmpty());
  _fill->setText(card.fillLabel);
  _fill->setVisible(card.canFill);
  _chat->setVisible(card.canChat);
  _cancel->setVisible(card.canCancel);
  _fill->setEnabled(!busy);
  _cancel->setEnabled(!busy);
  _busy->setVisible(busy);
}

// ---- the tab

BrowseTab::BrowseTab(ExchangeLogic* logic, QWidget* parent) : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("exchange_browse"));
  _states = tabStates(this, QStringLiteral("exchange_browse_loading"));

  _content = new QWidget(_states);
  auto* row = new QHBoxLayout(_content);
  row->setSpacing(space::lg);
  _list = rowList(_content, QStringLiteral("exchange_orders"));
  _list->setSpacing(space::xxs + 2);
  // Without tracking, moves arrive only with a button held down, and the painted buttons would not
  // light up under a free pointer.
  _list->setMouseTracking(true);
  _list->setSelectionMode(QAbstractItemView::SingleSelection);
  _model = new OrderListModel(this);
  _list->setModel(_model);
  _delegate = new OrderCardDelegate(logic, _model, _list);
  _list->setItemDelegate(_delegate);
  _pull = new PullToRefresh(_list, _content);
  _pull->watch(_list);
  row->addWidget(_pull, 1);
  _detail = new OrderDetail(_content);
  _detail->setFixedWidth(kDetailWidth);
  row->addWidget(_detail, 0);
  _states->addWidget(_content);

  auto* empty = new QWidget(_states);
  empty->setObjectName(QStringLiteral("exchange_browse_empty"));
  auto* emptyColumn = new QVBoxLayout(empty);
  auto* emptyView = new EmptyView(empty);
  emptyView->set(QStringLiteral("storefront"), QStringLiteral("No open orders"),
                 QStringLiteral("Be the first to list an order in the My Orders tab."));
  emptyColumn->addStretch(1);
  emptyColumn->addWidget(emptyView);
  auto* refresh = new QPushButton(QStringLiteral("Refresh"), empty);
  refresh->setObjectName(QStringLiteral("exchange_browse_refresh"));
  Theme::setRole(refresh, ButtonRole::text);
  emptyColumn->addWidget(refresh, 0, Qt::AlignHCenter);
  emptyColumn->addStretch(2);
  _states->addWidget(empty);

  connect(refresh, &QPushButton::clicked, logic, &ExchangeLogic::resubscribeOrders);
  connect(_pull, &PullToRefresh::refreshRequested, logic, &ExchangeLogic::resubscribeOrders);
  connect(_delegate, &OrderCardDelegate::action, this, [this](int at, CardAction action) {
    _act(_model->order(at), action);
  });
  connect(_detail, &OrderDetail::action, this, [this](CardAction action) {
    // The detail reports just the action; the order is the list's current one, the same that
    // _refreshDetail() showed.
    const auto current = _list->currentIndex();
    if (current.isValid()) _act(_model->order(current.row()), action);
  });
  // Enter on a card does what its main button does (a confirmation follows).
  connect(_list, &QListView::activated, this, [this](const QModelIndex& index) {
    const Json& order = _model->order(index.row());
    const auto card = orderCard(order, _logic->myId(), platform::Clock::nowMs());
    if (card.canFill) _act(order, CardAction::fill);
    if (card.canCancel) _act(order, CardAction::cancel);
  });
  connect(logic, &ExchangeLogic::changed, this, &BrowseTab::_refresh);
  // Sets the narrow layout outright, since resizeEvent() calls this only when the width crosses
  // kWideFrom.
  _setWide(false);
  _refresh();
}

void BrowseTab::_act(const Json& order, CardAction action) {
  if (action == CardAction::fill) _logic->fillOrder(order);
  if (action == CardAction::cancel) _logic->cancelOrder(order);
  if (action == CardAction::chat) {
    _logic->openChat(sellerId(order), textAt(order, "order_id"), false);
  }
}

// Brings the page in line with the logic. While loading, the model is left as it is; after that
// the list is rebuilt only if the orders differ or another page was showing.
void BrowseTab::_refresh() {
  if (_logic->loadingOrders()) {
    _states->setCurrentIndex(0);
    return;
  }
  const auto& orders = _logic->orders();
  // The page is checked too: after loading, equal orders must still go on and switch back to the
  // list.
  if (!orders.empty() && orders == _model->orders() && _states->currentIndex() == 1) {
    // Only what is drawn changed (an action on its way, say).
    _list->viewport()->update();
    _refreshDetail();
    return;
  }
  if (orders.empty()) {
    _states->setCurrentIndex(2);
    _model->setOrders({});
    // A model reset clears the current item without a currentChanged signal, so the detail has to
    // be told.
    _refreshDetail();
    return;
  }
  // The list is rebuilt from the state; where the reader was and what was selected stay.
  const int scrolled = _list->verticalScrollBar()->value();
  const QModelIndex current = _list->currentIndex();
  // Kept by ID, as the row may differ in the new orders, and read before the reset makes the index
  // invalid.
  const QString selected = current.isValid() ? orderId(_model->order(current.row())) : QString();
  _model->setOrders(orders);
  // Lays out the rows now instead of later, so the scroll bar already has its new range when the
  // old position is put back below; otherwise the value would be clamped to a stale range.
  _list->doItemsLayout();
  if (const int row = _model->rowOf(selected); row >= 0) {
    _list->setCurrentIndex(_model->index(row));
  } else if (_wide && _model->rowCount() > 0) {
    // The selected order is gone, or there was none: a wide tab takes the first, so the detail is
    // not empty. A narrow one stays without a current item.
    _list->setCurrentIndex(_model->index(0));
  }
  // Comes after setCurrentIndex(), which may scroll to its item. If the list became shorter, the
  // bar limits the value to its end.
  _list->verticalScrollBar()->setValue(scrolled);
  _states->setCurrentIndex(1);
  _refreshDetail();
}

void BrowseTab::_refreshDetail() {
  const QModelIndex current = _list->currentIndex();
  if (!_wide || !current.isValid()) {
    _detail->showOrder(std::nullopt, {}, false);
    return;
  }
  const Json& order = _model->order(current.row());
  _detail->showOrder(order, orderCard(order, _logic->myId(), platform::Clock::nowMs()),
                     _logic->busy(orderId(order)));
}

// Moves the actions between the cards and the detail. The order counts: the delegate must know
// about its buttons before the rows are laid out again, because a card with a separate button row
// is taller.
void BrowseTab::_setWide(bool wide) {
  _wide = wide;
  _delegate->setCardButtons(!wide);
  _detail->setVisible(wide);
  _placeColumns();
  if (wide && !_list->currentIndex().isValid() && _model->rowCount() > 0) {
    _list->setCurrentIndex(_model->index(0));
  }
  // This runs on each change between narrow and wide, and UniqueConnection keeps the repeats from
  // adding further connections, each of which would refresh the detail once more.
  connect(_list->selectionModel(), &QItemSelectionModel::currentChanged, this,
          &BrowseTab::_refreshDetail, Qt::UniqueConnection);
  _list->doItemsLayout();
  _refreshDetail();
}

void BrowseTab::_placeColumns() {
  // The list keeps to the tabs' column (with the detail beside it when wide), centred.
  centreColumns(_content, width());
}

void BrowseTab::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool wide = width() >= kWideFrom;
  // Only crossing kWideFrom needs the full change; any other resize just centres the columns
  // again.
  if (wide != _wide) {
    _setWide(wide);
  } else {
    _placeColumns();
  }
}

}  // namespace mox::screens::exchange
