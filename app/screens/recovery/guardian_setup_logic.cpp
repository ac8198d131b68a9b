/*
 * Keeps the state behind a form that names three guardians and asks the node about them. Typed
 * text enters through onChanged, waits out a per-field timer and goes to verify, whose answer
 * becomes the field's state; stored IDs and drafts enter through start and are checked without
 * that wait. The screen reads the getters again on each changed signal. submit sends the three IDs
 * once they all show ok, then writes the settings. After a wait, both coroutines use members again
 * only if the lifeline token still holds.
 */
#include "recovery/guardian_setup_logic.h"


#include "messaging/draft_manager.h"
#include "platform/preferences.h"
#include "recovery/connect_first.h"
#include "relay/relay_connector.h"
#include "requests/guardian_requests.h"
#include "requests/wallet_requests.h"
#include "ui_kit/node_words.h"

namespace mox::screens {

using json::Json;
using platform::Preferences;
using VerifyState = GuardianSetupLogic::VerifyState;

GuardianServices GuardianServices::real() {
  GuardianServices s;
  s.isConnected = [] { return sdk::RelayConnector::isConnected(); };
  s.connect = [] { return sdk::RelayConnector::connect(); };
  s.isEnrolled = [](QString id) { return sdk::GuardianRequests::isEnrolledCitizen(std::move(id)); };
  s.addGuardian = [](QString own, QString guardian) {
    return sdk::WalletRequests::addGuardian(std::move(own), std::move(guardian));
  };
  s.saveDraft = [](QString key, QString text) { sdk::DraftManager::save(key, text); };
  s.loadDraft = [](QString key) { return sdk::DraftManager::load(key); };
  s.clearDrafts = [](QStringList keys) { sdk::DraftManager::clearAll(keys); };
  return s;
}

GuardianSetupLogic::GuardianSetupLogic(QString ownId, GuardianServices services,
                                       std::chrono::milliseconds debounce, QObject* parent)
    : QObject(parent), _ownId(normalised(ownId)), _services(std::move(services)) {
  for (int i = 0; i < kFields; ++i) {
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(debounce);
    connect(timer, &QTimer::timeout, this, [this, i] { verify(i, _fields[at(i)].text); });
    _fields[at(i)].debounce = timer;
  }
}

QString GuardianSetupLogic::idKey(int field) {
  return QStringLiteral("guardian_%1_id").arg(field + 1);
}

QString GuardianSetupLogic::draftKey(int field) {
  return QStringLiteral("draft_guardian_id_%1").arg(field + 1);
}

QString GuardianSetupLogic::normalised(const QString& text) {
  return text.trimmed().toUpper();
}

QString GuardianSetupLogic::refusalText(const QString& code, const QString& guardianId) {
  if (code == QLatin1String("GUARDIAN_LIMIT_REACHED")) {
    return QStringLiteral("You have reached the network's limit of guardians.");
  }
  if (code == QLatin1String("GUARDIAN_NOT_ENROLLED")) {
    return QStringLiteral("Guardian ") + guardianId +
           QStringLiteral(" is not an enrolled citizen.");
  }
  if (code == QLatin1String("GUARDIAN_IS_SELF")) {
    return QStringLiteral("You cannot be your own guardian.");
  }
  if (code == QLatin1String("SENDER_MISMATCH")) {
    return QStringLiteral("The node did not accept this request for your account.");
  }
  return ui::nodeWords(code);
}

void GuardianSetupLogic::start() {
  _loadExisting();
  _loadDrafts();
}

void GuardianSetupLogic::_loadExisting() {
  _setupDone = Preferences::getBool(kSetupDone, false);
  for (int i = 0; i < kFields; ++i) {
    const QString stored = Preferences::getString(idKey(i));
    _setLoaded(i, stored);
  }
  Q_EMIT changed();
  for (int i = 0; i < kFields; ++i) {
    if (!_fields[at(i)].text.isEmpty()) verify(i, _fields[at(i)].text);
  }
}

void GuardianSetupLogic::_loadDrafts() {
  if (!_services.loadDraft) return;
  for (int i = 0; i < kFields; ++i) {
    const QString draft = _services.loadDraft(draftKey(i));
    // An empty draft leaves the stored ID and its running check alone.
    if (draft.isEmpty()) continue;
    // The draft replaces the stored ID: a check already started for that ID no longer counts,
    // and the draft's own begins.
    _setLoaded(i, draft);
    Q_EMIT changed();
    if (normalised(draft).size() >= kCheckLength) verify(i, draft);
  }
}

// Resets the field along with its text: raising the generation makes a check in flight drop its
// answer, and stopping the timer keeps a pending one from starting. With a stored ID and then a
// draft, the generation goes from 0 to 1 to 2, so the answer asked for at 1 is dropped.
void GuardianSetupLogic::_setLoaded(int field, const QString& text) {
  Field& f = _fields[at(field)];
  f.text = text;
  f.state = VerifyState::idle;
  f.validation.clear();
  ++f.generation;
  f.debounce->stop();
  Q_EMIT textLoaded(field, text);
}

// Looks at earlier fields alone, so of two equal IDs the first keeps its place: with the same ID
// in fields 0 and 2 this gives 0 for field 2 and -1 for field 0. Empty fields do not count as
// equal.
int GuardianSetupLogic::duplicateOf(int field) const {
  const QString mine = normalised(text(field));
  if (mine.isEmpty()) return -1;
  for (int i = 0; i < field; ++i) {
    if (normalised(text(i)) == mine) return i;
  }
  return -1;
}

// The duplicate rule is applied on reading and not stored. When the earlier field changes to
// another ID, the later one shows ok again without asking the node.
VerifyState GuardianSetupLogic::state(int field) const {
  const VerifyState s = _fields[at(field)].state;
  if (s == VerifyState::ok && duplicateOf(field) >= 0) return VerifyState::fail;
  return s;
}

QString GuardianSetupLogic::message(int field) const {
  const Field& f = _fields[at(field)];
  if (!f.validation.isEmpty()) return f.validation;
  switch (state(field)) {
    case VerifyState::ok:
      return QStringLiteral("Enrolled citizen ✓");
    case VerifyState::fail: {
      // The fail state does not say what caused it, so the causes are told apart here by comparing
      // the text again.
      if (normalised(f.text) == _ownId) return QStringLiteral("Cannot nominate yourself");
      if (const int other = duplicateOf(field); other >= 0) {
        return QStringLiteral("Already named as guardian %1").arg(other + 1);
      }
      return QStringLiteral("Not an enrolled citizen");
    }
    case VerifyState::idle:
    case VerifyState::loading:
      return {};
  }
  return {};
}

bool GuardianSetupLogic::canSubmit() const {
  if (_submitting) return false;
  for (int i = 0; i < kFields; ++i) {
    if (state(i) != VerifyState::ok) return false;
  }
  return true;
}

// One ok field and two idle ones give the hint, as does a single field loading; three idle or
// three ok fields do not.
bool GuardianSetupLogic::showHint() const {
  bool allOk = true;
  bool allIdle = true;
  for (int i = 0; i < kFields; ++i) {
    allOk = allOk && state(i) == VerifyState::ok;
    allIdle = allIdle && state(i) == VerifyState::idle;
  }
  return !allOk && !allIdle;
}

void GuardianSetupLogic::_setState(int field, VerifyState state) {
  _fields[at(field)].state = state;
  Q_EMIT changed();
}

// Restarts the wait on each edit and saves the raw text as a draft. An emptied field is saved too,
// and _loadDrafts then skips it.
void GuardianSetupLogic::onChanged(int field, const QString& text) {
  Field& f = _fields[at(field)];
  if (_services.saveDraft) _services.saveDraft(draftKey(field), text);
  f.debounce->stop();
  f.text = text;
  f.validation.clear();
  ++f.generation;
  _setState(field, VerifyState::idle);
  if (normalised(text).size() >= kCheckLength) f.debounce->start();
}

// Text that cannot be an ID yet goes back to idle without a request: "MOX-12345" has 9 characters
// and stays idle, "MOX-123456" has 10 and is asked about. The citizen's own ID fails without a
// request as well.
QCoro::Task<void> GuardianSetupLogic::verify(int field, QString text) {
  const QString id = normalised(text);
  if (!id.startsWith(QLatin1String("MOX-")) || id.size() < kCheckLength) {
    _setState(field, VerifyState::idle);
    co_return;
  }
  if (id == _ownId) {
    _setState(field, VerifyState::fail);
    co_return;
  }
  // Taken before the first wait: the object may be destroyed while the node is asked, so the
  // services are copied and the token is tested before members are used again.
  const auto alive = _lifeline.token();
  const int generation = _fields[at(field)].generation;
  const GuardianServices s = _services;
  _setState(field, VerifyState::loading);
  bool enrolled = false;
  try {
    auto connecting = connectFirst(s.isConnected, s.connect);
    co_await std::move(connecting);
    auto checking = s.isEnrolled(id);
    enrolled = co_await std::move(checking);
  } catch (const std::exception&) {
    enrolled = false;
  }
  if (!alive) co_return;
  // The field was edited (or given a draft) while the node was asked: this answer is for other
  // text.
  const Field& f = _fields[at(field)];
  if (f.generation != generation || normalised(f.text) != id) co_return;
  _setState(field, enrolled ? VerifyState::ok : VerifyState::fail);
}

// Checks the fields locally, then sends the IDs one at a time. An ID such as "MOX-1" passes the
// local checks but is too short to have been verified, so canSubmit stops it with the general
// error.
QCoro::Task<void> GuardianSetupLogic::submit() {
  if (_submitting) co_return;
  bool invalid = false;
  for (int i = 0; i < kFields; ++i) {
    Field& f = _fields[at(i)];
    const QString id = normalised(f.text);
    if (id.isEmpty()) {
      f.validation = QStringLiteral("Enter guardian %1 Quendal ID").arg(i + 1);
    } else if (id == _ownId) {
      f.validation = QStringLiteral("Cannot be yourself");
    } else if (!id.startsWith(QLatin1String("MOX-"))) {
      f.validation = QStringLiteral("Must start with MOX-");
    } else if (const int other = duplicateOf(i); other >= 0) {
      // Three guardians are three people.
      f.validation = QStringLiteral("Already named as guardian %1").arg(other + 1);
    } else {
      f.validation.clear();
    }
    invalid = invalid || !f.validation.isEmpty();
  }
  if (invalid) {
    Q_EMIT changed();
    co_return;
  }
  if (!canSubmit()) {
    _error =
        QStringLiteral("All three guardians must be verified enrolled citizens before submitting.");
    Q_EMIT changed();
    co_return;
  }
  // Set before the first wait, so a second click or Enter returns at the top and the IDs are not
  // sent twice.
  _submitting = true;
  _error.clear();
  Q_EMIT changed();

  const auto alive = _lifeline.token();
  const GuardianServices s = _services;
  const QString ownId = _ownId;
  QStringList ids;
  // A snapshot: edits made while the node answers do not change what is sent or stored.
  for (int i = 0; i < kFields; ++i) ids << normalised(text(i));
  QString error;
  try {
    auto connecting = connectFirst(s.isConnected, s.connect);
    co_await std::move(connecting);
    for (const QString& id : ids) {
      auto adding = s.addGuardian(ownId, id);
      const std::optional<Json> reply = co_await std::move(adding);
      // No reply and a reply without success both end the loop. If the second ID is refused, the
      // third is not sent, and settings and drafts stay as they were.
      if (!reply || !json::getBool(*reply, "success")) {
        const QString code =
            reply ? QString::fromStdString(json::getString(*reply, "error")) : QString();
        error = code.isEmpty()
                    ? QStringLiteral("Guardian ") + id + QStringLiteral(" could not be added")
                    : refusalText(code, id);
        break;
      }
    }
    if (error.isEmpty()) {
      // Recorded even when the screen has gone meanwhile: the node has the guardians now.
      Preferences::setBool(kSetupDone, true);
      QStringList drafts;
      for (int i = 0; i < kFields; ++i) {
        Preferences::setString(idKey(i), ids.at(i));
        drafts << draftKey(i);
      }
      if (s.clearDrafts) s.clearDrafts(drafts);
    }
  } catch (const std::exception& e) {
    error = ui::nodeWords(QString::fromUtf8(e.what()));
  }
  // From the first wait up to here the code uses locals and static functions, because this object
  // may be gone by then; keep it so when adding steps above.
  if (!alive) co_return;
  _submitting = false;
  if (error.isEmpty()) {
    _setupDone = true;
  } else {
    _error = error;
  }
  Q_EMIT changed();
}

}  // namespace mox::screens
