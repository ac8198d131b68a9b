/*
 * Shows the node's switch, its reach settings and its live state, and passes what the user does to
 * the node logic. The heading, switch and description are made once, while everything below them
 * is one widget that is discarded and built anew on each change signal. Its content depends on the
 * logic's flags: nothing, a spinner, the settings of a stopped node or the state of a running one.
 * Between rebuilds a timer refreshes just the state line. The logic holds the real values, so
 * controls are filled from it and set back to it after a click.
 */
#include "node/full_node_card.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStylePainter>
#include <QVBoxLayout>

#include "discovery/relay_entry.h"
#include "node/node_format.h"
#include "node/node_status_logic.h"
#include "node/node_widgets.h"
#include "node/tailscale_panel.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/format.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/switch.h"

namespace mox::screens {

using namespace mox::ui;
using nodeui::text;
using sdk::ReachMode;

namespace {

constexpr int kOutputChars = 110;

// The position of a label is the numeric value of its ReachMode: _buildStopped casts the mode to
// an index and the chosen index back to a mode. A reordered list or enum would select the wrong
// mode without any error.
const QStringList& reachLabels() {
  static const QStringList labels{QStringLiteral("Automatic (router / circuit-relay)"),
                                  QStringLiteral("Tailscale Funnel (free, no port-forward)"),
                                  QStringLiteral("Static IP / port-forward")};
  return labels;
}

// A drop-down whose chosen label, wider than the box on a narrow window, ends in "…" rather
// than being cut mid-word, and is whole in the tool-tip.
class ElidingComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  // Draws the frame and the label in two steps so that the text can be shortened in between. Only
  // the style option's copy is changed, so currentText() still returns the full label. As this
  // runs on every paint, the cut and the tool-tip follow the width of the box.
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    const QString whole = option.currentText;
    // elidedText returns its input unchanged when it fits, so comparing the two strings afterwards
    // tells whether anything was cut. A label that fits clears the tool-tip.
    option.currentText = fontMetrics().elidedText(whole, Qt::ElideRight, field.width());
    setToolTip(option.currentText == whole ? QString() : whole);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
  }
};

}  // namespace

// Makes the fixed parts, connects the signals and ends with a first _rebuild. That call must stay
// last, as _rebuild uses _switch and _description without checking them.
FullNodeCard::FullNodeCard(NodeStatusLogic* logic, QWidget* parent)
    : Card(parent), _logic(logic) {
  setObjectName(QStringLiteral("fullNodeCard"));
  body()->setContentsMargins(space::lg, space::md, space::lg, space::md);
  body()->setSpacing(space::sm);

  auto* heading = new QHBoxLayout;
  heading->setSpacing(space::sm);
  heading->addWidget(Theme::iconLabel(QStringLiteral("dns"), 22, colors::gold, this));
  heading->addWidget(text(QStringLiteral("Full Node"), TextRole::title, this));
  heading->addStretch(1);
  _switch = new Switch(this);
  _switch->setObjectName(QStringLiteral("fullNodeSwitch"));
  heading->addWidget(_switch);
  body()->addLayout(heading);
  connect(_switch, &Switch::clicked, this, [this](bool on) {
    _logic->toggleFullNode(on);
    // The switch shows whether the node runs, not the click: a start that fails leaves it off.
    _switch->setChecked(_logic->nodeRunning());
  });

  _description = text(QString(), TextRole::secondary, this, true);
  _description->setObjectName(QStringLiteral("fullNodeDescription"));
  body()->addWidget(_description);

  connect(_logic, &NodeStatusLogic::changed, this, &FullNodeCard::_rebuild);
  // The stopped block can contain the Tailscale panel, so a change there goes through the same
  // full rebuild as a change of the node.
  connect(_logic->tailscale(), &TailscalePanelLogic::changed, this, &FullNodeCard::_rebuild);
  connect(_logic->tailscale(), &TailscalePanelLogic::notice, this,
          [this](const QString& message, bool failure) {
            QWidget* host = modalHostFor(this);
            Notice::show(host ? host : window(), message, std::chrono::seconds(4),
                         failure ? Notice::Kind::error : Notice::Kind::info);
          });
  // Only the interval is set here; _buildRunning starts the timer once there are state labels to
  // refresh.
  _ticker.setInterval(1000);
  connect(&_ticker, &QTimer::timeout, this, &FullNodeCard::_tick);
  _rebuild();
}

// Handles the release of the mouse on the text beside the start-on-login box. click() emits the
// same clicked signal as a press on the box itself, so both ways run the same handler, and
// returning true ends the event here. Both pointers are QPointers, which turn null when a rebuild
// deletes the widgets.
bool FullNodeCard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _autostartText && _autostart && event->type() == QEvent::MouseButtonRelease) {
    _autostart->click();
    return true;
  }
  return Card::eventFilter(watched, event);
}

QString FullNodeCard::stateLineText() const {
  return _stateText ? _stateText->text() : QString();
}

// Brings the whole card in line with the logic: first the switch and description, then a new
// details widget in place of the old one. Repeated calls are harmless to the layout, because the
// previous block is taken out before another is added.
void FullNodeCard::_rebuild() {
  const bool running = _logic->nodeRunning();
  const bool available = _logic->nodeAvailable();
  _switch->setChecked(running);
  _switch->setEnabled(available && !_logic->switching());

  if (running) {
    _description->setText(QStringLiteral(
        "This computer is serving the MOX network. Keep it on continuously (≥21 days) to earn "
        "the monthly operator payout — credited to your wallet."));
  } else if (available) {
    _description->setText(QStringLiteral(
        "Turn ON to run a full MOX node here — join the mesh, serve citizens (circuit-relay if "
        "behind NAT), and earn the operator payout. Sealed to your wallet."));
  } else {
    _description->setText(QStringLiteral("The bundled node is not present in this dev build; it "
                                         "ships with the installed app."));
  }

  if (_details) {
    // Its controls may be the ones whose signal is being handled: gone later, hidden now.
    _details->hide();
    // Deletion waits for the event loop, so the old block must leave the layout now or it would
    // still have a place there beside its successor. The null pointer matters for the return below
    // that builds no new block.
    body()->removeWidget(_details);
    _details->deleteLater();
    _details = nullptr;
  }
  // Stopped for every outcome; only the running block starts it again, so no ticks arrive while
  // the node is off or switching.
  _ticker.stop();
  // A node that runs although none is bundled still gets its block, while its switch stays
  // disabled. Only when it is neither running nor available does the card end at the description.
  if (!available && !running) return;
  _details = new QWidget(this);
  auto* column = new QVBoxLayout(_details);
  column->setContentsMargins(0, space::xs, 0, 0);
  column->setSpacing(space::sm);
  body()->addWidget(_details);
  // Checked before the running flag, so during a switch neither the settings nor the live state
  // can be seen or used.
  if (_logic->switching()) {
    auto* waiting = new QHBoxLayout;
    waiting->setSpacing(space::sm);
    auto* spinner = new BusyIndicator(_details, 20, 2);
    spinner->setObjectName(QStringLiteral("fullNodeBusy"));
    waiting->addWidget(spinner);
    waiting->addWidget(text(QStringLiteral("Starting the node…"), TextRole::secondary, _details));
    waiting->addStretch(1);
    column->addLayout(waiting);
    return;
  }
  if (running) {
    _buildRunning(column);
  } else {
    _buildStopped(column);
  }
}

// Fills the block for a node that is off. The host field and the Tailscale block depend on the
// mode read here, so after another mode is chosen they appear or go with the next rebuild.
void FullNodeCard::_buildStopped(QVBoxLayout* column) {
  column->addWidget(text(QStringLiteral("How citizens reach this node"), TextRole::caption,
                         _details));
  _modes = new ElidingComboBox(_details);
  _modes->setObjectName(QStringLiteral("fullNodeReachMode"));
  _modes->addItems(reachLabels());
  // The longest label must not hold the card wider than a narrow window.
  _modes->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  _modes->setMinimumContentsLength(12);
  _modes->setCurrentIndex(static_cast<int>(_logic->reachMode()));
  // activated fires for a choice by the user and not for setCurrentIndex, so filling the box never
  // writes to the logic. A negative index, meaning no item, falls back to Auto.
  connect(_modes, &QComboBox::activated, this, [this](int index) {
    _logic->setReachMode(index < 0 ? ReachMode::Auto : static_cast<ReachMode>(index));
  });
  column->addWidget(_modes);

  if (_logic->reachMode() == ReachMode::StaticHost) {
    _host = new QLineEdit(_details);
    _host->setObjectName(QStringLiteral("fullNodeStaticHost"));
    _host->setPlaceholderText(QStringLiteral("public host or IP[:port], e.g. 203.0.113.5:443"));
    // Set before textChanged is connected, since that signal also fires for text set by code and
    // would send the stored host straight back to the logic.
    _host->setText(_logic->staticHost());
    connect(_host, &QLineEdit::textChanged, this,
            [this](const QString& value) { _logic->setStaticHost(value); });
    column->addWidget(_host);
  }

  if (_logic->reachMode() == ReachMode::Tailscale) {
    if (auto* block = TailscaleBlock::make(_logic->tailscale(), _details)) {
      column->addWidget(block);
    }
  }

  // Depends on the approval link alone and not on the selected mode, so the step stays visible for
  // as long as the logic holds a link.
  if (!_logic->funnelEnableUrl().isEmpty()) {
    column->addWidget(text(QStringLiteral("One more step: Tailscale needs a single click to turn "
                                          "on Funnel (free). Tap below, approve in your browser, "
                                          "then switch the node ON again."),
                           TextRole::body, _details, true));
    auto* approve = new QPushButton(QStringLiteral("Enable Tailscale Funnel"), _details);
    approve->setObjectName(QStringLiteral("fullNodeEnableFunnel"));
    Theme::setRole(approve, ButtonRole::outlined);
    connect(approve, &QPushButton::clicked, _logic, &NodeStatusLogic::openFunnelApproval);
    column->addWidget(approve, 0, Qt::AlignLeft);
  }

  // The box and its text apart, so that the text wraps on a narrow window; a click on the text
  // counts as a click on the box.
  auto* loginRow = new QHBoxLayout;
  loginRow->setSpacing(space::xs);
  _autostart = new QCheckBox(_details);
  _autostart->setObjectName(QStringLiteral("fullNodeAutostart"));
  _autostart->setChecked(_logic->autostart());
  connect(_autostart, &QCheckBox::clicked, this, [this](bool enable) {
    _logic->toggleAutostart(enable);
    // Reads back what was really stored: if enabling fails and autostart() is still false, the box
    // returns to unchecked. setChecked does not emit clicked, so this cannot loop.
    _autostart->setChecked(_logic->autostart());
  });
  loginRow->addWidget(_autostart, 0, Qt::AlignTop);
  auto* loginText = text(QStringLiteral("Start on login (keep the 21-day uptime streak)"),
                         TextRole::body, _details, true);
  loginText->installEventFilter(this);
  _autostartText = loginText;
  loginRow->addWidget(loginText, 1);
  column->addLayout(loginRow);
}

// Fills the block for a running node. The state icon, text and note start empty and belong to
// _tick; the route, name, addresses and output are written once and change only with the next
// rebuild.
void FullNodeCard::_buildRunning(QVBoxLayout* column) {
  if (_logic->nodeExternal()) {
    auto* external = new Chip(QStringLiteral("EXTERNAL"), colors::gold, _details);
    external->setObjectName(QStringLiteral("fullNodeExternal"));
    column->addWidget(external, 0, Qt::AlignLeft);
    column->addWidget(text(QStringLiteral("This node was started outside the app. The app cannot "
                                          "read its output or stop it: switching off only stops "
                                          "the app from starting its own node."),
                           TextRole::secondary, _details, true));
  }
  auto* stateRow = new QHBoxLayout;
  stateRow->setSpacing(space::xs);
  _stateIcon = Theme::iconLabel(QString(), 18, colors::teal, _details);
  stateRow->addWidget(_stateIcon, 0, Qt::AlignTop);
  _stateText = text(QString(), TextRole::bodyStrong, _details, true);
  _stateText->setObjectName(QStringLiteral("fullNodeState"));
  stateRow->addWidget(_stateText, 1);
  column->addLayout(stateRow);
  _stateNote = text(QString(), TextRole::caption, _details, true);
  column->addWidget(_stateNote);

  const QString route = nodefmt::routeLabel(_logic->nodeRoute());
  // routeLabel gives an empty text for an empty method, so the row is left out until a route is
  // known.
  if (!route.isEmpty()) {
    column->addWidget(text(QStringLiteral("Route: ") + route, TextRole::body, _details, true));
  }
  if (!_logic->nodeId().isEmpty()) {
    column->addWidget(text(QStringLiteral("This node: ") + sdk::relayNickname(_logic->nodeId()),
                           TextRole::body, _details));
  }
  column->addWidget(text(QStringLiteral("Operator dashboard: ") + _logic->dashboardUrl(),
                         TextRole::secondary, _details, true));
  if (!_logic->publicHost().isEmpty()) {
    column->addWidget(text(QStringLiteral("Reachable at: ") + _logic->publicHost(),
                           TextRole::body, _details, true));
  }
  // About two lines of the card: a long line is cut with an ellipsis, not clipped.
  const QString output = _logic->nodeOutput().isEmpty()
                             ? QStringLiteral("starting…")
                             : ui::fmt::shortenEnd(_logic->nodeOutput(), kOutputChars);
  auto* last = text(output, TextRole::mono, _details, true);
  last->setObjectName(QStringLiteral("fullNodeOutput"));
  column->addWidget(last);
  // The timer's first tick comes a full second after start, so this direct call keeps the state
  // line from being blank until then.
  _tick();
  _ticker.start();
}

// Reads the state line afresh, which keeps the uptime moving without a rebuild. The icon, text and
// note are created together and die with the same parent, so one null check covers the three. An
// empty note is hidden so that it takes no room.
void FullNodeCard::_tick() {
  if (!_stateText) return;
  const auto line = _logic->stateLine();
  _stateIcon->setText(line.icon);
  nodeui::setColor(_stateIcon, line.color);
  _stateText->setText(line.text);
  nodeui::setColor(_stateText, line.color);
  _stateNote->setText(line.note);
  _stateNote->setVisible(!line.note.isEmpty());
}

}  // namespace mox::screens
