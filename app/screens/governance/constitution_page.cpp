// The Constitution page: the value vote card, the nine protocols and the 24 settings. The rows
// are made once (the tables are fixed) and follow the logic's state, so a keyboard user keeps
// the focus and the typed value while counts and parameters change.

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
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

using namespace mox::ui;
using govui::tone::grey;
using govui::tone::lightBlue;
using govui::tone::orange;

namespace {

constexpr int kMaxWidth = 1400;
constexpr int kRowColumnWidth = 400;

// The map is built on the first call and kept for later ones. A tag without an entry gets the
// generic extension icon, so a new protocol still shows something.
QString protocolIcon(const QString& tag) {
  static const QHash<QString, QString> icons = {
      {QStringLiteral("mox_request"), QStringLiteral("link")},
      {QStringLiteral("mox_login"), QStringLiteral("login")},
      {QStringLiteral("mox_enclave"), QStringLiteral("forum")},
      {QStringLiteral("privacy_toggle"), QStringLiteral("visibility_off")},
      {QStringLiteral("relay_staking"), QStringLiteral("savings")},
      {QStringLiteral("merit_pool"), QStringLiteral("emoji_events")},
      {QStringLiteral("mox_escrow_api"), QStringLiteral("storefront")},
      {QStringLiteral("nfc_id"), QStringLiteral("nfc")},
      {QStringLiteral("exchange_network_fee"), QStringLiteral("swap_horiz")},
  };
  return icons.value(tag, QStringLiteral("extension"));
}

// Matches by substring, and the first hit in the table wins, so the order of the entries matters.
// A key holding both "release_" and "_poll_duration" gets verified_user, not timer, and
// "guardian_recovery" has to stay ahead of "guardian_", which would otherwise match first and give
// the shield. A key that matches nothing gets the tune icon.
QString settingIcon(const QString& key) {
  static const std::pair<const char*, const char*> icons[] = {
      {"release_", "verified_user"}, {"poll_retention", "inventory"},
      {"re_proposal", "event_repeat"}, {"petition_", "edit_note"},
      {"quorum", "groups"},          {"tx_fee", "payments"},
      {"_poll_duration", "timer"},   {"justice_", "gavel"},
      {"tx_retention", "history"},   {"issuance", "savings"},
      {"academy_", "school"},        {"guardian_recovery", "restore"},
      {"guardian_", "shield"},
  };
  for (const auto& [part, icon] : icons) {
    if (key.contains(QLatin1String(part))) return QString::fromUtf8(icon);
  }
  return QStringLiteral("tune");
}

// A compact button for a row.
QPushButton* rowButton(const QString& label, const QString& icon, const QString& objectName,
                       const QColor& color, QWidget* parent) {
  auto* b = govui::button(label, {}, ButtonRole::outlined, objectName, parent);
  b->setIcon(Theme::icon(icon, 16, color));
  // The border takes the text colour at alpha 150, so it looks fainter than the label. The
  // disabled rule names its own colours, because otherwise the row's accent would stay on a button
  // that cannot be pressed.
  b->setStyleSheet(QStringLiteral("QPushButton { min-height: 34px; padding: 0 14px; font-size: 13px;"
                                  " color: %1; border-color: %2; }"
                                  "QPushButton:disabled { color: %3; border-color: %4; }")
                       .arg(Theme::css(color),
                            Theme::css(QColor(color.red(), color.green(), color.blue(), 150)),
                            Theme::css(colors::textFaint), Theme::css(colors::border)));
  return b;
}

// The rule selects by object name, so the fill and border reach the card itself and not the labels
// and buttons inside it. The name passed in must therefore equal the widget's objectName, or the
// style has no effect. The first arg call fills %1 to %3 and the second fills the remaining %4.
QString cardStyle(const QString& name, const QColor& fill, const QColor& border) {
  return QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }")
      .arg(name, Theme::css(fill), Theme::css(border))
      .arg(radius::card);
}

}  // namespace

// Builds the value card, then one card per protocol and per setting, and keeps pointers to the
// parts that change in _protocols and _settings. Rows are stored in the order of the item tables,
// because _refresh later pairs row i with item i. The live state is left to _refresh, which runs
// once at the end and then on each change of the logic.
ConstitutionPage::ConstitutionPage(GovernanceLogic* logic, GovPageHooks hooks, QWidget* parent)
    : GovPage(parent), _logic(logic), _hooks(std::move(hooks)) {
  setObjectName(QStringLiteral("constitutionPage"));
  auto scroll = govui::pageScroll(this, QStringLiteral("constitutionList"), kMaxWidth);
  setList(scroll.scroll);  // before the list is filled (see ui::centredScroll)
  _scroll = scroll.scroll;
  auto* column = new QVBoxLayout(scroll.content);
  column->setContentsMargins(0, space::xs, 0, 0);
  column->setSpacing(space::sm);

  column->addWidget(_buildValueCard(scroll.content));

  column->addWidget(
      govui::sectionHeader(QStringLiteral("extension"), QStringLiteral("Pending Network Protocols"),
                           scroll.content));
  column->addWidget(govui::text(QStringLiteral("These protocols are awaiting citizen activation. "
                                               "Tap PROPOSE VOTE to start a 30-day governance "
                                               "poll."),
                                TextRole::secondary, scroll.content));
  auto* protocols = new govui::ColumnGrid(kRowColumnWidth, 3, scroll.content);
  protocols->setObjectName(QStringLiteral("constitutionProtocols"));
  // Empty arguments are enough here: the loop takes the tag, texts and switch key, while the state
  // is read in _refresh from the live parameters and open polls.
  for (const auto& item : gov::protocolItems({}, {})) {
    ProtocolRow row;
    row.tag = item.tag;
    const QString name = QStringLiteral("protocol_") + item.tag;
    row.card = govui::card(name, protocols);
    auto* body = govui::cardColumn(row.card);
    auto* head = new QHBoxLayout;
    head->setSpacing(space::sm);
    row.icon = Theme::iconLabel(protocolIcon(item.tag), 22, colors::gold, row.card);
    head->addWidget(row.icon, 0, Qt::AlignTop);
    auto* title = govui::text(item.title, TextRole::bodyStrong, row.card);
    head->addWidget(title, 1);
    row.chip = new Chip(QStringLiteral("DORMANT"), grey, row.card);
    row.chip->setObjectName(QStringLiteral("protocolState_") + item.tag);
    head->addWidget(row.chip, 0, Qt::AlignTop);
    body->addLayout(head);
    body->addWidget(govui::text(item.description, TextRole::secondary, row.card));
    auto* actions = new QHBoxLayout;
    actions->setSpacing(space::xs);
    row.propose = rowButton(QStringLiteral("PROPOSE VOTE"), QStringLiteral("how_to_vote"),
                            QStringLiteral("proposeVote_") + item.tag, colors::gold, row.card);
    row.petition = rowButton(QStringLiteral("PETITION TO DEACTIVATE"), QStringLiteral("edit"),
                             QStringLiteral("petitionDeactivate_") + item.tag, orange, row.card);
    // Stays hidden until _refresh finds that the proposal under way carries this row's tag.
    row.busy = new BusyIndicator(row.card, 18, 2);
    row.busy->setColor(colors::gold);
    row.busy->hide();
    actions->addWidget(row.propose);
    actions->addWidget(row.petition);
    actions->addWidget(row.busy);
    actions->addStretch(1);
    // Takes up the spare height, so the buttons sit at the bottom of the card even when its
    // description is shorter than its neighbour's.
    body->addStretch(1);
    body->addLayout(actions);
    // Copies for the click handlers below. The loop's item is a reference into a list that is gone
    // once the loop ends, while the handlers live as long as the page's connections.
    const QString tag = item.tag;
    const QString itemTitle = item.title;
    const QString switchKey = item.switchKey;
    // The handler keeps no result. What the user sees of the proposal comes through _refresh,
    // which reads proposing() and proposingTag() to disable the buttons and show the spinner.
    connect(row.propose, &QPushButton::clicked, this, [this, tag] {
      platform::Background::detach(_logic->proposeVote(tag), "GOVERNANCE");
    });
    connect(row.petition, &QPushButton::clicked, this, [this, switchKey, itemTitle] {
      // The hook may be left unset, and the click then does nothing. It gets the switch key, not
      // the tag that the vote button sends.
      if (_hooks.startPetition) _hooks.startPetition(switchKey, itemTitle);
    });
    protocols->add(row.card);
    // Stores a copy of the row. Its pointers stay good because the widgets belong to their Qt
    // parents, not to the row.
    _protocols.push_back(row);
  }
  column->addWidget(protocols);

  column->addWidget(govui::sectionHeader(QStringLiteral("tune"),
                                         QStringLiteral("Governance Settings"), scroll.content));
  column->addWidget(govui::text(QStringLiteral("These parameters control how governance itself "
                                               "works. Propose a change and citizens vote on the "
                                               "new value."),
                                TextRole::secondary, scroll.content));
  auto* settings = new govui::ColumnGrid(kRowColumnWidth, 3, scroll.content);
  settings->setObjectName(QStringLiteral("constitutionSettings"));
  // Same scheme as the protocols: fixed texts now, live values in _refresh. The card is a local
  // here because its style does not change with the state, so the row has no need to keep it.
  for (const auto& item : gov::settingItems({}, {})) {
    SettingRow row;
    row.key = item.key;
    auto* card = govui::card(QStringLiteral("setting_") + item.key, settings);
    auto* body = govui::cardColumn(card);
    auto* head = new QHBoxLayout;
    head->setSpacing(space::sm);
    head->addWidget(Theme::iconLabel(settingIcon(item.key), 22, colors::teal, card), 0,
                    Qt::AlignTop);
    head->addWidget(govui::text(item.title, TextRole::bodyStrong, card), 1);
    row.value = new Chip(QString(), colors::teal, card);
    row.value->setObjectName(QStringLiteral("settingValue_") + item.key);
    // Hidden while there is no value to show, so that no empty chip appears beside the title.
    row.value->hide();
    head->addWidget(row.value, 0, Qt::AlignTop);
    body->addLayout(head);
    body->addWidget(govui::text(item.description, TextRole::secondary, card));
    body->addStretch(1);
    // The icon and text share one widget, so _refresh can show or hide the whole notice with a
    // single call.
    row.voting = new QWidget(card);
    row.voting->setObjectName(QStringLiteral("settingVoting_") + item.key);
    auto* votingRow = new QHBoxLayout(row.voting);
    votingRow->setContentsMargins(0, space::xxs, 0, 0);
    votingRow->setSpacing(space::xs);
    votingRow->addWidget(Theme::iconLabel(QStringLiteral("ballot"), 18, lightBlue, row.voting));
    auto* votingText = govui::text(QStringLiteral("Governance vote in progress"),
                                   TextRole::bodyStrong, row.voting, false);
    votingText->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(lightBlue)));
    votingRow->addWidget(votingText);
    votingRow->addStretch(1);
    row.voting->hide();
    body->addWidget(row.voting);
    auto* actions = new QHBoxLayout;
    row.propose = rowButton(QStringLiteral("PROPOSE CHANGE"), QStringLiteral("how_to_vote"),
                            QStringLiteral("proposeChange_") + item.key, colors::gold, card);
    row.busy = new BusyIndicator(card, 18, 2);
    row.busy->setColor(colors::gold);
    row.busy->hide();
    actions->addWidget(row.propose);
    actions->addWidget(row.busy);
    actions->addStretch(1);
    body->addLayout(actions);
    // Copied for the same reason as the protocol's tag: the handler outlives the loop's item.
    const QString key = item.key;
    connect(row.propose, &QPushButton::clicked, this, [this, key] {
      platform::Background::detach(_logic->proposeParamChange(key), "GOVERNANCE");
    });
    settings->add(card);
    _settings.push_back(row);
  }
  column->addWidget(settings);
  column->addStretch(1);

  // Connected once all the rows and the value card exist, since _refresh uses their pointers
  // without checking them.
  connect(_logic, &GovernanceLogic::changed, this, &ConstitutionPage::_refresh);
  // Clearing needs a signal of its own. _refreshValueCard leaves the field alone while it has the
  // focus, and after a submit with Enter the focus is still there, so the old text would otherwise
  // remain.
  connect(_logic, &GovernanceLogic::valueInputCleared, this, [this] { _valueField->clear(); });
  // Shows the present state at once, without waiting for the logic's next change.
  _refresh();
}

// Creates the parts for every state of the card together and stores them in members;
// _refreshValueCard then picks which are visible. It has to run before the first _refresh, which
// writes to these members. The returned card is placed in the column by the constructor.
QWidget* ConstitutionPage::_buildValueCard(QWidget* parent) {
  auto* card = govui::card(QStringLiteral("valueCard"), parent, colors::gold);
  auto* body = govui::cardColumn(card);
  body->setSpacing(space::xs);

  auto* head = new QHBoxLayout;
  head->setSpacing(space::xs);
  head->addWidget(Theme::iconLabel(QStringLiteral("trending_up"), 22, colors::gold, card));
  head->addWidget(govui::text(QStringLiteral("MOX Value Voting"), TextRole::title, card), 1);
  _valueBusy = new BusyIndicator(card, 18, 2);
  _valueBusy->setObjectName(QStringLiteral("valueLoading"));
  _valueBusy->setColor(colors::gold);
  head->addWidget(_valueBusy);
  _epoch = govui::text(QString(), TextRole::caption, card, false);
  _epoch->setObjectName(QStringLiteral("valueEpoch"));
  head->addWidget(_epoch);
  body->addLayout(head);

  _rate = govui::text(QString(), TextRole::bodyStrong, card, false);
  _rate->setObjectName(QStringLiteral("valueRate"));
  body->addWidget(_rate);

  auto* progressRow = new QHBoxLayout;
  _progress = govui::text(QString(), TextRole::secondary, card);
  _progress->setObjectName(QStringLiteral("valueProgress"));
  _percent = govui::text(QString(), TextRole::bodyStrong, card, false);
  _percent->setObjectName(QStringLiteral("valuePercent"));
  progressRow->addWidget(_progress, 1);
  progressRow->addWidget(_percent);
  body->addLayout(progressRow);
  _progressBar = new govui::ShareBar(card, 8);
  _progressBar->setObjectName(QStringLiteral("valueProgressBar"));
  body->addWidget(_progressBar);

  _connect = govui::text(QStringLiteral("Connect to a relay to participate in MOX value voting."),
                         TextRole::secondary, card);
  _connect->setObjectName(QStringLiteral("valueConnect"));
  body->addWidget(_connect);

  // Holds the label, field, button and error message together, so they disappear as one when the
  // user is not connected or already has a proposal.
  _proposeBox = new QWidget(card);
  auto* propose = new QVBoxLayout(_proposeBox);
  propose->setContentsMargins(0, space::xs, 0, 0);
  propose->setSpacing(space::xs);
  propose->addWidget(govui::fieldLabel(QStringLiteral("Propose a USD value for MOX:"), _proposeBox));
  auto* entry = new QHBoxLayout;
  entry->setSpacing(space::sm);
  _valueField = new QLineEdit(_proposeBox);
  _valueField->setObjectName(QStringLiteral("valueInput"));
  _valueField->setPlaceholderText(QStringLiteral("e.g. 0.50"));
  _valueField->addAction(Theme::icon(QStringLiteral("attach_money"), 18, colors::textSecondary),
                         QLineEdit::LeadingPosition);
  // A hint for on-screen keyboards. It does not limit what a physical keyboard can enter, so the
  // text passed to the logic may be something other than a number.
  _valueField->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  _valueField->setMaximumWidth(320);
  entry->addWidget(_valueField, 1);
  auto* submit = govui::button(QStringLiteral("Submit"), {}, ButtonRole::primary,
                               QStringLiteral("valueSubmit"), _proposeBox);
  entry->addWidget(submit);
  entry->addStretch(0);
  propose->addLayout(entry);
  _valueError = ui::fieldError(QStringLiteral("valueError"), _proposeBox);
  propose->addWidget(_valueError);
  body->addWidget(_proposeBox);
  // textEdited fires on the user's own edits and not on setText, so the text that
  // _refreshValueCard writes into the field is not sent back to the logic as new input.
  connect(_valueField, &QLineEdit::textEdited, _logic, &GovernanceLogic::setValueInput);
  // Shared by Enter and the Submit button. The field's text is handed over first because
  // submitValueProposal takes no argument and so depends on what the logic holds; this way it
  // holds exactly what the field shows at that moment.
  const auto send = [this] {
    _logic->setValueInput(_valueField->text());
    platform::Background::detach(_logic->submitValueProposal(), "GOVERNANCE");
  };
  connect(_valueField, &QLineEdit::returnPressed, this, send);
  connect(submit, &QPushButton::clicked, this, send);

  _mineBox = new QFrame(card);
  // This name is also the selector in the style set next, so the two must change together.
  _mineBox->setObjectName(QStringLiteral("valueMine"));
  _mineBox->setStyleSheet(cardStyle(QStringLiteral("valueMine"), colors::tealTint, colors::green));
  auto* mine = new QHBoxLayout(_mineBox);
  mine->setContentsMargins(space::sm, space::sm, space::sm, space::sm);
  mine->addWidget(Theme::iconLabel(QStringLiteral("check_circle"), 20, colors::green, _mineBox));
  _mine = govui::text(QString(), TextRole::bodyStrong, _mineBox, false);
  _mine->setObjectName(QStringLiteral("valueMineText"));
  mine->addWidget(_mine, 1);
  body->addWidget(_mineBox);
  return card;
}

// Derives the whole card from the value status and the loading flag. Exactly one of three parts is
// visible: the connect hint without a connection, the entry box when connected with no proposal of
// one's own, or the box with one's own proposal when there is one.
void ConstitutionPage::_refreshValueCard() {
  const auto card = gov::ValueCard::from(_logic->valueStatus(), _logic->loadingValue());
  _valueBusy->setVisible(card.loading);
  // The epoch gives way to the spinner during a load, and stays hidden when there is no text for
  // it.
  _epoch->setVisible(!card.loading && !card.epoch.isEmpty());
  _epoch->setText(card.epoch);
  _rate->setVisible(card.rate.has_value());
  // Without a rate this leaves just the prefix, which is not seen because the line above has
  // hidden the label.
  _rate->setText(QStringLiteral("Current rate: ") + card.rate.value_or(QString()));
  _progress->setText(card.progressText);
  _percent->setText(card.percent);
  // The bar turns green from 1.0 upwards; at 0.99 it is still gold.
  _progressBar->set(card.progress, card.progress >= 1.0 ? colors::green : colors::gold);
  _connect->setVisible(!card.connected);
  _proposeBox->setVisible(card.connected && !card.mine);
  _mineBox->setVisible(card.connected && card.mine.has_value());
  _mine->setText(card.mine.value_or(QString()));
  // A refresh may arrive while the user is typing, and setText would move the cursor to the end
  // and could replace the text. The field is therefore brought in line with the logic only when it
  // lacks the focus, and left untouched when the two already agree.
  if (_valueField->text() != _logic->valueInput() && !_valueField->hasFocus()) {
    _valueField->setText(_logic->valueInput());
  }
  ui::showFieldError(_valueError, _logic->valueError());
}

// Runs on every change of the logic and brings the existing widgets up to date without creating
// any. The item lists are made again from the live parameters and the open polls.
void ConstitutionPage::_refresh() {
  _refreshValueCard();
  const auto protocols = gov::protocolItems(_logic->liveParams(), _logic->openPollTags());
  const bool proposing = _logic->proposing();
  // Rows and items are paired by position, so protocolItems must return the same order here as it
  // did in the constructor. Testing both sizes keeps the index valid should the lengths ever
  // differ.
  for (std::size_t i = 0; i < _protocols.size() && i < protocols.size(); ++i) {
    auto& row = _protocols[i];
    const auto& item = protocols[i];
    const int state = static_cast<int>(item.state);
    // Setting a style sheet makes Qt work out the widget's style again, so the chip, card and icon
    // are redone on a change of state and not at each refresh. The buttons below depend on more
    // than the state and are updated every time.
    if (state != row.state) {
      row.state = state;
      // The card's own name serves as the selector in cardStyle, so the new look applies to this
      // card alone.
      const QString name = row.card->objectName();
      switch (item.state) {
        case gov::ProtocolState::active:
          row.chip->setText(QStringLiteral("ACTIVE"));
          row.chip->setColor(colors::green);
          // A green tint over the surface.
          row.card->setStyleSheet(cardStyle(name, QColor(0x0F, 0x2E, 0x35),
                                            QColor(colors::green.red(), colors::green.green(),
                                                   colors::green.blue(), 120)));
          break;
        case gov::ProtocolState::voting:
          row.chip->setText(QStringLiteral("VOTE IN PROGRESS"));
          row.chip->setColor(lightBlue);
          row.card->setStyleSheet(cardStyle(name, colors::surface, colors::border));
          break;
        case gov::ProtocolState::dormant:
          row.chip->setText(QStringLiteral("DORMANT"));
          row.chip->setColor(grey);
          row.card->setStyleSheet(cardStyle(name, colors::surface, colors::border));
          break;
      }
      // The new text may need another width, as from DORMANT to VOTE IN PROGRESS, so the layout is
      // told to ask for the chip's size again.
      row.chip->updateGeometry();
      row.icon->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(
          item.state == gov::ProtocolState::active ? colors::green : colors::gold)));
    }
    // An active protocol offers the petition and a dormant one the vote. While a vote is open
    // neither button shows, which leaves the chip to tell the state.
    row.petition->setVisible(item.state == gov::ProtocolState::active);
    row.petition->setEnabled(!_logic->creatingPetition());
    row.propose->setVisible(item.state == gov::ProtocolState::dormant);
    // One proposal under way disables the propose buttons of all protocols and settings, whichever
    // row started it.
    row.propose->setEnabled(!proposing);
    // The spinner marks the row that started the proposal. For example, with proposingTag() at
    // "nfc_id" every propose button is disabled, but the spinner turns on the nfc_id card alone.
    row.busy->setVisible(proposing && _logic->proposingTag() == item.tag);
  }
  // Settings are paired by position like the protocols, but have no stored state to compare: texts
  // and visibility are simply set again each time.
  const auto settings = gov::settingItems(_logic->liveParams(), _logic->openPollTags());
  for (std::size_t i = 0; i < _settings.size() && i < settings.size(); ++i) {
    auto& row = _settings[i];
    const auto& item = settings[i];
    row.value->setText(item.chip);
    // An empty chip text means there is no value to show, and the chip is hidden.
    row.value->setVisible(!item.chip.isEmpty());
    row.value->updateGeometry();
    // The notice and the propose button take turns, so no second change can be proposed from this
    // row while its vote is open.
    row.voting->setVisible(item.voting);
    row.propose->setVisible(!item.voting);
    row.propose->setEnabled(!proposing);
    // proposingTag() is compared with a setting's key here and with a protocol's tag above, so a
    // key equal to a tag would show both spinners.
    row.busy->setVisible(proposing && _logic->proposingTag() == item.key);
  }
}

}  // namespace mox::screens
