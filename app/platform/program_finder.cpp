#include "platform/program_finder.h"

#include <QStandardPaths>

namespace mox::platform {
namespace {

std::shared_ptr<ProgramFinder>& current() {
  static std::shared_ptr<ProgramFinder> finder;
  return finder;
}

}  // namespace

std::optional<QString> SystemProgramFinder::find(const QString& name,
                                                 const QStringList& extraFolders) const {
  if (!extraFolders.isEmpty()) {
    const QString path = QStandardPaths::findExecutable(name, extraFolders);
    if (!path.isEmpty()) return path;
  }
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
  auto& finder = current();
  if (!finder) finder = std::make_shared<SystemProgramFinder>();
  return finder;
}

std::shared_ptr<ProgramFinder> setProgramFinder(std::shared_ptr<ProgramFinder> finder) {
  return std::exchange(current(), std::move(finder));
}

}  // namespace mox::platform
