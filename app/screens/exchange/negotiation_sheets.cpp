/*
 * Builds the widgets in which a seller and a buyer agree a price: the chat, the seller's list of
 * threads, and a wide panel that shows both side by side. Clicks and typed text go to slots of the
 * logic objects, whose changed() signal makes a panel read their state again and redraw. Each of
 * the two basic panels takes over its logic as a child, connects its signals first, then starts
 * the fetch and refreshes once. Both show loading, empty, failed and filled states as numbered
 * pages of a stack, so the order in which pages are added matters. Each static open() puts its
 * panel in a sheet tied to the height of the host.
 */
#include "exchange/negotiation_sheets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>

#include "exchange/exchange_format.h"
#include "exchange/form_parts.h"
#include "platform/clock.h"
#include "ui_kit/banner.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/compose_input.h"
#include "ui_kit/format.h"
#include "ui_kit/typed_number.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::exchange {

using namespace mox::ui;

namespace {

// The conversation's own navy, darker than the sheets of forms.
const QColor kChatBackground{0x06, 0x0F, 0x1E};
// The part of the list's width that a bubble or card may fill; _bubbleWidth() applies it and adds
// a lower limit of 160 pixels.
constexpr double kBubbleShare = 0.72;
constexpr int kMaxInputLines = 4;
constexpr int kInputHeight = 44;
constexpr int kChatSheetWidth = 760;
// Room for the inbox column of kInboxColumn pixels plus a chat: 1060 - 360 leaves 700, less the
// two gaps and the one-pixel line between them.
constexpr int kSideBySideWidth = 1060;
constexpr int kInboxColumn = 360;
constexpr std::chrono::milliseconds kScrollGlide{200};
// Used both by the notices over the screen and by the alert inside the chat, so both stay up
// equally long.
constexpr std::chrono::seconds kNoticeTime{4};
// What a sheet adds around its content: handle, gaps and margins.
constexpr int kSheetChrome = 56;

// The colour comes by value, so the palette entry that a caller passes in keeps its own alpha. An
// alpha of 110 out of 255 is about 43 % opaque.
QColor faint(QColor color, int alpha) {
  color.setAlpha(alpha);
  return color;
}

// A scrolling list drawn straight on the sheet's own colour.
QScrollArea* bareScroll(const QString& objectName, QWidget* parent, QWidget* rows) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(objectName);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->verticalScrollBar()->setSingleStep(24);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  scroll->viewport()->setAutoFillBackground(false);
  rows->setAttribute(Qt::WA_StyledBackground);
  // The rule is addressed by object name, so a caller has to name `rows` before it calls this;
  // without a name the rule has no widget to match. Naming the widget also keeps the transparency
  // from spreading to the cards inside it.
  rows->setStyleSheet(QStringLiteral("#%1 { background: transparent; }").arg(rows->objectName()));
  // The scroll area becomes the owner of `rows`, which is why the callers create that widget
  // without a parent.
  scroll->setWidget(rows);
  return scroll;
}

// The page a body shows when its fetch failed: the reason, centred, with a retry.
ErrorBanner* failurePage(QStackedWidget* body, const QString& objectName, const QString& title) {
  auto* page = new QWidget(body);
  auto* column = new QVBoxLayout(page);
  column->addStretch(1);
  auto* banner = new ErrorBanner(page);
  banner->setObjectName(objectName);
  banner->setTitle(title);
  banner->setRetryLabel(QStringLiteral("Retry"));
  column->addWidget(banner);
  column->addStretch(1);
  // The page gets the next index of the stack. Both panels call this after adding their loading
  // and empty pages, so the failure page is number 2, which their _refresh() relies on.
  body->addWidget(page);
  return banner;
}

// Keeps a sheet's content at its share of the window's height as the window changes.
class FollowHeight : public QObject {
 public:
  // The content is the parent, so this object goes when the content goes and `_content` can be a
  // plain pointer. The host belongs to someone else and may disappear first, hence the QPointer
  // that fit() tests. The height is set once here because no resize may come for a while.
  FollowHeight(QWidget* content, QWidget* host, double share)
      : QObject(content), _content(content), _host(host), _share(share) {
    host->installEventFilter(this);
    fit();
  }
  void fit() {
    if (!_host) return;
    // A host 1000 pixels high with a share of 0.8 gives 800 - 56 = 744. For a host 300 high the
    // result would be 184, so the floor of 240 applies and the content stays usable.
    _content->setFixedHeight(std::max(240, int(_host->height() * _share) - kSheetChrome));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The event is only observed: returning false lets the host handle its own resize as usual.
    if (watched == _host && event->type() == QEvent::Resize) fit();
    return false;
  }

 private:
  QWidget* _content;
  QPointer<QWidget> _host;
  double _share;
};

// Hands the row back through `row` so that the caller can append its own items on the right. Item
// 0 is the icon and item 1 the column with the title; the chat reaches into item 1 to add a second
// line, so this order has to stay.
QWidget* header(const QString& icon, const QString& title, QWidget* parent, QHBoxLayout** row) {
  auto* bar = new QWidget(parent);
  auto* line = new QHBoxLayout(bar);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(space::sm);
  line->addWidget(Theme::iconLabel(icon, 24, colors::gold, bar), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  auto* name = textLabel(title, TextRole::title, bar);
  name->setObjectName(QStringLiteral("sheet_title"));
  texts->addWidget(name);
  line->addLayout(texts);
  *row = line;
  return bar;
}

// Any tone other than success is shown as an error.
void showNotice(QWidget* over, const QString& text, ExchangeLogic::NoticeTone tone) {
  Notice::show(modalHostFor(over), text, kNoticeTime,
               tone == ExchangeLogic::NoticeTone::success ? Notice::Kind::success
                                                          : Notice::Kind::error);
}

QPushButton* roundButton(const QString& icon, const QColor& face, const QColor& ink,
                         const QString& objectName, const QString& tip, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(objectName);
  button->setToolTip(tip);
  // The button has an icon and no text, so the tip is also the name a screen reader gets.
  button->setAccessibleName(tip);
  // The width, the height and the 22-pixel radius in the style below belong together: the face is
  // a circle only while the radius is half of the side.
  button->setFixedSize(44, 44);
  button->setCursor(Qt::PointingHandCursor);
  button->setIcon(Theme::icon(icon, 20, ink));
  button->setIconSize(QSize(20, 20));
  // The size stands in the style sheet too: a sheet's own sizes override the widget's.
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2;"
                                       " border-radius: 22px; padding: 0; min-width: 44px;"
                                       " max-width: 44px; min-height: 44px; max-height: 44px; }"
                                       "QPushButton:hover { background: %3; }"
                                       "QPushButton:disabled { background: %4; }")
                            .arg(Theme::css(face), Theme::css(faint(ink, 90)),
                                 Theme::css(face.lighter(115)), Theme::css(colors::raised)));
  return button;
}

// ---- the offer dialog

class OfferPrompt : public ModalLayer {
 public:
  // The constructor opens the dialog itself, so creating the object is all a caller does. The
  // callback gets the price only when it passes the check in _accept(); cancelling never calls it.
  OfferPrompt(QWidget* over, std::function<void(double)> offer)
      : ModalLayer(over), _offer(std::move(offer)) {
    setObjectName(QStringLiteral("offer_dialog"));
    _panel->setStyleSheet(QStringLiteral("#modal_panel { background: %1; border-radius: %2px;"
                                         " border: 1px solid %3; }")
                              .arg(Theme::css(colors::surface))
                              .arg(radius::sheet)
                              .arg(Theme::css(colors::border)));
    auto* column = new QVBoxLayout(_panel);
    column->setContentsMargins(space::lg, space::lg, space::lg, space::md);
    column->setSpacing(space::xs);
    column->addWidget(textLabel(QStringLiteral("Make an offer"), TextRole::title, _panel));
    column->addSpacing(space::xs);
    column->addWidget(
        textLabel(QStringLiteral("Price per MOX (your currency)"), TextRole::secondary, _panel));
    _price = new QLineEdit(_panel);
    _price->setObjectName(QStringLiteral("offerPriceField"));
    _price->setPlaceholderText(QStringLiteral("e.g. 950"));
    // This only suggests a keyboard to an input method and does not restrict the text, so
    // _accept() still has to check what was typed.
    _price->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    column->addWidget(_price);
    _error = fieldError(QStringLiteral("offer_price_error"), _panel);
    column->addWidget(_error);
    column->addSpacing(space::sm);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(space::xs);
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), _panel);
    cancel->setObjectName(QStringLiteral("offer_cancel"));
    Theme::setRole(cancel, ButtonRole::text);
    buttons->addWidget(cancel);
    auto* send = new QPushButton(QStringLiteral("Send offer"), _panel);
    send->setObjectName(QStringLiteral("offer_send"));
    Theme::setRole(send, ButtonRole::primary);
    buttons->addWidget(send);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, [this] { finish(kDismissed); });
    connect(send, &QPushButton::clicked, this, [this] { _accept(); });
    // Enter in the field and the button take the same path, so the price check applies to both.
    connect(_price, &QLineEdit::returnPressed, this, [this] { _accept(); });
    // An error goes away as soon as the citizen edits the text. The signal used is textEdited,
    // which Qt sends for the user's edits and not for setText().
    connect(_price, &QLineEdit::textEdited, this, [this] { showFieldError(_error, {}); });
    // placePanel() measures the panel's layout, so the dialog is opened only when its contents are
    // complete, and the field gets the focus after that.
    open();
    _price->setFocus();
  }
 protected:
  void placePanel() override {
    // 380 pixels wide where there is room, otherwise the window's width less a margin on both
    // sides.
    const int width = std::min(380, this->width() - 2 * space::lg);
    _panel->setFixedWidth(width);
    // Labels that wrap make the height depend on the width, so the height is asked for this width.
    // A layout without such a dependence answers -1, and then the size hint is used.
    const int height = _panel->heightForWidth(width) > 0 ? _panel->heightForWidth(width)
                                                         : _panel->sizeHint().height();
    _panel->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
  }

 private:
  void _accept() {
    // Nothing that is not a price above 0 is offered; the dialog says so and stays.
    const auto price = ui::fmt::typedNumber(_price->text());
    // The missing value is tested first, because reading an empty optional is undefined. Text that
    // is not a number, 0 and negative prices all end here, with the dialog still open.
    if (!price || *price <= 0) {
      showFieldError(_error, QStringLiteral("Enter a price above 0"));
      return;
    }
    // The dialog is finished before the price is handed on, with 1 rather than kDismissed as its
    // result. `_offer` is a member and is read after this call, so the object has to live until
    // this function returns.
    finish(1);
    _offer(*price);
  }

  std::function<void(double)> _offer;
  QLineEdit* _price = nullptr;
  QLabel* _error = nullptr;
};

}  // namespace

// ---- the chat

ChatPanel::ChatPanel(ExchangeChatLogic* logic, QWidget* parent) : QWidget(parent), _logic(logic) {
  // The logic comes without a parent from open() and openThread(); from here on it is deleted
  // together with the panel.
  _logic->setParent(this);
  setObjectName(QStringLiteral("exchange_chat"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xs);

  QHBoxLayout* headRow = nullptr;
  auto* head = header(QStringLiteral("swap_horiz"), QStringLiteral("Trade Messages"), this,
                      &headRow);
  auto* order = textLabel(_logic->orderLine(), TextRole::caption, head);
  order->setObjectName(QStringLiteral("chat_order"));
  order->setFont(Theme::monoFont(type::caption));
  // Puts the order line under the title. The cast is unchecked and depends on header() placing its
  // text column as item 1 of the row, after the icon.
  static_cast<QVBoxLayout*>(headRow->itemAt(1)->layout())->addWidget(order);
  auto* privacy = new QHBoxLayout;
  privacy->setSpacing(space::xxs);
  privacy->addWidget(Theme::iconLabel(QStringLiteral("lock"), 14, colors::textFaint, head));
  auto* note = textLabel(QStringLiteral("Private to this trade"), TextRole::caption, head);
  note->setObjectName(QStringLiteral("chat_private"));
  privacy->addWidget(note);
  // The stretch takes the free width, which pushes the privacy note to the right edge.
  headRow->addStretch(1);
  headRow->addLayout(privacy);
  column->addWidget(head);
  column->addWidget(divider(this));

  // Pages are addressed by number in _refresh(): 0 loading, 1 empty, 2 failed, 3 the messages. A
  // page added in between shifts the later ones.
  _body = new QStackedWidget(this);
  auto* busy = new BusyView(_body);
  busy->setObjectName(QStringLiteral("chat_loading"));
  _body->addWidget(busy);
  auto* empty = new QWidget(_body);
  empty->setObjectName(QStringLiteral("chat_empty"));
  auto* emptyColumn = new QVBoxLayout(empty);
  emptyColumn->addStretch(1);
  _emptyTitle = textLabel(QString(), TextRole::bodyStrong, empty);
  _emptyTitle->setObjectName(QStringLiteral("chat_empty_title"));
  _emptyTitle->setAlignment(Qt::AlignCenter);
  emptyColumn->addWidget(_emptyTitle);
  _emptyHint = textLabel(QString(), TextRole::secondary, empty);
  _emptyHint->setObjectName(QStringLiteral("chat_empty_hint"));
  _emptyHint->setAlignment(Qt::AlignCenter);
  _emptyHint->setWordWrap(true);
  emptyColumn->addWidget(_emptyHint);
  emptyColumn->addStretch(1);
  _body->addWidget(empty);
  _error = failurePage(_body, QStringLiteral("chat_error"),
                       QStringLiteral("The messages could not be fetched"));
  _rows = new QWidget;
  _rows->setObjectName(QStringLiteral("chat_rows"));
  _rowsColumn = new QVBoxLayout(_rows);
  _rowsColumn->setContentsMargins(0, space::xs, space::xs, space::xs);
  _rowsColumn->setSpacing(space::xs);
  _scroll = bareScroll(QStringLiteral("chat_messages"), _body, _rows);
  _body->addWidget(_scroll);
  column->addWidget(_body, 1);
  // The newest message stays in view until the reader scrolls back to older ones; a new
  // message of theirs or of the other party's brings it back.
  connect(_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    // A glide passes through values far above the end. Without this test its first steps would
    // look like the reader scrolling back and would switch the following off.
    if (_glide) return;
    // A distance of up to space::lg pixels from the bottom still counts as the end, so a tiny
    // scroll does not stop the list from following.
    _followEnd = value >= _scroll->verticalScrollBar()->maximum() - space::lg;
  });
  // The range changes when new rows are laid out or when text wraps differently after a resize. A
  // reader who was at the end is moved to the new end; one who had scrolled back stays put. During
  // a glide the animation alone moves the bar.
  connect(_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
    if (_followEnd && !_glide) _scroll->verticalScrollBar()->setValue(max);
  });

  // What went wrong with a send or a fill stands over the input, never on it.
  _alert = new QFrame(this);
  _alert->setObjectName(QStringLiteral("chat_alert"));
  _alert->setAttribute(Qt::WA_StyledBackground);
  _alert->setStyleSheet(QStringLiteral("QFrame#chat_alert { background: %1; border: 1px solid %2;"
                                       " border-radius: %3px; }")
                            .arg(Theme::css(colors::redTint), Theme::css(faint(colors::red, 110)))
                            .arg(radius::control));
  auto* alertRow = new QHBoxLayout(_alert);
  alertRow->setContentsMargins(space::sm, space::xs, space::sm, space::xs);
  alertRow->setSpacing(space::xs);
  alertRow->addWidget(Theme::iconLabel(QStringLiteral("error_outline"), 18, colors::red, _alert));
  _alertText = textLabel(QString(), TextRole::body, _alert);
  _alertText->setObjectName(QStringLiteral("chat_alert_text"));
  _alertText->setWordWrap(true);
  alertRow->addWidget(_alertText, 1);
  _alert->hide();
  // Starting a running timer begins its interval again. An alert at 0 s followed by another at 3 s
  // is therefore hidden at 7 s, and the second text gets its full four seconds.
  _alertTimer.setSingleShot(true);
  _alertTimer.setInterval(kNoticeTime);
  connect(&_alertTimer, &QTimer::timeout, _alert, &QWidget::hide);
  column->addWidget(_alert);

  // Created without a label; _refresh() supplies the text and hides the button as long as there is
  // nothing to fill.
  _fill = new BusyButton(QStringLiteral("check_circle"), QString(),
                         QStringLiteral("chatFillButton"), this);
  _fill->setStyleSheet(QStringLiteral("QPushButton { background: %1; }"
                                      "QPushButton:hover { background: %2; }")
                           .arg(Theme::css(colors::tealSoft), Theme::css(colors::tealSoft.lighter(110))));
  column->addWidget(_fill);

  auto* inputRow = new QHBoxLayout;
  inputRow->setSpacing(space::xs);
  _offer = roundButton(QStringLiteral("sell"), colors::raised, colors::gold,
                       QStringLiteral("chatOfferButton"), QStringLiteral("Make an offer"), this);
  inputRow->addWidget(_offer, 0, Qt::AlignBottom);
  _input = new QPlainTextEdit(this);
  _input->setObjectName(QStringLiteral("chatInput"));
  _input->setPlaceholderText(QStringLiteral("Message your trade partner…"));
  inputRow->addWidget(_input, 1);
  // The send button and the busy ring are two pages of one slot of fixed size, so the input row
  // does not shift when a send starts. _refresh() finds this stack as the parent of the send
  // button, so the button has to stay a direct page of it.
  auto* sendSlot = new QStackedWidget(this);
  sendSlot->setFixedSize(44, 44);
  _sendButton = roundButton(QStringLiteral("send"), colors::gold, colors::textOnAccent,
                      QStringLiteral("chatSendButton"), QStringLiteral("Send (Enter)"), sendSlot);
  sendSlot->addWidget(_sendButton);
  // The ring is smaller than the slot and a stack stretches its pages, so a holder with a centring
  // layout stands between them.
  auto* sendingHolder = new QWidget(sendSlot);
  auto* sendingLayout = new QVBoxLayout(sendingHolder);
  sendingLayout->setContentsMargins(0, 0, 0, 0);
  _sending = new BusyIndicator(sendingHolder, 22);
  _sending->setObjectName(QStringLiteral("chatSending"));
  sendingLayout->addWidget(_sending, 0, Qt::AlignCenter);
  sendSlot->addWidget(sendingHolder);
  inputRow->addWidget(sendSlot, 0, Qt::AlignBottom);
  column->addLayout(inputRow);

  connect(_sendButton, &QPushButton::clicked, this, &ChatPanel::_sendTyped);
  // The keyboard handler made here calls the same _sendTyped() as the button, so both follow the
  // same rule for emptying the input.
  makeComposeInput(_input, [this] { _sendTyped(); }, {kMaxInputLines, kInputHeight});
  connect(_offer, &QPushButton::clicked, this, &ChatPanel::promptOffer);
  connect(_fill, &QPushButton::clicked, _logic, &ExchangeChatLogic::fillAtAgreed);
  connect(_error, &ErrorBanner::retry, _logic, &ExchangeChatLogic::load);
  connect(_logic, &ExchangeChatLogic::changed, this, &ChatPanel::_refresh);
  connect(_logic, &ExchangeChatLogic::scrollToEnd, this, &ChatPanel::_scrollToEnd);
  connect(_logic, &ExchangeChatLogic::notice, this,
          [this](const QString& text, ExchangeLogic::NoticeTone tone) {
            if (tone == ExchangeLogic::NoticeTone::success) {
              // The chat closes after a success: the screen says it.
              showNotice(this, text, tone);
              return;
            }
            // A new failure replaces the text of one still on show, and the timer starts over.
            _alertText->setText(text);
            _alert->show();
            _alertTimer.start();
          });
  connect(_logic, &ExchangeChatLogic::filled, this, &ChatPanel::closeRequested);
  // The connections above come first, so a signal sent while the fetch starts is not lost. The
  // refresh after it draws the first state even if no signal came.
  _logic->start();
  _refresh();
}

void ChatPanel::_sendTyped() {
  // The typed text goes only once its send has started; otherwise it stays to be sent.
  if (_logic->send(_input->toPlainText())) _input->clear();
}

void ChatPanel::promptOffer() {
  // The dialog is a separate object and may still be open when the panel is gone; the price is
  // then dropped instead of reaching a deleted panel.
  QPointer<ChatPanel> self(this);
  new OfferPrompt(this, [self](double price) {
    if (self) self->_logic->makeOffer(price);
  });
}

// Brings the whole panel in line with the logic and keeps no record of what changed, so it may be
// called at any time and any number of times.
void ChatPanel::_refresh() {
  const auto& messages = _logic->messages();
  // The loading, failed and empty pages appear only while there are no messages. A thread that is
  // already on show stays visible during a new fetch, and also when that fetch fails.
  if (messages.empty()) {
    if (_logic->loading()) {
      _body->setCurrentIndex(0);
    } else if (!_logic->loadError().isEmpty()) {
      _error->setMessage(_logic->loadError());
      _body->setCurrentIndex(2);
    } else {
      // Without a counterparty there is nobody to write to yet, so the text speaks of inquiries
      // that may come instead of inviting the citizen to send something.
      const bool partner = !_logic->args().counterpartyId.isEmpty();
      _emptyTitle->setText(partner ? QStringLiteral("No messages yet.")
                                   : QStringLiteral("No inquiries yet."));
      _emptyHint->setText(partner ? QStringLiteral("Send a message to your trade partner.")
                                  : QStringLiteral("Buyers can message you from Browse Orders."));
      _body->setCurrentIndex(1);
    }
  } else {
    _body->setCurrentIndex(3);
  }
  const auto agreed = _logic->agreedPrice();
  // Rows are rebuilt only when something they show has changed: the messages, the agreed price
  // (the mark on an offer) or the sending state (whether Accept can be pressed). A change in
  // loading or filling alone keeps the labels, and with them a text selection. `_built` forces the
  // first pass, when all the compared values may still be equal.
  if (!_built || messages != _shownMessages || agreed != _shownAgreed ||
      _logic->sending() != _shownSending) {
    _rebuildMessages();
  }
  _fill->setVisible(_logic->canFill());
  // The label holds the agreed price, so it is read only when there is a fill to offer. The same
  // text goes to the busy state, so the button keeps its words while the fill runs.
  if (_logic->canFill()) {
    const QString label = _logic->fillLabel();
    _fill->setLabel(label);
    _fill->setAccessibleName(label);
    _fill->setBusy(_logic->filling(), label);
  }
  const bool sending = _logic->sending();
  static_cast<QStackedWidget*>(_sendButton->parentWidget())->setCurrentIndex(sending ? 1 : 0);
  // One message at a time: while a send runs, its button is swapped for the ring and a new offer
  // cannot be started.
  _offer->setEnabled(!sending);
}

void ChatPanel::_rebuildMessages() {
  _built = true;
  // Copies of what the rows are about to show; _refresh() compares the logic's state with them to
  // decide on the next rebuild.
  _shownMessages = _logic->messages();
  _shownAgreed = _logic->agreedPrice();
  _shownSending = _logic->sending();
  // Read before the rows are removed, because a shrinking range can pull the bar's value down with
  // it.
  const int scrolled = _scroll->verticalScrollBar()->value();
  // A click on an Accept button inside a row can lead here through the logic's changed(), so the
  // rows taken out have to survive until that click has been handled.
  clearLayout(_rowsColumn);
  // Few messages sit at the bottom, over the input, as in any messenger.
  _rowsColumn->addStretch(1);
  for (const auto& message : _shownMessages) _rowsColumn->addWidget(_entry(message, _rows));
  if (_followEnd) {
    // A rebuild jumps to the end without a glide; the list glides only when the logic asks for it
    // through scrollToEnd().
    _scrollToEnd(false);
  } else {
    _scroll->verticalScrollBar()->setValue(scrolled);
  }
}

// Limits an entry to the bubble width and gives its text a matching minimum. Offer and acceptance
// cards have no label named chat_text, so for them only the limit applies.
void ChatPanel::_fitEntry(QWidget* entry) const {
  const int widest = _bubbleWidth();
  entry->setMaximumWidth(widest);
  // What is left for text inside a bubble: its width less the left and right margins and less one
  // pixel of border on each side.
  const int inner = widest - 2 * space::sm - 2;
  for (auto* text : entry->findChildren<QLabel*>(QStringLiteral("chat_text"))) {
    // A text that needs 90 pixels gets a minimum of 90 and stays on one line. One that would need
    // 2000 gets the inner width and wraps there.
    text->setMinimumWidth(std::min(text->property("naturalWidth").toInt(), inner));
  }
}

int ChatPanel::_bubbleWidth() const {
  // From the panel's own width: the list's viewport follows it only after this resize.
  const int list = width() - _rowsColumn->contentsMargins().right() - space::sm;
  // A list 500 pixels wide allows bubbles of 360. One of 200 would allow 144, so the floor of 160
  // applies.
  return std::max(160, int(list * kBubbleShare));
}

// Chooses how a message looks by its content. "[[OFFER]]950" becomes an offer card for 950, while
// "[[OFFER]]abc" has no price after its marker and is shown as an ordinary bubble with its text as
// written.
QWidget* ChatPanel::_entry(const Json& message, QWidget* parent) {
  const QString content = textAt(message, "content").value_or(QString());
  QWidget* inner = nullptr;
  if (const auto offer = parsePrice(content, kOfferMarker)) {
    inner = _offerCard(message, *offer, parent);
  } else if (const auto accept = parsePrice(content, kAcceptMarker)) {
    inner = _acceptCard(message, *accept, parent);
  } else {
    inner = _bubble(message, parent);
  }
  _fitEntry(inner);
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("chat_row"));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  const bool own = _logic->isOwn(message);
  // The stretch stands before the citizen's own entries and after those of the other party, so own
  // ones sit on the right and the others on the left.
  if (own) line->addStretch(1);
  line->addWidget(inner);
  if (!own) line->addStretch(1);
  return row;
}

// Draws a plain text message with its time and, below the text, the state of its delivery.
// `_pending` and `_failed` are flags on the message itself, read here and in _acceptCard().
QWidget* ChatPanel::_bubble(const Json& message, QWidget* parent) {
  const bool own = _logic->isOwn(message);
  const bool failed = json::getBool(message, "_failed");
  const bool pending = json::getBool(message, "_pending");
  auto* bubble = new QFrame(parent);
  bubble->setObjectName(own ? QStringLiteral("chatBubbleOwn") : QStringLiteral("chatBubble"));
  bubble->setAttribute(Qt::WA_StyledBackground);
  // A failed message looks failed whoever wrote it: this test comes before the one for own
  // messages, here and in the two colours below.
  const QColor face = failed ? colors::redTint : own ? colors::goldSeed : colors::surface;
  const QColor edge = failed ? faint(colors::red, 140) : own ? colors::goldSeed : faint(Qt::white, 26);
  const QColor ink = failed ? colors::text : own ? QColor(Qt::black) : colors::text;
  // The rule is bound to the object name, so the bubble's frame and background do not reach the
  // labels inside. The one sharper corner is at the bottom on the sender's side: right for own
  // messages, left for the others.
  bubble->setStyleSheet(
      QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 14px;"
                     " %4: 4px; }")
          .arg(bubble->objectName(), Theme::css(face), Theme::css(edge),
               own ? QStringLiteral("border-bottom-right-radius")
                   : QStringLiteral("border-bottom-left-radius")));
  auto* column = new QVBoxLayout(bubble);
  column->setContentsMargins(space::sm, space::xs, space::sm, space::xs);
  column->setSpacing(space::xxs);
  auto* text = textLabel(textAt(message, "content").value_or(QString()), TextRole::body, bubble);
  text->setObjectName(QStringLiteral("chat_text"));
  text->setWordWrap(true);
  // A wrapped label asks for little width; a short message keeps its one line.
  text->setProperty("naturalWidth", text->fontMetrics().horizontalAdvance(text->text()) + 2);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(ink)));
  column->addWidget(text);
  auto* foot = new QHBoxLayout;
  foot->setSpacing(space::xxs);
  foot->addStretch(1);
  // A message without a usable time shows an ellipsis in place of one, so the foot of the bubble
  // keeps its shape.
  const auto at = messageTime(message);
  auto* time = textLabel(at ? ui::fmt::timeOrDayMonthTime(*at, platform::Clock::nowMs())
                            : QStringLiteral("…"),
                         TextRole::caption, bubble);
  time->setObjectName(QStringLiteral("chat_time"));
  time->setStyleSheet(QStringLiteral("color: %1;").arg(
      Theme::css(own && !failed ? QColor(0, 0, 0, 150) : colors::textFaint)));
  foot->addWidget(time);
  if (pending) {
    auto* ring = new BusyIndicator(bubble, 12, 1.5);
    ring->setObjectName(QStringLiteral("chat_pending"));
    // Own bubbles have a gold face on which a gold ring would vanish, so the ring is black there.
    // On the red tint of a failed message and on the other party's bubbles it is gold.
    ring->setColor(own && !failed ? QColor(Qt::black) : colors::gold);
    foot->addWidget(ring);
  }
  if (failed) {
    auto* icon = Theme::iconLabel(QStringLiteral("error_outline"), 14, colors::red, bubble);
    icon->setObjectName(QStringLiteral("chat_failed"));
    icon->setToolTip(QStringLiteral("Not sent"));
    foot->addWidget(icon);
  }
  column->addLayout(foot);
  return bubble;
}

QWidget* ChatPanel::_offerCard(const Json& message, double price, QWidget* parent) {
  const bool own = _logic->isOwn(message);
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("offerCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setStyleSheet(QStringLiteral("QFrame#offerCard { background: %1; border: 1px solid %2;"
                                     " border-radius: 14px; }")
                          .arg(Theme::css(colors::goldTint), Theme::css(faint(colors::gold, 110))));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(space::sm, space::sm, space::sm, space::sm);
  column->setSpacing(space::xs);
  auto* line = new QHBoxLayout;
  line->setSpacing(space::xs);
  line->addWidget(Theme::iconLabel(QStringLiteral("sell"), 18, colors::gold, card));
  auto* text = textLabel((own ? QStringLiteral("Your offer") : QStringLiteral("Offer")) +
                             QStringLiteral(": ") + fmt::pricePerCoin(price),
                         TextRole::bodyStrong, card);
  text->setObjectName(QStringLiteral("offer_text"));
  text->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
  line->addWidget(text, 1);
  column->addLayout(line);
  const auto agreed = _logic->agreedPrice();
  // The prices are compared exactly, as both are numbers read from messages of this thread. With
  // 950 agreed, every offer of 950 carries the mark, while an offer of 900 from the other party
  // still has its Accept button.
  if (agreed && *agreed == price) {
    auto* done = textLabel(QStringLiteral("✓ Agreed"), TextRole::bodyStrong, card);
    done->setObjectName(QStringLiteral("offer_agreed"));
    done->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::green)));
    column->addWidget(done);
  } else if (!own) {
    auto* accept = actionButton(QStringLiteral("Accept offer"), QStringLiteral("handshake"),
                                colors::gold, QStringLiteral("acceptOfferButton"), card, true);
    // The state is fixed when the card is built. That is why _refresh() counts a change of the
    // sending state as a reason to rebuild the rows.
    accept->setEnabled(!_logic->sending());
    // The price is copied into the handler, so a click accepts exactly the number this card shows,
    // even if newer offers have arrived below it.
    connect(accept, &QPushButton::clicked, _logic, [this, price] { _logic->acceptOffer(price); });
    column->addWidget(accept);
  }
  return card;
}

// Shows an acceptance the same way for both parties. The words come from this message alone;
// whether the price counts as agreed is decided by the logic's agreedPrice(), which is what the
// fill button follows.
QWidget* ChatPanel::_acceptCard(const Json& message, double price, QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("acceptCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setStyleSheet(QStringLiteral("QFrame#acceptCard { background: %1; border: 1px solid %2;"
                                     " border-radius: 14px; }")
                          .arg(Theme::css(faint(colors::green, 30)),
                               Theme::css(faint(colors::green, 110))));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(space::sm, space::sm, space::sm, space::sm);
  column->setSpacing(space::xxs);
  auto* line = new QHBoxLayout;
  line->setSpacing(space::xs);
  line->addWidget(Theme::iconLabel(QStringLiteral("handshake"), 18, colors::green, card));
  auto* text =
      textLabel(QStringLiteral("Agreed: ") + fmt::pricePerCoin(price), TextRole::bodyStrong, card);
  text->setObjectName(QStringLiteral("accept_text"));
  text->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::green)));
  line->addWidget(text, 1);
  column->addLayout(line);
  // Whether it reached the other side shows as on a bubble.
  const bool pending = json::getBool(message, "_pending");
  const bool failed = json::getBool(message, "_failed");
  // A delivered acceptance has no state line. If both flags are set, the failure is the one shown.
  if (pending || failed) {
    auto* state = textLabel(failed ? QStringLiteral("Not sent") : QStringLiteral("Sending…"),
                            TextRole::caption, card);
    state->setObjectName(failed ? QStringLiteral("chat_failed") : QStringLiteral("chat_pending"));
    state->setStyleSheet(QStringLiteral("color: %1;").arg(
        Theme::css(failed ? colors::red : colors::textFaint)));
    column->addWidget(state, 0, Qt::AlignRight);
  }
  return card;
}

void ChatPanel::_scrollToEnd(bool animated) {
  // Set at once and not in the delayed part, so that a range change arriving before the timer
  // already keeps the list at its end.
  _followEnd = true;
  // After the new rows have been laid out, so that the end is where they end.
  QPointer<ChatPanel> self(this);
  // The panel is the timer's context, so a panel deleted in the meantime cancels the call.
  QTimer::singleShot(0, this, [self, animated] {
    if (!self) return;
    QScrollBar* bar = self->_scroll->verticalScrollBar();
    // Gives the rows their new size now, so that the bar's maximum() below is measured with the
    // newest message included.
    self->_rows->adjustSize();
    // Two animations must not drive the same bar. Stopping the old one also deletes it, because it
    // was started with DeleteWhenStopped; for that reason `_glide` has to turn null by itself when
    // its animation goes.
    if (self->_glide) self->_glide->stop();
    if (!animated) {
      bar->setValue(bar->maximum());
      return;
    }
    // No start value is set, so the glide begins wherever the bar stands at that moment.
    self->_glide = new QPropertyAnimation(bar, "value", self);
    self->_glide->setDuration(int(kScrollGlide.count()));
    self->_glide->setEasingCurve(QEasingCurve::OutCubic);
    self->_glide->setEndValue(bar->maximum());
    self->_glide->start(QAbstractAnimation::DeleteWhenStopped);
  });
}

void ChatPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Bubbles keep their share of the width.
  for (int i = 0; i < _rowsColumn->count(); ++i) {
    QWidget* row = _rowsColumn->itemAt(i)->widget();
    // The first item of the column is the stretch that pushes few messages down. It has no widget
    // and is passed over; the same holds for the stretch inside each row.
    if (!row || !row->layout()) continue;
    for (int j = 0; j < row->layout()->count(); ++j) {
      if (QWidget* inner = row->layout()->itemAt(j)->widget()) _fitEntry(inner);
    }
  }
}

Sheet* ChatPanel::open(QWidget* over, ChatArgs args, ExchangeServices services) {
  // The fetch starts in the panel's constructor, before the sheet exists; replies find the panel
  // already connected.
  auto* panel = new ChatPanel(new ExchangeChatLogic(std::move(args), std::move(services)));
  Sheet* sheet = Sheet::open(over, panel);
  sheet->setBackground(kChatBackground);
  sheet->setMaxWidth(kChatSheetWidth);
  // Not kept in a variable: the panel is its parent and deletes it.
  new FollowHeight(panel, modalHostFor(over), kChatHeight);
  QPointer<Sheet> guard(sheet);
  // The panel knows nothing of its sheet and only asks to be closed, after a fill for example. The
  // same signal can therefore mean something else to another owner of the panel.
  connect(panel, &ChatPanel::closeRequested, sheet, [guard] {
    if (guard) guard->finish(ModalLayer::kDismissed);
  });
  // Comes last, when the input is already part of the opened sheet.
  panel->_input->setFocus();
  return sheet;
}

// ---- the inbox

InboxPanel::InboxPanel(SellerInboxLogic* logic, QWidget* parent) : QWidget(parent), _logic(logic) {
  // As in the chat, the panel becomes the owner of the logic it is given.
  _logic->setParent(this);
  setObjectName(QStringLiteral("exchange_inbox"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xs);
  QHBoxLayout* headRow = nullptr;
  auto* head = header(QStringLiteral("forum"), QStringLiteral("Negotiation inbox"), this,
                      &headRow);
  _unread = new Chip(QString(), colors::tealSoft, head);
  _unread->setObjectName(QStringLiteral("inboxUnread"));
  headRow->addWidget(_unread, 0, Qt::AlignVCenter);
  headRow->addStretch(1);
  auto* refresh = iconButton(head, QStringLiteral("refresh"), QStringLiteral("inboxRefresh"),
                             QStringLiteral("Refresh"), 20);
  headRow->addWidget(refresh);
  column->addWidget(head);
  auto* subtitle =
      textLabel(QStringLiteral("Buyers negotiating on this order"), TextRole::secondary, this);
  subtitle->setObjectName(QStringLiteral("inbox_subtitle"));
  column->addWidget(subtitle);
  column->addWidget(divider(this));

  // The pages have the same numbers as in the chat: 0 loading, 1 empty, 2 failed, 3 the threads.
  _body = new QStackedWidget(this);
  auto* busy = new BusyView(_body);
  busy->setObjectName(QStringLiteral("inbox_loading"));
  _body->addWidget(busy);
  _empty = new EmptyView(_body);
  _empty->setObjectName(QStringLiteral("inbox_empty"));
  _empty->set(QStringLiteral("forum"), QStringLiteral("No buyers yet"),
              QStringLiteral("When a buyer messages you about this order, their thread appears "
                             "here."));
  _body->addWidget(_empty);
  _error = failurePage(_body, QStringLiteral("inbox_error"),
                       QStringLiteral("The buyers' threads could not be fetched"));
  _rows = new QWidget;
  _rows->setObjectName(QStringLiteral("inbox_rows"));
  _rowsColumn = new QVBoxLayout(_rows);
  _rowsColumn->setContentsMargins(0, 0, space::xs, 0);
  _rowsColumn->setSpacing(space::xxs);
  _body->addWidget(bareScroll(QStringLiteral("inbox_threads"), _body, _rows));
  column->addWidget(_body, 1);

  connect(refresh, &QPushButton::clicked, _logic, &SellerInboxLogic::load);
  connect(_error, &ErrorBanner::retry, _logic, &SellerInboxLogic::load);
  connect(_logic, &SellerInboxLogic::changed, this, &InboxPanel::_refresh);
  // Connected first, then loaded, then drawn once, so the loading page shows from the start and no
  // answer is missed.
  _logic->load();
  _refresh();
}

// Redraws the cards so that the chosen one gets its gold edge. It does not emit threadChosen(), so
// openThread() can call it in answer to that signal without starting a loop.
void InboxPanel::setChosen(const QString& buyerId) {
  _chosen = buyerId;
  _refresh();
}

void InboxPanel::_refresh() {
  // The count is brought up to date before the early returns below, so it is right on every page.
  const int unread = _logic->totalUnread();
  _unread->setText(QString::number(unread) + QStringLiteral(" new"));
  _unread->setVisible(unread > 0);
  // Unlike the chat, a reload replaces the list with the loading page even if threads were on
  // show.
  if (_logic->loading()) {
    _body->setCurrentIndex(0);
    return;
  }
  // Tested before the empty list: after a failed fetch the list may be empty too, and "No buyers
  // yet" would then be untrue.
  if (!_logic->error().isEmpty()) {
    _error->setMessage(_logic->error());
    _body->setCurrentIndex(2);
    return;
  }
  if (_logic->threads().empty()) {
    _body->setCurrentIndex(1);
    return;
  }
  clearLayout(_rowsColumn);
  // One reading of the clock serves all rows, so the ages within a list are measured from the same
  // moment.
  const qint64 now = platform::Clock::nowMs();
  for (const auto& thread : _logic->threads()) {
    _rowsColumn->addWidget(_threadCard(threadView(thread, now), _rows));
  }
  // Takes the height left over, so a few cards stay at the top instead of spreading out.
  _rowsColumn->addStretch(1);
  _body->setCurrentIndex(3);
}

QWidget* InboxPanel::_threadCard(const ThreadView& v, QWidget* parent) {
  // The name is also used as a selector in the style below, where a space would end it: a buyer
  // "ab cd" gives "inboxThread_ab_cd". The replacement works on a copy, and the real ID stays in
  // the buyerId property and the tooltip.
  const QString name = QStringLiteral("inboxThread_") + QString(v.buyerId).replace(
                                                            QLatin1Char(' '), QLatin1Char('_'));
  // The cast is unchecked, so cardButton() has to keep returning a RowButton.
  auto* card = static_cast<RowButton*>(cardButton(name, parent, 72));
  const bool unread = v.unread > 0;
  // With nobody chosen `_chosen` is empty; the first test keeps a thread with an empty buyer ID
  // from looking chosen then.
  const bool chosen = !_chosen.isEmpty() && _chosen == v.buyerId;
  // The gold edge of the chosen thread wins over the one for unread messages; unread ones still
  // show in the bold preview and the badge.
  const QColor edge = chosen ? colors::gold
                             : unread ? faint(colors::tealSoft, 90) : faint(Qt::white, 13);
  // Added after the style the card already has, so the other rules stay and only the border colour
  // is replaced.
  card->setStyleSheet(card->styleSheet() +
                      QStringLiteral("QPushButton#%1 { border-color: %2; }")
                          .arg(name, Theme::css(edge)));
  card->setProperty("buyerId", v.buyerId);
  card->setToolTip(v.buyerId);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(space::sm, space::sm, space::sm, space::sm);
  row->setSpacing(space::sm);
  auto* avatar = textLabel(v.letters, TextRole::bodyStrong, card);
  avatar->setObjectName(QStringLiteral("thread_avatar"));
  avatar->setFixedSize(40, 40);
  avatar->setAlignment(Qt::AlignCenter);
  avatar->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 20px;")
                            .arg(Theme::css(colors::gold), Theme::css(colors::goldTint)));
  row->addWidget(avatar, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* first = new QHBoxLayout;
  first->setSpacing(space::xs);
  auto* who = new ElidedLabel(1, card);
  who->setObjectName(QStringLiteral("thread_buyer"));
  who->setFullText(v.shortBuyer);
  Theme::setRole(who, TextRole::bodyStrong);
  first->addWidget(who, 1);
  auto* age = textLabel(v.age, TextRole::caption, card);
  age->setObjectName(QStringLiteral("thread_age"));
  first->addWidget(age);
  texts->addLayout(first);
  auto* preview = new ElidedLabel(1, card);
  preview->setObjectName(QStringLiteral("thread_preview"));
  preview->setFullText(v.preview);
  Theme::setRole(preview, TextRole::body);
  preview->setStyleSheet(unread ? QStringLiteral("color: %1; font-weight: 600;")
                                      .arg(Theme::css(colors::text))
                                : QStringLiteral("color: %1;").arg(Theme::css(colors::textFaint)));
  texts->addWidget(preview);
  auto* third = new QHBoxLayout;
  third->setSpacing(space::xxs);
  third->addWidget(Theme::iconLabel(QStringLiteral("shield"), 14, colors::green, card));
  auto* rep = textLabel(v.reputation, TextRole::caption, card);
  rep->setObjectName(QStringLiteral("thread_reputation"));
  rep->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::green)));
  third->addWidget(rep);
  third->addStretch(1);
  texts->addLayout(third);
  row->addLayout(texts, 1);
  if (unread) {
    auto* badge = textLabel(QString::number(v.unread), TextRole::caption, card);
    badge->setObjectName(QStringLiteral("thread_unread"));
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedSize(24, 24);
    badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 12px;"
                                        " font-weight: 700;")
                             .arg(Theme::css(colors::textOnAccent), Theme::css(colors::tealSoft)));
    row->addWidget(badge, 0, Qt::AlignVCenter);
  }
  // The whole card acts as one button, so the widgets on it must not keep clicks for themselves.
  // findChildren() sees only what exists now, so this has to follow the last child, the badge.
  for (auto* child : card->findChildren<QWidget*>()) passClicks(child);
  // `v` refers to a temporary that _refresh() makes for this call. The handler runs long after
  // that, so it needs its own copy of the ID.
  const QString buyer = v.buyerId;
  connect(card, &QPushButton::clicked, this, [this, buyer] { Q_EMIT threadChosen(buyer); });
  return card;
}

Sheet* InboxPanel::open(QWidget* over, ExchangeLogic* market, const QString& orderId) {
  QWidget* host = modalHostFor(over);
  auto* inbox = new InboxPanel(new SellerInboxLogic(orderId, market->services()));
  QPointer<ExchangeLogic> owner(market);
  // The layout is chosen once, by the host's width at the time of opening. Resizing the window
  // later changes the height of the sheet but does not switch between one column and two.
  if (host->width() >= kSideBySideFrom) {
    // A pattern for the chats to come: the order and the seller are fixed, and openThread() fills
    // in the empty counterparty for each buyer.
    ChatArgs args{orderId, market->myId(), QString(), true};
    auto* both = new NegotiationPanel(inbox, args, market->services());
    Sheet* sheet = Sheet::open(over, both);
    sheet->setBackground(kChatBackground);
    sheet->setMaxWidth(kSideBySideWidth);
    new FollowHeight(both, host, kInboxHeight);
    QPointer<Sheet> guard(sheet);
    // The panels use services that came from the market, so the sheet is closed when the market
    // goes away.
    connect(market, &QObject::destroyed, sheet, [guard] {
      if (guard) guard->finish(ModalLayer::kDismissed);
    });
    return sheet;
  }
  Sheet* sheet = Sheet::open(over, inbox);
  sheet->setBackground(kChatBackground);
  new FollowHeight(inbox, host, kInboxHeight);
  QPointer<Sheet> guard(sheet);
  // `orderId` is the caller's reference and may be gone when a buyer is chosen, so the handler
  // keeps a copy.
  const QString order = orderId;
  // One sheet at a time: the inbox goes, then the buyer's thread opens in its place.
  connect(inbox, &InboxPanel::threadChosen, sheet, [guard, owner, order](const QString& buyer) {
    if (guard) guard->finish(ModalLayer::kDismissed);
    // The new chat is opened by the market and not by this sheet, which has just been finished. If
    // the market no longer exists, the inbox closes and nothing follows.
    if (owner) owner->openChat(buyer, order, true);
  });
  connect(market, &QObject::destroyed, sheet, [guard] {
    if (guard) guard->finish(ModalLayer::kDismissed);
  });
  return sheet;
}

// ---- side by side

NegotiationPanel::NegotiationPanel(InboxPanel* inbox, ChatArgs args, ExchangeServices services,
                                   QWidget* parent)
    : QWidget(parent), _inbox(inbox), _args(std::move(args)), _services(std::move(services)) {
  setObjectName(QStringLiteral("exchange_negotiation"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(space::lg);
  // The inbox was made without a parent in open() and belongs to this panel from now on.
  _inbox->setParent(this);
  _inbox->setFixedWidth(kInboxColumn);
  row->addWidget(_inbox);
  auto* line = new QFrame(this);
  line->setFixedWidth(1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(Theme::css(colors::divider)));
  row->addWidget(line);
  _side = new QStackedWidget(this);
  auto* hint = new EmptyView(_side);
  hint->setObjectName(QStringLiteral("negotiation_hint"));
  hint->set(QStringLiteral("chat_bubble_outline"), QStringLiteral("Choose a buyer"),
            QStringLiteral("Their messages, offers and your answers show here."));
  _side->addWidget(hint);
  row->addWidget(_side, 1);
  // With no buyer to choose, the list beside says so; the hint would contradict it. Once a
  // thread is open the hint is a page under it and stays hidden: shown, it would lie over the
  // thread's messages.
  const auto hintOnlyWithBuyers = [hint, side = _side, logic = _inbox->logic()] {
    // While the first list loads the hint is visible. If the list then comes back empty or failed,
    // both conditions fail and it is hidden, so only the column on the left speaks.
    hint->setVisible(side->currentWidget() == hint &&
                     (logic->loading() || !logic->threads().empty()));
  };
  connect(_inbox->logic(), &SellerInboxLogic::changed, hint, hintOnlyWithBuyers);
  // The inbox began loading in its own constructor, before this connection existed, so the state
  // is checked once by hand.
  hintOnlyWithBuyers();
  connect(_inbox, &InboxPanel::threadChosen, this, &NegotiationPanel::openThread);
}

// Replaces the chat on the right with the thread of another buyer. Only one chat exists at a time;
// text typed but not sent in the old one goes with it.
void NegotiationPanel::openThread(const QString& buyerId) {
  if (buyerId.isEmpty()) return;
  // Choosing the open thread again does nothing, so a second click on its card loses neither the
  // typed text nor the place in the list.
  if (_chat && _chat->logic()->args().counterpartyId == buyerId) return;
  if (_chat) {
    // Taking a page out of the stack does not delete it, so that is done separately, and only once
    // control is back in the event loop. The old logic is a child of the old panel and goes with
    // it.
    _side->removeWidget(_chat);
    _chat->deleteLater();
  }
  // Works on a copy, so `_args` stays without a counterparty and can serve the next buyer.
  ChatArgs args = _args;
  args.counterpartyId = buyerId;
  _chat = new ChatPanel(new ExchangeChatLogic(args, _services), _side);
  _side->addWidget(_chat);
  // Adding a page to a stack that already has one does not bring it to the front, so it is chosen
  // here.
  _side->setCurrentWidget(_chat);
  _inbox->setChosen(buyerId);
  // Fetching the thread marks its messages read on the node; the inbox says so at once.
  const auto read = [inbox = QPointer<InboxPanel>(_inbox), chat = _chat, buyerId] {
    // Only a fetch that has ended without an error counts as reading. While it runs, or after it
    // failed, the inbox keeps its unread count.
    if (inbox && chat && !chat->logic()->loading() && chat->logic()->loadError().isEmpty()) {
      inbox->logic()->markRead(buyerId);
    }
  };
  // Runs on each later change as well, so a message that arrives while its thread is open is
  // marked read too. The inbox is the context, so the connection ends with it.
  connect(_chat->logic(), &ExchangeChatLogic::changed, _inbox, read);
  // Covers a thread that is already there when the connection is made; otherwise the test inside
  // fails and the next changed() does the work.
  read();
  _chat->input()->setFocus();
}

}  // namespace mox::screens::exchange
