/*
 * Supplies the platform-dependent facts for finding or installing the Tailscale client, with the
 * path and instruction branches chosen at compile time. The paths are candidates only: nothing
 * here looks at the disk, so the caller has to probe them in order.
 */
#include "platform/tailscale_paths.h"

namespace mox::platform {

QStringList tailscaleInstallPaths() {
#ifdef Q_OS_WIN
  return {QStringLiteral("C:/Program Files/Tailscale/tailscale.exe"),
          QStringLiteral("C:/Program Files (x86)/Tailscale/tailscale.exe")};
#elif defined(Q_OS_MACOS)
  return {QStringLiteral("/Applications/Tailscale.app/Contents/MacOS/Tailscale"),
          QStringLiteral("/usr/local/bin/tailscale")};
#else
  return {QStringLiteral("/usr/bin/tailscale"), QStringLiteral("/usr/local/bin/tailscale")};
#endif
}

std::optional<QString> tailscaleInstallInstructions() {
#ifdef Q_OS_WIN
  return std::nullopt;
#elif defined(Q_OS_MACOS)
  return QStringLiteral(
      "Install Tailscale from the Mac App Store or from tailscale.com/download, sign in to it, "
      "then tap \"Check again\".");
#else
  return QStringLiteral(
      "Tailscale comes from your system's packages. In a terminal, run:\n"
      "curl -fsSL https://tailscale.com/install.sh | sh\n"
      "(or see tailscale.com/download/linux), then tap \"Check again\".");
#endif
}

namespace {

// Refuses without looking at either argument. The returned text is the refusal itself; an empty
// optional would mean that the file passed the check.
class NoInstallerSignatures final : public CodeSignatureCheck {
 public:
  std::optional<QString> refusal(const QString&, const QString&) const override {
    return QStringLiteral(
        "This system cannot check the code signature of a Windows installer, so the downloaded "
        "Tailscale installer was not run.");
  }
};

}  // namespace

// Each call makes a new object; the check holds no state, so sharing one makes no difference.
std::shared_ptr<CodeSignatureCheck> systemCodeSignatureCheck() {
  return std::make_shared<NoInstallerSignatures>();
}

}  // namespace mox::platform
