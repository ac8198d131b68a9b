#pragma once
// The hardware lock's link to the operating system: short PowerShell scripts that keep an RSA
// key in a CNG key storage provider (TPM-backed when the machine has one) and seal or unseal
// the identity seed with it, optionally behind a Windows Hello prompt. One process per
// operation; the seed travels on standard input, never on the command line.
//
// HardwareScriptRunner is the seam: PowerShellScriptRunner runs the script text on Windows,
// UnavailableScriptRunner answers "unavailable" elsewhere, and tests put in a fake that acts on
// the mode. The lock's rules themselves live in KeyManager.

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace mox::sdk {

enum class HardwareScriptMode { Probe, Seal, Unseal };

struct HardwareScriptResult {
  int exitCode = -1;  // -1 also when the run was killed at its limit
  QString output;     // trimmed standard output
  QString error;      // trimmed standard error (collected, never shown)
};

class HardwareScriptRunner {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{25'000};
  static constexpr std::chrono::milliseconds kInteractiveLimit{120'000};

  virtual ~HardwareScriptRunner() = default;
  // Runs `script` (the text for `mode` and `hello`); `input` goes to standard input.
  virtual QCoro::Task<HardwareScriptResult> run(HardwareScriptMode mode, bool hello, QString script,
                                                std::optional<QString> input, bool interactive) = 0;
};

// Runs the scripts through "powershell" found on the search path, with an argument list only.
class PowerShellScriptRunner : public HardwareScriptRunner {
 public:
  QCoro::Task<HardwareScriptResult> run(HardwareScriptMode mode, bool hello, QString script,
                                        std::optional<QString> input, bool interactive) override;
  // The arguments for one run: -NoProfile [-NonInteractive] -EncodedCommand <psEncode(script)>.
  static QStringList arguments(const QString& script, bool interactive);
};

// Where there is no CNG key store: every run fails.
class UnavailableScriptRunner : public HardwareScriptRunner {
 public:
  QCoro::Task<HardwareScriptResult> run(HardwareScriptMode mode, bool hello, QString script,
                                        std::optional<QString> input, bool interactive) override;
};

// The platform's runner: PowerShell on Windows, unavailable elsewhere.
std::shared_ptr<HardwareScriptRunner> defaultHardwareScriptRunner();

namespace hardware_scripts {
inline const QString kKeyName = QStringLiteral("MOX_Wallet_TPM_v1");
inline const QString kHelloKeyName = QStringLiteral("MOX_Wallet_TPM_Hello_v1");
inline const QString kPlatformProvider = QStringLiteral("Microsoft Platform Crypto Provider");
inline const QString kSoftwareProvider = QStringLiteral("Microsoft Software Key Storage Provider");

// Base64 of the script's UTF-16LE bytes, the form -EncodedCommand takes.
QString psEncode(const QString& script);
QString probeScript();
// `mode` is "seal" or "unseal".
QString tpmScript(const QString& mode, bool hello);
}  // namespace hardware_scripts

}  // namespace mox::sdk
