#pragma once
// Writes a Windows shell link (.lnk) through the shell's IShellLinkW and IPersistFile objects:
// the paths travel as values, never inside a script. Free of Qt so that it builds with the
// Windows cross compiler as well; elsewhere it reports that it cannot run.

#include <string>

namespace mox::platform {

struct ShellLink {
  std::wstring linkPath;
  std::wstring target;
  std::wstring workingDirectory;
  std::wstring description;
};

// Empty on success, else the reason it failed.
std::string writeShellLink(const ShellLink& link);

}  // namespace mox::platform
