#pragma once
// Registering a website as a MOX Login platform from the wallet: the domain and callback URL,
// the fee the network charges now (its governance parameter, asked before the citizen confirms
// it), the signed registration on the citizen connection, and the one view of the result: the
// site kit (a ZIP written to the temporary folder and handed to the share layer), the embed
// snippet and the manual values. The callback secret shown is the one the app opened from the
// sealed copy sent to this registration's own key. Nothing of the result is stored.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/lifeline.h"

namespace mox::screens {

struct PlatformRegisterServices {
  std::function<bool()> isConnected;
  std::function<QCoro::Task<void>()> connect;
  // The registration fee in seeds as the network holds it now; nothing without an answer.
  std::function<QCoro::Task<std::optional<qint64>>()> registerFee;
  // Always a reply: {success, …} or {success false, error}.
  std::function<QCoro::Task<json::Json>(QString domain, QString returnUrl)> registerPlatform;
  // Hands a file to the platform's share layer; false when the citizen declined.
  std::function<QCoro::Task<bool>(QString path, QString mimeType, QString text)> share;
  std::function<QString()> tempFolder;
  // The site the embed snippet sends visitors to for the app (setting `download_site_url`).
  std::function<QString()> downloadSiteUrl;

  static PlatformRegisterServices real();
};

class PlatformRegisterLogic : public QObject {
  Q_OBJECT
 public:
  static inline const QString kExampleDomain = QStringLiteral("example.com");
  static inline const QString kDownloadSiteSetting = QStringLiteral("download_site_url");
  static inline const QString kDefaultDownloadSite = QStringLiteral("https://get.mox.network");
  static inline const QString kDefaultKitName = QStringLiteral("mox-login-sdk.zip");
  static inline const QString kShareText =
      QStringLiteral("Your MOX-Login SDK — unzip and drop mox-login.php into your web root.");
  // The fee named when the network does not say.
  static constexpr qint64 kFallbackFeeSeeds = 10'000'000;

  explicit PlatformRegisterLogic(
      PlatformRegisterServices services = PlatformRegisterServices::real(),
      QObject* parent = nullptr);

  // The page asks the citizen to pay `feeSeeds` for `domain` (as typed); true to go on.
  void setConfirmFee(std::function<QCoro::Task<bool>(QString domain, qint64 feeSeeds)> confirm) {
    _confirmFee = std::move(confirm);
  }

  static QString friendlyError(const QString& code);
  // The markup a site pastes beside its sign-in button.
  static QString embedSnippet(const QString& downloadSite);
  // "Platform registered." and, from one seed up, " Fee: 3 MOX." (whole coins, a half up).
  static QString registeredText(qint64 feeSeeds);
  // The fee dialog's text and confirm label for a fee.
  static QString feeDialogText(const QString& domain, qint64 feeSeeds);
  static QString feeConfirmLabel(qint64 feeSeeds);
  // The last component of a kit's file name, or the default name.
  static QString kitFileName(const QString& sdkFilename);

  bool busy() const { return _busy; }
  // The network's fee is being asked for, before the fee dialog.
  bool askingFee() const { return _askingFee; }
  bool preparing() const { return _preparing; }
  QString error() const { return _error; }
  bool hasResult() const { return _result.has_value(); }
  const std::optional<json::Json>& result() const { return _result; }
  QString platformId() const;
  QString callbackSecret() const;
  qint64 feeSeeds() const;
  bool hasKit() const;
  QString snippet() const;
  // The kit file the last download wrote.
  QString kitPath() const { return _kitPath; }

  QCoro::Task<void> submit(QString domain, QString returnUrl);
  QCoro::Task<void> downloadSdk();

 Q_SIGNALS:
  void changed();
  // A transient notice for the page to show.
  void notice(const QString& text);

 private:
  QString _field(const char* key) const;

  PlatformRegisterServices _services;
  std::function<QCoro::Task<bool>(QString, qint64)> _confirmFee;
  bool _busy = false;
  bool _askingFee = false;
  bool _preparing = false;
  QString _error;
  std::optional<json::Json> _result;
  QString _kitPath;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
