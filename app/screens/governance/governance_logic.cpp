/*
 * Holds the governance tab's state and keeps it in step with the node. start() seeds parameter
 * defaults, launches the loads of polls, value status and petitions, and connects the relay's
 * event streams. Loads and citizen actions are coroutines: they call a function from
 * GovernanceServices, wait, check a _lifeline token to see that the object still exists, and only
 * then touch members and emit signals. An accepted action reloads the data it affects, while a
 * node event either patches the state in place or starts a reload. Proposals are built from the
 * live parameters and the tags of open polls.
 */
#include "governance/governance_logic.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <stdexcept>

#include "governance/governance_view.h"
#include "platform/background.h"
#include "relay/relay_connector.h"
#include "requests/governance_requests.h"

namespace mox::screens {

using json::Json;
using gov::textAt;
using sdk::GovernanceRequests;

namespace {

// No reply, and a reply without a success flag, both count as not succeeded. A true result
// therefore also proves that the optional holds a value, which signPetition relies on when it
// dereferences the reply.
bool succeeded(const std::optional<Json>& reply) {
  return reply && json::optBool(*reply, "success").value_or(false);
}

// The polls of a POLL_LIST_RESULT: none for a refusal; a missing list is an empty one; a list
// of another shape fails the whole load.
std::vector<Json> pollsOf(const Json& reply) {
  if (!json::optBool(reply, "success").value_or(false)) return {};
  const Json* polls = json::find(reply, "polls");
  if (!polls) return {};
  // The throw is caught in loadPolls before anything is stored, so one malformed list also keeps
  // the other list and the parameters as they were.
  if (!polls->is_array()) throw std::runtime_error("polls is not a list");
  return std::vector<Json>(polls->begin(), polls->end());
}

// A request's answer, or that it could not be sent or its answer not read (`failed`).
template <typename T>
struct Sent {
  // After a failure this stays default-built, so callers look at `failed` before they read it.
  T reply{};
  bool failed = false;
};

// Starts a request and waits for its answer; a failure to send is reported, not thrown.
template <typename Start>
auto send(Start start) -> QCoro::Task<Sent<typename decltype(start())::value_type>> {
  Sent<typename decltype(start())::value_type> sent;
  try {
    // Calling start() inside the try matters: an exception thrown while the request is being made
    // is reported the same way as one thrown while waiting for it.
    auto request = start();
    sent.reply = co_await std::move(request);
  } catch (const std::exception&) {
    sent.failed = true;
  }
  co_return sent;
}

}  // namespace

// Wires the services to the real requests, except `confirm`, which is left empty here. Until the
// screen installs its dialog, _propose returns without sending anything.
GovernanceServices GovernanceServices::real(sdk::AppServices& services) {
  GovernanceServices s;
  s.justice = JusticeServices::real(services);
  s.listPolls = [](QString status, QString citizenId) {
    return GovernanceRequests::listPolls(std::move(status), std::move(citizenId));
  };
  s.governanceParams = [] { return GovernanceRequests::governanceParams(); };
  s.valueStatus = [](QString citizenId) {
    return GovernanceRequests::getMoxValueStatus(std::move(citizenId));
  };
  s.submitValue = [](QString citizenId, double usd) {
    return GovernanceRequests::submitMoxValueProposal(std::move(citizenId), usd);
  };
  s.createPoll = [](sdk::PollProposal proposal) {
    return GovernanceRequests::createPoll(std::move(proposal));
  };
  s.vote = [](QString citizenId, QString pollId, QString option) {
    return GovernanceRequests::votePoll(std::move(citizenId), std::move(pollId),
                                        std::move(option));
  };
  s.listPetitions = [] { return GovernanceRequests::listPetitions(); };
  s.signPetition = [](QString petitionId) {
    return GovernanceRequests::signPetition(std::move(petitionId));
  };
  s.createPetition = [](QString key, QString title, QString description) {
    return GovernanceRequests::createPetition(std::move(key), std::move(title),
                                              std::move(description));
  };
  s.readDefaults = []() -> std::optional<QByteArray> {
    QFile file(defaultsAssetPath());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
  };
  // The node's clock: a poll's closing minute is the node's.
  s.nowMs = [] { return sdk::RelayConnector::nowMs(); };
  s.streams = []() -> sdk::RelayStreams* {
    // Asking for the streams requires a live connector, so its existence is checked first. A null
    // result makes _subscribe connect nothing.
    if (!sdk::RelayConnector::Instance::exists()) return nullptr;
    return &sdk::RelayConnector::streams();
  };
  return s;
}

QString GovernanceServices::defaultsAssetPath() {
  // Compiled in as a resource when the app bundles it; else installed beside the executable.
  const QString resource = QStringLiteral(":/assets/governance_defaults.json");
  // The bundled resource wins when both copies exist. The installed path is returned without a
  // check, and a missing file shows up in readDefaults as a failed open.
  if (QFile::exists(resource)) return resource;
  return QCoreApplication::applicationDirPath() + QStringLiteral("/assets/governance_defaults.json");
}

GovernanceLogic::GovernanceLogic(QString ownId, GovernanceServices services, QObject* parent)
    : QObject(parent), _ownId(std::move(ownId)), _services(std::move(services)) {
  // Qt needs the enum registered by name to carry it in a queued signal, and notice() has it as an
  // argument.
  qRegisterMetaType<NoticeKind>();
  // The justice services are given away here, so later code must go through _justice and not
  // through services().justice.
  _justice = new JusticeLogic(_ownId, std::move(_services.justice), this, this);
}

GovernanceLogic::~GovernanceLogic() {
  // Runs while the members still exist. QObject's own destructor would disconnect too, but only
  // after they are gone, and a stream event in between would reach a half-destroyed object.
  for (const auto& connection : _subscriptions) QObject::disconnect(connection);
}

// Call it once. A second call would connect the streams again and overwrite the stored
// connections, so each event would be handled twice. The three loads are detached and overlap;
// none waits for another.
void GovernanceLogic::start() {
  // The defaults go in first: a node's answer, whenever it comes, is laid over them.
  _seedDefaults();
  _detach(loadPolls());
  _detach(loadValueStatus());
  _detach(loadPetitions());
  _justice->start();
  _subscribe();
}

void GovernanceLogic::_detach(QCoro::Task<void> task) {
  platform::Background::detach(std::move(task), "GOVERNANCE");
}

void GovernanceLogic::_seedDefaults() {
  if (!_services.readDefaults) return;
  std::optional<QByteArray> text;
  try {
    text = _services.readDefaults();
  } catch (const std::exception&) {
    return;
  }
  if (!text) return;
  const auto doc = json::parse(std::string_view(text->constData(), text->size()));
  // Unreadable, unparsable or oddly shaped defaults are skipped silently: the tab then shows only
  // what the node sends.
  if (!doc || !doc->is_object()) return;
  const Json* params = json::find(*doc, "params");
  if (!params || !params->is_object()) return;
  std::map<QString, QString> defaults;
  for (auto it = params->begin(); it != params->end(); ++it) {
    defaults[QString::fromStdString(it.key())] = gov::paramText(it.value());
  }
  // Kept apart from the live values because loadPolls rebuilds those from this map. The loop below
  // only fills gaps: with defaults a=3, b=1 and a live a=5, the live map becomes a=5, b=1.
  _defaultParams = defaults;
  // A value the node already delivered wins.
  for (const auto& [key, value] : defaults) _liveParams.emplace(key, value);
  Q_EMIT changed();
}

void GovernanceLogic::_subscribe() {
  // Both an unset function and a null result mean no events; the tab then changes only through its
  // loads and actions.
  sdk::RelayStreams* streams = _services.streams ? _services.streams() : nullptr;
  if (!streams) return;
  _subscriptions = {
      connect(streams, &sdk::RelayStreams::pollCountUpdates, this,
              &GovernanceLogic::onPollCountUpdate),
      connect(streams, &sdk::RelayStreams::pollClosed, this, &GovernanceLogic::onPollClosed),
      connect(streams, &sdk::RelayStreams::govParamActivated, this,
              &GovernanceLogic::onParamActivated),
      connect(streams, &sdk::RelayStreams::jurorInviteStream, this,
              &GovernanceLogic::onJuryInvite),
      connect(streams, &sdk::RelayStreams::justiceCaseUpdateStream, this,
              &GovernanceLogic::onCaseUpdate),
      // A page opened while the app was still greeting its node (or after it lost it) asked
      // before anyone could answer: what it still lacks is asked again once the node has taken
      // the greeting, even while a first request is out (written before the greeting was
      // taken, its answer may never come). Only that: the first moments after a greeting are
      // the busiest under the node's frame limit.
      connect(streams, &sdk::RelayStreams::helloAcknowledged, this,
              [this] {
                if (!_openPollsKnown) _detach(loadPolls());
                // A refused status leaves _valueStatus empty, so it is asked again at each
                // greeting until one succeeds. The two lists differ: a refusal already marks them
                // as known.
                if (!_valueStatus) _detach(loadValueStatus());
                if (!_petitionsKnown) _detach(loadPetitions());
              }),
  };
}

void GovernanceLogic::_say(const QString& text, NoticeKind kind,
                           std::chrono::milliseconds duration) {
  Q_EMIT notice(text, kind, duration);
}

void GovernanceLogic::_sayRefusal(const std::optional<Json>& reply, const QString& fallback) {
  // The fallback is used both when there is no reply and when the reply carries no error text;
  // otherwise the node's error goes through refusalText.
  const QString error = reply ? textAt(*reply, "error") : QString();
  _say(error.isEmpty() ? fallback : gov::refusalText(error), NoticeKind::error);
}

// ---- tabs

void GovernanceLogic::tapTab(int index) {
  // Tapping the tab already shown does nothing, so it does not reload the polls either.
  if (index < 0 || index >= kTabCount || index == _tab) return;
  _tab = index;
  Q_EMIT changed();
  if (index == static_cast<int>(GovTab::votes)) {
    _detach(loadPolls());
  } else if (index == static_cast<int>(GovTab::justice)) {
    Q_EMIT justiceTabTapped();
  }
}

void GovernanceLogic::settleOnPage(int index) {
  if (index < 0 || index >= kTabCount || index == _tab) return;
  // Stored before changed() so that listeners read the new tab. tabChanged is not emitted here,
  // since the strip has already moved; createPetition emits it because there the logic itself
  // switches the page.
  _tab = index;
  Q_EMIT changed();
}

// ---- loads

QCoro::Task<void> GovernanceLogic::loadPolls() {
  // Taken before the first wait, because the object may be destroyed during any of the three. The
  // answers are gathered in locals, new state is built beside the old, and members are replaced
  // only at the end.
  const auto alive = _lifeline.token();
  // A count rather than a flag: with two overlapping loads it goes 1, 2, 1, 0, and loadingPolls()
  // stays true until the second one ends.
  ++_loadingPolls;
  Q_EMIT changed();
  std::optional<Json> open, closed, params;
  bool failed = false;
  try {
    // One after another, each after the previous answer or its time-out.
    auto listingOpen = _services.listPolls(QStringLiteral("open"), _ownId);
    open = co_await std::move(listingOpen);
    // Leaves without lowering the counter, because the counter went away with the object.
    if (!alive) co_return;
    auto listingClosed = _services.listPolls(QStringLiteral("closed"), _ownId);
    closed = co_await std::move(listingClosed);
    if (!alive) co_return;
    auto reading = _services.governanceParams();
    params = co_await std::move(reading);
  } catch (const std::exception&) {
    // An exception in any of the three requests drops the whole load, including answers that had
    // already arrived.
    failed = true;
  }
  if (!alive) co_return;
  --_loadingPolls;
  if (failed) {
    Q_EMIT changed();
    co_return;
  }
  try {
    // A list or the parameters the node did not send keep what the tab had.
    auto newOpen = open ? pollsOf(*open) : _openPolls;
    auto newClosed = closed ? pollsOf(*closed) : _closedPolls;
    auto newParams = _liveParams;
    const Json* nodeParams = params ? json::find(*params, "params") : nullptr;
    if (nodeParams && nodeParams->is_object()) {
      // Starts again from the defaults, not from the live values, so a key the node no longer
      // sends falls back. With defaults a=1, b=2, live a=5, b=7 and an answer of a=6, the result
      // is a=6, b=2.
      newParams = _defaultParams;
      for (auto it = nodeParams->begin(); it != nodeParams->end(); ++it) {
        newParams[QString::fromStdString(it.key())] = gov::paramText(it.value());
      }
    }
    // Collected from the open list only. The proposal methods pass these tags to protocolItems and
    // settingItems, so they must be replaced together with _openPolls.
    std::set<QString> tags;
    for (const auto& poll : newOpen) {
      if (const QString tag = textAt(poll, "constitution_tag"); !tag.isEmpty()) tags.insert(tag);
    }
    // The parsing that can throw is finished by now, so lists, parameters and tags change together
    // or not at all.
    _openPolls = std::move(newOpen);
    _closedPolls = std::move(newClosed);
    _liveParams = std::move(newParams);
    _openPollTags = std::move(tags);
    // Once known, a list stays known: a later load without a reply does not reset the flag.
    _openPollsKnown = _openPollsKnown || open.has_value();
    _closedPollsKnown = _closedPollsKnown || closed.has_value();
  } catch (const std::exception&) {
    // An answer of another shape: everything stays as it was.
  }
  Q_EMIT changed();
}

QCoro::Task<void> GovernanceLogic::loadValueStatus() {
  const auto alive = _lifeline.token();
  ++_loadingValue;
  Q_EMIT changed();
  auto sent = co_await send([&] { return _services.valueStatus(_ownId); });
  if (!alive) co_return;
  --_loadingValue;
  if (sent.failed) {
    // The status shown stays.
  } else if (json::optBool(sent.reply, "success").value_or(false)) {
    _valueStatus = std::move(sent.reply);
  } else {
    // An answer without a true success clears the status shown, unlike a failed request, which
    // keeps it.
    _valueStatus.reset();
  }
  Q_EMIT changed();
}

QCoro::Task<void> GovernanceLogic::loadPetitions() {
  const auto alive = _lifeline.token();
  ++_loadingPetitions;
  Q_EMIT changed();
  auto [reply, failed] = co_await send([&] { return _services.listPetitions(); });
  if (!alive) co_return;
  --_loadingPetitions;
  if (!failed && reply) {
    const Json* list = json::find(*reply, "petitions");
    // The success flag is not consulted. A reply without a petitions entry empties the list and
    // counts as known, while an entry of another type changes nothing.
    if (!list || list->is_array()) {
      _petitions = list ? std::vector<Json>(list->begin(), list->end()) : std::vector<Json>{};
      // A reply without this number puts the count back to 1, the value it starts with.
      _enrolled = gov::wholeNumber(*reply, "enrolled").value_or(1);
      _petitionsKnown = true;
    }
  }
  Q_EMIT changed();
}

QCoro::Task<void> GovernanceLogic::refresh(GovTab page) {
  // Needed where two loads follow each other: the object may end during the first, and the second
  // is a member call.
  const auto alive = _lifeline.token();
  switch (page) {
    case GovTab::justice:
      // Both lists: a silent node may have left either unfilled.
      co_await _justice->refresh();
      break;
    case GovTab::constitution:
      co_await loadPolls();
      if (alive) co_await loadValueStatus();
      break;
    case GovTab::votes:
      co_await loadPolls();
      break;
    case GovTab::petitions:
      co_await loadPetitions();
      if (alive) co_await loadPolls();
      break;
  }
}

// ---- the value vote

void GovernanceLogic::setValueInput(const QString& text) {
  if (text == _valueInput) return;
  _valueInput = text;
  // Editing removes the old complaint. changed() is emitted only in that case, so ordinary typing
  // does not make the pages redraw.
  if (!_valueError.isEmpty()) {
    _valueError.clear();
    Q_EMIT changed();
  }
}

QCoro::Task<void> GovernanceLogic::submitValueProposal() {
  const auto alive = _lifeline.token();
  // Parsed before anything is sent; text that gives no value never reaches the node.
  const auto usd = gov::parseUsd(_valueInput);
  if (!usd) {
    // Said under the field only: a notice repeating it would sit over the field or its error
    // in a narrow window.
    _valueError = QStringLiteral("Enter a valid USD value");
    Q_EMIT changed();
    co_return;
  }
  _valueError.clear();
  auto [reply, failed] = co_await send([&] { return _services.submitValue(_ownId, *usd); });
  if (!alive) co_return;
  if (failed) {
    _say(kUnreachable, NoticeKind::error);
    co_return;
  }
  if (json::optBool(reply, "success").value_or(false)) {
    _say(QStringLiteral("Proposal submitted ✓"), NoticeKind::success);
    // Emptied only on acceptance, so after a refusal or an unreachable relay the citizen can send
    // the same text again. The signal lets the field follow, and the status is then read anew.
    _valueInput.clear();
    Q_EMIT valueInputCleared();
    co_await loadValueStatus();
    co_return;
  }
  _sayRefusal(reply, QStringLiteral("Submission failed"));
}

// ---- proposals

QCoro::Task<void> GovernanceLogic::proposeVote(QString tag) {
  // The list is built afresh from the current parameters and open poll tags, so the tag is checked
  // against the present state and not against what the page drew earlier.
  const auto items = gov::protocolItems(_liveParams, _openPollTags);
  const auto item = std::find_if(items.begin(), items.end(),
                                 [&](const gov::ProtocolItem& i) { return i.tag == tag; });
  // An unknown tag ends the action silently, without a dialog or a notice.
  if (item == items.end()) co_return;
  GovConfirmation confirmation;
  confirmation.title = QStringLiteral("Propose: ") + item->title;
  confirmation.lines = {item->description,
                        QStringLiteral("This will create a governance poll that all citizens can "
                                       "vote on. The poll runs for 30 days.")};
  const QStringList options = {QStringLiteral("Activate"), QStringLiteral("Keep dormant")};
  co_await _propose(tag, confirmation, QStringLiteral("Activate ") + item->title + QLatin1Char('?'),
                    options);
}

QCoro::Task<void> GovernanceLogic::proposeParamChange(QString key) {
  const auto items = gov::settingItems(_liveParams, _openPollTags);
  const auto item = std::find_if(items.begin(), items.end(),
                                 [&](const gov::SettingItem& i) { return i.key == key; });
  if (item == items.end()) co_return;
  GovConfirmation confirmation;
  confirmation.title = QStringLiteral("Change: ") + item->title;
  // A setting without a value gets no such line, rather than a label followed by nothing.
  if (!item->value.isEmpty()) confirmation.lines << QStringLiteral("Current value: ") + item->value;
  confirmation.lines << item->description
                     << QStringLiteral("Citizens vote on one of %1 options. The poll runs for 30 "
                                       "days. Winning option becomes the new value.")
                            .arg(item->options.size());
  co_await _propose(key, confirmation, QStringLiteral("Change ") + item->title + QLatin1Char('?'),
                    item->options);
}

// Shared by both kinds of proposal: asks the citizen, sends the poll, then reloads the polls. The
// arguments are taken by value because they must outlive the waits.
QCoro::Task<void> GovernanceLogic::_propose(QString tag, GovConfirmation confirmation,
                                            QString title, QStringList options) {
  const auto alive = _lifeline.token();
  if (_proposing || !_services.confirm) co_return;
  bool yes = false;
  try {
    auto asking = _services.confirm(std::move(confirmation));
    yes = co_await std::move(asking);
  } catch (const std::exception&) {
    // A dialog that fails counts as a no, so nothing is sent without a confirmed yes.
    yes = false;
  }
  // _proposing is checked a second time because it is not yet set while the citizen is being
  // asked. Two confirmations could be open together; the first yes sets the flag and the second
  // ends here.
  if (!alive || !yes || _proposing) co_return;
  _proposing = true;
  _proposingTag = tag;
  Q_EMIT changed();
  sdk::PollProposal proposal;
  proposal.citizenId = _ownId;
  // The id is made from the node's time and the tag, read after the confirmation, so time spent in
  // the dialog does not make it stale.
  proposal.pollId = gov::proposalPollId(_services.nowMs(), tag);
  proposal.tag = tag;
  proposal.title = title;
  proposal.options = options;
  // 43,200 minutes / 1,440 per day = 30 days, the figure both confirmation texts promise; change
  // them together.
  proposal.durationMinutes = kProposalMinutes;
  proposal.direction = QStringLiteral("activate");
  auto [reply, failed] =
      co_await send([&] { return _services.createPoll(std::move(proposal)); });
  if (!alive) co_return;
  if (failed) {
    _say(kUnreachable, NoticeKind::error);
  } else if (succeeded(reply)) {
    _say(QStringLiteral("Poll created — citizens can now vote ✓"), NoticeKind::success);
    // Buttons stay off until the new poll is listed, so no row offers a second proposal.
    co_await loadPolls();
    // loadPolls may return because the object ended, so the token is checked again before the
    // members below are touched.
    if (!alive) co_return;
  } else {
    _sayRefusal(reply, QStringLiteral("Could not create poll"));
  }
  // Reached after success, refusal and failure alike, so the proposal buttons cannot stay off.
  _proposing = false;
  _proposingTag.clear();
  Q_EMIT changed();
}

// ---- votes

void GovernanceLogic::setShowCompleted(bool completed) {
  if (completed == _showCompleted) return;
  _showCompleted = completed;
  Q_EMIT changed();
}

QCoro::Task<void> GovernanceLogic::vote(QString pollId, QString option) {
  const auto alive = _lifeline.token();
  // The lambda refers to this coroutine's own parameters, which stay in its frame while it waits.
  auto [reply, failed] = co_await send([&] { return _services.vote(_ownId, pollId, option); });
  if (!alive) co_return;
  if (failed) {
    _say(kUnreachable, NoticeKind::error);
    co_return;
  }
  if (succeeded(reply)) {
    _say(QStringLiteral("Vote recorded ✓"), NoticeKind::success);
    // Only a recorded vote reloads the polls; the local lists are not adjusted by hand.
    co_await loadPolls();
    co_return;
  }
  _sayRefusal(reply, QStringLiteral("Vote failed"));
}

// ---- petitions

std::optional<QString> GovernanceLogic::petitionTitleError(const QString& title) {
  // Outer spaces do not count: "  Clean air  " trims to 9 characters and is refused, "Clean air!"
  // has 10 and passes. QString counts UTF-16 units, so a character outside the basic plane counts
  // as two.
  if (title.trimmed().size() < kMinPetitionTitle) {
    return QStringLiteral("Title must be at least 10 characters");
  }
  return std::nullopt;
}

QCoro::Task<void> GovernanceLogic::signPetition(QString petitionId) {
  const auto alive = _lifeline.token();
  auto [reply, failed] = co_await send([&] { return _services.signPetition(petitionId); });
  if (!alive) co_return;
  if (failed) {
    _say(kUnreachable, NoticeKind::error);
    co_return;
  }
  if (!succeeded(reply)) {
    _sayRefusal(reply, QStringLiteral("Could not sign petition"));
    co_return;
  }
  const qint64 count = gov::wholeNumber(*reply, "signature_count").value_or(0);
  // Falls back on the count from the last petitions load. With signature_count 12, no enrolled in
  // the reply and a known 40, the notice reads 12 / 40.
  const qint64 enrolled = gov::wholeNumber(*reply, "enrolled").value_or(_enrolled);
  _say(QStringLiteral("Petition signed ✓  (%1 / %2 signatures)").arg(count).arg(enrolled),
       NoticeKind::success);
  // Detached, so signing is finished as soon as the notice is out, without waiting for the list.
  _detach(loadPetitions());
}

QCoro::Task<void> GovernanceLogic::createPetition(QString key, QString title,
                                                  QString description) {
  const auto alive = _lifeline.token();
  // Checked here as well as by whoever calls petitionTitleError, so a short title is never sent.
  // This notice uses the longer time, 4 seconds instead of 3.
  if (const auto error = petitionTitleError(title)) {
    _say(*error, NoticeKind::error, kTitleNoticeTime);
    co_return;
  }
  // A second call while one is out is dropped without a notice, so a double press creates one
  // petition.
  if (_creatingPetition) co_return;
  _creatingPetition = true;
  Q_EMIT changed();
  auto [reply, failed] = co_await send(
      [&] { return _services.createPetition(key, title.trimmed(), description.trimmed()); });
  if (!alive) co_return;
  if (failed) {
    _say(kUnreachable, NoticeKind::error);
  } else if (succeeded(reply)) {
    _say(QStringLiteral("Petition created — you are the first signer ✓"), NoticeKind::success);
    // Awaited before the tab switches, so the page has its reloaded list when it comes into view.
    co_await loadPetitions();
    if (!alive) co_return;
    // Set directly, without tapTab: the petitions are already loaded, and the strip learns of the
    // move from tabChanged.
    _tab = static_cast<int>(GovTab::petitions);
    Q_EMIT tabChanged(_tab, true);
  } else {
    _sayRefusal(reply, QStringLiteral("Could not create petition"));
  }
  _creatingPetition = false;
  Q_EMIT changed();
}

// ---- the node's events

void GovernanceLogic::onPollCountUpdate(const Json& message) {
  const QString pollId = textAt(message, "poll_id");
  if (pollId.isEmpty()) return;
  auto poll = std::find_if(_openPolls.begin(), _openPolls.end(),
                           [&](const Json& p) { return textAt(p, "poll_id") == pollId; });
  // A count for a poll not among the open ones is ignored; it neither adds a poll nor starts a
  // load.
  if (poll == _openPolls.end()) return;
  // The message replaces both figures as a pair. If it brings a tally but no total_votes, the old
  // total is erased, so it never stands beside a newer tally.
  for (const char* key : {"tally", "total_votes"}) {
    if (const Json* value = json::find(message, key)) {
      (*poll)[key] = *value;
    } else {
      poll->erase(key);
    }
  }
  Q_EMIT changed();
}

void GovernanceLogic::onPollClosed(const Json&) {
  // The message is not read. A full reload moves the poll between the two lists and also renews
  // the parameters and the open tags.
  _detach(loadPolls());
}

void GovernanceLogic::onParamActivated(const Json& message) {
  const Json* key = json::find(message, "param_key");
  if (!key || key->is_null()) return;
  QString value;
  // The first field that is present and not null wins: new_value null with param_value 5 gives 5.
  // With neither, the key is stored with an empty value.
  for (const char* field : {"new_value", "param_value"}) {
    const Json* given = json::find(message, field);
    if (given && !given->is_null()) {
      value = gov::paramText(*given);
      break;
    }
  }
  // Written to the live map only. The next load that brings parameters rebuilds that map from
  // defaults and answer, so this value lasts only if the node sends it too.
  _liveParams[gov::paramText(*key)] = value;
  Q_EMIT changed();
}

void GovernanceLogic::onJuryInvite(const Json& message) {
  const Json* caseId = json::find(message, "case_id");
  if (!caseId || caseId->is_null()) return;
  // One invitation is kept per case_id: a repeated one is dropped without any signal, so the page
  // does not announce it twice.
  const bool known = std::any_of(_juryInvites.begin(), _juryInvites.end(), [&](const Json& i) {
    const Json* other = json::find(i, "case_id");
    return other && *other == *caseId;
  });
  if (known) return;
  _juryInvites.push_back(message);
  // Emitted after the invitation is stored, so listeners to either signal already find it in
  // juryInvites().
  Q_EMIT changed();
  Q_EMIT juryInviteAdded(message);
}

void GovernanceLogic::dropJuryInvite(const QString& caseId) {
  const auto before = _juryInvites.size();
  std::erase_if(_juryInvites, [&](const Json& i) { return textAt(i, "case_id") == caseId; });
  // The size comparison keeps an unknown case id from causing a redraw.
  if (_juryInvites.size() != before) Q_EMIT changed();
}

void GovernanceLogic::onCaseUpdate(const Json& message) {
  const QString event = textAt(message, "event");
  const Json* caseId = json::find(message, "case_id");
  const bool hasCase = caseId && !caseId->is_null();
  // A verdict ends the case's invitation as well as making the case list stale. A VERDICT without
  // a case_id matches neither branch and is ignored.
  if (event == QLatin1String("VERDICT") && hasCase) {
    Q_EMIT justiceCasesStale();
    std::erase_if(_juryInvites, [&](const Json& i) {
      const Json* other = json::find(i, "case_id");
      return other && *other == *caseId;
    });
    Q_EMIT changed();
  } else if (event == QLatin1String("PANEL_EXPANDED") || event == QLatin1String("JUROR_ACCEPTED")) {
    // These two events need no case_id: they only mark the cases as stale and leave the
    // invitations alone.
    Q_EMIT justiceCasesStale();
  }
}

}  // namespace mox::screens
