#pragma once
// Registers the app with the Linux desktop as the handler of its link schemes (moxid://,
// moxlogin://, moxreq://): an XDG .desktop file in the user's applications folder that starts
// this executable with the link, marked as the default handler of each scheme through
// xdg-mime when that tool is installed. Rewritten only when its text changes.

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace mox::platform {

class DesktopEntry {
 public:
  static inline const QString kFileName = QStringLiteral("mox-node.desktop");
  static const QStringList& schemes();

  DesktopEntry() = delete;

  // An Exec value's argument: double quotes, with ", `, $, \ and % escaped for a key file.
  static QString quoteExec(const QString& argument);
  // $XDG_DATA_HOME/applications (default ~/.local/share/applications).
  static QString applicationsDir();
  // The file's text for an executable at `executablePath`.
  static QString text(const QString& executablePath);
  // Writes the file when its text differs and, when it did, asks xdg-mime to make it the
  // default handler of each scheme. True when the file holds the current text afterwards.
  static QCoro::Task<bool> install(QString executablePath);
};

}  // namespace mox::platform
