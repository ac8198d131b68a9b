#pragma once
// Signed updates. The app updates itself only to a release whose manifest carries a valid
// Ed25519 signature by a trusted release key: UpdateService fetches the manifest from its
// locations, decides whether it names a newer release for this platform, downloads that
// artifact from its mirrors and keeps it only when its SHA-256 matches the signed manifest,
// then hands it to the system to install or open. What is signed, how signatures count and
// which version is newer are the release rules of common/release, which the node applies too.
//
// Settings (Preferences): `update_manifest_urls` (the manifest locations, tried in order; a
// `file:` address is read from disk; they replace the built-in ones) and `update_trusted_keys`
// (release public keys as hex, trusted beside the built-in key, never instead of it). Both are
// read only from an owner-only settings file, and what they name is logged when it changes.

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

struct UpdateArtifact {
  QString version;
  QString sha256;  // lower-case hex, empty when the manifest gives none
  qint64 sizeBytes = 0;
  QStringList mirrors;
};

struct UpdateCheckResult {
  static constexpr const char* kVerifiedNewer = "verified newer release";
  static constexpr const char* kAlreadyCurrent = "already current";
  static constexpr const char* kInvalid = "manifest signature/threshold INVALID — refusing";

  bool updateAvailable = false;
  QString reason;
  QString version;  // set only with an update
  std::optional<UpdateArtifact> artifact;
  int validSignatures = 0;
  int threshold = 1;
};

class UpdateService {
 public:
  static constexpr int kThreshold = 1;
  static constexpr std::chrono::seconds kManifestConnectTimeout{8};
  static constexpr std::chrono::seconds kManifestResponseTimeout{30};
  static constexpr qint64 kMaxManifestBytes = 1 << 20;
  static constexpr std::chrono::seconds kDownloadConnectTimeout{20};
  // A mirror that sends nothing for this long is given up for the next one.
  static constexpr std::chrono::seconds kDownloadIdleTimeout{30};

  struct DownloadLimits {
    std::chrono::milliseconds connect = kDownloadConnectTimeout;
    std::chrono::milliseconds idle = kDownloadIdleTimeout;
  };

  // The first manifest from the locations with at least one valid trusted signature.
  static QCoro::Task<std::optional<json::Json>> fetchVerifiedManifest();
  // Throws std::runtime_error when a platform entry, `version` or `sha256` has the wrong type.
  static UpdateCheckResult checkForUpdate(const json::Json& manifest,
                                          const QString& currentVersion);

  // The downloaded file when one mirror served a file of the declared size (when declared)
  // with the signed SHA-256; none otherwise, leaving no file of a failed mirror behind.
  static QCoro::Task<std::optional<QString>> downloadVerifiedArtifact(
      UpdateArtifact artifact, std::function<void(double)> onProgress, DownloadLimits limits);
  static QCoro::Task<std::optional<QString>> downloadVerifiedArtifact(
      UpdateArtifact artifact, std::function<void(double)> onProgress) {
    return downloadVerifiedArtifact(std::move(artifact), std::move(onProgress), DownloadLimits{});
  }
  static QCoro::Task<bool> verifyDownload(QString path, UpdateArtifact artifact);
  // ".tar.gz", a short alphanumeric extension of the address's path, else ".exe".
  static QString artifactExt(const QString& url);
  // Hands the file to the system (an installer runs, an archive opens); true when started.
  static QCoro::Task<bool> launchInstaller(QString path);

  // This platform's key ("linux_x64"), then "windows".
  static QStringList platformKeys();
  static std::optional<QString> platformArchKey();

  static QStringList manifestLocations();
  static std::set<std::string> trustedKeys();

 private:
  static QCoro::Task<std::optional<json::Json>> _fetchJson(QString location);
};

}  // namespace mox::sdk
