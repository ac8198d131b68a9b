/*
 * Runs the update check and the download as two coroutines that share one busy state, one status
 * text and one found artifact. A successful check leaves the artifact that downloadAndApply needs;
 * without it the download returns at once. Outside work goes through the functions in
 * UpdateServices, which real() binds to UpdateService and the Qt application. Each job collects
 * its outcome in locals and writes it to the fields at the end, after testing that this object
 * still exists.
 */
#include "node/update_logic.h"

#include <QCoreApplication>

#include <qcoro/qcorotimer.h>

#include "node/node_format.h"

namespace mox::screens {

using sdk::UpdateService;

namespace {

// Judges by the file ending alone, ignoring case: "Setup.EXE" counts, "mox.zip" does not. The
// answer decides whether the app ends after a successful launch.
bool isInstaller(const QString& path) {
  const QString lower = path.toLower();
  return lower.endsWith(QStringLiteral(".exe")) || lower.endsWith(QStringLiteral(".msi")) ||
         lower.endsWith(QStringLiteral(".pkg"));
}

}  // namespace

UpdateServices UpdateServices::real() {
  UpdateServices s;
  s.fetchVerifiedManifest = [] { return UpdateService::fetchVerifiedManifest(); };
  s.checkForUpdate = [](const json::Json& manifest, const QString& version) {
    return UpdateService::checkForUpdate(manifest, version);
  };
  s.appVersion = [] { return QCoreApplication::applicationVersion(); };
  s.download = [](sdk::UpdateArtifact artifact, std::function<void(double)> onProgress) {
    return UpdateService::downloadVerifiedArtifact(std::move(artifact), std::move(onProgress));
  };
  s.launchInstaller = [](QString path) { return UpdateService::launchInstaller(std::move(path)); };
  // exit only tells the event loop to stop and then returns, so the caller still has to finish by
  // itself.
  s.quit = [] { QCoreApplication::exit(0); };
  return s;
}

UpdateLogic::UpdateLogic(UpdateServices services, QObject* parent)
    : QObject(parent), _services(std::move(services)) {}

// Replaces text and failure flag together, so an old failure cannot mark a new message. Set other
// fields before calling, since listeners read them during changed.
void UpdateLogic::_setStatus(const QString& status, bool failed) {
  _updateStatus = status;
  _statusFailed = failed;
  Q_EMIT changed();
}

QCoro::Task<void> UpdateLogic::checkForUpdate() {
  // A check during a download is refused too, as it would clear the artifact on offer.
  if (_checkingUpdate || _downloading) co_return;
  const auto alive = _lifeline.token();
  // Copies: the page (and its services) may go while the check waits.
  const UpdateServices services = _services;
  _checkingUpdate = true;
  // The old offer goes first, so a check that fails or finds nothing leaves nothing to download.
  _updateArtifact.reset();
  _setStatus(QStringLiteral("Checking for a signed release…"));
  QString status;
  bool failed = false;
  std::optional<sdk::UpdateArtifact> artifact;
  try {
    const QString version = services.appVersion();
    auto fetching = services.fetchVerifiedManifest();
    const auto manifest = co_await std::move(fetching);
    if (!manifest) {
      status = QStringLiteral("No verified release found (no reachable, signed manifest).");
    } else {
      const auto result = services.checkForUpdate(*manifest, version);
      if (!result.updateAvailable || !result.artifact) {
        status = result.reason == QLatin1String(sdk::UpdateCheckResult::kAlreadyCurrent)
                     ? QStringLiteral("You are on the latest version (%1).").arg(version)
                     : QStringLiteral("No update: ") + result.reason;
      } else {
        artifact = result.artifact;
        // The pair is valid signatures, then the threshold: 3 valid with 2 required reads "(3/2)".
        status = QStringLiteral("Update %1 available (%2), signature verified (%3/%4).")
                     .arg(result.version, nodefmt::bytes(result.artifact->sizeBytes))
                     .arg(result.validSignatures)
                     .arg(result.threshold);
      }
    }
  } catch (const std::exception& e) {
    status = QStringLiteral("Update check failed: ") + QString::fromUtf8(e.what());
    failed = true;
  }
  // From here on the fields are written, which needs the object to be alive; the code above the
  // test works on locals and the copied services.
  if (!alive) co_return;
  _updateArtifact = std::move(artifact);
  _checkingUpdate = false;
  _setStatus(status, failed);
}

QCoro::Task<void> UpdateLogic::downloadAndApply() {
  if (!_updateArtifact || _downloading) co_return;
  const auto alive = _lifeline.token();
  const UpdateServices services = _services;
  const sdk::UpdateArtifact artifact = *_updateArtifact;
  _downloading = true;
  _downloadProgress = 0;
  _setStatus(QStringLiteral("Downloading & verifying %1…").arg(artifact.version));
  QString status;
  bool failed = false;
  try {
    // The callback writes to this object and may be called late in the download, so it is wrapped
    // by the lifeline.
    auto onProgress = _lifeline.guard([this](double fraction) {
      _downloadProgress = fraction;
      Q_EMIT changed();
    });
    auto downloading = services.download(artifact, onProgress);
    const auto path = co_await std::move(downloading);
    // An empty result stands for both a failed transfer and a failed hash check, hence one message
    // for the two.
    if (!path) {
      status =
          QStringLiteral("Download failed or SHA-256 did not match the signed manifest — refused.");
      failed = true;
    } else if (isInstaller(*path)) {
      if (alive) _setStatus(QStringLiteral("Verified. Launching installer…"));
      auto launching = services.launchInstaller(*path);
      // After a successful launch the app quits even if the page has gone. _downloading stays true
      // during the delay, which keeps a second download from starting. A failed launch falls
      // through to the saved-file message.
      if (co_await std::move(launching)) {
        co_await QCoro::sleepFor(services.quitDelay);
        services.quit();
        co_return;
      }
      status =
          QStringLiteral("Verified download saved to:\n%1\nOpen it to finish updating.").arg(*path);
    } else {
      auto launching = services.launchInstaller(*path);
      const bool opened = co_await std::move(launching);
      // The path is appended after arg() has run, so a percent sign in it is not taken for a
      // placeholder.
      status = (opened ? QStringLiteral("Verified %1 downloaded and opened:\n")
                       : QStringLiteral("Verified %1 saved to:\n"))
                   .arg(artifact.version) +
               *path +
               QStringLiteral(
                   "\nIt is a portable build: run the MoxNode inside it in place of "
                   "this one. Your wallet and data stay where they are.");
    }
  } catch (const std::exception& e) {
    status = QStringLiteral("Update failed: ") + QString::fromUtf8(e.what());
    failed = true;
  }
  if (!alive) co_return;
  _downloading = false;
  // The artifact is kept, so a failed update can be tried again without a new check.
  _setStatus(status, failed);
}

}  // namespace mox::screens
