/*
 * Takes a website registration from the typed domain to a downloaded kit, through two coroutines
 * that reach the outside world by way of replaceable service functions. submit asks for the
 * current fee, has the citizen confirm it, connects if needed and sends the registration; when it
 * finishes, either a result or an error is held. downloadSdk and the value getters then read that
 * held result. State steps are announced with changed, and a lifeline token tells a resumed
 * coroutine whether the object still exists.
 */
#include "wallet/platform_register_logic.h"

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QStringList>

#include <exception>
#include <stdexcept>

#include "common/crypto/crypto.h"
#include "platform/atomic_file.h"
#include "platform/file_dialogs.h"
#include "platform/preferences.h"
#include "relay/relay_connector.h"
#include "requests/governance_requests.h"
#include "requests/site_login_requests.h"
#include "ui_kit/format.h"
#include "ui_kit/node_words.h"

namespace mox::screens {

using json::Json;

namespace {

// A setting's text placed inside a double-quoted HTML attribute.
QString attributeText(const QString& text) {
  // The ampersand has to be replaced first. The later replacements insert entities that begin with
  // one, and a later ampersand pass would escape those a second time.
  QString out = text;
  out.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
  out.replace(QLatin1Char('"'), QStringLiteral("&quot;"));
  out.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
  out.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
  return out;
}

// Reads the fee from the governance reply, as a number or as numeric text: 3 and " 3 " both mean
// three coins. A missing reply, a missing field, another type, unreadable text or a negative
// amount gives nothing, and submit then names its fallback fee. Zero is a valid fee.
std::optional<qint64> feeFrom(const std::optional<Json>& reply) {
  if (!reply || !reply->is_object()) return std::nullopt;
  const auto params = reply->find("params");
  if (params == reply->end() || !params->is_object()) return std::nullopt;
  const auto fee = params->find("platform_register_fee");
  if (fee == params->end()) return std::nullopt;
  bool ok = true;
  double coins = 0;
  if (fee->is_number()) {
    coins = fee->get<double>();
  } else if (fee->is_string()) {
    coins = QString::fromStdString(fee->get<std::string>()).trimmed().toDouble(&ok);
  } else {
    ok = false;
  }
  if (!ok || coins < 0) return std::nullopt;
  return ui::fmt::seedsFromCoins(coins);
}

}  // namespace

PlatformRegisterServices PlatformRegisterServices::real() {
  // Each member can be replaced by a caller of the constructor, which is how the logic runs
  // without a network or a file dialog.
  PlatformRegisterServices s;
  s.isConnected = [] { return sdk::RelayConnector::isConnected(); };
  s.connect = []() -> QCoro::Task<void> {
    try {
      co_await sdk::RelayConnector::connect();
    } catch (const std::exception&) {
      // The registration that follows reports the missing session itself.
    }
  };
  s.registerFee = []() -> QCoro::Task<std::optional<qint64>> {
    auto job = sdk::GovernanceRequests::governanceParams();
    std::optional<Json> reply = co_await std::move(job);
    co_return feeFrom(reply);
  };
  s.registerPlatform = [](QString domain, QString returnUrl) {
    return sdk::SiteLoginRequests::registerPlatform(domain, returnUrl);
  };
  // The argument orders differ: this function takes path, type, text, while shareFile takes path,
  // title, text, type.
  s.share = [](QString path, QString mimeType, QString text) -> QCoro::Task<bool> {
    auto dialogs = platform::fileDialogs();
    co_return co_await dialogs->shareFile(std::move(path), QStringLiteral("Your MOX-Login SDK"),
                                          std::move(text), std::move(mimeType));
  };
  s.tempFolder = [] { return QDir::tempPath(); };
  // The setting is read on each call, so a changed site shows up in the next snippet without
  // rebuilding the services.
  s.downloadSiteUrl = [] {
    return platform::Preferences::getString(PlatformRegisterLogic::kDownloadSiteSetting,
                                            PlatformRegisterLogic::kDefaultDownloadSite);
  };
  return s;
}

PlatformRegisterLogic::PlatformRegisterLogic(PlatformRegisterServices services, QObject* parent)
    : QObject(parent), _services(std::move(services)) {}

// Looks for the exact code first, then for a signing failure that carries detail after a colon,
// then for UNKNOWN, and leaves the rest to the shared node words. The table is built once, on the
// first call.
QString PlatformRegisterLogic::friendlyError(const QString& code) {
  static const QString signing =
      QStringLiteral("Could not sign the request with your wallet key. Try reconnecting.");
  static const QHash<QString, QString> texts{
      {QStringLiteral("MOX_LOGIN_NOT_ACTIVATED"),
       QStringLiteral("MOX Login is not active on the network yet. It must be enabled by a "
                      "governance vote before platforms can register.")},
      {QStringLiteral("NOT_ENROLLED"),
       QStringLiteral("Your wallet is not enrolled as a citizen. Enroll first, then register your "
                      "platform.")},
      {QStringLiteral("INSUFFICIENT_BALANCE"),
       QStringLiteral("Not enough MOX to pay the registration fee. Top up and try again.")},
      {QStringLiteral("DOMAIN_ALREADY_CLAIMED"),
       QStringLiteral("This domain was already registered by a different citizen.")},
      {QStringLiteral("INVALID_DOMAIN"), QStringLiteral("Please enter a valid domain (e.g. ") +
                                             kExampleDomain + QStringLiteral(").")},
      {QStringLiteral("INVALID_RETURN_URL"),
       QStringLiteral("The callback URL must start with http:// or https://")},
      {QStringLiteral("INVALID_SIGNATURE"), signing},
      {QStringLiteral("SIGNING_FAILED"), signing},
      {QStringLiteral("NO_RESPONSE"),
       QStringLiteral("No response from the network. Check your connection and try again.")},
      {QStringLiteral("STALE_TIMESTAMP"),
       QStringLiteral("Your device clock is out of sync. Fix the time and try again.")},
  };
  const auto found = texts.constFind(code);
  if (found != texts.constEnd()) return *found;
  // The detail after the colon is dropped, so this gives the same sentence as the bare code.
  if (code.startsWith(QLatin1String("SIGNING_FAILED: "))) return signing;
  // Other codes in the shared plain words, never raw.
  if (code == QLatin1String("UNKNOWN")) return QStringLiteral("Registration failed: Unknown error");
  return QStringLiteral("Registration failed: ") + ui::nodeWords(code);
}

QString PlatformRegisterLogic::embedSnippet(const QString& downloadSite) {
  // Blanks and trailing slashes go first, since the paths added below begin with a slash: "site//
  // " becomes "site", and the image path has a single slash.
  QString site = downloadSite.trimmed();
  while (site.endsWith(QLatin1Char('/'))) site.chop(1);
  // The text lands inside double-quoted src and href attributes, where a raw quote would end the
  // attribute early.
  site = attributeText(site);
  const QStringList lines{
      QStringLiteral("<div style=\"margin-top:16px;padding:16px;background:#0D1F3A;border:1px "
                     "solid rgba(212,175,55,.35);border-radius:14px;display:flex;gap:14px;"
                     "align-items:center;\">"),
      QStringLiteral("  <img src=\"") + site +
          QStringLiteral("/get-qr.png\" width=\"84\" height=\"84\" alt=\"Scan to get the MOX "
                         "app\" style=\"border-radius:8px;background:#fff;padding:4px;"
                         "flex:0 0 auto\">"),
      QStringLiteral("  <div style=\"color:#fff;font:14px/1.4 -apple-system,Segoe UI,Roboto,"
                     "sans-serif\">"),
      QStringLiteral("    <div style=\"color:#D4AF37;font-weight:700;margin-bottom:4px\">Don't "
                     "have the MOX app yet?</div>"),
      QStringLiteral("    Scan to download it directly — no app store needed.<br>"),
      QStringLiteral("    <a href=\"") + site +
          QStringLiteral("/get.html\" target=\"_blank\" rel=\"noopener\" "
                         "style=\"color:#D4AF37\">Or tap here on this device &rarr;</a>"),
      QStringLiteral("  </div>"),
      QStringLiteral("</div>"),
  };
  return lines.join(QLatin1Char('\n'));
}

QString PlatformRegisterLogic::registeredText(qint64 feeSeeds) {
  QString text = QStringLiteral("Platform registered.");
  if (feeSeeds >= 1) {
    // Adding half a coin before the integer division rounds to the nearest coin: 2.5 coins gives
    // 3, 2.4 coins gives 2.
    const qint64 coins = (feeSeeds + ui::fmt::kSeedsPerCoin / 2) / ui::fmt::kSeedsPerCoin;
    text += QStringLiteral(" Fee: ") + QString::number(coins) + QStringLiteral(" MOX.");
  }
  return text;
}

QString PlatformRegisterLogic::feeDialogText(const QString& domain, qint64 feeSeeds) {
  return QStringLiteral("Registering \"") + domain + QStringLiteral("\" will deduct ") +
         ui::fmt::moxWholeOrSix(feeSeeds) +
         QStringLiteral(
             " from your wallet (a one-time network fee paid to the operator pool).\n\n"
             "On confirm, the network builds your ready-to-install SDK and gives you a "
             "download — you just drop it into your website.");
}

// Uses the same formatter as feeDialogText, so the button and the text above it name the same
// amount.
QString PlatformRegisterLogic::feeConfirmLabel(qint64 feeSeeds) {
  return QStringLiteral("Confirm — deduct ") + ui::fmt::moxWholeOrSix(feeSeeds);
}

// Backslashes count as separators too, so "a\b/kit.zip" gives "kit.zip". A name ending in a
// separator leaves nothing, and a single or double dot names a folder, so these fall back to the
// default. downloadSdk appends the outcome to the temporary folder and relies on it being one
// component.
QString PlatformRegisterLogic::kitFileName(const QString& sdkFilename) {
  QString name = sdkFilename;
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  name = name.section(QLatin1Char('/'), -1).trimmed();
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
    return kDefaultKitName;
  }
  return name;
}

// Gives an empty string while no result is held, so the getters built on it can be called at any
// time.
QString PlatformRegisterLogic::_field(const char* key) const {
  return _result ? QString::fromStdString(json::getString(*_result, key)) : QString();
}

QString PlatformRegisterLogic::platformId() const {
  return _field("platform_id");
}

// The opened secret wins; the plain field of the reply is used when there is no opened one.
QString PlatformRegisterLogic::callbackSecret() const {
  const QString opened = _field("unsealed_callback_secret");
  return opened.isEmpty() ? _field("callback_secret") : opened;
}

// Zero stands for "not stated" as well as for no fee, and registeredText leaves the fee out in
// both cases. A fractional number is cut, so 12.9 gives 12.
qint64 PlatformRegisterLogic::feeSeeds() const {
  if (!_result) return 0;
  const auto fee = _result->find("fee_seeds_routed_to_operator_pool");
  if (fee == _result->end() || !fee->is_number()) return 0;
  return fee->is_number_integer() ? fee->get<qint64>() : static_cast<qint64>(fee->get<double>());
}

bool PlatformRegisterLogic::hasKit() const {
  return !_field("sdk_zip_base64").isEmpty();
}

QString PlatformRegisterLogic::snippet() const {
  return embedSnippet(_services.downloadSiteUrl ? _services.downloadSiteUrl()
                                                : kDefaultDownloadSite);
}

// The arguments are taken by value because the coroutine outlives the call that started it.
// Returns without a word when a fee request or registration is already running.
QCoro::Task<void> PlatformRegisterLogic::submit(QString domain, QString returnUrl) {
  if (_busy || _askingFee) co_return;
  domain = domain.trimmed();
  returnUrl = returnUrl.trimmed();
  if (domain.isEmpty() || returnUrl.isEmpty()) {
    _error = QStringLiteral("Enter both your domain and the callback URL.");
    Q_EMIT changed();
    co_return;
  }
  // Taken before the first suspension: the page can be closed while an answer is awaited, and the
  // token is what reveals it afterwards.
  const auto alive = _lifeline.token();
  // The citizen consents to the fee the network will charge, not to a figure of ours.
  std::optional<qint64> fee;
  _askingFee = true;
  Q_EMIT changed();
  try {
    auto job = _services.registerFee();
    fee = co_await std::move(job);
  } catch (const std::exception&) {
    // A failed fee request does not end the registration; it counts as no answer, and the fallback
    // fee is named instead.
    fee.reset();
  }
  if (!alive) co_return;
  // Cleared before the dialog opens, so the page shows waiting for the network's answer and not
  // for the citizen's.
  _askingFee = false;
  Q_EMIT changed();
  // Stays false when no confirm function was set, so nothing is registered without consent.
  bool confirmed = false;
  if (_confirmFee) {
    auto job = _confirmFee(domain, fee.value_or(kFallbackFeeSeeds));
    confirmed = co_await std::move(job);
  }
  // The token is tested first because _busy is a member. _busy is tested again because neither
  // flag is set while the dialog is open, so another submit may have begun registering meanwhile.
  if (!alive || !confirmed || _busy) co_return;

  _busy = true;
  _error.clear();
  // Dropping the old result also takes the page back from the result view to the form.
  _result.reset();
  Q_EMIT changed();
  Json reply;
  QString failure;
  bool raised = false;
  try {
    if (!_services.isConnected()) {
      auto connecting = _services.connect();
      co_await std::move(connecting);
    }
    auto job = _services.registerPlatform(domain, returnUrl);
    reply = co_await std::move(job);
  } catch (const std::exception& e) {
    // A separate flag, because an exception may carry empty text and must still count as a
    // failure.
    raised = true;
    failure = QString::fromUtf8(e.what());
  }
  if (!alive) co_return;
  _busy = false;
  if (raised) {
    _error = QStringLiteral("Registration failed: ") + failure;
  } else if (reply.is_object() && json::getBool(reply, "success")) {
    _result = std::move(reply);
  } else {
    // A refusal without a code becomes UNKNOWN, which friendlyError has its own sentence for.
    QString code = QString::fromStdString(json::getString(reply, "error"));
    if (code.isEmpty()) code = QStringLiteral("UNKNOWN");
    _error = friendlyError(code);
  }
  Q_EMIT changed();
}

// Decodes the kit held in the result, writes it to the temporary folder and hands it to the share
// layer. Does nothing without a kit or while an earlier call is still preparing one.
QCoro::Task<void> PlatformRegisterLogic::downloadSdk() {
  if (!_result || !hasKit() || _preparing) co_return;
  const auto alive = _lifeline.token();
  _preparing = true;
  Q_EMIT changed();
  QString failure;
  try {
    const auto bytes = crypto::base64Decode(_field("sdk_zip_base64").toStdString());
    // Said to the citizen after "Could not prepare the SDK: ", so in plain words.
    if (!bytes) throw std::runtime_error("the file the network sent is damaged");
    const QString sdkName =
        _result->contains("sdk_filename") ? _field("sdk_filename") : kDefaultKitName;
    const QString path = _services.tempFolder() + QLatin1Char('/') + kitFileName(sdkName);
    // The length is passed explicitly because a ZIP contains zero bytes, at which a plain C string
    // would stop.
    platform::replaceFileAtomically(path, QByteArray(reinterpret_cast<const char*>(bytes->data()),
                                                     static_cast<qsizetype>(bytes->size())));
    // Recorded before sharing, so the path is known even when the citizen declines the share.
    _kitPath = path;
    if (alive) {
      auto job = _services.share(path, QStringLiteral("application/zip"), kShareText);
      // The answer is ignored: declining to share is not a failure and raises no notice.
      co_await std::move(job);
    }
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!alive) co_return;
  if (!failure.isEmpty()) {
    Q_EMIT notice(QStringLiteral("Could not prepare the SDK: ") + failure);
  }
  // The flag must drop before changed goes out. The page clears the kit's error line on a refresh
  // that sees preparing() true, which would wipe the notice just shown.
  _preparing = false;
  Q_EMIT changed();
}

}  // namespace mox::screens
