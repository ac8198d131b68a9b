/*
 * Drives the certification page: it reads a citizen's status, runs an assessment question by
 * question, submits the answers and keeps the reply for the results view. The current view, the
 * last status, the questions with their answers and the result are members that the getters at the
 * end read, and changed() tells the page to read them again. Requests go through the
 * PioneerServices functions, so they can be replaced. The request coroutines take a lifeline token
 * before their first await and test it afterwards, before touching a member, because the page may
 * be gone by then.
 */
#include "academy/pioneer_logic.h"

#include <QClipboard>
#include <QGuiApplication>

#include <cmath>

#include "platform/background.h"
#include "relay/relay_connector.h"
#include "requests/academy_requests.h"
#include "runtime/app_services.h"
#include "ui_kit/format.h"

namespace mox::screens {

using json::Json;

namespace {

// A number of a reply cut to a whole number; anything else counts as 0.
qint64 whole(const Json& record, const char* key) {
  const auto* value = json::find(record, key);
  if (!value || !value->is_number()) return 0;
  // The detour through double cuts toward zero: 12.9 gives 12 and -2.7 gives -2. Whole numbers are
  // exact up to 2^53, well above a time in milliseconds. NaN and infinity are turned into 0
  // because casting them to an integer is undefined.
  const double number = value->get<double>();
  return std::isfinite(number) ? static_cast<qint64>(std::trunc(number)) : 0;
}

// Strict on purpose of type: a number 1 or the text "true" does not count, and neither does a
// missing field.
bool isTrue(const Json& record, const char* key) {
  const auto* value = json::find(record, key);
  return value && value->is_boolean() && value->get<bool>();
}

// An absent or null field gives an empty string, which callers use as "not given". Other types
// come out as JSON text, so an error sent as 42 still shows as "42".
QString textOf(const Json& record, const char* key) {
  const auto* value = json::find(record, key);
  if (!value || value->is_null()) return {};
  if (value->is_string()) return QString::fromStdString(value->get<std::string>());
  return QString::fromStdString(value->dump());
}

// The pointer leads into `record` and is valid only while that record is neither replaced nor
// destroyed, so use it before _status is assigned again.
const Json* objectAt(const Json& record, const std::string& key) {
  const auto* value = json::find(record, key);
  return value && value->is_object() ? value : nullptr;
}

// A status map under the name the app reads, else the node's own name for it.
const Json* statusMap(const Json& status, const char* name, const char* nodeName) {
  const auto* found = objectAt(status, name);
  return found ? found : objectAt(status, nodeName);
}

QString errorOf(const std::exception& e) {
  const QString text = QString::fromUtf8(e.what());
  return text.isEmpty() ? QStringLiteral("Something went wrong") : text;
}

// A refusal of the node in plain words; a code not known here as it came.
QString plainRefusal(const QString& code) {
  // COOLDOWN and ALREADY_CERTIFIED have no entry because startAssessment handles them itself: one
  // needs a time from the reply, the other a fresh status.
  static const std::map<QString, QString> words{
      {QStringLiteral("INSUFFICIENT_QUESTIONS"),
       QStringLiteral("This assessment is not available on this node yet: it holds too few "
                      "questions.")},
      {QStringLiteral("INVALID_SPECIALISATION"),
       QStringLiteral("The node does not offer an assessment for this track.")},
      {QStringLiteral("ASSESSMENT_NOT_FOUND"),
       QStringLiteral("The node no longer knows this assessment. Go back and start a new one.")},
      {QStringLiteral("SIGNATURE_REQUIRED"),
       QStringLiteral("The connection to the node is not signed in yet. Try again in a moment.")},
      {QStringLiteral("SENDER_MISMATCH"),
       QStringLiteral("The node is connected for another citizen than this page's.")},
      {QStringLiteral("MISSING_FIELDS"), QStringLiteral("The request was incomplete.")},
  };
  const auto found = words.find(code);
  return found == words.end() ? code : found->second;
}

QString plural(qint64 count, const QString& word) {
  return QString::number(count) + QLatin1Char(' ') + word + (count == 1 ? "" : "s");
}

}  // namespace

PioneerServices PioneerServices::real(sdk::AppServices&) {
  using sdk::AcademyRequests;
  PioneerServices s;
  s.isConnected = [] { return sdk::RelayConnector::isConnected(); };
  // The lambda captures nothing, so its coroutine depends on no closure that could be gone when it
  // resumes.
  s.connect = []() -> QCoro::Task<void> {
    try {
      co_await sdk::RelayConnector::connect();
    } catch (const std::exception&) {
      // The request that follows reports its own failure.
    }
  };
  s.status = &AcademyRequests::pioneerGetStatus;
  s.start = &AcademyRequests::pioneerStartAssessment;
  s.submit = &AcademyRequests::pioneerSubmitAssessment;
  s.copyText = [](QString text) {
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
  };
  return s;
}

const std::vector<PioneerTrack>& PioneerLogic::tracks() {
  // Built once and never changed afterwards, so the pointers that track() returns into it stay
  // valid for the rest of the program.
  static const std::vector<PioneerTrack> table{
      {QStringLiteral("relay_engineer"), QStringLiteral("Node Operator"), QStringLiteral("OP"),
       QStringLiteral("dns"),
       QStringLiteral("Master how to run a node, keep it healthy, and keep the network in sync. "
                      "Help others run the infrastructure — and charge for it.")},
      {QStringLiteral("enrollment_agent"), QStringLiteral("Enrollment Helper"),
       QStringLiteral("EH"), QStringLiteral("person_add"),
       QStringLiteral("Master citizen onboarding, wallet setup, and recovery. Guide new citizens "
                      "onto the network as a paid service.")},
      {QStringLiteral("protocol_specialist"), QStringLiteral("Protocol Expert"),
       QStringLiteral("PX"), QStringLiteral("account_tree"),
       QStringLiteral("Master the full MOX economy, governance, exchange, and login. Advise "
                      "platforms and businesses for a fee you set.")},
  };
  return table;
}

const PioneerTrack* PioneerLogic::track(const QString& key) {
  for (const auto& t : tracks()) {
    if (t.key == key) return &t;
  }
  return nullptr;
}

QString PioneerLogic::badgeCode(const QString& key) {
  const auto* t = track(key);
  return QStringLiteral("[%1]").arg(t ? t->shortLabel : QStringLiteral("??"));
}

QString PioneerLogic::cooldownMoment(qint64 ms) {
  return ui::fmt::dayMonthTime(ms);
}

PioneerLogic::PioneerLogic(QString citizenId, PioneerServices services, QObject* parent)
    : QObject(parent), _citizenId(std::move(citizenId)), _services(std::move(services)) {}

PioneerLogic::~PioneerLogic() = default;

// Does not emit changed(), so that callers can finish their other updates and announce them
// together.
void PioneerLogic::_setView(PioneerView view) {
  _view = view;
}

QCoro::Task<void> PioneerLogic::_ensureConnected() {
  if (_services.isConnected()) co_return;
  auto connecting = _services.connect();
  co_await std::move(connecting);
}

QCoro::Task<void> PioneerLogic::loadStatus() {
  return _readStatus(std::nullopt);
}

// `afterSuccess` is a text to show once the status has been read. It must be passed in, because
// _error is cleared here at the start and a text set beforehand would be lost.
QCoro::Task<void> PioneerLogic::_readStatus(std::optional<QString> afterSuccess) {
  const auto alive = _lifeline.token();
  _setView(PioneerView::loading);
  _error.clear();
  Q_EMIT changed();
  std::optional<Json> reply;
  QString failure;
  try {
    co_await _ensureConnected();
    if (!alive) co_return;
    auto asking = _services.status(_citizenId);
    reply = co_await std::move(asking);
  } catch (const std::exception& e) {
    // Kept in a local, not in _error: the object may have been destroyed during the await, and the
    // check for that comes only after the handler.
    failure = errorOf(e);
  }
  if (!alive) co_return;
  // Only a successful reply replaces _status. After a refusal or an exception the previous one
  // stays, and the view still returns to choosing, so the page never remains on loading.
  if (reply && isTrue(*reply, "success")) {
    _status = *reply;
    if (afterSuccess) _error = *afterSuccess;
  } else if (reply) {
    const QString error = textOf(*reply, "error");
    _error = error.isEmpty() ? QStringLiteral("Could not load pioneer status") : error;
  } else {
    _error = failure;
  }
  _setView(PioneerView::choosing);
  Q_EMIT changed();
}

void PioneerLogic::goChoose() {
  _setView(PioneerView::choosing);
  _error.clear();
  Q_EMIT changed();
}

void PioneerLogic::goGuide(const QString& track) {
  _guideTrack = track;
  _setView(PioneerView::guide);
  _error.clear();
  Q_EMIT changed();
}

// `track` is taken by value because the coroutine still needs it after the first await, when a
// caller's string might no longer exist.
QCoro::Task<void> PioneerLogic::startAssessment(QString track) {
  const auto alive = _lifeline.token();
  _error.clear();
  _busy = true;
  Q_EMIT changed();
  std::optional<Json> reply;
  QString failure;
  try {
    co_await _ensureConnected();
    if (!alive) co_return;
    auto asking = _services.start(_citizenId, track);
    reply = co_await std::move(asking);
  } catch (const std::exception& e) {
    failure = errorOf(e);
  }
  if (!alive) co_return;
  _busy = false;
  if (!reply) {
    _error = failure;
    Q_EMIT changed();
    co_return;
  }
  if (isTrue(*reply, "success")) {
    const auto* id = json::find(*reply, "assessment_id");
    // Without a numeric id this is left unset instead of becoming 0, and submitAnswers then sends
    // nothing.
    _assessmentId = id && id->is_number() ? std::optional<qint64>(whole(*reply, "assessment_id"))
                                          : std::nullopt;
    _questions.clear();
    if (const auto* list = json::find(*reply, "questions"); list && list->is_array()) {
      // A malformed question becomes an empty object instead of being dropped, so the count and
      // the positions stay those of the reply; questionKey then falls back to the index.
      for (const auto& q : *list) _questions.push_back(q.is_object() ? q : Json::object());
    }
    _current = 0;
    _answers.clear();
    _setView(PioneerView::assessment);
    Q_EMIT changed();
    co_return;
  }
  const QString code = json::find(*reply, "error")
                           ? textOf(*reply, "error")
                           : QStringLiteral("Could not start assessment");
  if (code == QLatin1String("COOLDOWN")) {
    _error = QStringLiteral("Cooldown active — 3 attempts used. Try again after ") +
             cooldownMoment(whole(*reply, "cooldown_until"));
  } else if (code == QLatin1String("ALREADY_CERTIFIED")) {
    Q_EMIT changed();
    // The node knows of a certification that the stored status may not show yet, so the status is
    // read again before the choice is offered.
    co_await _readStatus(QStringLiteral("You are already certified in this specialisation"));
    co_return;
  } else {
    _error = plainRefusal(code);
  }
  Q_EMIT changed();
}

QCoro::Task<void> PioneerLogic::submitAnswers() {
  if (!_assessmentId) co_return;
  const auto alive = _lifeline.token();
  // Set before the first await. A QCoro task starts running when called, so canAdvance() is
  // already false when advance() returns and a second tap cannot submit twice.
  _busy = true;
  _error.clear();
  Q_EMIT changed();
  std::optional<Json> reply;
  QString failure;
  try {
    auto asking = _services.submit(_citizenId, *_assessmentId, _answers);
    reply = co_await std::move(asking);
  } catch (const std::exception& e) {
    failure = errorOf(e);
  }
  if (!alive) co_return;
  _busy = false;
  if (!reply) {
    // The view and _answers are left as they were, so the citizen can submit the same answers
    // again.
    _error = failure;
  } else if (!isTrue(*reply, "success")) {
    _error = plainRefusal(textOf(*reply, "error"));
  } else {
    // _result has to be stored before passed() is asked, since passed() reads it. The status
    // refresh is detached so that this task can end without waiting for it.
    _result = *reply;
    _setView(PioneerView::results);
    Q_EMIT changed();
    if (passed()) {
      Q_EMIT passedAssessment();
      platform::Background::detach(_refreshQuietly(), "PIONEER");
    }
    co_return;
  }
  Q_EMIT changed();
}

// Unlike _readStatus, this leaves the view and _error alone, so the results stay on screen while
// the certifications behind them are updated.
QCoro::Task<void> PioneerLogic::_refreshQuietly() {
  const auto alive = _lifeline.token();
  std::optional<Json> reply;
  try {
    auto asking = _services.status(_citizenId);
    reply = co_await std::move(asking);
  } catch (const std::exception&) {
    // The results stay as they are; the next opening reads the status again.
  }
  if (!alive || !reply || !isTrue(*reply, "success")) co_return;
  _status = *reply;
  Q_EMIT changed();
}

void PioneerLogic::choose(const QString& letter) {
  // With an empty question list _current is 0 and the size is 0, so this also returns. Choosing
  // again for the same question overwrites the earlier letter.
  if (_view != PioneerView::assessment || _current >= static_cast<int>(_questions.size())) return;
  _answers[questionKey(_current)] = letter;
  Q_EMIT changed();
}

void PioneerLogic::advance() {
  if (!canAdvance()) return;
  if (onLastQuestion()) {
    platform::Background::detach(submitAnswers(), "PIONEER");
    return;
  }
  ++_current;
  Q_EMIT changed();
}

// Returns true when the page itself is to close, and false when the step back stayed inside it.
bool PioneerLogic::back() {
  switch (_view) {
    case PioneerView::loading:
    case PioneerView::choosing:
      Q_EMIT closeRequested();
      return true;
    case PioneerView::guide:
    case PioneerView::assessment:
    case PioneerView::results:
      goChoose();
      return false;
  }
  return false;
}

void PioneerLogic::copyCitizenId(const QString& noticeText) {
  // Only copyText is tested before use; the other services are called directly, so a replacement
  // set must provide them.
  if (_services.copyText) _services.copyText(_citizenId);
  Q_EMIT notice(noticeText);
}

// ---- derived

bool PioneerLogic::isCertified(const QString& track) const {
  const auto* held = statusMap(_status, "certifications", "certs");
  // The temporary byte array from toUtf8() lives until the end of this full expression, so the
  // pointer is still valid inside isTrue.
  return held && isTrue(*held, track.toUtf8().constData());
}

// Reads failed_count from the track's own object inside the attempts map; if any level is missing
// the count is 0.
int PioneerLogic::failCount(const QString& track) const {
  const auto* attempts = statusMap(_status, "attempts_by_spec", "assessment_attempts");
  const auto* mine = attempts ? objectAt(*attempts, track.toStdString()) : nullptr;
  return mine ? static_cast<int>(whole(*mine, "failed_count")) : 0;
}

bool PioneerLogic::holdsAny() const {
  const auto* held = statusMap(_status, "certifications", "certs");
  if (!held) return false;
  for (auto it = held->begin(); it != held->end(); ++it) {
    if (it.value().is_boolean() && it.value().get<bool>()) return true;
  }
  return false;
}

int PioneerLogic::heldCount() const {
  const auto* held = statusMap(_status, "certifications", "certs");
  if (!held) return 0;
  int count = 0;
  for (auto it = held->begin(); it != held->end(); ++it) {
    const auto& value = it.value();
    // Both true and the number 1 count as held, so {a: true, b: 1, c: false} gives 2.
    if ((value.is_boolean() && value.get<bool>()) || (value.is_number() && value.get<double>() == 1)) {
      ++count;
    }
  }
  return count;
}

QString PioneerLogic::title() const {
  switch (_view) {
    case PioneerView::loading:
    case PioneerView::choosing:
      return QStringLiteral("MOX Certifications");
    case PioneerView::guide: {
      const auto* t = track(_guideTrack);
      return t ? t->label : QStringLiteral("Study Guide");
    }
    case PioneerView::assessment:
      return QStringLiteral("Assessment");
    case PioneerView::results:
      return QStringLiteral("Results");
  }
  return {};
}

QString PioneerLogic::attemptsLeft(const QString& track) const {
  const int failures = failCount(track);
  // No failures gives an empty text, so the full allowance is not announced as something already
  // partly used.
  if (failures <= 0) return {};
  return plural(kMaxFailures - failures, QStringLiteral("attempt")) + QStringLiteral(" left");
}

QString PioneerLogic::startLabel(const QString& track) const {
  const int left = kMaxFailures - failCount(track);
  return QStringLiteral("Start Assessment (%1 attempt%2 remaining)")
      .arg(left)
      .arg(left == 1 ? "" : "s");
}

// choose() and currentAnswer() both go through this key, so they must agree on it: a question with
// id 812 at position 0 has key 812, one without a numeric id has key 0.
qint64 PioneerLogic::questionKey(int index) const {
  if (index < 0 || index >= static_cast<int>(_questions.size())) return index;
  const auto& q = _questions[static_cast<std::size_t>(index)];
  const auto* id = json::find(q, "id");
  return id && id->is_number() ? whole(q, "id") : index;
}

std::optional<QString> PioneerLogic::currentAnswer() const {
  const auto found = _answers.find(questionKey(_current));
  if (found == _answers.end()) return std::nullopt;
  return found->second;
}

bool PioneerLogic::onLastQuestion() const {
  // With 15 questions, position 14 is the last: 14 + 1 >= 15. advance() then submits instead of
  // moving on.
  return _current + 1 >= static_cast<int>(_questions.size());
}

bool PioneerLogic::canAdvance() const {
  return _view == PioneerView::assessment && !_busy && currentAnswer().has_value();
}

// ---- the result

bool PioneerLogic::passed() const {
  return isTrue(_result, "passed");
}

int PioneerLogic::score() const {
  return static_cast<int>(whole(_result, "score"));
}

QString PioneerLogic::resultTrack() const {
  const QString named = textOf(_result, "specialisation");
  // When the reply names no track, the guide opened last stands in for it.
  return named.isEmpty() ? _guideTrack : named;
}

QString PioneerLogic::resultLabel() const {
  const QString key = resultTrack();
  if (const auto* t = track(key)) return t->label;
  QString badge = textOf(_result, "badge_earned");
  if (badge.isEmpty()) badge = key;
  // For a track outside the table, a badge such as "gold_star" reads "GOLD STAR".
  return badge.replace(QLatin1Char('_'), QLatin1Char(' ')).toUpper();
}

QString PioneerLogic::rankLine() const {
  const QString rank = textOf(_result, "rank");
  return rank.isEmpty() ? QString() : QStringLiteral("Rank: ") + rank.toUpper();
}

QString PioneerLogic::message() const {
  return textOf(_result, "message");
}

QString PioneerLogic::attemptsNote() const {
  const qint64 remaining = whole(_result, "attempts_remaining");
  // A reply without attempts_remaining reads as 0 and so takes this branch too; 2 gives "2
  // attempts remaining this 48-hour window".
  if (remaining < 1) {
    return QStringLiteral(
        "48-hour cooldown started. Come back and try again after reviewing the guide.");
  }
  return plural(remaining, QStringLiteral("attempt")) +
         QStringLiteral(" remaining this 48-hour window");
}

}  // namespace mox::screens
