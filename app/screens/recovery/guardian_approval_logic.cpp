/*
 * Holds the state of a guardian's approval and talks to the node through a set of replaceable
 * functions. load() fetches the citizens and settles a first selection, select() and setCode()
 * take the user's input, and approve() sends both and turns the reply into a sentence. Each of
 * them signals a change when the state moves, so a view only has to redraw. Both requests are
 * coroutines that open a connection first and treat an exception like a missing reply.
 */
#include "recovery/guardian_approval_logic.h"

#include <limits>

#include "recovery/connect_first.h"
#include "relay/relay_connector.h"
#include "requests/guardian_requests.h"
#include "ui_kit/node_words.h"

namespace mox::screens {

using json::Json;

ApprovalServices ApprovalServices::real() {
  ApprovalServices s;
  s.isConnected = [] { return sdk::RelayConnector::isConnected(); };
  s.connect = [] { return sdk::RelayConnector::connect(); };
  s.listGuardians = [](QString ownId) {
    return sdk::GuardianRequests::listGuardians(std::move(ownId));
  };
  s.approve = [](QString code, QString citizenId) {
    return sdk::GuardianRequests::approveRecovery(std::move(code), std::move(citizenId));
  };
  return s;
}

GuardianApprovalLogic::GuardianApprovalLogic(QString ownId, QString citizenId,
                                             ApprovalServices services, QObject* parent)
    : QObject(parent),
      _ownId(std::move(ownId)),
      _preselect(citizenId.trimmed().toUpper()),
      _services(std::move(services)) {}

QString GuardianApprovalLogic::refusalText(const QString& code) {
  // A refusal that names no reason still says that something was refused.
  if (code.isEmpty()) return QStringLiteral("The node refused this request. Try again.");
  if (code == QLatin1String("SESSION_NOT_FOUND")) {
    return QStringLiteral(
        "No recovery with this code is waiting. Check the code with the "
        "citizen.");
  }
  if (code == QLatin1String("SESSION_EXPIRED")) {
    return QStringLiteral(
        "This recovery request has expired. Ask the citizen to start a new "
        "one.");
  }
  if (code == QLatin1String("CITIZEN_MISMATCH")) {
    return QStringLiteral("This code belongs to another citizen's recovery.");
  }
  if (code == QLatin1String("NOT_A_GUARDIAN")) {
    return QStringLiteral("You are not a guardian of this citizen.");
  }
  if (code == QLatin1String("CITIZEN_NOT_ENROLLED")) {
    return QStringLiteral(
        "This citizen has not finished enrolling, so their account cannot be "
        "moved yet.");
  }
  if (code == QLatin1String("MISSING_FIELDS")) {
    return QStringLiteral("Choose the citizen and enter their recovery code.");
  }
  return ui::nodeWords(code);
}

// The range is checked at each call because `_selected` may be -1 or may point past a list that
// has since been emptied; both give an empty string, which canApprove() refuses.
QString GuardianApprovalLogic::selectedCitizen() const {
  return _selected >= 0 && _selected < _guarding.size() ? _guarding.at(_selected) : QString();
}

bool GuardianApprovalLogic::canApprove() const {
  return !_submitting && !selectedCitizen().isEmpty() && !_code.isEmpty();
}

QCoro::Task<void> GuardianApprovalLogic::load() {
  const auto alive = _lifeline.token();
  const ApprovalServices s = _services;
  _loading = true;
  _loadError.clear();
  Q_EMIT changed();
  std::optional<Json> reply;
  try {
    auto connecting = connectFirst(s.isConnected, s.connect);
    co_await std::move(connecting);
    auto listing = s.listGuardians(_ownId);
    reply = co_await std::move(listing);
  } catch (const std::exception&) {
    reply.reset();
  }
  // The object may have been destroyed during the wait, so the reply is written to its members
  // only while the token holds.
  if (!alive) co_return;
  _loading = false;
  // Emptied before the reply is judged, so a failed load leaves no old citizens behind.
  // `_selected` keeps its number then, but selects nobody in an empty list.
  _guarding.clear();
  if (!reply || !json::getBool(*reply, "success")) {
    _loadError = reply ? refusalText(QString::fromStdString(json::getString(*reply, "error")))
                       : QStringLiteral("No response from the MOX Network. Try again.");
    Q_EMIT changed();
    co_return;
  }
  if (const Json* rows = json::find(*reply, "guarding"); rows && rows->is_array()) {
    for (const auto& row : *rows) {
      const QString id = QString::fromStdString(json::getString(row, "citizen_id"));
      // Rows without an id and repeated ids are dropped; the node's order is kept.
      if (!id.isEmpty() && !_guarding.contains(id)) _guarding << id;
    }
  }
  // The selection is a row of the picker, counted in int like every list row.
  const qsizetype preselected = _guarding.indexOf(_preselect);
  // The preselected citizen wins, else a lone citizen is chosen, else nobody. With two citizens
  // and no match the result is -1 and the user must pick; with one it is 0. A reload also replaces
  // an earlier pick.
  _selected = preselected >= 0 && preselected <= std::numeric_limits<int>::max()
                  ? static_cast<int>(preselected)
                  : (_guarding.size() == 1 ? 0 : -1);
  Q_EMIT changed();
}

void GuardianApprovalLogic::select(int index) {
  _selected = index >= 0 && index < _guarding.size() ? index : -1;
  _result.clear();
  Q_EMIT changed();
}

// " ab1 " and "AB1" are the same code. An edit that changes only case or outer spaces returns
// early and so keeps the last result on show.
void GuardianApprovalLogic::setCode(const QString& text) {
  const QString code = text.trimmed().toUpper();
  if (code == _code) return;
  _code = code;
  _result.clear();
  Q_EMIT changed();
}

// A second call during a running one ends here, since canApprove() is false while `_submitting` is
// set.
QCoro::Task<void> GuardianApprovalLogic::approve() {
  if (!canApprove()) co_return;
  const auto alive = _lifeline.token();
  const ApprovalServices s = _services;
  // Citizen and code are copied before the first wait, so the request carries what was chosen at
  // the press even if the user edits on.
  const QString citizen = selectedCitizen();
  const QString code = _code;
  _submitting = true;
  _result.clear();
  Q_EMIT changed();
  std::optional<Json> reply;
  try {
    auto connecting = connectFirst(s.isConnected, s.connect);
    co_await std::move(connecting);
    auto approving = s.approve(code, citizen);
    reply = co_await std::move(approving);
  } catch (const std::exception&) {
    reply.reset();
  }
  if (!alive) co_return;
  _submitting = false;
  if (!reply) {
    _approved = false;
    _result = QStringLiteral("No response from the MOX Network. Try again.");
  } else if (!json::getBool(*reply, "success")) {
    _approved = false;
    _result = refusalText(QString::fromStdString(json::getString(*reply, "error")));
  } else {
    _approved = true;
    const qint64 count = json::getInt(*reply, "approvals_received");
    // A reply without a threshold counts as needing 2. The wording hangs on the status alone, not
    // on comparing the numbers: 2 of 3 without "complete" is still only recorded.
    const qint64 needed = json::getInt(*reply, "threshold", 2);
    if (json::getString(*reply, "status") == "complete") {
      _result = QStringLiteral(
                    "Recovery approved (%1 of %2). The account moves to the citizen's "
                    "new device.")
                    .arg(count)
                    .arg(needed);
    } else {
      _result = QStringLiteral("Your approval is recorded: %1 of %2 approvals received.")
                    .arg(count)
                    .arg(needed);
    }
  }
  Q_EMIT changed();
}

}  // namespace mox::screens
