#pragma once
// The Tailscale client as the node controller drives it, for the `tailscale` reach mode: find
// the `tailscale` program, tell whether the citizen is signed in, turn Funnel on for the node's
// citizen port (publishing the machine's MagicDNS name), run the browser sign-in, and install
// the client. Tailscale's own state (installed, signed in, Funnel allowed) is read afresh by
// every call; the links it prints for the citizen to open land in the node controller's
// `funnelEnableUrl` and `tailscaleSignInUrl`, progress texts in its `statusLine`.
//
// Every program is started through the platform's process runner with a path and an argument
// list. All calls run on the app's event loop; failures are NodeControlError with a text for
// the citizen. The owner of the services' state (AppRuntime) makes the one integration of the
// app beside its node controller; a call still waiting when it ends fails without touching
// either.

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "node_control/node_controller.h"
#include "platform/lifeline.h"

namespace mox::platform {
class CodeSignatureCheck;
}

namespace mox::sdk {

class Tailscale {
 public:
  static constexpr const char* kNotSignedInText =
      "Tailscale is not signed in (no MagicDNS name). Run: tailscale up";
  static constexpr const char* kFunnelApprovalText =
      "Tailscale Funnel needs ONE click to turn on (free, no setup). Tap \"Enable Tailscale "
      "Funnel\" below, approve in your browser, then switch the node ON again.";
  static constexpr const char* kFunnelFailedPrefix = "Could not start Tailscale Funnel: ";
  static constexpr const char* kNotInstalledYetText = "Tailscale is not installed yet.";
  static constexpr const char* kSignInTimeoutText =
      "Sign-in not finished in time. Tap \"Open Tailscale sign-in\", complete it in your "
      "browser, then try again.";
  // Funnel forwards to the node's citizen port (MOX_PORT) without checking its self-signed
  // certificate.
  static QString funnelTarget();
  static constexpr const char* kInstallerName = "tailscale-setup-mox.msi";
  static constexpr const char* kInstallerPath = "/stable/tailscale-setup-latest-amd64.msi";
  static constexpr const char* kPublisher = "Tailscale Inc.";

  struct Settings {
    // Links the citizen must open start with https://<loginHost>/.
    QString loginHost = QStringLiteral("login.tailscale.com");
    // Named in texts that send the citizen to install by hand.
    QString webHost = QStringLiteral("tailscale.com");
    // Base address of the vendor's package server (the installer path is appended).
    QString packageServer = QStringLiteral("https://pkgs.tailscale.com");
    // Fixed locations probed when the program is not on the search path; the first one is the
    // only one the Funnel set-up and reset look at.
    QStringList installPaths;
    // A program that must not wait for input is killed after this long.
    std::chrono::milliseconds runLimit{25'000};
    std::chrono::milliseconds signInLimit{240'000};
    std::chrono::milliseconds signInPoll{3'000};
    std::chrono::milliseconds wingetLimit{300'000};
    std::chrono::milliseconds installerLimit{600'000};
    // Where the installer is saved (empty: the system's temporary folder).
    QString downloadFolder;
    // Set where the app does not install the client itself: what the citizen does instead.
    // Nothing is then downloaded or run.
    QString installInstructions;
    std::shared_ptr<platform::CodeSignatureCheck> signatures;

    static Settings defaults();
  };

  struct RunOutput {
    int exitCode = -1;
    QString standardOutput;
    QString standardError;
  };

  // Links and progress texts go to `controller`'s values.
  explicit Tailscale(NodeController& controller, Settings settings = Settings::defaults());
  ~Tailscale();
  Tailscale(const Tailscale&) = delete;
  Tailscale& operator=(const Tailscale&) = delete;

  const Settings& settings() const { return _settings; }
  void setSettings(Settings settings) { _settings = std::move(settings); }

  QStringList tailscaleCandidates() const { return _settings.installPaths; }
  bool isTailscaleInstalled() const { return _tailscaleBin().has_value(); }
  // Installed and signed in (a MagicDNS name in `status --json`). Never fails.
  QCoro::Task<bool> isTailscaleLoggedIn();
  // Runs the sign-in, publishing its link, until signed in or the sign-in limit has passed.
  QCoro::Task<void> tailscaleUp();
  // Installs the client (winget, else the vendor's signed installer); at once when installed.
  // Where the client comes from the system's packages, fails with the install instructions.
  QCoro::Task<void> installTailscale();

  // The first link on the login site in `text`, trailing ")", ".", "," and white space cut.
  QString findVendorLink(const QString& text) const;
  // The hooks the node controller's `tailscale` reach mode runs on.
  NodeController::TailscaleHooks hooks();

 private:
  // Runs a program with its input closed and the run limit; a time-out fails with a text that
  // names the first argument and carries what the program printed.
  QCoro::Task<RunOutput> _runNoStdin(QString program, QStringList arguments);
  friend struct TailscaleTestAccess;
  // The program's path: on the search path, else the first install location that exists.
  std::optional<QString> _tailscaleBin() const;
  // Turns Funnel on for the citizen port; the MagicDNS name without its trailing dot.
  QCoro::Task<QString> _startTailscaleFunnel();

  NodeController& _controller;
  Settings _settings;
  platform::Lifeline _lifeline;
};

}  // namespace mox::sdk
