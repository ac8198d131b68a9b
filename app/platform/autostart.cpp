/*
 * Turns start-on-login on and off by creating or deleting one file, whose existence is the only
 * record of the setting. Each platform class supplies the path and the way to write the entry,
 * while removal and the enabled check are shared and work from that path alone. Failures to write
 * surface as AutostartError when the task is awaited.
 */
#include "platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "platform/desktop_entry.h"
#include "platform/windows_shortcut.h"

namespace mox::platform {

QCoro::Task<void> Autostart::disable() {
  // The result of the removal is ignored, so disabling twice, or without a folder, does nothing.
  if (const auto path = entryPath()) QFile::remove(*path);
  co_return;
}

bool Autostart::isEnabled() const {
  const auto path = entryPath();
  return path && QFileInfo::exists(*path);
}

// ---- XDG

QString XdgAutostart::folder() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/autostart");
}

// Both values go into one arg() call, so a percent sign in the path is not taken for a placeholder
// by a second substitution.
QString XdgAutostart::text(const QString& executable) {
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=MOX Node\n"
             "Comment=MOX — auto-start to keep the node uptime streak\n"
             "Exec=%1\n"
             "Path=%2\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(DesktopEntry::quoteExec(executable), QFileInfo(executable).absolutePath());
}

std::optional<QString> XdgAutostart::entryPath() const {
  return folder() + QLatin1Char('/') + kFileName;
}

QCoro::Task<void> XdgAutostart::enable(QString executable) {
  // Dereferenced unchecked because the XDG path has a fallback and is never empty here.
  const QString path = *entryPath();
  QSaveFile file(path);
  // The order matters: the folder must exist before QSaveFile can open its temporary file in it,
  // and the entry appears under its real name only with commit().
  if (!QDir().mkpath(folder()) || !file.open(QIODevice::WriteOnly) ||
      file.write(text(executable).toUtf8()) < 0 || !file.commit()) {
    throw AutostartError(
        QStringLiteral("Could not write %1: %2").arg(path, file.errorString()).toStdString());
  }
  co_return;
}

// ---- Windows

std::optional<QString> WindowsStartupShortcut::folder() const {
  // Without APPDATA there is no path at all, so isEnabled() is false and enable() throws.
  if (_appData.isEmpty()) return std::nullopt;
  return QDir::cleanPath(_appData + QStringLiteral(
                                        "/Microsoft/Windows/Start Menu/Programs/Startup"));
}

std::optional<QString> WindowsStartupShortcut::entryPath() const {
  const auto dir = folder();
  if (!dir) return std::nullopt;
  return *dir + QLatin1Char('/') + kFileName;
}

QCoro::Task<void> WindowsStartupShortcut::enable(QString executable) {
  const auto path = entryPath();
  if (!path) throw AutostartError(kNoFolderText);
  if (!QDir().mkpath(*folder())) {
    throw AutostartError(QStringLiteral("Could not create %1").arg(*folder()).toStdString());
  }
  ShellLink link;
  link.linkPath = QDir::toNativeSeparators(*path).toStdWString();
  link.target = QDir::toNativeSeparators(executable).toStdWString();
  link.workingDirectory =
      QDir::toNativeSeparators(QFileInfo(executable).absolutePath()).toStdWString();
  link.description = QString::fromUtf8(kDescription).toStdWString();
  // An empty string means the link was written; other text is the reason and goes into the
  // exception.
  const std::string error = writeShellLink(link);
  if (!error.empty()) throw AutostartError("Auto-start setup failed: " + error);
  co_return;
}

// ---- the process-wide entry

std::shared_ptr<Autostart> autostart() {
  return Seat<Autostart>::get();
}

// Makes a new object on each call and does not put it in the seat; that is left to the caller.
std::shared_ptr<Autostart> platformAutostart() {
#ifdef Q_OS_WIN
  return std::make_shared<WindowsStartupShortcut>(qEnvironmentVariable("APPDATA"));
#else
  return std::make_shared<XdgAutostart>();
#endif
}

}  // namespace mox::platform
