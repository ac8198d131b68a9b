#pragma once
// Where the Tailscale client lives when it is installed but not on the search path, and how an
// installer's publisher is checked before it runs. Both differ per platform: Windows puts the
// client under Program Files and signs installers with Authenticode; elsewhere the client comes
// with the system's package manager and there is no installer to check.

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace mox::platform {

// The fixed install locations to probe, most usual first.
QStringList tailscaleInstallPaths();

// How the citizen installs the client where the app does not install it itself (it comes with
// the system's package manager), for the citizen to follow; nothing where the app downloads and
// runs the vendor's signed installer.
std::optional<QString> tailscaleInstallInstructions();

// Checks that a downloaded installer carries a valid code signature issued to `publisher`.
class CodeSignatureCheck {
 public:
  virtual ~CodeSignatureCheck() = default;
  // Nothing when the file is signed by `publisher`; otherwise why it is refused.
  virtual std::optional<QString> refusal(const QString& file, const QString& publisher) const = 0;
};

// The platform's check. Where the platform has no code signatures for installers, every file
// is refused: an unchecked download is never run.
std::shared_ptr<CodeSignatureCheck> systemCodeSignatureCheck();

}  // namespace mox::platform
