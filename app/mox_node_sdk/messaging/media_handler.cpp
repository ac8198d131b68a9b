/*
 * Moves media between files on disk and the payloads of chat messages. A pick runs the installed
 * dialog and ends as a MediaResult; sendablePayload() takes such a result, gets the limit from
 * maxSendableSize() and wraps the file's bytes with mediaPayload(). The limit is measured with
 * that same builder, so both must keep describing one format. Received base64 goes the other way,
 * through saveReceivedMedia(). The installed picker is the only state, held by the current
 * Instance.
 */
#include "messaging/media_handler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSaveFile>

#include <algorithm>
#include <array>
#include <utility>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "messaging/message_encryptor.h"
#include "platform/app_paths.h"
#include "platform/diag.h"
#include "platform/owned_state_impl.h"

namespace mox::sdk::media_handler_detail {
struct State {
  MediaHandler::FilePicker picker;
};
}  // namespace mox::sdk::media_handler_detail

// Matches the extern template in the header, where State is incomplete; the instantiation has to
// follow the definition of State.
template class mox::platform::Owned<mox::sdk::media_handler_detail::State>;

namespace mox::sdk {
namespace {

MediaHandler::FilePicker& filePicker() {
  return MediaHandler::Instance::current().picker;
}

// Tested as substrings in this order: "jpeg" before "jpg", and audio/mpeg is not mp3.
constexpr std::array<std::pair<const char*, const char*>, 10> kExtensions = {{{"jpeg", ".jpg"},
                                                                              {"jpg", ".jpg"},
                                                                              {"png", ".png"},
                                                                              {"gif", ".gif"},
                                                                              {"webp", ".webp"},
                                                                              {"aac", ".aac"},
                                                                              {"mp3", ".mp3"},
                                                                              {"ogg", ".ogg"},
                                                                              {"mp4", ".mp4"},
                                                                              {"pdf", ".pdf"}}};

// The parameters are taken by value because the coroutine is suspended while the dialog is open:
// references to the callers' temporaries would dangle by then.
QCoro::Task<std::optional<MediaResult>> pick(PickFilter filter, QString kind, QString defaultMime) {
  // A copy, so that a setFilePicker() during the open dialog cannot destroy the function object
  // that is still in use.
  const auto picker = filePicker();
  if (!picker) co_return std::nullopt;
  const auto chosen = co_await picker(filter);
  if (!chosen || chosen->isEmpty()) co_return std::nullopt;
  const QFileInfo info(*chosen);
  QString mime = defaultMime;
  // Judged by the file name alone, without reading the content. An unknown suffix yields Qt's
  // default type, and then the caller's default stands: an image picked as "photo" counts as
  // image/jpeg.
  const QMimeType found = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension);
  if (found.isValid() && !found.isDefault()) mime = found.name();
  co_return MediaResult{info.absoluteFilePath(), kind, mime, info.size()};
}

// Being noreturn, it lets callers go on after a failed check without a return of their own. The
// "[MEDIA]" prefix goes to the log only, not into the exception.
[[noreturn]] void fail(const QString& message) {
  platform::diagLine(QStringLiteral("[MEDIA] saveReceivedMedia error: ") + message);
  throw MediaError(message.toStdString());
}

}  // namespace

// An empty function uninstalls the dialog; picks then yield nothing again.
void MediaHandler::setFilePicker(FilePicker picker) {
  filePicker() = std::move(picker);
}

QCoro::Task<std::optional<MediaResult>> MediaHandler::pickImage(bool /*useCamera*/) {
  return pick(PickFilter::Images, QStringLiteral("image"), QStringLiteral("image/jpeg"));
}

QCoro::Task<std::optional<MediaResult>> MediaHandler::pickVideo() {
  return pick(PickFilter::Videos, QStringLiteral("video"), QStringLiteral("video/mp4"));
}

QCoro::Task<std::optional<MediaResult>> MediaHandler::pickFile() {
  return pick(PickFilter::AnyFile, QStringLiteral("file"),
              QStringLiteral("application/octet-stream"));
}

// Holds the raw and the encoded file in memory together and applies no size limit, unlike
// sendablePayload().
QString MediaHandler::fileToBase64(const QString& file) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) throw MediaError(in.errorString().toStdString());
  const QByteArray bytes = in.readAll();
  return QString::fromStdString(crypto::base64Encode(
      crypto::asBytes(std::string_view(bytes.constData(), std::size_t(bytes.size())))));
}

QString MediaHandler::mediaFolder() {
  return platform::AppPaths::documentsDir() + QLatin1Char('/') + QLatin1String(kMediaFolderName);
}

QString MediaHandler::saveReceivedMedia(const QString& base64Data, const QString& name) {
  // The name comes from the network: only a bare name may pick where the file lands.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
      name == QStringLiteral(".") || name == QStringLiteral("..") || name.contains(QChar(u'\0'))) {
    fail(QStringLiteral("refused file name: ") + name);
  }
  // Decoding comes before the folder is made, so invalid data leaves no trace on disk.
  const std::string encoded = base64Data.toStdString();
  const auto bytes = crypto::base64Decode(encoded);
  if (!bytes) fail(QStringLiteral("invalid base64 data"));
  const QString folder = mediaFolder();
  if (!QDir().mkpath(folder)) fail(QStringLiteral("cannot create ") + folder);
  const QString target = folder + QLatin1Char('/') + name;
  // QSaveFile writes to a temporary file and renames it in commit(). After a failed open, a short
  // write or a failed commit, an older file of that name is still intact.
  QSaveFile out(target);
  if (!out.open(QIODevice::WriteOnly) ||
      out.write(reinterpret_cast<const char*>(bytes->data()), qint64(bytes->size())) !=
          qint64(bytes->size()) ||
      !out.commit()) {
    fail(out.errorString());
  }
  return target;
}

qint64 MediaHandler::sealedLength(qint64 plainBytes) {
  // Measured once on an envelope with empty strings: {"v":2,"nonce":"","ct":""} has 26 characters.
  // The fields must be those that MessageEncryptor::encrypt() writes, or the send limit is wrong.
  static const qint64 frame =
      qint64(json::compact(
                 json::Json{{"v", MessageEncryptor::kEnvelopeVersion}, {"nonce", ""}, {"ct", ""}})
                 .size());
  // Every byte becomes two hex digits. For 100 plain bytes and a 16-byte tag: 26 + 2 * 12 + 2 *
  // (100 + 16) = 282.
  return frame + 2 * qint64(MessageEncryptor::kNonceSize) +
         2 * (plainBytes + qint64(crypto::kAeadTagSize));
}

// Builds the real payload and also, with empty data, the frame that maxSendableSize() measures, so
// a field added here is counted in the limit too.
std::string MediaHandler::mediaPayload(const QString& fromId, const QString& kind,
                                       const QString& mimeType, qint64 sizeBytes,
                                       const QString& base64Data) {
  json::Json payload = json::Json::object();
  payload["from"] = fromId.toStdString();
  payload["contentType"] = kind.toStdString();
  payload["mimeType"] = mimeType.toStdString();
  payload["sizeBytes"] = std::int64_t(sizeBytes);
  payload["data"] = base64Data.toStdString();
  return json::compact(payload);
}

// Reads only the kind and MIME type of `media`; its path and recorded size play no part.
qint64 MediaHandler::maxSendableSize(const QString& fromId, const MediaResult& media) {
  const auto fits = [&](qint64 n) {
    // Measured anew for each candidate, because the digits of sizeBytes count as well.
    const qint64 frame = qint64(mediaPayload(fromId, media.kind, media.mimeType, n, {}).size());
    // Padded base64 writes four characters for each started group of three bytes: 4 bytes give 4 *
    // ((4 + 2) / 3) = 8.
    const qint64 base64 = 4 * ((n + 2) / 3);
    return sealedLength(frame + base64) <= kMaxSealedPayloadCharacters;
  };
  // The sealed length grows with the size: the largest fitting size by bisection.
  qint64 low = -1;                            // fits (or nothing does)
  qint64 high = kMaxSealedPayloadCharacters;  // base64 and hex make this one far too large
  while (high - low > 1) {
    // Lies strictly between the bounds, so it is never negative and the range shrinks each time.
    // The first probe is -1 + 262145 / 2 = 131071.
    const qint64 mid = low + (high - low) / 2;
    (fits(mid) ? low : high) = mid;
  }
  // Still -1 when not even an empty file fits, for example with a very long sender id; then every
  // file is over the limit.
  return low;
}

// Gives the limit in exact bytes too, since 98000 and 98010 both read as 95.7KB. A limit of -1 is
// shown as 0.
QString MediaHandler::tooLargeMessage(qint64 size, qint64 limit) {
  return QStringLiteral("This file is %1. Files larger than %2 (%3 bytes) cannot be sent.")
      .arg(formatSize(size), formatSize(std::max<qint64>(limit, 0)),
           QString::number(std::max<qint64>(limit, 0)));
}

std::string MediaHandler::sendablePayload(const QString& fromId, const MediaResult& media) {
  const qint64 limit = maxSendableSize(fromId, media);
  // Measured now, as media.size dates from the pick. A missing file measures 0 and is normally
  // reported by open() below.
  const QFileInfo info(media.file);
  if (info.size() > limit) throw MediaError(tooLargeMessage(info.size(), limit).toStdString());
  QFile in(media.file);
  if (!in.open(QIODevice::ReadOnly)) throw MediaError(in.errorString().toStdString());
  const QByteArray bytes = in.readAll();
  // The file may have grown since it was measured.
  if (bytes.size() > limit) throw MediaError(tooLargeMessage(bytes.size(), limit).toStdString());
  const QString data = QString::fromStdString(crypto::base64Encode(
      crypto::asBytes(std::string_view(bytes.constData(), std::size_t(bytes.size())))));
  // Passes the count of bytes actually read, so sizeBytes agrees with data.
  return mediaPayload(fromId, media.kind, media.mimeType, bytes.size(), data);
}

// Case-sensitive, and the first match wins. A type without a match, such as text/plain, gives an
// empty string, so the caller must cope with having no extension.
QString MediaHandler::extensionForMime(const QString& mimeType) {
  for (const auto& [needle, extension] : kExtensions) {
    if (mimeType.contains(QLatin1String(needle))) return QString::fromLatin1(extension);
  }
  return {};
}

// Units are steps of 1024 with one decimal: 1023 gives 1023B and 1536 gives 1.5KB. Rounding does
// not move a value to the next unit, so 1048575 gives 1024.0KB.
QString MediaHandler::formatSize(qint64 bytes) {
  constexpr qint64 kKiB = 1024;
  constexpr qint64 kMiB = 1024 * kKiB;
  constexpr qint64 kGiB = 1024 * kMiB;
  if (bytes < kKiB) return QString::number(bytes) + QStringLiteral("B");
  if (bytes < kMiB) return QString::number(double(bytes) / kKiB, 'f', 1) + QStringLiteral("KB");
  if (bytes >= kGiB) return QString::number(double(bytes) / kGiB, 'f', 1) + QStringLiteral("GB");
  return QString::number(double(bytes) / kMiB, 'f', 1) + QStringLiteral("MB");
}

}  // namespace mox::sdk
