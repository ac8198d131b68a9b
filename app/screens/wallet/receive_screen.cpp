/*
 * Draws the receive page and passes what the citizen does on to `ReceiveLogic`. The constructor
 * builds both pages once, then connects the logic's signals; from there a click or key calls the
 * logic, the logic emits `changed`, and `_refresh` writes its state into the widgets and rebuilds
 * the history rows. The page holds no copy of that state, apart from the text being typed in the
 * form. Its width decides whether the pages stand side by side or take turns under the tabs, so
 * the layout is worked out again on a resize as well as on a refresh.
 */
#include "wallet/receive_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QTabBar>
#include <QVBoxLayout>

#include "ui_kit/banner.h"
#include "ui_kit/format.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/qr_code.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;
using sdk::PaymentRequest;

namespace {

// An icon over a label; the highlighted one in gold.
QPushButton* actionTile(const QString& icon, const QString& text, const QString& name,
                        bool highlighted, QWidget* parent) {
  const QColor tone = highlighted ? colors::gold : colors::textSecondary;
  auto* tile = new RowButton(parent);
  tile->setObjectName(name);
  tile->setCursor(Qt::PointingHandCursor);
  // The order of the arguments matters: the first call fills %1 to %3 together, and the later ones
  // take the lowest number left, so the radius lands in %4 and the hover colour in %5. The rules
  // select by object name, which is why the name is set on the tile first.
  tile->setStyleSheet(QStringLiteral("QPushButton#%1 { background: %2; border: 1px solid %3;"
                                     " border-radius: %4px; padding: 0; }"
                                     "QPushButton#%1:hover { background: %5; }")
                          .arg(name, Theme::css(colors::surface),
                               Theme::css(highlighted ? colors::gold : colors::border))
                          .arg(radius::control)
                          .arg(Theme::css(colors::raised)));
  auto* column = new QVBoxLayout(tile);
  column->setContentsMargins(space::xs, space::sm, space::xs, space::sm);
  column->setSpacing(space::xxs);
  auto* glyph = Theme::iconLabel(icon, 22, tone, tile);
  glyph->setAlignment(Qt::AlignCenter);
  // The icon and the label lie on top of the button, so both are made to let the click through to
  // it.
  passClicks(glyph);
  column->addWidget(glyph, 0, Qt::AlignHCenter);
  auto* label = textLabel(text, TextRole::caption, tile);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(tone)));
  passClicks(label);
  column->addWidget(label);
  return tile;
}

struct StatusLook {
  QString text;
  QColor color;
};

// Goes by the stored status word. A word other than "paid" or "expired", an unknown one included,
// gets the pending look.
StatusLook statusOf(const PaymentRequest& r) {
  if (r.status == QLatin1String("paid")) return {QStringLiteral("Paid"), colors::green};
  if (r.status == QLatin1String("expired")) return {QStringLiteral("Expired"), colors::textFaint};
  return {QStringLiteral("Pending"), colors::gold};
}

}  // namespace

// The desktop's way to share is the clipboard plus a short notice; another `Share` can be handed
// to the constructor in its place.
ReceiveMoxScreen::Share ReceiveMoxScreen::desktopShare() {
  return [](QWidget* from, const QString& text) {
    Notice::copied(from, text, QStringLiteral("Share text copied — paste it anywhere"));
  };
}

// The page takes ownership of `logic` by becoming its parent. With a null `logic` it makes its own
// for `ownId`; otherwise `ownId` goes unused, and the ID shown and copied is the one the logic
// holds.
ReceiveMoxScreen::ReceiveMoxScreen(const QString& ownId, ReceiveLogic* logic, Share share,
                                   QWidget* parent)
    : QWidget(parent), _logic(logic ? logic : new ReceiveLogic(ownId)), _share(std::move(share)) {
  _logic->setParent(this);
  setObjectName(QStringLiteral("receive_page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("Receive MOX"), true, this);
  connect(bar, &AppBar::backRequested, this, &ReceiveMoxScreen::backRequested);
  column->addWidget(bar);
  _tabBar = new QTabBar(this);
  _tabBar->setObjectName(QStringLiteral("receive_tabs"));
  _tabBar->addTab(QStringLiteral("QR Code"));
  _tabBar->addTab(QStringLiteral("New Request"));
  _tabBar->setExpanding(true);
  _tabBar->setDrawBase(false);
  _tabBar->setStyleSheet(
      QStringLiteral("QTabBar::tab { background: transparent; color: %1; padding: 10px 18px;"
                     " border: none; border-bottom: 2px solid transparent; font-weight: 600; }"
                     "QTabBar::tab:selected { color: %2; border-bottom: 2px solid %2; }")
          .arg(Theme::css(colors::textSecondary), Theme::css(colors::gold)));
  // The tabs line up with the page's centred column (and its inner margin), not the window's
  // edges.
  _tabRow = centredRow(_tabBar, kWalletPageWidth, this, space::md);
  column->addWidget(_tabRow);
  // The two tabs' pages: one at a time under the tabs, or side by side on a wide page (the tabs
  // then have nothing to choose and go).
  _pages = new QWidget(this);
  _pages->setObjectName(QStringLiteral("receive_pages"));
  auto* pagesRow = new QHBoxLayout(_pages);
  pagesRow->setContentsMargins(0, 0, 0, 0);
  pagesRow->setSpacing(0);
  // Four items go into this row, and `_placePages` addresses the outer two by index: 0 is the left
  // stretch, 1 and 2 are the pages, 3 is the right stretch. Adding or moving an item here means
  // changing those indexes too.
  pagesRow->addStretch(0);
  _qrPage = _buildQrTab();
  _createPage = _buildCreateTab();
  // With 100 against at most 1 for a side, the pages claim 200 of 202 shares, so the sides get
  // noticeable room just when the pages have reached their maximum width.
  pagesRow->addWidget(_qrPage, 100);
  pagesRow->addWidget(_createPage, 100);
  pagesRow->addStretch(0);
  column->addWidget(_pages, 1);
  // Connected after the tabs were added, because a QTabBar emits `currentChanged` when it gets its
  // first tab. Connected earlier, that signal would set a logic that starts on the form back to
  // the QR tab.
  connect(_tabBar, &QTabBar::currentChanged, _logic, &ReceiveLogic::setTab);

  connect(_logic, &ReceiveLogic::changed, this, &ReceiveMoxScreen::_refresh);
  // The fields are emptied on success alone; after a mistyped amount or a failed creation the text
  // stays for another try.
  connect(_logic, &ReceiveLogic::requestCreated, this, [this] {
    _amount->clear();
    _memoField->clear();
  });
  connect(_logic, &ReceiveLogic::notice, this,
          [this](const QStringList& lines, int ms, bool success) {
            // The notice goes to the modal host if there is one, else to the page itself. One or
            // two lines arrive as a list and are joined into a single text.
            QWidget* host = modalHostFor(this);
            Notice::show(host ? host : this, lines.join('\n'), std::chrono::milliseconds(ms),
                         success ? Notice::Kind::success : Notice::Kind::info);
          });
  // The first refresh fills the widgets from the logic's present state, since no `changed` has
  // come yet. The history load starts after the connections are in place, so its `changed` redraws
  // the page even if it finishes at once.
  _refresh();
  _logic->loadHistory();
}

// Builds the widgets of the QR page without their changing content: the banner, badge, memo, QR
// code and history get their text and visibility from `_refresh`, which must run once before the
// page is shown.
QWidget* ReceiveMoxScreen::_buildQrTab() {
  auto scroll = centredScroll(this, QStringLiteral("receive_qr_tab"), kWalletPageWidth);
  QWidget* content = scroll.content;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(space::md, space::md, space::md, space::lg);
  column->setSpacing(space::md);

  _paidBanner = new QFrame(content);
  _paidBanner->setObjectName(QStringLiteral("receive_paid_banner"));
  // The rule names the frame by its ID because QLabel is a QFrame too, and a plain QFrame rule
  // would draw the border around the text and icon inside. An alpha of 30 out of 255 makes the
  // green fill about 12 percent opaque.
  _paidBanner->setStyleSheet(QStringLiteral("QFrame#receive_paid_banner { background: %1;"
                                            " border: 1px solid %2; border-radius: %3px; }")
                                 .arg(Theme::css(QColor(0x3D, 0xD6, 0x8C, 30)),
                                      Theme::css(colors::green))
                                 .arg(radius::control));
  auto* paidRow = new QHBoxLayout(_paidBanner);
  paidRow->setContentsMargins(space::md, space::sm, space::md, space::sm);
  paidRow->addWidget(Theme::iconLabel(QStringLiteral("check_circle"), 20, colors::green,
                                      _paidBanner));
  auto* paidText = textLabel(QStringLiteral("Payment received!"), TextRole::bodyStrong,
                             _paidBanner);
  paidText->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::green)));
  paidRow->addWidget(paidText, 1);
  column->addWidget(_paidBanner);

  auto* card = new Card(content);
  card->setObjectName(QStringLiteral("receive_qr_card"));
  auto* body = card->body();
  body->setSpacing(space::sm);
  _badge = new QWidget(card);
  auto* badgeRow = new QHBoxLayout(_badge);
  badgeRow->setContentsMargins(0, 0, 0, 0);
  badgeRow->addWidget(Theme::iconLabel(QStringLiteral("receipt"), 18, colors::gold, _badge));
  _badgeText = textLabel(QString(), TextRole::bodyStrong, _badge);
  _badgeText->setObjectName(QStringLiteral("receive_badge"));
  _badgeText->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
  _badgeText->setWordWrap(true);
  badgeRow->addWidget(_badgeText, 1);
  // Closing the badge drops the active request from view but does not delete it: the stored
  // request stays in the history, and tapping its row can bring it back while it is pending.
  auto* plain = iconButton(_badge, QStringLiteral("close"), QStringLiteral("receive_plain_qr"),
                           QStringLiteral("Show my plain address"), 18);
  connect(plain, &QPushButton::clicked, _logic, &ReceiveLogic::showPlainQr);
  badgeRow->addWidget(plain);
  body->addWidget(_badge);
  _memo = textLabel(QString(), TextRole::secondary, card);
  _memo->setObjectName(QStringLiteral("receive_memo"));
  _memo->setWordWrap(true);
  _memo->setAlignment(Qt::AlignHCenter);
  body->addWidget(_memo);
  _qr = new QrCodeView(card);
  body->addWidget(_qr, 0, Qt::AlignHCenter);

  auto* idBox = new RowButton(card);
  idBox->setObjectName(QStringLiteral("receive_copy_id"));
  idBox->setCursor(Qt::PointingHandCursor);
  idBox->setToolTip(QStringLiteral("Copy your Quendal ID"));
  idBox->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
  auto* idRow = new QHBoxLayout(idBox);
  idRow->setContentsMargins(0, 0, 0, 0);
  idRow->setSpacing(space::xs);
  idRow->addStretch(1);
  // The label shows the ID as formatted for display, while the click below copies the full ID from
  // the logic.
  auto* id = textLabel(fmt::idPicker(_logic->ownId()), TextRole::mono, idBox);
  passClicks(id);
  idRow->addWidget(id);
  auto* copyIcon = Theme::iconLabel(QStringLiteral("content_copy"), 16, colors::teal, idBox);
  passClicks(copyIcon);
  idRow->addWidget(copyIcon);
  idRow->addStretch(1);
  connect(idBox, &QPushButton::clicked, this, [this] {
    Notice::copied(this, _logic->ownId(), QStringLiteral("Quendal ID copied"));
  });
  body->addWidget(idBox);
  column->addWidget(card);

  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(space::sm);
  auto* copy = actionTile(QStringLiteral("link"), QStringLiteral("Copy Link"),
                          QStringLiteral("receive_copy_link"), false, content);
  // The link is read at the moment of the click, so it matches the QR code on show: the active
  // request if there is one, the plain address otherwise.
  connect(copy, &QPushButton::clicked, this, [this] {
    Notice::copied(this, _logic->qrData(), QStringLiteral("Payment link copied"));
  });
  auto* share = actionTile(QStringLiteral("share"), QStringLiteral("Share"),
                           QStringLiteral("receive_share"), false, content);
  connect(share, &QPushButton::clicked, this, [this] { _share(this, _logic->shareText()); });
  _requestTile = actionTile(QStringLiteral("request_quote"), QStringLiteral("Request"),
                            QStringLiteral("receive_request"), true, content);
  // The tab is set in the wide layout as well, though nothing seems to change there: if the page
  // is narrowed later, the form is the page that stays visible.
  connect(_requestTile, &QPushButton::clicked, this, [this] {
    _logic->setTab(ReceiveLogic::newRequestTab);
    // Side by side the form is already shown: the amount is where to go.
    if (sideBySide()) _amount->setFocus();
  });
  tiles->addWidget(copy, 1);
  tiles->addWidget(share, 1);
  tiles->addWidget(_requestTile, 1);
  column->addLayout(tiles);

  // The heading and the rows share one widget, so an empty history hides both with a single call.
  _historyBlock = new QWidget(content);
  auto* history = new QVBoxLayout(_historyBlock);
  history->setContentsMargins(0, space::xs, 0, 0);
  history->setSpacing(space::xs);
  auto* heading = textLabel(QStringLiteral("RECENT REQUESTS"), TextRole::caption, _historyBlock);
  heading->setStyleSheet(QStringLiteral("color: %1; letter-spacing: 1px;")
                             .arg(Theme::css(colors::goldDeep)));
  history->addWidget(heading);
  _historyRows = new QVBoxLayout;
  _historyRows->setSpacing(space::xs);
  history->addLayout(_historyRows);
  column->addWidget(_historyBlock);
  column->addStretch(1);
  return scroll.scroll;
}

// Builds the form. It has two places for errors: one under the amount for what was typed there,
// and one under the memo for a request that could not be made. `_refresh` fills at most one of
// them at a time.
QWidget* ReceiveMoxScreen::_buildCreateTab() {
  auto scroll = centredScroll(this, QStringLiteral("receive_create_tab"), kWalletPageWidth);
  QWidget* content = scroll.content;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(space::md, space::md, space::md, space::lg);
  column->setSpacing(space::xs);
  auto* info = new QFrame(content);
  info->setObjectName(QStringLiteral("receive_info"));
  info->setStyleSheet(QStringLiteral("QFrame#receive_info { background: %1; border-radius: %2px; }")
                          .arg(Theme::css(colors::tealTint))
                          .arg(radius::control));
  auto* infoRow = new QHBoxLayout(info);
  infoRow->setContentsMargins(space::md, space::sm, space::md, space::sm);
  infoRow->addWidget(Theme::iconLabel(QStringLiteral("info_outline"), 18, colors::teal, info), 0,
                     Qt::AlignTop);
  auto* infoText = textLabel(
      QStringLiteral("Create a payment request to share a QR code or link that pre-fills the "
                     "exact amount and memo for your payer. You'll be notified when payment "
                     "arrives."),
      TextRole::body, info);
  infoText->setWordWrap(true);
  infoRow->addWidget(infoText, 1);
  column->addWidget(info);
  column->addSpacing(space::sm);

  column->addWidget(textLabel(QStringLiteral("AMOUNT (MOX)"), TextRole::caption, content));
  auto* amountRow = new QHBoxLayout;
  _amount = new QLineEdit(content);
  _amount->setObjectName(QStringLiteral("receive_amount"));
  _amount->setPlaceholderText(QStringLiteral("0.000000  (leave blank for any amount)"));
  amountRow->addWidget(_amount, 1);
  amountRow->addWidget(textLabel(QStringLiteral("MOX"), TextRole::bodyStrong, content));
  column->addLayout(amountRow);
  // A mistyped amount is said under the amount, not under the memo.
  _amountError = fieldError(QStringLiteral("receive_amount_error"), content);
  column->addWidget(_amountError);
  column->addSpacing(space::xs);
  column->addWidget(textLabel(QStringLiteral("MEMO"), TextRole::caption, content));
  _memoField = new QLineEdit(content);
  _memoField->setObjectName(QStringLiteral("receive_memo_field"));
  _memoField->setPlaceholderText(QStringLiteral("e.g. Lunch on Friday, Rent May, Invoice #42"));
  // The limit of 80 also stands in the counter's first text and in its format below, so the three
  // must change together. QLineEdit cuts longer pasted text to this length.
  _memoField->setMaxLength(80);
  column->addWidget(_memoField);
  auto* counter = textLabel(QStringLiteral("0/80"), TextRole::caption, content);
  counter->setAlignment(Qt::AlignRight);
  // Clearing the field after a successful request also fires `textChanged`, which brings the
  // counter back to 0/80 without further code.
  connect(_memoField, &QLineEdit::textChanged, counter,
          [counter](const QString& text) { counter->setText(QStringLiteral("%1/80").arg(text.size())); });
  column->addWidget(counter);
  _error = textLabel(QString(), TextRole::body, content);
  _error->setObjectName(QStringLiteral("receive_error"));
  _error->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::red)));
  _error->setWordWrap(true);
  column->addWidget(_error);

  _generate = new BusyButton(QStringLiteral("qr_code"), QStringLiteral("Generate QR"),
                             QStringLiteral("receive_generate"), content);
  // The texts go over as typed; trimming and checking are left to the logic, which answers through
  // `changed`.
  connect(_generate, &QPushButton::clicked, this,
          [this] { _logic->createRequest(_amount->text(), _memoField->text()); });
  // Enter goes through the button's own click, so it takes the same path as the mouse and does
  // nothing while the button is disabled.
  connect(_amount, &QLineEdit::returnPressed, _generate, &QPushButton::click);
  column->addSpacing(space::sm);
  column->addWidget(_generate);
  column->addStretch(1);
  return scroll.scroll;
}

// Measures this page, not the window, and the limit itself already counts as wide.
bool ReceiveMoxScreen::sideBySide() const {
  return width() >= kWalletTwoColumnsFrom;
}

void ReceiveMoxScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _placePages();
}

// Can be called at any time once the pages exist, and gives the same result when repeated. The
// cast holds because the constructor gives `_pages` a QHBoxLayout.
void ReceiveMoxScreen::_placePages() {
  const bool both = sideBySide();
  _tabRow->setVisible(!both);
  auto* row = static_cast<QHBoxLayout*>(_pages->layout());
  // Side by side the pages keep their reading width and the room left goes to the sides.
  row->setStretch(0, both ? 1 : 0);
  row->setStretch(3, both ? 1 : 0);
  for (QWidget* page : {_qrPage, _createPage}) {
    // In the narrow layout the cap must be lifted again, or a page narrowed from the wide layout
    // would keep its old limit; there the scroll area's own centring sets the reading width.
    page->setMaximumWidth(both ? kWalletPageWidth : QWIDGETSIZE_MAX);
  }
  // Tab 0 shows the QR page and any other value the form, so one page is visible in the narrow
  // layout whatever the tab number.
  _qrPage->setVisible(both || _logic->tab() == 0);
  _createPage->setVisible(both || _logic->tab() != 0);
}

// Sets each widget anew from the logic without asking what changed, so it must cover both the
// shown and the hidden case of whatever it touches.
void ReceiveMoxScreen::_refresh() {
  const ReceiveLogic& l = *_logic;
  // Here the tab bar follows the logic. Without the block, moving it would emit `currentChanged`
  // and call `setTab` as though the citizen had chosen the tab.
  _tabBar->blockSignals(true);
  _tabBar->setCurrentIndex(l.tab());
  _tabBar->blockSignals(false);
  _placePages();
  _paidBanner->setVisible(l.paidBanner());
  const auto& active = l.active();
  _badge->setVisible(active.has_value());
  _badgeText->setText(QStringLiteral("Payment Request  ·  ") + l.qrLabel());
  const QString memo = active ? active->memo : QString();
  // The label is hidden for an empty memo, which would otherwise appear as a bare pair of
  // quotation marks.
  _memo->setVisible(!memo.isEmpty());
  _memo->setText(QStringLiteral("\"%1\"").arg(memo));
  _qr->setText(l.qrData());
  // While a request is on show its tile for making another is hidden; closing the badge, or the
  // payment itself, brings it back.
  _requestTile->setVisible(!active.has_value());
  // `errorOnAmount` picks the label. "Enter a valid amount (or leave blank)" appears under the
  // amount and leaves the lower label empty; a message from a failed creation does the reverse.
  showFieldError(_amountError, l.errorOnAmount() ? l.error() : QString());
  _error->setVisible(!l.error().isEmpty() && !l.errorOnAmount());
  _error->setText(l.errorOnAmount() ? QString() : l.error());
  _generate->setBusy(l.creating(), QStringLiteral("Creating…"));
  _redrawHistory();
}

// Throws the old rows away and builds new ones, up to the ten that `shownHistory` returns. Object
// names carry the position in the list, not the request, so `receive_request_0` may stand for
// another request after a reload.
void ReceiveMoxScreen::_redrawHistory() {
  clearLayout(_historyRows);
  const auto shown = _logic->shownHistory();
  _historyBlock->setVisible(!shown.empty());
  for (size_t i = 0; i < shown.size(); ++i) {
    const PaymentRequest& r = shown[i];
    const StatusLook look = statusOf(r);
    auto* row = cardButton(QStringLiteral("receive_request_%1").arg(i), _historyBlock);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(space::sm, space::xs, space::xs, space::xs);
    line->setSpacing(space::sm);
    const QString icon = r.isPaid()      ? QStringLiteral("check_circle")
                         : r.isExpired() ? QStringLiteral("cancel")
                                         : QStringLiteral("hourglass_empty");
    auto* glyph = Theme::iconLabel(icon, 20, look.color, row);
    passClicks(glyph);
    line->addWidget(glyph);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* amount = textLabel(ReceiveLogic::rowAmount(r.amountSeeds), TextRole::bodyStrong, row);
    passClicks(amount);
    texts->addWidget(amount);
    if (!r.memo.isEmpty()) {
      auto* memo = new ElidedLabel(1, row);
      memo->setFullText(r.memo);
      Theme::setRole(memo, TextRole::secondary);
      passClicks(memo);
      texts->addWidget(memo);
    }
    auto* age = textLabel(_logic->rowAge(r), TextRole::caption, row);
    passClicks(age);
    texts->addWidget(age);
    line->addLayout(texts, 1);
    auto* chip = new Chip(look.text, look.color, row);
    passClicks(chip);
    line->addWidget(chip);
    // A row that is neither pending nor expired, such as a paid one, gets no remove button. The
    // index in its name matches that of the row.
    if (r.isPending() || r.isExpired()) {
      auto* remove = iconButton(row, QStringLiteral("close"),
                                QStringLiteral("receive_request_remove_%1").arg(i),
                                QStringLiteral("Remove this request"), 18);
      // `r` refers into the local list, which is gone when the click comes; capturing it by value
      // gives the handler its own copy. The same holds for the row's handler below.
      connect(remove, &QPushButton::clicked, _logic, [this, r] { _logic->cancelRequest(r); });
      line->addWidget(remove);
    }
    // Rows of paid or expired requests are clickable too, but `select` returns without a change
    // for them.
    connect(row, &QPushButton::clicked, _logic, [this, r] { _logic->select(r); });
    _historyRows->addWidget(row);
  }
}

}  // namespace mox::screens
