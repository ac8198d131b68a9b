#pragma once
// Taking an existing account onto this device: the recovery screen's phases and what moves
// between them. Three ways in: the twelve recovery words, a backup file (recognised here,
// restored by the file path), and the citizen's guardians, who approve a fresh key that the
// device made. A restored account then gets a new PIN and is brought up to date from the node
// before the main shell takes over.
//
// The device's own identity is set aside before the phrase's key is stored and put back when
// the node does not confirm the citizen, so a mistyped or unknown phrase costs nothing. Work
// already running (a phrase check, a synchronisation) is not stopped by a back request: it
// ends as it would have, and what it records on the device is recorded even when the screen
// has gone.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <array>
#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "backup/backup_file_codec.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "platform/lifeline.h"

namespace mox::screens {

enum class RecoveryPhase {
  methodSelect,
  seedEntry,
  verifying,
  success,
  syncing,
  guardianWait,
  failed
};

// Every wait of the screen; tests shorten them.
struct RecoveryTimings {
  // Waiting for a connection during a phrase check: this many steps of this length.
  std::chrono::milliseconds connectStep{1'000};
  int connectSteps = 20;
  int attempts = 3;
  // A pause before asking, so that the handshake's own answers come first.
  std::chrono::milliseconds settle{2'000};
  std::chrono::milliseconds balanceWait{15'000};
  std::chrono::milliseconds statusPoll{10'000};
  std::chrono::milliseconds ledgerWait{12'000};
  std::chrono::milliseconds timeoutPause{800};
  std::chrono::milliseconds syncedPause{600};
  std::chrono::milliseconds noticeTime{3'000};
  // The node's word on a citizen restored from a file.
  std::chrono::milliseconds fileBalanceWait{10'000};
};

// What the screen calls; `real()` gives the app's services.
struct RecoveryServices {
  // Sets the device's identity aside; the result puts it back.
  std::function<QCoro::Task<std::function<QCoro::Task<void>()>>()> setAsideIdentity;
  std::function<QCoro::Task<void>(QString seedHex, QString citizenId)> installIdentity;
  // Writes `quendal_id`, `enrollment_complete` and `enrolled_at`.
  std::function<void(QString citizenId)> markEnrolled;

  // A connection to a node is open; `greeted`: it has presented the device's identity.
  std::function<bool()> isConnected;
  std::function<bool()> greeted;
  std::function<QCoro::Task<bool>()> connect;
  std::function<QCoro::Task<void>()> disconnect;
  std::function<void(bool)> suppressReconnect;
  std::function<QCoro::Task<void>(std::chrono::milliseconds)> sleep;

  std::function<QCoro::Task<std::optional<json::Json>>(QString citizenId,
                                                       std::chrono::milliseconds wait)>
      queryBalance;
  std::function<QCoro::Task<std::optional<json::Json>>(QString citizenId,
                                                       std::chrono::milliseconds wait)>
      ledgerSync;
  // The palm name the node holds ("" for none); may throw.
  std::function<QCoro::Task<QString>(QString citizenId)> palmName;
  std::function<void()> forgetOwnPalmName;
  std::function<QCoro::Task<void>(QString citizenId)> syncHistory;
  std::function<QCoro::Task<void>(std::vector<json::Json> records, QString citizenId)>
      mergeTransactions;
  std::function<QCoro::Task<void>()> initialiseWallet;
  std::function<QCoro::Task<void>(double seeds)> updateBalance;
  std::function<QCoro::Task<double>()> storedBalance;

  // "RECOVERY-" and 16 upper-case hex digits of 8 random bytes.
  std::function<QString()> newRecoveryCode;
  // Opens the recovery at the node for the key of `seed`; its answer, or nothing.
  std::function<QCoro::Task<std::optional<json::Json>>(QString code, QByteArray seed)>
      requestGuardianRecovery;
  // The recovery's state (an approval update), or nothing.
  std::function<QCoro::Task<std::optional<json::Json>>(QString code)> recoveryStatus;
  // Hands every frame from the node to `onFrame` while `context` lives.
  std::function<void(QObject* context, std::function<void(const json::Json&)> onFrame)> listen;

  std::function<QCoro::Task<std::optional<QByteArray>>()> pendingFile;

  // ---- restoring from a file
  // One file's contents, or nothing when the picker was cancelled. Throws.
  std::function<QCoro::Task<std::optional<QByteArray>>(QString title)> pickFile;
  // The bundle's bytes of a backup file. Throws the codec's failures.
  std::function<QCoro::Task<crypto::Bytes>(json::Json file, QString password)> openBackup;
  // Restores a bundle: its identity (refused, with everything put back, when it cannot be
  // installed), its database (a failure reported, not thrown) and its settings.
  std::function<QCoro::Task<std::optional<QString>>(sdk::backup::Bundle bundle)> restoreBundle;
  // Decrypts a wallet file of enrollment. Throws.
  std::function<QCoro::Task<sdk::backup::WalletContent>(json::Json file, QString password)>
      openWalletFile;
  std::function<QCoro::Task<void>(json::Json contacts)> importContacts;
  // The citizen ID whose key the device holds now.
  std::function<QCoro::Task<QString>()> heldCitizenId;
  // A new PIN hash for the app's lock; may be empty.
  std::function<void(QString hash)> pinChanged;

  static RecoveryServices real();
};

// What only the page can do: open the PIN screen over itself, show a dialog that only its
// button closes, show a notice, and give way to the main shell.
struct RecoveryUi {
  // Opens the PIN screen; `store` keeps the hash it hands over. True once a PIN was stored.
  std::function<QCoro::Task<bool>(QString title, QString subtitle,
                                  std::function<QCoro::Task<bool>(QString hash)> store)>
      choosePin;
  std::function<QCoro::Task<void>(QString title, QString text, QString button)> inform;
  std::function<void(QString text, std::chrono::milliseconds duration)> notice;
  std::function<void()> handOver;
};

class RecoveryLogic : public QObject {
  Q_OBJECT
 public:
  enum class Entry { methods, fileInterrupted, pinStep };
  static constexpr int kWordCount = 12;
  static constexpr int kGuardianCount = 3;
  static constexpr int kApprovalsNeeded = 2;

  // ---- texts the screen shows
  static inline const QString kInvalidPhrase =
      QStringLiteral("Invalid seed phrase — check your words.");
  static inline const QString kNoQuendalId =
      QStringLiteral("Could not derive Quendal ID from seed phrase.");
  static inline const QString kCannotReach = QStringLiteral(
      "Cannot reach the MOX Network. Please check your internet connection and try again.\n\n"
      "Seed phrase recovery requires a live network connection to verify your enrollment.");
  static inline const QString kNotFound = QStringLiteral(
      "Wallet not found on the MOX Network.\n\nThis seed phrase does not match any enrolled "
      "citizen. Check that you entered all 12 words correctly.");
  static inline const QString kPalmFailure = QStringLiteral(
      "Neither palm was recognised. This may be due to lighting changes or updates since "
      "enrollment.");
  static inline const QString kInterrupted =
      QStringLiteral("File selection was interrupted — please select your wallet file again.");
  static inline const QString kClipboardShort =
      QStringLiteral("Clipboard does not contain 12 words");
  static inline const QString kPickerTitle =
      QStringLiteral("Select your MOX backup file (.moxbak / .mox)");
  static inline const QString kNoBackupPassword =
      QStringLiteral("Please enter your backup password.");
  static inline const QString kBackupWrongPassword =
      QStringLiteral("Incorrect password. Please check your backup password.");
  static inline const QString kWalletWrongPassword =
      QStringLiteral("Incorrect password. Please check your backup password and try again.");
  static inline const QString kMissingIdentity = QStringLiteral(
      "Wallet file is missing identity data. Please try your seed phrase instead.");
  static inline const QString kFileRecoveryFailed =
      QStringLiteral("Recovery failed. Please try your seed phrase instead.");

  RecoveryLogic(Entry entry, std::optional<QByteArray> file,
                RecoveryServices services = RecoveryServices::real(), RecoveryTimings timings = {},
                QObject* parent = nullptr);
  ~RecoveryLogic() override;

  void setUi(RecoveryUi ui) { _ui = std::move(ui); }
  const RecoveryUi& ui() const { return _ui; }
  // The screen's first frame is up: an opened file is checked, an interrupted file pick noted,
  // the PIN step of an unfinished restore opened.
  void afterFirstFrame();

  // ---- state
  RecoveryPhase phase() const { return _phase; }
  QString syncStatus() const { return _syncStatus; }
  QString verificationStatus() const { return _verificationStatus; }
  QString restoredCitizenId() const { return _restoredCitizenId; }
  double restoredBalance() const { return _restoredBalance; }
  // False when no node told the balance (a guardian recovery before its synchronisation).
  bool balanceKnown() const { return _balanceKnown; }
  QString failureMessage() const { return _failureMessage; }
  // The failure view's text: the message, or the palm text when there is none.
  QString failureText() const { return _failureMessage.isEmpty() ? kPalmFailure : _failureMessage; }
  const std::array<QString, kWordCount>& words() const { return _words; }
  QString wordEntryError() const { return _wordEntryError; }
  bool typingWords() const { return _typingWords; }
  const std::optional<json::Json>& openedFile() const { return _openedFile; }
  bool fileLoaded() const { return _fileLoaded; }
  QString backupPassword() const { return _backupPassword; }
  std::optional<QString> fileError() const { return _fileError; }
  // The file error is about the typed password (none, or not the file's), so it belongs under
  // the password field rather than under the file.
  bool fileErrorOnPassword() const {
    return _fileError == kNoBackupPassword || _fileError == kBackupWrongPassword ||
           _fileError == kWalletWrongPassword;
  }
  bool restoring() const { return _restoring; }
  QString fileStatus() const { return _fileStatus; }
  QString recoveryCode() const { return _recoveryCode; }
  int approvalsReceived() const { return _approvals; }
  bool polling() const { return _poll.isActive(); }
  // The node has opened the recovery under the code.
  bool guardianRequestTaken() const { return _requestAcknowledged; }
  bool phraseRecoveryRunning() const { return _phraseRunning; }
  // Every word input holds a character beside white space, and no phrase check runs.
  bool canRestore() const;

  // ---- the method choice and the words-or-file view
  void chooseWordsOrFile();
  void backToMethods();
  void typeWords();
  void leaveWordGrid();
  void setWord(int index, const QString& text);
  void setBackupPassword(const QString& text);
  // Fills the inputs from a pasted text of at least 12 words.
  void pasteAllWords(const QString& clipboardText);
  QCoro::Task<void> recoverViaSeed();
  // Checks bytes offered as a backup file; never changes the phase.
  void processIncomingFile(const QByteArray& bytes);
  // "Choose a different file".
  void clearFile();
  // "Open Wallet File".
  QCoro::Task<void> selectWalletFile();
  // "Restore Wallet" of the password panel.
  QCoro::Task<void> decryptAndRestore();
  bool fileRestoreRunning() const { return _fileRestoreRunning; }

  // ---- back requests, the failure view, return to the foreground
  // True when the screen may close (only from the method choice); otherwise the screen goes
  // back to the method choice, keeping the typed words and the failure message.
  bool requestBack();
  void trySeedPhrase();
  void backToOptions();
  QCoro::Task<void> onResumed();

  // ---- guardians
  void startGuardianRecovery();
  // "Back to recovery options".
  void leaveGuardianWait();

  // ---- hand-over
  // "Go to My Wallet": a new PIN, then the synchronisation and the main shell.
  QCoro::Task<void> enforcePinAndGoHome(QString citizenId);

  // The balance fields of a node's balance answer, in order, as whole seeds; 0 when none.
  static qint64 balanceFrom(const json::Json& reply);
  // Whether a balance answer confirms an enrolled citizen.
  static bool confirmsCitizen(const json::Json& reply);

 Q_SIGNALS:
  void changed();

 private:
  void _setPhase(RecoveryPhase phase);
  void _resetToMethods();
  void _notice(const QString& text);
  QCoro::Task<void> _finalise(QString citizenId, qint64 balanceSeeds);
  void _fileFailed(const QString& text);
  // The node's word on the restored citizen, the settings, the wallet and the PIN step.
  QCoro::Task<void> _finishFileRestore(QString citizenId);
  QCoro::Task<void> _runRestoreSync(QString citizenId);
  QCoro::Task<void> _openGuardianRecovery(QString code);
  QCoro::Task<void> _openPinStep();
  void _pollGuardians();
  QCoro::Task<void> _askGuardianStatus(QString code);
  void _onGuardianFrame(const json::Json& frame);
  QCoro::Task<void> _guardiansApproved(QString citizenId);
  QCoro::Task<void> _finishGuardianRecovery(QString citizenId);
  void _stopGuardianWait();

  RecoveryServices _services;
  RecoveryTimings _timings;
  RecoveryUi _ui;
  Entry _entry;
  std::optional<QByteArray> _incoming;

  RecoveryPhase _phase = RecoveryPhase::methodSelect;
  QString _syncStatus = QStringLiteral("Connecting to MOX Network…");
  QString _verificationStatus;
  QString _restoredCitizenId;
  double _restoredBalance = 0;
  bool _balanceKnown = true;
  QString _failureMessage;
  std::array<QString, kWordCount> _words;
  QString _wordEntryError;
  bool _typingWords = false;
  std::optional<json::Json> _openedFile;
  bool _fileLoaded = false;
  QString _backupPassword;
  std::optional<QString> _fileError;
  bool _restoring = false;
  QString _fileStatus;
  bool _phraseRunning = false;
  bool _fileRestoreRunning = false;

  // Guardian recovery: the code, the fresh key (in memory only), whether the node took the
  // request, and the listener's context (deleting it ends the listening).
  QString _recoveryCode;
  std::optional<crypto::SecretBytes> _guardianSeed;
  bool _requestAcknowledged = false;
  bool _requestInFlight = false;
  bool _approved = false;
  int _approvals = 0;
  QTimer _poll;
  QPointer<QObject> _listener;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
