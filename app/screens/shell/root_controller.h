#pragma once
// The root's logic: whether the lock covers the window, what leaving and coming back to the
// foreground does (auto-lock, reconnect), what happens after an unlock and after a forgotten
// PIN, and what the app's three link schemes open. It decides; the root widget draws and
// navigates when the signals below arrive. The window's context keeps the live root, through
// which the PIN pages reach it.

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/lifeline.h"

namespace mox::screens {

enum class Lifecycle { resumed, inactive, hidden, paused, detached };

// What a moxreq:// link asks the send screen to show.
struct SendRequest {
  QString ownId;
  qint64 balanceSeeds = 0;
  qint64 lockedSeeds = 0;
  QString recipientId;
  std::optional<double> amountCoins;
  std::optional<QString> memo;
  std::optional<QString> requestId;
  qint64 escrowSeeds = 0;  // held for open exchange listings
};

// The services the root calls; the defaults are the app's real ones.
struct RootServices {
  // Starts a connection attempt; never waits, never fails.
  std::function<void()> connect;
  std::function<QCoro::Task<std::optional<qint64>>(QString citizenId)> queryBalance;
  std::function<QCoro::Task<std::optional<QString>>(QString citizenId, QString proofHash)>
      submitLiveness;
  std::function<bool()> enrollmentInProgress;
  std::function<bool()> externalActivityOpen;
  std::function<qint64()> nowMs;
  // Closes the node connection (after a wallet removal its identity is gone). May be empty.
  std::function<QCoro::Task<void>()> disconnect;

  static RootServices real();
};

class RootController : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kDefaultLockoutMs = 10'000;
  // The time away assumed when the moment of leaving was not recorded.
  static constexpr qint64 kUnknownAwayMs = 3'000;

  RootController(bool startLocked, QString pinHash, RootServices services,
                 QObject* parent = nullptr);
  ~RootController() override;

  // Replaces the cached PIN hash; a non-empty hash ends the recovery requirement.
  void updatePinCache(const QString& newHash);
  // The wallet was removed from this device: forget its PIN and its connection, and start the
  // app again from the splash.
  QCoro::Task<void> startAfterRemoval();

  bool locked() const { return _locked; }
  QString pinHash() const { return _pinHash; }
  bool recoveryRequired() const { return _recoveryRequired; }
  bool wentToBackground() const { return _wentToBackground; }

  void onLifecycle(Lifecycle state);
  // The lock overlay's two ways out.
  void onUnlocked();
  void onForgotPin();
  QCoro::Task<void> handleDeepLink(QUrl link);

  // SHA-256 of the ID followed by the time in ms, as 64 lower-case hex characters.
  static QString livenessProof(const QString& citizenId, qint64 nowMs);

 Q_SIGNALS:
  void lockedChanged(bool locked);
  void showIdCard(const QString& citizenId);
  void openLoginConfirm(const QString& sessionId, const QString& challenge, const QString& host);
  void openSend(const mox::screens::SendRequest& request);
  // Replace every screen with wallet recovery (the forgotten-PIN path).
  void openRecovery();
  void restoreLastTab();
  // Every foreground or background change, as it arrives (the main shell follows them too).
  void lifecycle(mox::screens::Lifecycle state);
  // Replace every screen with a fresh splash, which runs the start-up again.
  void startOver();

 private:
  void _setLocked(bool locked);
  QCoro::Task<void> _submitLivenessAfterUnlock();

  RootServices _services;
  bool _locked;
  QString _pinHash;
  std::optional<qint64> _backgroundedAt;
  bool _wentToBackground = false;
  bool _recoveryRequired = false;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens

Q_DECLARE_METATYPE(mox::screens::SendRequest)
