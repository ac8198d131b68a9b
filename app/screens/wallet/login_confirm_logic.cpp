/*
 * Holds the state behind a sign-in confirmation: which site asks, whether an answer is under way
 * and how it ended. start looks the session up to name the site; approve sends the challenge with
 * the session id and records success or a message. Both set their state, emit changed, await a
 * service call and emit changed again, and the text methods word the current state.
 */
#include "wallet/login_confirm_logic.h"

#include <exception>

#include "requests/site_login_requests.h"
#include "ui_kit/node_words.h"

namespace mox::screens {

using json::Json;

LoginConfirmServices LoginConfirmServices::real() {
  LoginConfirmServices s;
  s.sessionInfo = [](QString sessionId) { return sdk::SiteLoginRequests::sessionInfo(sessionId); };
  s.respond = [](QString challenge, QString sessionId) {
    return sdk::SiteLoginRequests::respondMoxLogin(challenge, sessionId);
  };
  return s;
}

LoginConfirmLogic::LoginConfirmLogic(QString sessionId, QString challenge,
                                     LoginConfirmServices services, QObject* parent)
    : QObject(parent),
      _sessionId(std::move(sessionId)),
      _challenge(std::move(challenge)),
      _services(std::move(services)) {}

QString LoginConfirmLogic::sessionText() const {
  // An id of exactly kShownSessionLength characters shows whole; one character more is cut to that
  // length and gains the ellipsis.
  const QString shown = _sessionId.size() > kShownSessionLength
                            ? _sessionId.left(kShownSessionLength) + QStringLiteral("…")
                            : _sessionId;
  return QStringLiteral("Session: ") + shown;
}

QString LoginConfirmLogic::siteText() const {
  if (_lookingUp) return QStringLiteral("Checking the site…");
  return _site.isEmpty() ? QStringLiteral("Unknown site") : _site;
}

QString LoginConfirmLogic::successText() const {
  return _site.isEmpty() ? QStringLiteral("You are now signed in")
                         : QStringLiteral("You are now signed into\n") + _site;
}

QCoro::Task<void> LoginConfirmLogic::start() {
  const auto alive = _lifeline.token();
  _lookingUp = true;
  Q_EMIT changed();
  std::optional<Json> info;
  try {
    auto job = _services.sessionInfo(_sessionId);
    info = co_await std::move(job);
  } catch (const std::exception&) {
    info.reset();  // shown as an unknown site
  }
  if (!alive) co_return;
  _lookingUp = false;
  // The site is taken only from a successful reply. One that names another session leaves the site
  // unknown; one without session_id gets this session's id as the default and passes.
  if (info && json::getBool(*info, "success") &&
      json::getString(*info, "session_id", _sessionId.toStdString()) == _sessionId.toStdString()) {
    _site = QString::fromStdString(json::getString(*info, "platform_domain"));
  }
  Q_EMIT changed();
}

QCoro::Task<void> LoginConfirmLogic::approve() {
  // One answer at a time, and none after success. A failed one clears _busy and leaves _approved
  // false, so the citizen can try again.
  if (_busy || _approved) co_return;
  const auto alive = _lifeline.token();
  _busy = true;
  _message.clear();
  Q_EMIT changed();
  std::optional<Json> reply;
  QString failure;
  bool raised = false;
  try {
    auto job = _services.respond(_challenge, _sessionId);
    reply = co_await std::move(job);
  } catch (const std::exception& e) {
    raised = true;
    failure = QString::fromUtf8(e.what());
  }
  // Tested before any member is touched, since this object may have been destroyed during the
  // wait.
  if (!alive) co_return;
  _busy = false;
  if (raised) {
    _message = QStringLiteral("Error: ") + failure;
  } else if (reply && json::getBool(*reply, "success")) {
    _approved = true;
  } else {
    const QString code =
        reply ? QString::fromStdString(json::getString(*reply, "error")) : QString();
    // The network's refusal in the shared plain words, never as its raw code.
    _message = QStringLiteral("Failed: ") +
               (code.isEmpty() ? QStringLiteral("Unknown error") : ui::nodeWords(code));
  }
  Q_EMIT changed();
}

}  // namespace mox::screens
