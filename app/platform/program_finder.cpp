/*
 * Looks a program up by name, on disk or in a fake's table, and reports a miss as no value, never
 * as an empty path.
 */
#include "platform/program_finder.h"

#include <QStandardPaths>

namespace mox::platform {
std::optional<QString> SystemProgramFinder::find(const QString& name,
                                                 const QStringList& extraFolders) const {
  if (!extraFolders.isEmpty()) {
    const QString path = QStandardPaths::findExecutable(name, extraFolders);
    if (!path.isEmpty()) return path;
  }
  // Also reached when the extra folders had no match: findExecutable with a folder list searches
  // only that list.
  const QString path = QStandardPaths::findExecutable(name);
  if (path.isEmpty()) return std::nullopt;
  return path;
}

std::optional<QString> FakeProgramFinder::find(const QString& name, const QStringList&) const {
  const auto it = _programs.constFind(name);
  if (it == _programs.cend()) return std::nullopt;
  return *it;
}

std::shared_ptr<ProgramFinder> programFinder() {
  return Seat<ProgramFinder>::get();
}

}  // namespace mox::platform
