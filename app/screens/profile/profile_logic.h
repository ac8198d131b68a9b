#pragma once
// The profile tab's logic: who the citizen is (palm name, ID, earned certifications) and every
// personal setting (PIN and auto-lock, read receipts, liveness reminders, voice cues, display
// currency), each written to the settings the moment it changes, plus a manual sync with the
// node. Rows that lead to screens of their own are asked for through `navigate`; the shell opens
// them and says when they closed (`returnedFrom`).
//
// Switching the PIN off needs the current PIN: the logic asks for it (`pinConfirmationNeeded`)
// and only a confirmed answer (`confirmPinDisabled`) switches it off.

#include <QObject>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "home/home_logic.h"
#include "platform/lifeline.h"

namespace mox::screens {

enum class ProfileRoute {
  changePin,
  liveness,
  connectExternalSite,
  platformRegister,
  guardianSetup,
  backupRestore,
  walletReset,
  pioneer,
  relayPool,
  blueprint,
};

struct ProfileServices {
  std::function<QString()> palmName;
  std::function<QString()> appVersion;
  std::function<QCoro::Task<json::Json>(QString citizenId)> pioneerStatus;
  std::function<bool()> voiceEnabled;
  std::function<QCoro::Task<void>(bool on)> setVoiceEnabled;
  std::function<bool()> isConnected;
  // One connection attempt; true when connected. May throw.
  std::function<QCoro::Task<bool>()> connect;
  std::function<QString()> autoDetectCurrency;

  static ProfileServices real();
};

class ProfileLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kDefaultAutoLockMs = 10'000;
  static constexpr qint64 kNever = -1;
  // The auto-lock choices, in the picker's order: label and delay in ms.
  static const std::vector<std::pair<QString, qint64>>& autoLockChoices();

  explicit ProfileLogic(QString ownId, ProfileServices services = ProfileServices::real(),
                        QObject* parent = nullptr);

  QString ownId() const { return _ownId; }
  QString palmName() const { return _palmName; }
  QString version() const { return _version; }
  bool pinEnabled() const { return _pinEnabled; }
  // Whether a PIN exists at all: a wallet restored from the command line has none until one is
  // chosen, even while the PIN is required.
  bool pinSet() const { return _pinSet; }
  bool autoLockEnabled() const { return _autoLockEnabled; }
  qint64 autoLockMs() const { return _autoLockMs; }
  bool autoLiveness() const { return _autoLiveness; }
  bool readReceipts() const { return _readReceipts; }
  bool voiceEnabled() const { return _voiceEnabled; }
  QString currencyCode() const { return _currencyCode; }
  Certifications certifications() const { return _certs; }
  bool syncing() const { return _syncing; }

  // ---- what the screen draws
  // The palm name, else "MOX Citizen".
  QString identityName() const;
  // The "Auto-lock after" row exists only while the PIN and the auto-lock are both on.
  bool showAutoLockAfter() const { return _pinEnabled && _autoLockEnabled; }
  QString autoLockLabel() const { return autoLockLabelFor(_autoLockMs); }
  // A choice's label, else the delay in whole seconds ("45 seconds").
  static QString autoLockLabelFor(qint64 ms);
  QString certsSubtitle() const;
  // "EUR — Euro".
  QString currencySubtitle() const;
  // The version, or "Loading…" while none is known.
  QString versionText() const;

  // ---- loading (all at the start)
  void start();
  void loadPrefs();
  QCoro::Task<void> loadCerts();
  void loadVersion();
  void loadPalmName();

  // ---- settings
  // On: written at once. Off with a PIN set: asks for the current PIN first.
  void setPinEnabled(bool on);
  // The current PIN was given: the PIN is switched off.
  void confirmPinDisabled();
  void setAutoLock(bool on);
  // A picker choice; "Never" (negative) turns the auto-lock off and keeps the stored delay.
  void setAutoLockMs(qint64 ms);
  void setAutoLiveness(bool on);
  void setReadReceipts(bool on);
  QCoro::Task<void> setVoiceEnabled(bool on);
  void setCurrency(const QString& code);

  // Reconnects when needed and reports "Sync complete" or "Sync failed — check network".
  QCoro::Task<void> syncNow();

  void open(ProfileRoute route);
  void returnedFrom(ProfileRoute route);

 Q_SIGNALS:
  void changed();
  void navigate(mox::screens::ProfileRoute route);
  void pinConfirmationNeeded();
  void syncFinished(bool ok, const QString& text);

 private:
  QString _ownId;
  ProfileServices _services;
  QString _palmName;
  QString _version;
  bool _pinEnabled = true;
  bool _pinSet = false;
  bool _autoLockEnabled = true;
  qint64 _autoLockMs = kDefaultAutoLockMs;
  bool _autoLiveness = true;
  bool _readReceipts = true;
  bool _voiceEnabled = false;
  QString _currencyCode = QStringLiteral("USD");
  Certifications _certs;
  bool _syncing = false;
  bool _started = false;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens

Q_DECLARE_METATYPE(mox::screens::ProfileRoute)
