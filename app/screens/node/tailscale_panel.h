#pragma once
// The full-node card's Tailscale block, shown while the node is off in the `tailscale` reach
// mode: an install block while the Tailscale client is missing (an install button where the app
// installs it, else how to install it and a button that checks again), and after an install
// from this card that left Tailscale signed out, the sign-in panel that leads the citizen
// through the browser sign-in. TailscalePanelLogic holds the block's state for the life of the card;
// TailscaleBlock draws it and is rebuilt with the card.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

#include "platform/lifeline.h"
#include "runtime/app_services.h"

namespace mox::screens {

struct TailscalePanelServices {
  std::function<bool()> isInstalled;
  // How the citizen installs the client where the app does not ("": the app installs it).
  std::function<QString()> installInstructions;
  std::function<QCoro::Task<void>()> install;
  std::function<QCoro::Task<bool>()> isLoggedIn;
  std::function<QCoro::Task<void>()> signIn;
  // The sign-in link the running sign-in printed ("" outside a sign-in).
  std::function<QString()> signInUrl;
  std::function<void(const QUrl&)> openUrl;

  static TailscalePanelServices real(sdk::AppServices& services);
};

class TailscalePanelLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kConnectedText = "Tailscale connected — you can start the node now.";
  static constexpr const char* kStillMissingText =
      "Tailscale is not installed yet — install it as shown, then check again.";

  explicit TailscalePanelLogic(TailscalePanelServices services, QObject* parent = nullptr);

  bool installing() const { return _installingTailscale; }
  bool needsSignIn() const { return _needsTailscaleSignIn; }
  bool signingIn() const { return _signingIn; }
  QString openedSignInUrl() const { return _openedSignInUrl; }
  bool installed() const { return _services.isInstalled(); }
  QString installInstructions() const {
    return _services.installInstructions ? _services.installInstructions() : QString();
  }
  QString signInUrl() const { return _services.signInUrl(); }

  // The install button and the sign-in button.
  QCoro::Task<void> installTailscale();
  // "Check again", after installing by hand: the block follows what is installed now.
  void checkAgain();
  QCoro::Task<void> tailscaleSignIn();
  // The shown panel's view of the sign-in link: a new one opens in the browser once, after
  // the current frame.
  void offerSignInUrl();
  // "Open Tailscale sign-in".
  void openSignInUrl();

 Q_SIGNALS:
  void changed();
  void notice(const QString& text, bool failure);

 private:
  TailscalePanelServices _services;
  bool _installingTailscale = false;
  bool _needsTailscaleSignIn = false;
  bool _signingIn = false;
  QString _openedSignInUrl;
  platform::Lifeline _lifeline;
};

// The install block or the sign-in panel, whichever the state calls for.
class TailscaleBlock : public QWidget {
  Q_OBJECT
 public:
  // Nothing when neither is due (installed, and no sign-in pending from an install here).
  static TailscaleBlock* make(TailscalePanelLogic* logic, QWidget* parent);

 private:
  TailscaleBlock(TailscalePanelLogic* logic, bool install, QWidget* parent);
};

}  // namespace mox::screens
