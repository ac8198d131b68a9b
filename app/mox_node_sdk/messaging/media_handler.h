#pragma once
// Files of chat messages: picking an image, a video or any file, base64 in and out, storing a
// received file under the documents folder, extensions by MIME type and sizes for display.
//
// Picking needs the platform's file dialog, which lives with the screens: they install it
// with setFilePicker. Without one, every pick yields nothing.

#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/owned_state.h"

namespace mox::sdk {
namespace media_handler_detail {
struct State;
}  // namespace media_handler_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::media_handler_detail::State>;

namespace mox::sdk {

struct MediaResult {
  QString file;  // path on disk
  QString kind;  // "image", "video", "file" (picked) or "voice" (recorded)
  QString mimeType;
  qint64 size = 0;
};

struct MediaError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class PickFilter { Images, Videos, AnyFile };

class MediaHandler {
 public:
  // The state behind these functions (the file dialog in use); the start-up owns one.
  using Instance = platform::Owned<media_handler_detail::State>;

  static constexpr const char* kMediaFolderName = "mox_speak_media";

  // Opens a single-file open dialog with the filter; the chosen path or nothing.
  using FilePicker = std::function<QCoro::Task<std::optional<QString>>(PickFilter)>;
  static void setFilePicker(FilePicker picker);

  // The camera flag is ignored on the desktop: the image dialog opens either way.
  static QCoro::Task<std::optional<MediaResult>> pickImage(bool useCamera = false);
  static QCoro::Task<std::optional<MediaResult>> pickVideo();
  static QCoro::Task<std::optional<MediaResult>> pickFile();

  // Standard base64, padded. File errors throw MediaError.
  static QString fileToBase64(const QString& file);
  // Writes the decoded bytes to <documents>/mox_speak_media/<name>, replacing a file of that
  // name, and returns the path. `name` must be a bare file name. Failures are logged and
  // thrown (MediaError).
  static QString saveReceivedMedia(const QString& base64Data, const QString& name);
  static QString mediaFolder();

  // ---- sending: media are sealed like text, and the node refuses a sealed payload longer
  // than this many characters.
  static constexpr qint64 kMaxSealedPayloadCharacters = 262'144;
  // Characters of the envelope that seals `plainBytes` bytes (hex nonce, hex ciphertext and tag
  // in a fixed frame; all ASCII, so characters and bytes agree).
  static qint64 sealedLength(qint64 plainBytes);
  // The plain payload that is sealed: compact JSON with from, contentType, mimeType, sizeBytes
  // and data (standard base64), in this order.
  static std::string mediaPayload(const QString& fromId, const QString& kind,
                                  const QString& mimeType, qint64 sizeBytes,
                                  const QString& base64Data);
  // The largest file whose sealed payload still fits, for this sender, kind and MIME type.
  static qint64 maxSendableSize(const QString& fromId, const MediaResult& media);
  // The refusal shown for a file over that limit, stating the limit in the file's terms.
  static QString tooLargeMessage(qint64 size, qint64 limit);
  // Reads the file and returns its payload, ready to seal. A file whose sealed payload would
  // exceed the node's cap is refused before it is read, so nothing is sent or queued for it:
  // MediaError carrying tooLargeMessage. Read errors throw MediaError too.
  static std::string sendablePayload(const QString& fromId, const MediaResult& media);

  static QString extensionForMime(const QString& mimeType);
  static QString formatSize(qint64 bytes);
};

}  // namespace mox::sdk
