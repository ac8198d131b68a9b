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

#include <qcoro/qcorotask.h>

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

  static QString extensionForMime(const QString& mimeType);
  static QString formatSize(qint64 bytes);
};

}  // namespace mox::sdk
