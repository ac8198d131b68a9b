#include "node/relay_pool_screen.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "node/node_widgets.h"
#include "platform/clock.h"
#include "ui_kit/format.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"

namespace mox::screens {

using namespace mox::ui;
using nodeui::text;

namespace {

constexpr int kMaxContentWidth = 720;
// A page this wide sets the node cards two by two, up to the wider width.
constexpr int kTwoColumnsFrom = 1000;
constexpr int kWideContentWidth = 1160;

QColor pingColor(qint64 ms) {
  if (ms < 100) return colors::green;
  if (ms < 300) return colors::amber;
  return colors::red;
}

// "2026-03-07": local date, the year unpadded.
QString formatDate(qint64 ms) {
  const QDate date = QDateTime::fromMSecsSinceEpoch(ms).date();
  return QStringLiteral("%1-%2-%3")
      .arg(date.year())
      .arg(date.month(), 2, 10, QLatin1Char('0'))
      .arg(date.day(), 2, 10, QLatin1Char('0'));
}

}  // namespace

RelayPoolScreen::RelayPoolScreen(RelayPoolServices services, QWidget* parent)
    : QWidget(parent), _logic(new RelayPoolLogic(std::move(services), this)) {
  setObjectName(QStringLiteral("relay_pool_page"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("Relay Pool"), true, this);
  connect(bar, &AppBar::backRequested, this, &RelayPoolScreen::backRequested);
  auto* own = bar->addAction(QStringLiteral("dns"), QStringLiteral("relayPoolCustomNode"),
                             QStringLiteral("Connect to my node"));
  connect(own, &QPushButton::clicked, this, [this] { showCustomNodeDialog(); });
  auto* refresh = bar->addAction(QStringLiteral("refresh"), QStringLiteral("relayPoolRefresh"),
                                 QStringLiteral("Refresh"));
  connect(refresh, &QPushButton::clicked, this, [this] { _logic->fetch(); });
  outer->addWidget(bar);

  _states = new StateStack(this);
  _states->setObjectName(QStringLiteral("relayPoolStates"));
  connect(_states, &StateStack::retry, this, [this] { _logic->fetch(); });
  outer->addWidget(_states, 1);
  const auto page = centredScroll(this, QStringLiteral("relayPoolScroll"), kMaxContentWidth);
  page.centre->setContentsMargins(space::lg, space::md, space::lg, space::lg);
  _list = page.content;
  auto* column = new QVBoxLayout(_list);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::md);
  _states->setContent(page.scroll);

  connect(_logic, &RelayPoolLogic::changed, this, &RelayPoolScreen::_redraw);
  connect(_logic, &RelayPoolLogic::notice, this, [this](const QString& message) {
    QWidget* host = modalHostFor(this);
    Notice::show(host ? host : this, message);
  });
  connect(_logic, &RelayPoolLogic::outcome, this, [this](const RelayPoolLogic::Outcome& result) {
    Dialog::open(this, {result.title, result.text, QStringLiteral("OK"), {}, false});
  });
  _redraw();
  _logic->fetch();
}

void RelayPoolScreen::_redraw() {
  if (_logic->loading() || _logic->reconnecting()) {
    _states->showLoading(_logic->reconnecting() ? QStringLiteral("Reconnecting…")
                                                : QStringLiteral("Loading relay pool…"));
    return;
  }
  if (_logic->error()) {
    _states->showError(QStringLiteral("Could not load relay pool"), *_logic->error());
    return;
  }
  const auto& relays = _logic->relays();
  if (relays.empty()) {
    _states->showEmpty(QStringLiteral("signal_wifi_off"), QStringLiteral("No relay nodes found"),
                       QStringLiteral("Refresh to look again"));
    return;
  }
  auto* column = static_cast<QVBoxLayout*>(_list->layout());
  while (QLayoutItem* item = column->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // Summary: the session's state and the count.
  auto* summary = new QWidget(_list);
  auto* line = new QHBoxLayout(summary);
  // The count keeps clear of the window's edge (and the scroll bar) on a narrow window, where
  // the cards below run almost to it.
  line->setContentsMargins(0, 0, space::xs, 0);
  const bool connected = _logic->isConnected();
  auto* pill = new Chip(connected ? QStringLiteral("Relay Connected")
                                  : QStringLiteral("Relay Offline"),
                        connected ? colors::green : colors::red, summary);
  pill->setObjectName(QStringLiteral("relayPoolSummary"));
  line->addWidget(pill);
  line->addStretch(1);
  const int count = static_cast<int>(relays.size());
  auto* total = text(QStringLiteral("%1 node%2").arg(count).arg(count == 1 ? "" : "s"),
                     TextRole::secondary, summary);
  total->setObjectName(QStringLiteral("relayPoolCount"));
  line->addWidget(total);
  column->addWidget(summary);
  _columns = width() >= kTwoColumnsFrom ? 2 : 1;
  _list->setMaximumWidth(_columns == 2 ? kWideContentWidth : kMaxContentWidth);
  auto* cards = new QWidget(_list);
  cards->setObjectName(QStringLiteral("relayPoolCards"));
  auto* grid = new QGridLayout(cards);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(space::md);
  for (size_t i = 0; i < relays.size(); ++i) {
    const int at = static_cast<int>(i);
    grid->addWidget(_card(relays[i], cards), at / _columns, at % _columns, Qt::AlignTop);
  }
  for (int c = 0; c < _columns; ++c) grid->setColumnStretch(c, 1);
  column->addWidget(cards);
  const QString updated = fmt::lastUpdated(_logic->lastUpdatedMs(), platform::Clock::nowMs());
  if (!updated.isEmpty()) {
    auto* last = text(updated, TextRole::caption, _list);
    last->setObjectName(QStringLiteral("relayPoolUpdated"));
    last->setAlignment(Qt::AlignHCenter);
    column->addWidget(last);
  }
  column->addStretch(1);
  _states->showContent();
}

void RelayPoolScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int columns = width() >= kTwoColumnsFrom ? 2 : 1;
  if (columns != _columns && !_logic->relays().empty()) _redraw();
}

QWidget* RelayPoolScreen::_card(const sdk::RelayEntry& entry, QWidget* parent) {
  const bool onIt = _logic->carriesSession(entry);
  const auto ping = _logic->pingOf(entry);
  auto* card = new Card(parent);
  card->setObjectName(onIt ? QStringLiteral("relayCardCurrent") : QStringLiteral("relayCard"));
  if (onIt) {
    QColor tint = colors::green;
    tint.setAlpha(20);
    card->setStyleSheet(QStringLiteral("#relayCardCurrent { border: 1px solid %1; background: %2; }")
                            .arg(Theme::css(colors::green), Theme::css(tint)));
  }
  card->body()->setContentsMargins(space::lg, space::md, space::lg, space::md);
  card->body()->setSpacing(space::xs);

  auto* heading = new QWidget(card);
  auto* line = new QHBoxLayout(heading);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(space::sm);
  line->addWidget(Theme::iconLabel(QStringLiteral("cell_tower"), 24,
                                   onIt ? colors::green : colors::textSecondary, heading),
                  0, Qt::AlignTop);
  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  auto* name = text(entry.displayName(), TextRole::bodyStrong, heading);
  if (onIt) nodeui::setColor(name, colors::green);
  names->addWidget(name);
  auto* id = text(fmt::shortenEnd(entry.relayId, 28), TextRole::mono, heading);
  names->addWidget(id);
  line->addLayout(names, 1);
  auto* badges = new QVBoxLayout;
  badges->setSpacing(space::xxs);
  auto* state = new Chip(onIt ? QStringLiteral("Connected") : QStringLiteral("Peer"),
                         onIt ? colors::green : colors::textFaint, heading);
  state->setObjectName(QStringLiteral("relayCardState"));
  badges->addWidget(state, 0, Qt::AlignRight);
  if (onIt) badges->addWidget(new Chip(QStringLiteral("WSS"), colors::green, heading), 0,
                              Qt::AlignRight);
  if (ping) {
    badges->addWidget(new Chip(QStringLiteral("%1ms").arg(*ping), pingColor(*ping), heading), 0,
                      Qt::AlignRight);
  }
  line->addLayout(badges);
  card->body()->addWidget(heading);

  auto* divider = new QFrame(card);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(Theme::css(colors::divider)));
  card->body()->addWidget(divider);
  card->body()->addWidget(nodeui::infoRow(QStringLiteral("Node"), entry.displayName(), card));
  card->body()->addWidget(nodeui::infoRow(QStringLiteral("Relay ID"), entry.relayId, card, true));
  card->body()->addWidget(nodeui::infoRow(QStringLiteral("Endpoint"), QStringLiteral("[Protected]"),
                                          card));
  const QString fingerprint = _logic->fingerprintOf(entry);
  if (!fingerprint.isEmpty()) {
    auto* row = nodeui::infoRow(QStringLiteral("Fingerprint"),
                                RelayPoolLogic::fingerprintShort(fingerprint), card, true);
    row->setObjectName(QStringLiteral("relayCardFingerprint"));
    card->body()->addWidget(row);
  }
  card->body()->addWidget(nodeui::infoRow(QStringLiteral("Added"), formatDate(entry.addedAt), card));
  if (onIt) {
    card->body()->addWidget(nodeui::infoRow(QStringLiteral("Transport"),
                                            QStringLiteral("WebSocket TLS (WSS)"), card));
  }
  if (ping) {
    card->body()->addWidget(nodeui::infoRow(QStringLiteral("Ping"), QStringLiteral("%1ms").arg(*ping),
                                            card));
  }
  return card;
}

QLineEdit* RelayPoolScreen::showCustomNodeDialog() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("customNodeSheet"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(space::lg, space::md, space::lg, space::lg);
  column->setSpacing(space::sm);
  column->addWidget(text(QStringLiteral("Connect to my node"), TextRole::title, content));
  column->addWidget(text(QStringLiteral("Enter your node address (host, host:port, or "
                                        "wss://host). The app will connect to it first."),
                         TextRole::body, content, true));
  auto* field = new QLineEdit(RelayPoolLogic::customNode(), content);
  field->setObjectName(QStringLiteral("customNodeField"));
  field->setPlaceholderText(QStringLiteral("node.example.org"));
  column->addWidget(field);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* clear = new QPushButton(QStringLiteral("Clear"), content);
  clear->setObjectName(QStringLiteral("customNodeClear"));
  Theme::setRole(clear, ButtonRole::text);
  auto* save = new QPushButton(QStringLiteral("Save && connect"), content);
  save->setObjectName(QStringLiteral("customNodeSave"));
  Theme::setRole(save, ButtonRole::primary);
  actions->addWidget(clear);
  actions->addWidget(save);
  column->addLayout(actions);
  auto* sheet = Sheet::open(this, content);
  connect(save, &QPushButton::clicked, this, [this, sheet, field] {
    const QString typed = field->text();
    sheet->finish(Dialog::kConfirmed);
    _logic->saveCustomNode(typed);
  });
  connect(clear, &QPushButton::clicked, this, [this, sheet] {
    sheet->finish(ModalLayer::kDismissed);
    _logic->clearCustomNode();
  });
  field->setFocus();
  return field;
}

}  // namespace mox::screens
