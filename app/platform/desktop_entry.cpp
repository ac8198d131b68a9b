/*
 * Builds the text of a desktop entry for this executable, writes it to the user's applications
 * folder when it differs from what is there, and then runs xdg-mime once for each link scheme. The
 * list of schemes feeds both the MimeType line and those runs, so a new scheme is added in one
 * place.
 */
#include "platform/desktop_entry.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include "platform/diag.h"
#include "platform/process_runner.h"
#include "platform/program_finder.h"

namespace mox::platform {
// The result includes the surrounding quotes. For example, a"b becomes "a\\"b", and 50% becomes
// "50%%".
QString DesktopEntry::quoteExec(const QString& path) {
  // Two escaping layers apply to an Exec value: the quoting rule (", `, $ and \ take a
  // backslash) and, read first, the key file's string rule (a backslash is written \\). So a
  // quoted " is written \\" and a literal backslash four times; a % would start a field code.
  QString escaped;
  for (const QChar c : path) {
    if (c == '"' || c == '`' || c == '$') escaped += QStringLiteral("\\\\");
    // Three here plus the character itself, appended below, make the four backslashes.
    if (c == '\\') escaped += QStringLiteral("\\\\\\");
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return '"' + escaped + '"';
}

const QStringList& DesktopEntry::schemes() {
  static const QStringList list{QStringLiteral("moxid"), QStringLiteral("moxlogin"),
                                QStringLiteral("moxreq")};
  return list;
}

QString DesktopEntry::applicationsDir() {
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.local/share");
  return base + QStringLiteral("/applications");
}

QString DesktopEntry::text(const QString& executablePath) {
  QStringList mime;
  for (const QString& scheme : schemes()) mime << QStringLiteral("x-scheme-handler/") + scheme;
  // arg() fills only numbered places, so %u stays in the text for the desktop to replace with the
  // link. Both values go in with one call, which keeps percent signs in the path from being read
  // as places.
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=MOX Node\n"
             "Comment=Wallet, messages and a full node of the MOX citizen network\n"
             "Exec=%1 %u\n"
             "Terminal=false\n"
             "Categories=Network;Finance;\n"
             "MimeType=%2;\n")
      .arg(quoteExec(executablePath), mime.join(';'));
}

QCoro::Task<bool> DesktopEntry::install(QString executablePath) {
  const QString dir = applicationsDir();
  const QString path = dir + '/' + kFileName;
  const QByteArray wanted = text(executablePath).toUtf8();
  QFile current(path);
  // An unchanged file ends the work here, so xdg-mime is not run again and a default handler the
  // user has since chosen is left alone.
  if (current.open(QIODevice::ReadOnly) && current.readAll() == wanted) co_return true;
  current.close();
  QSaveFile file(path);
  // When a step fails, the uncommitted QSaveFile is discarded and an existing entry keeps its
  // contents.
  if (!QDir().mkpath(dir) || !file.open(QIODevice::WriteOnly) || file.write(wanted) < 0 ||
      !file.commit()) {
    diag(QStringLiteral("LINKS"), QStringLiteral("cannot write ") + path);
    co_return false;
  }
  diag(QStringLiteral("LINKS"), QStringLiteral("registered link handler ") + path);
  const auto xdgMime = SystemProgramFinder().find(QStringLiteral("xdg-mime"));
  // The result speaks only for the file, so a missing xdg-mime, or one that fails below, still
  // gives true.
  if (!xdgMime) co_return true;
  const QString defaultVerb = QStringLiteral("default");
  const QString handlerPrefix = QStringLiteral("x-scheme-handler/");
  for (const QString& scheme : schemes()) {
    // (Arguments built first: g++ 12 rejects string literals inside a co_await expression.)
    const QStringList arguments{defaultVerb, kFileName, handlerPrefix + scheme};
    ProcessRequest request(*xdgMime, arguments, std::nullopt, std::chrono::seconds(10));
    // The runs go one after another, and a failure for one scheme does not stop the next.
    const ProcessResult result = co_await processRunner()->run(std::move(request));
    if (result.exitCode != 0) {
      diag(QStringLiteral("LINKS"), QStringLiteral("xdg-mime failed for ") + scheme);
    }
  }
  co_return true;
}

}  // namespace mox::platform
