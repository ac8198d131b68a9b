#pragma once
// Finding an installed program by name (on the search path, or in extra folders the caller
// names). Returns an absolute path that a ProcessRunner can start without a shell.

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "platform/seat.h"

namespace mox::platform {

class ProgramFinder {
 public:
  virtual ~ProgramFinder() = default;
  // `extraFolders` are searched first; then the search path.
  virtual std::optional<QString> find(const QString& name,
                                      const QStringList& extraFolders = {}) const = 0;
};

class SystemProgramFinder : public ProgramFinder {
 public:
  std::optional<QString> find(const QString& name,
                              const QStringList& extraFolders = {}) const override;
};

// Knows exactly the programs it was given.
class FakeProgramFinder : public ProgramFinder {
 public:
  void add(const QString& name, const QString& path) { _programs.insert(name, path); }
  std::optional<QString> find(const QString& name,
                              const QStringList& extraFolders = {}) const override;

 private:
  QHash<QString, QString> _programs;
};

// The finder in the seat (platform/seat.h): a SystemProgramFinder, which the services' owner
// puts there, or a test's.
std::shared_ptr<ProgramFinder> programFinder();

using ScopedProgramFinder = Seated<ProgramFinder>;

}  // namespace mox::platform
