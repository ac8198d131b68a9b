/*
 * Finds a newer release, downloads its file for this platform and has the system open it. A
 * manifest is taken from the first location that delivers one with a valid signature by an
 * accepted key; its signatures are counted again before any version or platform entry is read from
 * it. The download then goes from mirror to mirror until a file matches the SHA-256 in that entry,
 * so the mirrors themselves need no trust. launchInstaller checks nothing, so it should be given
 * only a path that downloadVerifiedArtifact returned.
 */
#include "node_control/update_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrent>

#include <map>
#include <stdexcept>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include "common/crypto/crypto.h"
#include "common/release/release_manifest.h"
#include "platform/diag.h"
#include "platform/http_get.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/system_open.h"

namespace mox::sdk {

using json::Json;
using platform::Preferences;

namespace {

const QString kTag = QStringLiteral("UPDATE");
const QString kLocationsKey = QStringLiteral("update_manifest_urls");
const QString kTrustedKeysKey = QStringLiteral("update_trusted_keys");

// The release trust anchor: the public half of the key that signs this project's releases.
constexpr const char* kReleaseTrustAnchor =
    "763ff4a501c75aed52e2a5e5758a90f665e775e975f32867fa3841b0f682d89a";

const QStringList& defaultLocations() {
  static const QStringList locations{
      QStringLiteral("https://releases.moxnetwork.org/main/mox-manifest.json"),
      QStringLiteral("https://pointer.moxnetwork.org/mox-manifest.json")};
  return locations;
}

// Release keys and manifest locations decide what this app installs. They are taken from the
// settings only while the settings file is the user's own, and what they name is logged each
// time it differs from what was last logged for that file, so a key slipped in is seen.
std::optional<QStringList> trustedSetting(const QString& key) {
  // No value means that the setting does not apply and the caller uses its default. An empty list
  // in the settings is different: it is returned as it is, so manifestLocations would then name no
  // location at all.
  if (!Preferences::contains(key)) return std::nullopt;
  const bool own = Preferences::ownerOnly();
  const QStringList values = own ? Preferences::getStringList(key) : QStringList();
  const QString seen =
      own ? key + QStringLiteral(" from the settings: ") +
                (values.isEmpty() ? QStringLiteral("none") : values.join(QStringLiteral(", ")))
          : key + QStringLiteral(" ignored: other accounts may change ") +
                Preferences::filePath() + QStringLiteral(" (make it owner-only)");
  // Lives as long as the process and has no lock, so calls must not overlap on several threads.
  // Using the file path in the key makes a change of settings file count as new.
  static std::map<QString, QString> logged;  // by settings file and key
  QString& last = logged[Preferences::filePath() + QLatin1Char('#') + key];
  if (last != seen) {
    last = seen;
    platform::diag(kTag, seen);
  }
  if (!own) return std::nullopt;
  return values;
}

QString text(const Json& value) {
  // A value that is not a string is turned into its compact JSON, so the number 5 becomes "5" and
  // does not raise an error.
  return value.is_string() ? QString::fromStdString(value.get<std::string>())
                           : QString::fromStdString(json::compact(value));
}

// A member that must be text when present; nullopt when absent.
std::optional<QString> textMember(const Json& object, const char* key) {
  const Json* value = json::find(object, key);
  // An explicit null counts as absent; any other value that is not a string throws.
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    throw std::runtime_error(std::string("manifest member `") + key + "` is not text");
  }
  return QString::fromStdString(value->get<std::string>());
}

// The version later becomes part of a file name, so characters such as path separators must not
// get through. The error quotes at most 40 characters of it, which keeps the log line short.
QString checkedVersion(const QString& version) {
  if (!release::isSafeVersion(version.toStdString())) {
    throw std::runtime_error("manifest version \"" + version.left(40).toStdString() +
                             "\" holds characters a version may not have");
  }
  return version;
}

// A platform entry as release nodes write it (`url`, `size`) or as mirrors lists carry it
// (`mirrors`, `size_bytes`): both name the same download.
UpdateArtifact artifactFrom(const Json& entry, const QString& manifestVersion) {
  UpdateArtifact artifact;
  // An entry's own version takes precedence over the manifest's.
  artifact.version = checkedVersion(textMember(entry, "version").value_or(manifestVersion));
  // Lower case, to match the comparison in verifyDownload. A missing digest becomes an empty
  // string, which no computed digest equals, so such an entry can be offered but not pass
  // verification.
  artifact.sha256 = textMember(entry, "sha256").value_or(QString()).toLower();
  const auto size = json::optDouble(entry, "size_bytes").value_or(json::getDouble(entry, "size"));
  // 0 stands for an unknown size and switches off both the length cap and the size comparison
  // during the download.
  artifact.sizeBytes = size > 0 ? static_cast<qint64>(size) : 0;
  if (const Json* mirrors = json::find(entry, "mirrors"); mirrors && mirrors->is_array()) {
    for (const Json& mirror : *mirrors) artifact.mirrors << text(mirror);
  }
  // `url` is read only when the entry has no usable mirrors list, so the two forms are not mixed.
  if (artifact.mirrors.isEmpty()) {
    if (const auto url = json::optString(entry, "url"); url && !url->empty()) {
      artifact.mirrors << QString::fromStdString(*url);
    }
  }
  return artifact;
}

// One mirror: the body into `path` (replacing what was there). False for any status but 200, a
// transfer that fails or stalls, or a body longer than `declaredSize` (when above 0).
QCoro::Task<bool> downloadOne(QString url, QString path, qint64 declaredSize,
                              std::function<void(double)> onProgress,
                              UpdateService::DownloadLimits limits) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) co_return false;
  QNetworkAccessManager client;
  QNetworkRequest request{QUrl(url)};
  request.setRawHeader("Connection", "close");  // one download per connection, as httpGet does
  QPointer<QNetworkReply> reply = client.get(request);
  // The one thing this coroutine waits on. It fires when a limit runs out, and is started with 0
  // when the transfer fails or finishes, so each outcome wakes the code below by the same route
  // and the flags tell which it was.
  QTimer limit;
  limit.setSingleShot(true);
  bool finished = false;
  bool failed = false;
  qint64 received = 0;
  // Captures the coroutine's locals by reference. That works because each connection below uses
  // `limit` as its context and so ends when that timer is destroyed.
  auto drain = [&] {
    if (failed || !reply) return;
    // Tested before anything is written, so an error page does not end up in the file. A reply
    // without a status reads as 0 and is refused as well.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
      failed = true;
      limit.start(0);
      return;
    }
    const QByteArray chunk = reply->readAll();
    received += chunk.size();
    // A mirror may not fill the disk with more than the signed manifest announced.
    if ((declaredSize > 0 && received > declaredSize) || file.write(chunk) != chunk.size()) {
      failed = true;
      limit.start(0);
      return;
    }
    // Without a Content-Length no progress can be worked out and none is reported. With 30 of 120
    // bytes received the callback gets 0.25.
    const qint64 total = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (total > 0 && !chunk.isEmpty() && onProgress) {
      onProgress(std::min(1.0, static_cast<double>(received) / static_cast<double>(total)));
    }
    // Each call starts the idle limit afresh, so a slow but steady download has no overall time
    // limit. The last call, made after the end of the transfer, must not set the timer again.
    if (!finished) limit.start(limits.idle);
  };
  // The connect limit runs until the request has gone out; from then on the idle limit.
  QObject::connect(reply, &QNetworkReply::requestSent, &limit, [&] {
    if (!finished && !failed) limit.start(limits.idle);
  });
  QObject::connect(reply, &QNetworkReply::readyRead, &limit, drain);
  QObject::connect(reply, &QNetworkReply::finished, &limit, [&] {
    finished = true;
    limit.start(0);
  });
  limit.start(limits.connect);
  co_await limit;
  // Picks up bytes that no readyRead has delivered yet. It also tests the status of a reply
  // without a body, such as an empty 404, for which drain may not have run before.
  if (finished && !failed) {
    drain();
    failed = failed || reply->error() != QNetworkReply::NoError;
  }
  // Settled before the abort below, because abort emits `finished` and the handler would then set
  // that flag for a transfer that was cut off.
  const bool ok = finished && !failed;
  if (reply) {
    if (!finished) reply->abort();
    delete reply.data();
  }
  file.close();
  // Read after the close, as the last buffered bytes are written there and a full disk may show up
  // only then.
  const bool written = file.error() == QFileDevice::NoError;
  co_return ok && written;
}

}  // namespace

QStringList UpdateService::manifestLocations() {
  // Locations from the settings replace the built-in ones, unlike the keys, which are added to the
  // built-in anchor.
  return trustedSetting(kLocationsKey).value_or(defaultLocations());
}

std::set<std::string> UpdateService::trustedKeys() {
  // The built-in anchor always counts: keys from the settings come beside it.
  std::vector<std::string> keys{kReleaseTrustAnchor};
  for (const QString& key : trustedSetting(kTrustedKeysKey).value_or(QStringList{})) {
    keys.push_back(key.trimmed().toStdString());
  }
  return release::trustedKeySet(keys);
}

// Returns no value when the location cannot be read or does not answer with 200, and throws when
// it delivers something too large or not a JSON object. The caller skips the first kind silently
// and logs the second.
QCoro::Task<std::optional<Json>> UpdateService::_fetchJson(QString location) {
  const QUrl url(location);
  QByteArray body;
  if (url.isLocalFile()) {
    QFile file(url.toLocalFile());
    if (!file.open(QIODevice::ReadOnly)) co_return std::nullopt;
    // Asks for one byte more than allowed, so an oversized file is noticed by the check below
    // without being read whole.
    body = file.read(kMaxManifestBytes + 1);
  } else {
    auto fetching = platform::httpGet(
        url, {kManifestConnectTimeout, kManifestResponseTimeout, kMaxManifestBytes});
    auto reply = co_await std::move(fetching);
    if (reply.status != 200) co_return std::nullopt;
    body = std::move(reply.body);
  }
  if (body.size() > kMaxManifestBytes) throw std::runtime_error("manifest too large");
  auto parsed = json::parse(body.toStdString());
  if (!parsed || !parsed->is_object()) throw std::runtime_error("manifest is not a JSON object");
  co_return parsed;
}

QCoro::Task<std::optional<Json>> UpdateService::fetchVerifiedManifest() {
  const auto trusted = trustedKeys();
  // The first location with a valid signature wins, even if a later one holds a newer version. An
  // exception ends only that location's turn.
  for (const QString& location : manifestLocations()) {
    try {
      auto fetching = _fetchJson(location);
      auto manifest = co_await std::move(fetching);
      if (!manifest) continue;
      if (release::countValidSignatures(*manifest, trusted) > 0) co_return manifest;
      platform::diag(kTag, QStringLiteral("no trusted signature on the manifest at ") + location);
    } catch (const std::exception& e) {
      platform::diag(kTag, location + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }
  }
  co_return std::nullopt;
}

UpdateCheckResult UpdateService::checkForUpdate(const Json& manifest,
                                                const QString& currentVersion) {
  UpdateCheckResult result;
  result.threshold = kThreshold;
  // Counted again here although fetchVerifiedManifest has done so, because the manifest comes in
  // as an argument and nothing ties it to that call.
  result.validSignatures = release::countValidSignatures(manifest, trustedKeys());
  if (result.validSignatures < kThreshold) {
    result.reason = QString::fromUtf8(UpdateCheckResult::kInvalid);
    return result;
  }
  const QString remote = textMember(manifest, "version").value_or(QStringLiteral("0"));
  if (!release::isNewer(remote.toStdString(), currentVersion.toStdString())) {
    result.reason = QString::fromUtf8(UpdateCheckResult::kAlreadyCurrent);
    return result;
  }
  const QStringList keys = platformKeys();
  const Json* platforms = json::find(manifest, "platforms");
  // The first key that has an entry decides, and the keys run from specific to general, so a build
  // for this processor is preferred over the system's generic one.
  for (const QString& key : keys) {
    const Json* entry = platforms ? json::find(*platforms, key.toStdString()) : nullptr;
    if (!entry || entry->is_null()) continue;
    if (!entry->is_object()) {
      throw std::runtime_error("platform entry `" + key.toStdString() + "` is not an object");
    }
    result.updateAvailable = true;
    result.reason = QString::fromUtf8(UpdateCheckResult::kVerifiedNewer);
    // Checked only now, so an unusable version text throws when an update would really be offered.
    result.version = checkedVersion(remote);
    result.artifact = artifactFrom(*entry, remote);
    return result;
  }
  result.reason = QStringLiteral("no artifact for ") + keys.join(QStringLiteral(" or "));
  return result;
}

std::optional<QString> UpdateService::platformArchKey() {
  QString os = QSysInfo::productType();
  if (os == QStringLiteral("macos") || os == QStringLiteral("osx")) {
    os = QStringLiteral("macos");
  } else if (os != QStringLiteral("windows")) {
    // On Linux productType names the distribution, for example "ubuntu", while the keys need one
    // name for all of them.
    os = QSysInfo::kernelType();  // "linux" on every distribution
  }
  const QString cpu = QSysInfo::currentCpuArchitecture();
  QString arch;
  if (cpu == QStringLiteral("x86_64"))
    arch = QStringLiteral("x64");
  else if (cpu == QStringLiteral("i386"))
    arch = QStringLiteral("ia32");
  else
    arch = cpu;  // arm64, arm, riscv64 …
  if (os.isEmpty() || arch.isEmpty()) return std::nullopt;
  // A 64-bit Intel machine with Windows gives "windows_x64", and an ARM one with Linux gives
  // "linux_arm64".
  return (os + QLatin1Char('_') + arch).toLower();
}

QStringList UpdateService::platformKeys() {
  // The specific build first, then the operating system's generic entry, which is what release
  // nodes write ("windows", "macos", "linux").
  QStringList keys;
  const auto arch = platformArchKey();
  if (arch) keys << *arch;
  // The part before the first underscore is the system: "linux_arm64" gives the keys "linux_arm64"
  // and "linux". If the platform could not be determined, "windows" is the only key.
  const QString os = arch ? arch->section(QLatin1Char('_'), 0, 0) : QStringLiteral("windows");
  if (!keys.contains(os)) keys << os;
  return keys;
}

QString UpdateService::artifactExt(const QString& url) {
  const QUrl parsed(url);
  // Uses the path alone, so a query after the file name does not become part of the extension:
  // "mox.msi?x=1" gives ".msi".
  const QString path = parsed.isValid() && !parsed.path().isEmpty() ? parsed.path() : url;
  // Must come before the search for the last dot, which would find only ".gz".
  if (path.toLower().endsWith(QStringLiteral(".tar.gz"))) return QStringLiteral(".tar.gz");
  const auto dot = path.lastIndexOf(QLatin1Char('.'));
  if (dot >= 0) {
    const QString ext = path.mid(dot);
    // It becomes part of a file name: letters and digits only after the dot.
    bool plain = ext.size() > 1 && ext.size() < 7;
    // One to five ASCII letters or digits may follow the dot. For "/v1.2/mox" the last dot gives
    // ".2/mox", whose slash fails here, so the result is ".exe" and no path separator reaches the
    // file name.
    for (qsizetype i = 1; plain && i < ext.size(); ++i) {
      plain = ext[i].isLetterOrNumber() && ext[i].unicode() < 128;
    }
    if (plain) return ext;
  }
  return QStringLiteral(".exe");
}

QCoro::Task<bool> UpdateService::verifyDownload(QString path, UpdateArtifact artifact) {
  // Reads and hashes on a worker thread so that a large file does not block the event loop. The
  // path is captured by value, because the lambda runs on another thread.
  auto hashing = QtConcurrent::run([path] {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::string();
    const QByteArray bytes = file.readAll();
    return crypto::sha256Hex(
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                         static_cast<size_t>(bytes.size())));
  });
  const std::string digest = co_await std::move(hashing);
  // A file that could not be opened gives an empty digest and is refused even if the artifact
  // carries no digest either.
  co_return !digest.empty() && QString::fromStdString(digest) == artifact.sha256.toLower();
}

QCoro::Task<std::optional<QString>> UpdateService::downloadVerifiedArtifact(
    UpdateArtifact artifact, std::function<void(double)> onProgress, DownloadLimits limits) {
  if (artifact.mirrors.isEmpty()) co_return std::nullopt;
  // Repeated here because an artifact passed in need not have come from checkForUpdate, and its
  // version goes into the file name below.
  if (!release::isSafeVersion(artifact.version.toStdString())) {
    platform::diag(kTag, QStringLiteral("refusing a download with an unusable version text"));
    co_return std::nullopt;
  }
  QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/mox_update_XXXXXX"));
  if (!folder.isValid()) co_return std::nullopt;
  // The returned path has to stay usable after this function ends, so the folder must not be
  // deleted along with its local object.
  folder.setAutoRemove(false);
  // One name serves all mirrors, with the extension taken from the first; each attempt overwrites
  // the same file.
  const QString path = folder.filePath(QStringLiteral("mox-") + artifact.version +
                                       artifactExt(artifact.mirrors.first()));
  for (const QString& mirror : artifact.mirrors) {
    bool good = false;
    try {
      auto downloading = downloadOne(mirror, path, artifact.sizeBytes, onProgress, limits);
      good = co_await std::move(downloading);
      // downloadOne stops only a body that is too long. A shorter one is caught here, before the
      // cost of hashing it.
      if (good && artifact.sizeBytes > 0) good = QFileInfo(path).size() == artifact.sizeBytes;
      if (good) {
        auto verifying = verifyDownload(path, artifact);
        good = co_await std::move(verifying);
      }
    } catch (const std::exception& e) {
      platform::diag(kTag, mirror + QStringLiteral(": ") + QString::fromUtf8(e.what()));
      good = false;
    }
    if (good) {
      // Mirrors that send no length give no progress, so the end is reported separately, and only
      // after verification.
      if (onProgress) onProgress(1.0);
      co_return path;
    }
    // Removes the refused file at once, so that one which failed its check is not left behind
    // after the last mirror.
    QFile::remove(path);
    platform::diag(kTag, QStringLiteral("mirror refused or failed: ") + mirror);
  }
  co_return std::nullopt;
}

// Runs detached, so the opened program does not depend on this app staying alive. True means only
// that the open request was started, not that anything was installed.
QCoro::Task<bool> UpdateService::launchInstaller(QString path) {
  const auto started = platform::processRunner()->startDetached(platform::systemOpenRequest(path));
  co_return started.has_value();
}

}  // namespace mox::sdk
