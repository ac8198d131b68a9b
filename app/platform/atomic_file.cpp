/*
 * Replaces a file by writing a temporary one beside it, syncing that and renaming it over the
 * target. Failures to open, write or rename are thrown with the path and the reason. Calls for the
 * same path must not overlap, because they share one temporary name.
 */
#include "platform/atomic_file.h"

#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace mox::platform {

namespace {

[[noreturn]] void fail(const QString& what, const QString& detail) {
  throw std::runtime_error((what + QStringLiteral(": ") + detail).toStdString());
}

// Flushes an open file, or a folder's entries, to the disk.
void syncToDisk([[maybe_unused]] int handle) {
#ifndef _WIN32
  if (handle >= 0) ::fsync(handle);
#endif
}

// The rename changes the folder's entries, so it needs its own sync to survive a power loss. The
// new file is already in place by then, so a folder that cannot be opened is passed over.
void syncFolder([[maybe_unused]] const QString& folder) {
#ifndef _WIN32
  const int handle = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
  if (handle < 0) return;
  ::fsync(handle);
  ::close(handle);
#endif
}

}  // namespace

QString replacementPath(const QString& path) {
  return path + QStringLiteral(".replacing");
}

void replaceFileAtomically(const QString& path, const QByteArray& bytes,
                           const std::function<void()>& beforeRename) {
  const QString temporary = replacementPath(path);
  {
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      fail(QStringLiteral("Cannot write ") + temporary, file.errorString());
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
      // Copied first, because closing the file can reset its error text.
      const QString reason = file.errorString();
      file.close();
      QFile::remove(temporary);
      fail(QStringLiteral("Cannot write ") + temporary, reason);
    }
    syncToDisk(file.handle());
  }
  // If the callback throws, `path` keeps its old contents and the temporary file stays until the
  // next call truncates it.
  if (beforeRename) beforeRename();
  std::error_code error;
  std::filesystem::rename(std::filesystem::path(temporary.toStdString()),
                          std::filesystem::path(path.toStdString()), error);
  if (error) {
    QFile::remove(temporary);
    fail(QStringLiteral("Cannot replace ") + path, QString::fromStdString(error.message()));
  }
  syncFolder(QFileInfo(path).absolutePath());
}

}  // namespace mox::platform
