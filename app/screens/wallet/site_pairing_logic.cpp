/*
 * Links the wallet to a website by means of a pairing code typed into single-digit boxes.
 * onDigitChanged keeps the digits and steers the focus through signals; onContinue joins them, has
 * the code checked, asks for consent and a password through the dialog callbacks, and then
 * authorizes the session. A failure of either service call is turned into a sentence by
 * errorMessageFor and shown by _showError. The object may be destroyed during any wait, so its
 * lifeline token is tested after each one, before members are used.
 */
#include "wallet/site_pairing_logic.h"

#include <QHash>

#include <exception>

#include "requests/site_login_requests.h"
#include "ui_kit/node_words.h"

namespace mox::screens {

using json::Json;

namespace {

QString textOf(const Json& reply, const char* key) {
  return QString::fromStdString(json::getString(reply, key));
}

// The reply's error code; UNKNOWN_ERROR when there is none.
QString codeOf(const std::optional<Json>& reply) {
  const QString code = reply ? textOf(*reply, "error") : QString();
  return code.isEmpty() ? QStringLiteral("UNKNOWN_ERROR") : code;
}

// No reply, a reply that is not an object and one without success all count as failure.
bool succeeded(const std::optional<Json>& reply) {
  return reply && reply->is_object() && json::getBool(*reply, "success");
}

}  // namespace

SitePairingServices SitePairingServices::real() {
  SitePairingServices s;
  s.checkPairing = [](QString code) { return sdk::SiteLoginRequests::checkAppPairing(code); };
  s.authorizePairing = [](QString password, QString domain, QString sessionId) {
    return sdk::SiteLoginRequests::authorizeAppPairing(password, domain, sessionId);
  };
  return s;
}

SitePairingLogic::SitePairingLogic(SitePairingServices services, QObject* parent)
    : QObject(parent), _services(std::move(services)) {}

// Looks for the exact code in the table of this flow first, then in the shared node words.
// Exception texts are passed in as codes too.
QString SitePairingLogic::errorMessageFor(const QString& code) {
  static const QString sessionGone =
      QStringLiteral("This session is no longer active. Start again from the website.");
  static const QHash<QString, QString> texts{
      {QStringLiteral("INVALID_PAIRING_CODE_FORMAT"),
       QStringLiteral("Pairing code must be 6 digits.")},
      {QStringLiteral("PAIRING_CODE_NOT_FOUND"),
       QStringLiteral("Invalid code. Make sure you typed it correctly.")},
      {QStringLiteral("PAIRING_CODE_EXPIRED"),
       QStringLiteral("This code has expired. Get a fresh one from the website.")},
      {QStringLiteral("PAIRING_CODE_ALREADY_USED"),
       QStringLiteral("This code was already used. Get a fresh one.")},
      {QStringLiteral("SESSION_NOT_FOUND_OR_NOT_PENDING"), sessionGone},
      {QStringLiteral("SESSION_NOT_FOUND"), sessionGone},
      {QStringLiteral("SESSION_EXPIRED"),
       QStringLiteral("This session expired. Start again from the website.")},
      {QStringLiteral("STALE_TIMESTAMP"),
       QStringLiteral("Device clock is out of sync. Check your device time and try again.")},
      {QStringLiteral("INVALID_SIGNATURE"),
       QStringLiteral("Authentication failed. Try restarting the MOX app.")},
      {QStringLiteral("NOT_ENROLLED"),
       QStringLiteral("This wallet is not enrolled on the MOX Network.")},
      {QStringLiteral("PLATFORM_NOT_REGISTERED"),
       QStringLiteral("The website is not registered as a MOX Login platform.")},
      {QStringLiteral("ALREADY_LINKED"),
       QStringLiteral("You are already linked to this site. Sign in on the website with your MOX "
                      "ID and the password you set when you linked.")},
      {QStringLiteral("INVALID_PASSWORD_LENGTH"),
       QStringLiteral("Password must be 8 to 256 characters.")},
      {QStringLiteral("NETWORK_ERROR"),
       QStringLiteral("Cannot reach the MOX Network. Check your internet connection.")},
      {QStringLiteral("DB_UNAVAILABLE"),
       QStringLiteral("The MOX relay is temporarily unavailable. Try again in a moment.")},
  };
  const auto found = texts.constFind(code);
  if (found != texts.constEnd()) return *found;
  // Other codes in the app's shared plain words: a whole sentence of that table stands alone,
  // a code it does not know reads as its words inside the general message.
  const QString words = ui::nodeWords(code);
  // A shared text such as "Too many tries." is returned as it is; "too many tries" would become
  // "Something went wrong (too many tries). Try again."
  if (words != code && words.endsWith(QLatin1Char('.'))) return words;
  return QStringLiteral("Something went wrong (") + words + QStringLiteral("). Try again.");
}

// Returns an empty string when the pair is acceptable. Length comes first, so a short password is
// reported as short even if the confirmation differs. The number in the message is written out and
// must be kept equal to kMinPassword.
QString SitePairingLogic::passwordProblem(const QString& password, const QString& confirmation) {
  if (password.size() < kMinPassword)
    return QStringLiteral("Password must be at least 8 characters.");
  if (confirmation != password) return QStringLiteral("Passwords do not match.");
  return {};
}

// Empty boxes add nothing, so the code is shorter than kDigits until each box is filled;
// onContinue relies on that.
QString SitePairingLogic::pairingCode() const {
  QString code;
  for (const QString& d : _digits) code += d;
  return code;
}

void SitePairingLogic::onDigitChanged(int index, const QString& text) {
  if (index < 0 || index >= kDigits) return;
  _error.clear();
  if (text.size() <= 1) {
    // Typed: a digit, or nothing (the box drops anything else).
    const bool digit = text.size() == 1 && text.at(0).isDigit() && text.at(0).unicode() < 128;
    // isDigit() also accepts digits of other scripts; the bound of 128 leaves 0 to 9. Anything
    // else empties the box.
    _digits[at(index)] = digit ? text : QString();
    // A digit moves the focus on and a deletion moves it back. A rejected character does neither,
    // since its text is not empty.
    if (digit && index < kDigits - 1) Q_EMIT focusBox(index + 1);
    if (text.isEmpty() && index > 0) Q_EMIT focusBox(index - 1);
    Q_EMIT changed();
    return;
  }
  // A paste: its digits fill the boxes from the first, whichever box it went to.
  QString digits;
  // Separators are skipped: "12-34 56" gives 123456.
  for (const QChar c : text) {
    if (c.unicode() >= '0' && c.unicode() <= '9') digits += c;
  }
  for (int i = 0; i < kDigits; ++i) {
    // Surplus digits are dropped, and a short paste empties the remaining boxes.
    _digits[at(i)] = i < digits.size() ? QString(digits.at(i)) : QString();
  }
  Q_EMIT digitsSet();
  // Focus goes to the first empty box, or to the last box when all are full.
  Q_EMIT focusBox(std::min(static_cast<int>(digits.size()), kDigits - 1));
  Q_EMIT changed();
}

void SitePairingLogic::_showError(const QString& message) {
  _error = message;
  // The page shows the error before the dialog, if there is one, opens over it.
  Q_EMIT changed();
  if (_dialogs.showError) _dialogs.showError(message);
}

QCoro::Task<void> SitePairingLogic::onContinue() {
  const QString code = pairingCode();
  if (code.size() != kDigits || busy()) co_return;
  // Taken before the first wait, while the object certainly exists.
  const auto alive = _lifeline.token();
  _checking = true;
  _error.clear();
  Q_EMIT changed();

  std::optional<Json> check;
  QString failure;
  try {
    auto job = _services.checkPairing(code);
    check = co_await std::move(job);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!alive) co_return;
  _checking = false;
  if (!succeeded(check)) {
    Q_EMIT changed();
    _showError(errorMessageFor(failure.isEmpty() ? codeOf(check) : failure));
    co_return;
  }
  const QString domain = textOf(*check, "platform_domain");
  const QString sessionId = textOf(*check, "session_id");
  // Authorizing needs both values, so a successful reply lacking either is treated as an error.
  if (domain.isEmpty() || sessionId.isEmpty()) {
    Q_EMIT changed();
    _showError(kDetailsMissing);
    co_return;
  }
  Q_EMIT changed();

  bool confirmed = false;
  // Without a confirm callback the answer stays no, and the flow ends before a password is asked
  // for.
  if (_dialogs.confirm) {
    auto job = _dialogs.confirm(domain);
    confirmed = co_await std::move(job);
  }
  if (!alive || !confirmed) co_return;
  std::optional<QString> password;
  if (_dialogs.password) {
    auto job = _dialogs.password(domain);
    password = co_await std::move(job);
  }
  // A cancelled dialog ends the flow without an error message.
  if (!alive || !password) co_return;

  _authorizing = true;
  Q_EMIT changed();
  std::optional<Json> reply;
  failure.clear();
  try {
    // Uses the domain the user has just confirmed and the session from the same check reply.
    auto job = _services.authorizePairing(*password, domain, sessionId);
    reply = co_await std::move(job);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!alive) co_return;
  _authorizing = false;
  Q_EMIT changed();
  // linked is emitted after the busy flag is cleared, so listeners find the flow finished.
  if (failure.isEmpty() && succeeded(reply)) {
    Q_EMIT linked(domain);
    co_return;
  }
  _showError(errorMessageFor(failure.isEmpty() ? codeOf(reply) : failure));
}

}  // namespace mox::screens
