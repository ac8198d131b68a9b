#include "platform/system_open.h"

#include <QDir>

namespace mox::platform {

ProcessRequest systemOpenRequest(const QString& path) {
  const QString native = QDir::toNativeSeparators(path);
#if defined(Q_OS_WIN)
  // Installer packages run through the Windows Installer; programs start themselves; anything
  // else (an archive) opens in Explorer with its registered handler.
  const QString lower = path.toLower();
  if (lower.endsWith(QStringLiteral(".msi"))) {
    return ProcessRequest(QStringLiteral("msiexec.exe"), {QStringLiteral("/i"), native});
  }
  if (lower.endsWith(QStringLiteral(".exe"))) return ProcessRequest(native);
  return ProcessRequest(QStringLiteral("explorer.exe"), {native});
#elif defined(Q_OS_MACOS)
  return ProcessRequest(QStringLiteral("/usr/bin/open"), {native});
#else
  return ProcessRequest(QStringLiteral("xdg-open"), {native});
#endif
}

}  // namespace mox::platform
