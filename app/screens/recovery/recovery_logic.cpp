/*
 * Brings a citizen's identity back onto the device from a recovery phrase, a backup or wallet
 * file, or the approval of guardians. The file and guardian ways go on into enforcePinAndGoHome()
 * by themselves, while the phrase way stops at the success phase. After a new PIN,
 * _runRestoreSync() fetches the history and hands over to the app. What is shown follows _phase,
 * whose changes go mostly through _setPhase(), since that also ends a guardian wait. Long steps
 * work on copies of the services, so that they can finish when the screen has gone.
 */
#include "recovery/recovery_logic.h"

#include <algorithm>
#include <cmath>

#include <qcoro/qcorotimer.h>

#include "backup/backup_file.h"
#include "keys/key_manager.h"
#include "lock/pin_attempts.h"
#include "messaging/contacts_db.h"
#include "platform/file_dialogs.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "recovery/backup_file_check.h"
#include "recovery/connect_first.h"
#include "recovery/identity_restore.h"
#include "relay/relay_connector.h"
#include "requests/guardian_requests.h"
#include "requests/messaging_requests.h"
#include "requests/wallet_requests.h"
#include "ui_kit/node_words.h"
#include "wallet/transaction_store.h"
#include "wallet/wallet_engine.h"

namespace mox::screens {

using json::Json;
using platform::diagLine;
using platform::Preferences;

namespace {

const QString kPinHash = QStringLiteral("pin_hash");
const QString kPalmEmbedding = QStringLiteral("palm_embedding");
const QString kCachedBalance = QStringLiteral("cached_balance_seeds");
const QString kPalmName = QStringLiteral("palm_name");
const QString kQuendalId = QStringLiteral("quendal_id");

// A number field read as a number ("12" as text counts too); nothing when it is none.
std::optional<double> numberIn(const Json& object, const char* key) {
  const Json* value = json::find(object, key);
  if (!value) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    bool ok = false;
    const double parsed = QString::fromStdString(value->get<std::string>()).trimmed().toDouble(&ok);
    if (ok && std::isfinite(parsed)) return parsed;
  }
  return std::nullopt;
}

// A failure's text for the failure view; a node's code among them reads in plain words.
QString messageOf(const std::exception& error) {
  QString text = QString::fromUtf8(error.what());
  const qsizetype at = text.indexOf(QLatin1String("Exception: "));
  // 11 is the length of "Exception: ", so "Exception: timed out" becomes "timed out" before the
  // node's words are looked up.
  if (at >= 0) text.remove(at, 11);
  return ui::nodeWords(text);
}

// A failure of the phrase check, worded for the citizen.
struct RecoveryFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Starts a connection attempt without waiting for it; the callable lives as long as the attempt.
QCoro::Task<void> connectInBackground(std::function<QCoro::Task<bool>()> connect) {
  if (!connect) co_return;
  auto attempt = connect();
  co_await std::move(attempt);
}

}  // namespace

RecoveryServices RecoveryServices::real() {
  using sdk::RelayConnector;
  RecoveryServices s;
  // Gives back a callable that holds the identity set aside. Calling it undoes an install;
  // dropping it uncalled leaves the new identity in place.
  s.setAsideIdentity = []() -> QCoro::Task<std::function<QCoro::Task<void>()>> {
    auto keeping = sdk::IdentityRestore::setAside();
    auto kept = co_await std::move(keeping);
    co_return [kept] { return sdk::IdentityRestore::putBack(kept); };
  };
  s.installIdentity = [](QString seedHex, QString citizenId) {
    return sdk::IdentityRestore::install(std::move(seedHex), std::move(citizenId));
  };
  s.markEnrolled = [](QString citizenId) { sdk::IdentityRestore::markEnrolled(citizenId); };
  s.isConnected = [] { return RelayConnector::isConnected(); };
  s.greeted = [] { return RelayConnector::helloDone(); };
  s.connect = [] { return RelayConnector::connect(); };
  s.disconnect = [] { return RelayConnector::disconnect(); };
  s.suppressReconnect = [](bool on) { RelayConnector::setSuppressReconnect(on); };
  s.sleep = [](std::chrono::milliseconds pause) { return QCoro::sleepFor(pause); };
  s.queryBalance = [](QString citizenId, std::chrono::milliseconds wait) {
    return sdk::WalletRequests::queryBalanceFull(std::move(citizenId), wait);
  };
  s.ledgerSync = [](QString citizenId, std::chrono::milliseconds wait) {
    return sdk::WalletRequests::requestLedgerSync(std::move(citizenId), wait);
  };
  s.palmName = [](QString citizenId) {
    return sdk::MessagingRequests::getPalmNameFromRelay(std::move(citizenId));
  };
  s.forgetOwnPalmName = [] { sdk::MessagingRequests::clearOwnPalmName(); };
  s.syncHistory = [](QString citizenId) {
    return sdk::WalletRequests::syncTransactionHistory(std::move(citizenId));
  };
  s.mergeTransactions = [](std::vector<Json> records, QString citizenId) {
    return sdk::TransactionStore::mergeAll(std::move(records), std::move(citizenId));
  };
  s.initialiseWallet = [] { return sdk::WalletEngine::initialise(); };
  s.updateBalance = [](double seeds) { return sdk::WalletEngine::updateBalance(seeds); };
  s.storedBalance = [] { return sdk::WalletEngine::getBalance(); };
  s.newRecoveryCode = [] {
    return QStringLiteral("RECOVERY-") + QString::fromStdString(crypto::randomHex(8)).toUpper();
  };
  s.requestGuardianRecovery = [](QString code, QByteArray seed) {
    return sdk::GuardianRequests::requestRecovery(std::move(code), std::move(seed));
  };
  s.recoveryStatus = [](QString code) {
    return sdk::GuardianRequests::recoveryStatus(std::move(code));
  };
  s.listen = [](QObject* context, std::function<void(const Json&)> onFrame) {
    // The context is the receiver, so deleting it ends the subscription. _stopGuardianWait()
    // relies on that.
    QObject::connect(&RelayConnector::streams(), &sdk::RelayStreams::messageStream, context,
                     [onFrame = std::move(onFrame)](const Json& frame) { onFrame(frame); });
  };
  s.pickFile = [](QString title) -> QCoro::Task<std::optional<QByteArray>> {
    auto dialogs = platform::fileDialogs();
    auto picked = co_await dialogs->openFile(std::move(title),
                                             static_cast<qint64>(sdk::backup::kMaxFileBytes));
    // No choice is an empty result, not an error; selectWalletFile() shows an error only for an
    // exception.
    if (!picked) co_return std::nullopt;
    co_return picked->bytes;
  };
  s.openBackup = [](Json file, QString password) {
    return sdk::BackupFile::open(std::move(file), std::move(password),
                                 sdk::backup::Reader::recoveryScreen);
  };
  s.restoreBundle = [](sdk::backup::Bundle bundle) -> QCoro::Task<std::optional<QString>> {
    sdk::BackupFile::RestoreOptions options;
    // Enrolment is marked later, in _finishFileRestore(), once the device is known to hold the key
    // of the file's ID.
    options.markEnrolled = false;
    // A problem with the contacts database comes back as text, which decryptAndRestore() only
    // logs, since the keys matter more than the contacts.
    options.databaseRequired = false;
    const auto restored = co_await sdk::BackupFile::restoreBundle(std::move(bundle), options);
    co_return restored.databaseProblem;
  };
  s.openWalletFile = [](Json file, QString password) {
    return sdk::BackupFile::openWalletFile(std::move(file), std::move(password));
  };
  s.importContacts = [](Json contacts) {
    return sdk::ContactsDb::importAll(Json{{"contacts", std::move(contacts)}});
  };
  s.heldCitizenId = []() -> QCoro::Task<QString> {
    const auto held = co_await sdk::KeyManager::getQuendalId();
    // No ID held reads as an empty one. It can match no file, because decryptAndRestore() refuses
    // an empty ID first.
    co_return held.value_or(QString());
  };
  // The file the system hands over and the root's PIN cache belong to the app's shell, which
  // fills them in.
  return s;
}

RecoveryLogic::RecoveryLogic(Entry entry, std::optional<QByteArray> file, RecoveryServices services,
                             RecoveryTimings timings, QObject* parent)
    : QObject(parent),
      _services(std::move(services)),
      _timings(timings),
      _entry(entry),
      _incoming(std::move(file)) {
  // Only the interval is set; startGuardianRecovery() starts the timer.
  _poll.setInterval(_timings.statusPoll);
  connect(&_poll, &QTimer::timeout, this, &RecoveryLogic::_pollGuardians);
  // Only the phase is chosen here. The file itself waits for afterFirstFrame(), so its errors and
  // notices have a screen to appear on.
  if (_incoming || _entry == Entry::fileInterrupted) _phase = RecoveryPhase::seedEntry;
  // Tested last, so that a resumed PIN step sets the phase even when a file came along. The ID was
  // stored by the run that was interrupted, so it is read back and not asked for.
  if (_entry == Entry::pinStep) {
    _phase = RecoveryPhase::success;
    _restoredCitizenId = Preferences::getString(kQuendalId);
  }
}

RecoveryLogic::~RecoveryLogic() {
  // Drops the guardian key and the subscription with the object, even when the wait was never
  // left.
  _stopGuardianWait();
}

void RecoveryLogic::afterFirstFrame() {
  if (_incoming) {
    const QByteArray bytes = *_incoming;
    // Emptied before the file is processed, so that a second call does not open it again. A file
    // also ends this call: the notice and the PIN step below are for starts without one.
    _incoming.reset();
    processIncomingFile(bytes);
    return;
  }
  if (_entry == Entry::fileInterrupted) {
    _notice(kInterrupted);
    return;
  }
  if (_entry == Entry::pinStep) _openPinStep();
}

QCoro::Task<void> RecoveryLogic::_openPinStep() {
  const auto alive = _lifeline.token();
  // A copy in the coroutine's frame keeps the callable alive for as long as its task runs, even if
  // the logic goes meanwhile.
  const auto stored = _services.storedBalance;
  double seeds = 0;
  try {
    auto reading = stored();
    seeds = co_await std::move(reading);
  } catch (const std::exception&) {
    // The balance is only shown here, so one that cannot be read becomes 0 and the PIN step still
    // opens.
    seeds = 0;
  }
  if (!alive) co_return;
  _restoredBalance = seeds;
  Q_EMIT changed();
  co_await enforcePinAndGoHome(_restoredCitizenId);
}

// ---- state changes

void RecoveryLogic::_setPhase(RecoveryPhase phase) {
  // Leaving the wait by whichever route stops the polling and drops the unapproved key. After an
  // approval the phase therefore stays guardianWait until the key is stored; changing it earlier
  // would lose the key.
  if (_phase == RecoveryPhase::guardianWait && phase != RecoveryPhase::guardianWait) {
    _stopGuardianWait();
  }
  _phase = phase;
  Q_EMIT changed();
}

void RecoveryLogic::_notice(const QString& text) {
  if (_ui.notice) _ui.notice(text, _timings.noticeTime);
}

bool RecoveryLogic::canRestore() const {
  // Filled fields are enough here; whether the words form a phrase is checked by recoverViaSeed()
  // when it starts.
  if (_phraseRunning) return false;
  for (const auto& word : _words) {
    if (word.trimmed().isEmpty()) return false;
  }
  return true;
}

void RecoveryLogic::chooseWordsOrFile() {
  _setPhase(RecoveryPhase::seedEntry);
}

void RecoveryLogic::backToMethods() {
  _setPhase(RecoveryPhase::methodSelect);
}

void RecoveryLogic::typeWords() {
  _typingWords = true;
  Q_EMIT changed();
}

void RecoveryLogic::leaveWordGrid() {
  _typingWords = false;
  Q_EMIT changed();
}

void RecoveryLogic::setWord(int index, const QString& text) {
  // The range is tested before the index is used. Unchanged text ends here too, so a field that
  // writes back what it was given causes no further changed().
  if (index < 0 || index >= kWordCount || _words[static_cast<std::size_t>(index)] == text) return;
  _words[static_cast<std::size_t>(index)] = text;
  Q_EMIT changed();
}

void RecoveryLogic::setBackupPassword(const QString& text) {
  // No changed() goes out: the text is only read when decryptAndRestore() starts.
  _backupPassword = text;
}

void RecoveryLogic::pasteAllWords(const QString& clipboardText) {
  if (clipboardText.isEmpty()) return;
  const QStringList pieces = sdk::IdentityRestore::splitWords(clipboardText);
  // Too few words leave the grid as it was, since a partial paste would mix with words already
  // typed. Pieces beyond kWordCount are ignored.
  if (pieces.size() < kWordCount) {
    _notice(kClipboardShort);
    return;
  }
  for (int i = 0; i < kWordCount; ++i) _words[static_cast<std::size_t>(i)] = pieces.at(i);
  Q_EMIT changed();
}

void RecoveryLogic::processIncomingFile(const QByteArray& bytes) {
  const BackupFileCheck check =
      checkBackupFile(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!check.accepted) {
    // A refused file sets the error alone and leaves the loaded state as it was.
    _fileError = QString::fromStdString(check.error);
    Q_EMIT changed();
    return;
  }
  _openedFile = *check.accepted;
  _fileLoaded = true;
  _fileError.reset();
  // A password typed for an earlier file does not carry over to this one.
  _backupPassword.clear();
  Q_EMIT changed();
}

void RecoveryLogic::clearFile() {
  _fileLoaded = false;
  _openedFile.reset();
  _backupPassword.clear();
  _fileError.reset();
  Q_EMIT changed();
}

void RecoveryLogic::_resetToMethods() {
  // Clears what the screen shows, not the work under way: _fileRestoreRunning and _phraseRunning
  // stay set until their coroutines end, so going back and forth cannot start a second restore
  // beside the first.
  _typingWords = false;
  _openedFile.reset();
  _fileLoaded = false;
  _backupPassword.clear();
  _fileError.reset();
  _fileStatus.clear();
  _restoring = false;
  _wordEntryError.clear();
  _setPhase(RecoveryPhase::methodSelect);
}

// ---- a backup or wallet file

QCoro::Task<void> RecoveryLogic::selectWalletFile() {
  QPointer<RecoveryLogic> self(this);
  const auto pick = _services.pickFile;
  // The earlier file is dropped before the picker opens, so closing the picker without a choice
  // leaves none loaded.
  _fileError.reset();
  _fileLoaded = false;
  _openedFile.reset();
  Q_EMIT changed();
  std::optional<QByteArray> bytes;
  std::optional<QString> failure;
  try {
    auto picking = pick(kPickerTitle);
    bytes = co_await std::move(picking);
  } catch (const std::exception& e) {
    failure = QStringLiteral("Could not open the file picker: ") + QString::fromUtf8(e.what());
  }
  if (!self) co_return;
  if (failure) {
    _fileError = failure;
    Q_EMIT changed();
    co_return;
  }
  if (bytes) processIncomingFile(*bytes);
}

void RecoveryLogic::_fileFailed(const QString& text) {
  // The opened file and its password stay, so another try needs no new choice of file.
  // _fileRestoreRunning is left to decryptAndRestore(), which clears it at its own end.
  _restoring = false;
  _fileStatus.clear();
  _fileError = text;
  Q_EMIT changed();
}

QCoro::Task<void> RecoveryLogic::decryptAndRestore() {
  // Two flags are needed: _restoring is for display and is cleared by a step back, while
  // _fileRestoreRunning holds until this coroutine has ended.
  if (!_openedFile || _fileRestoreRunning) co_return;
  // File and password are copied because a step back clears the members while the waits below are
  // still running.
  const Json file = *_openedFile;
  // Three kinds of file take three ways: a bundle and an encrypted wallet file both need the
  // password, a plain wallet file needs none.
  const bool bundleFile = json::getString(file, "format") == sdk::backup::kFormat;
  const bool encrypted = !bundleFile && sdk::backup::isEncryptedWalletFile(file);
  const QString password = _backupPassword;
  if ((bundleFile || encrypted) && password.isEmpty()) {
    _fileError = kNoBackupPassword;
    Q_EMIT changed();
    co_return;
  }
  QPointer<RecoveryLogic> self(this);
  const RecoveryServices s = _services;
  _fileRestoreRunning = true;
  _restoring = true;
  _fileError.reset();
  _fileStatus = QStringLiteral("Decrypting wallet…");
  Q_EMIT changed();
  // Shows the error only while the logic lives; the local `failed` steers the rest of the
  // coroutine in either case.
  const auto fail = [self](const QString& text) {
    if (self) self->_fileFailed(text);
  };

  QString citizenId;
  std::function<QCoro::Task<void>()> putBack;
  bool failed = false;
  if (bundleFile) {
    std::optional<sdk::backup::Bundle> bundle;
    std::optional<QString> problem;
    try {
      auto opening = s.openBackup(file, password);
      crypto::Bytes plaintext = co_await std::move(opening);
      // The inner block wipes the decrypted bytes when parsing throws as well; the outer handlers
      // would no longer reach them.
      try {
        bundle = sdk::backup::parseBundle(plaintext);
      } catch (...) {
        crypto::wipe(plaintext);
        throw;
      }
      crypto::wipe(plaintext);
    } catch (const sdk::backup::BackupAuthenticationError&) {
      problem = kBackupWrongPassword;
    } catch (const std::exception& e) {
      const QString text = QString::fromUtf8(e.what());
      // An error without the dedicated type is recognised by its words, in either case of letters:
      // "MAC mismatch" is reported as a wrong password, other texts are shown as they came.
      const QString lower = text.toLower();
      problem = lower.contains(QLatin1String("authentication")) ||
                        lower.contains(QLatin1String("mac"))
                    ? kBackupWrongPassword
                    : QStringLiteral("Could not open backup: ") + text;
    }
    if (problem) {
      fail(*problem);
      failed = true;
    } else {
      citizenId = QString::fromStdString(bundle->quendalId);
      // ID and flag are read first, because the bundle is moved into the restore below.
      const bool carriesDatabase = !bundle->contactsDbBase64.empty();
      try {
        auto restoring = s.restoreBundle(std::move(*bundle));
        const std::optional<QString> databaseProblem = co_await std::move(restoring);
        diagLine(QStringLiteral("[RECOVERY] DUVADI2: keys stored for ") + citizenId);
        if (databaseProblem) {
          diagLine(QStringLiteral("[RECOVERY] DUVADI2: contacts.db restore warning: ") +
                   *databaseProblem);
        } else if (carriesDatabase) {
          diagLine(QStringLiteral("[RECOVERY] DUVADI2: contacts.db restored"));
        }
      } catch (const sdk::RestoreRefused& e) {
        diagLine(QStringLiteral("[RECOVERY] DUVADI2: key store warning: ") +
                 QString::fromUtf8(e.what()));
        fail(kMissingIdentity);
        failed = true;
      } catch (const std::exception& e) {
        diagLine(QStringLiteral("[RECOVERY] DUVADI2: restore failed: ") +
                 QString::fromUtf8(e.what()));
        fail(kFileRecoveryFailed);
        failed = true;
      }
    }
  } else if (encrypted) {
    std::optional<sdk::backup::WalletContent> content;
    try {
      auto opening = s.openWalletFile(file, password);
      content = co_await std::move(opening);
    } catch (const std::exception&) {
      // The failure is kept as an empty content and reported after the handler, together with a
      // file that opened to nothing.
      content.reset();
    }
    if (!content) {
      fail(kWalletWrongPassword);
      failed = true;
    } else {
      citizenId = QString::fromStdString(content->quendalId);
      const QString phrase = QString::fromStdString(content->seedPhrase);
      std::fill(content->seedPhrase.begin(), content->seedPhrase.end(), '\0');
      try {
        // A missing ID, an invalid phrase or a failed store raises no error here. The comparison
        // with the held ID further down decides: it refuses the file unless the device holds that
        // ID anyway.
        if (!citizenId.isEmpty() && !phrase.isEmpty()) {
          const QStringList words = phrase.split(QLatin1Char(' '), Qt::SkipEmptyParts);
          if (sdk::IdentityRestore::isValidPhrase(words)) {
            const sdk::PhraseIdentity derived = sdk::IdentityRestore::fromPhrase(words);
            if (derived.seedHex) {
              try {
                // Set aside before the install, so putBack is already there if the install throws
                // halfway.
                auto keeping = s.setAsideIdentity();
                putBack = co_await std::move(keeping);
                auto storing = s.installIdentity(*derived.seedHex, citizenId);
                co_await std::move(storing);
                diagLine(QStringLiteral("[RECOVERY] Keys stored from backup seed phrase for ") +
                         citizenId);
              } catch (const std::exception& e) {
                diagLine(QStringLiteral("[RECOVERY] Key derivation from backup failed: ") +
                         QString::fromUtf8(e.what()));
              }
            }
          }
        }
        if (content->contacts) {
          try {
            auto importing = s.importContacts(*content->contacts);
            // Contacts are an extra: an import that fails does not stop the restore of the
            // identity.
            co_await std::move(importing);
          } catch (const std::exception&) {
          }
        }
      } catch (const std::exception&) {
        fail(kFileRecoveryFailed);
        failed = true;
      }
    }
  } else {
    // A plain file only names an ID. No key is stored from it, so it passes the check below only
    // on a device that already holds that ID.
    citizenId = QString::fromStdString(json::getString(file, "quendal_id")).trimmed();
  }

  if (!failed) {
    // The device must hold the key of the ID it will greet as; a file that names an ID without
    // its key (an unencrypted file, a phrase that is not the ID's) restores nothing.
    QString held;
    try {
      auto asking = s.heldCitizenId();
      held = co_await std::move(asking);
    } catch (const std::exception&) {
      // An ID that cannot be read counts as none, which refuses the restore.
      held.clear();
    }
    // With a file for A on a device that holds B, the restore ends here; with A held it goes on.
    // putBack is set only by the encrypted wallet way, so only that way has an earlier identity to
    // return.
    if (citizenId.isEmpty() || held != citizenId) {
      if (putBack) {
        auto restoring = putBack();
        co_await std::move(restoring);
      }
      fail(kMissingIdentity);
      failed = true;
    }
  }
  if (!failed) {
    std::optional<QString> problem;
    try {
      if (self) co_await self->_finishFileRestore(citizenId);
    } catch (const std::exception& e) {
      // Keeps the text for after the handler, where it goes to the log; the citizen sees the
      // general message.
      problem = QString::fromUtf8(e.what());
    }
    if (problem) {
      diagLine(QStringLiteral("[RECOVERY] File recovery failed: ") + *problem);
      fail(kFileRecoveryFailed);
    }
  }
  // Cleared last. _finishFileRestore() also awaits the PIN step and the synchronisation, so no
  // second file restore starts while those are open.
  if (self) self->_fileRestoreRunning = false;
}

QCoro::Task<void> RecoveryLogic::_finishFileRestore(QString citizenId) {
  // The network is asked but not needed: offline, no reply in time and an ID the node does not
  // know each go on with a balance of 0, unlike the phrase way, which needs the node's
  // confirmation.
  QPointer<RecoveryLogic> self(this);
  const RecoveryServices s = _services;
  const RecoveryTimings t = _timings;
  const auto status = [self](const QString& text) {
    if (!self) return;
    self->_fileStatus = text;
    Q_EMIT self->changed();
  };
  status(QStringLiteral("Connecting to MOX Network…"));
  // The new connection greets with whatever identity the device now holds.
  s.suppressReconnect(true);
  auto closing = s.disconnect();
  co_await std::move(closing);
  // The suppression covers just the deliberate close, so that no automatic attempt races with the
  // connect that follows.
  s.suppressReconnect(false);
  auto connecting = s.connect();
  const bool connected = co_await std::move(connecting);
  const auto ready = [&s] { return s.isConnected() && s.greeted(); };
  // Waits for the greeting in short steps, at most connectSteps of them: 20 steps of 250 ms would
  // give it 5 seconds. A failed connect skips the wait.
  for (int step = 0; connected && step < t.connectSteps && !ready(); ++step) {
    auto pause = s.sleep(t.connectStep);
    co_await std::move(pause);
  }
  qint64 balance = 0;
  if (!connected || !ready()) {
    diagLine(QStringLiteral("[RECOVERY] Relay offline — restoring locally"));
  } else {
    status(QStringLiteral("Verifying identity on MOX Network…"));
    auto asking = s.queryBalance(citizenId, t.fileBalanceWait);
    const std::optional<Json> reply = co_await std::move(asking);
    if (!reply) {
      diagLine(QStringLiteral(
          "[RECOVERY] File recovery — relay query timed out; proceeding offline"));
    } else if (json::getBool(*reply, "success")) {
      balance = balanceFrom(*reply);
      diagLine(QStringLiteral("[RECOVERY] File recovery — relay confirmed: %1 seeds").arg(balance));
    } else {
      diagLine(QStringLiteral("[RECOVERY] File recovery — relay returned NOT_ENROLLED for ") +
               citizenId + QStringLiteral(" — proceeding with seeds=0"));
    }
  }
  s.markEnrolled(citizenId);
  // 0 also stands for an unknown balance here, so only a positive one is written to the
  // preference.
  if (balance > 0) Preferences::setInt(kCachedBalance, balance);
  auto opening = s.initialiseWallet();
  co_await std::move(opening);
  auto recording = s.updateBalance(static_cast<double>(balance));
  co_await std::move(recording);
  // The stored state is complete by now, so a screen that has gone misses only the display and the
  // PIN step.
  if (!self) co_return;
  _restoredCitizenId = citizenId;
  _restoredBalance = static_cast<double>(balance);
  co_await enforcePinAndGoHome(citizenId);
}

bool RecoveryLogic::requestBack() {
  // True means there is no earlier step to return to in here. From other phases the call goes back
  // to the choice of methods and returns false.
  if (_phase == RecoveryPhase::methodSelect) return true;
  _resetToMethods();
  return false;
}

void RecoveryLogic::trySeedPhrase() {
  _failureMessage.clear();
  _setPhase(RecoveryPhase::seedEntry);
}

void RecoveryLogic::backToOptions() {
  _failureMessage.clear();
  _setPhase(RecoveryPhase::methodSelect);
}

QCoro::Task<void> RecoveryLogic::onResumed() {
  const auto alive = _lifeline.token();
  auto pending = _services.pendingFile;
  std::optional<QByteArray> bytes;
  try {
    auto asking = pending();
    bytes = co_await std::move(asking);
  } catch (const std::exception&) {
    // A failed query counts as no file, so coming back to the app shows no error for it.
    bytes.reset();
  }
  if (!alive || !bytes || bytes->isEmpty()) co_return;
  // Through _setPhase(), so a file that arrives during a guardian wait ends that wait and drops
  // its key.
  if (_phase != RecoveryPhase::seedEntry) _setPhase(RecoveryPhase::seedEntry);
  processIncomingFile(*bytes);
}

// ---- the recovery phrase

qint64 RecoveryLogic::balanceFrom(const Json& reply) {
  // The first field that reads as a number wins, in this order, and fractions are cut off:
  // {"seeds":"abc","balance":12.9} gives 12. With no such field the result is 0, so 0 alone does
  // not prove an empty account.
  for (const char* key : {"seeds", "balance_seeds", "balance"}) {
    if (const auto value = numberIn(reply, key)) return static_cast<qint64>(std::trunc(*value));
  }
  return 0;
}

bool RecoveryLogic::confirmsCitizen(const Json& reply) {
  const Json* success = json::find(reply, "success");
  // Only the boolean true counts; the text "true" or the number 1 does not.
  if (!success || !success->is_boolean() || !success->get<bool>()) return false;
  if (json::getString(reply, "error") == "NOT_ENROLLED") return false;
  // Presence is enough, so an enrolled citizen with nothing passes: {"success":true,"seeds":0}
  // confirms, {"success":true} alone does not.
  return json::find(reply, "seeds") || json::find(reply, "balance_seeds") ||
         json::find(reply, "balance");
}

QCoro::Task<void> RecoveryLogic::recoverViaSeed() {
  QStringList words;
  // Words are compared in lower case without blanks, so " Apple" counts as "apple". The grid keeps
  // what was typed.
  for (const auto& word : _words) words << word.trimmed().toLower();
  if (!sdk::IdentityRestore::isValidPhrase(words)) {
    _wordEntryError = kInvalidPhrase;
    Q_EMIT changed();
    co_return;
  }
  // One recovery at a time: a back request leaves a running one going while the grid can be
  // reached again, and two would store keys and renew the connection over each other.
  if (_phraseRunning) co_return;
  _phraseRunning = true;
  _wordEntryError.clear();
  _verificationStatus = QStringLiteral("Deriving identity…");
  _setPhase(RecoveryPhase::verifying);

  const auto alive = _lifeline.token();
  // The steps below run to their end even when the screen goes, on their own copies.
  const RecoveryServices s = _services;
  const RecoveryTimings t = _timings;
  auto status = _lifeline.guard([this](const QString& text) {
    _verificationStatus = text;
    Q_EMIT changed();
  });
  std::function<QCoro::Task<void>()> putBack;
  bool confirmed = false;
  std::optional<QString> failure;
  try {
    const sdk::PhraseIdentity derived = sdk::IdentityRestore::fromPhrase(words);
    const QString citizenId = derived.citizenId;
    // Thrown before anything is stored, so putBack is still empty and the failure branch has
    // nothing to undo.
    if (citizenId.isEmpty()) throw RecoveryFailure(kNoQuendalId.toStdString());
    if (derived.seedHex) {
      // The earlier identity is set aside before the new one is stored, because the node may yet
      // refuse the new one and the device must then get the old one back.
      auto keeping = s.setAsideIdentity();
      putBack = co_await std::move(keeping);
      auto storing = s.installIdentity(*derived.seedHex, citizenId);
      co_await std::move(storing);
      diagLine(QStringLiteral("[RECOVERY] Ed25519 seed stored for ") + citizenId);
    }

    status(QStringLiteral("Connecting to relay…"));
    // The next connection is made afresh, so that it presents the identity just stored.
    s.suppressReconnect(true);
    auto closing = s.disconnect();
    co_await std::move(closing);

    std::optional<Json> reply;
    // Asked only on a greeted connection: the node then answers for the citizen whose key
    // signed the greeting, never merely for an ID the request names.
    const auto ready = [&s] { return s.isConnected() && s.greeted(); };
    // An attempt covers connecting, waiting for the greeting and one question. One that never gets
    // a greeting still counts but asks nothing: with 3 attempts and two dead ones, the third asks
    // and shows "retry 3".
    for (int attempt = 1; attempt <= t.attempts && !reply; ++attempt) {
      if (!ready()) {
        // The result of connect is not looked at; ready() decides, since an open connection that
        // has not greeted is not enough.
        auto connecting = s.connect();
        co_await std::move(connecting);
        for (int step = 0; step < t.connectSteps && !ready(); ++step) {
          auto pause = s.sleep(t.connectStep);
          co_await std::move(pause);
        }
      }
      if (!ready()) continue;
      auto settling = s.sleep(t.settle);
      co_await std::move(settling);
      status(attempt == 1 ? QStringLiteral("Querying network…")
                          : QStringLiteral("Querying network… (retry %1)").arg(attempt));
      auto asking = s.queryBalance(citizenId, t.balanceWait);
      reply = co_await std::move(asking);
    }
    // Silence and refusal are told apart: no reply at all means the network was not reached, while
    // a reply that does not confirm means the citizen was not found.
    if (!reply) throw RecoveryFailure(kCannotReach.toStdString());
    if (!confirmsCitizen(*reply)) throw RecoveryFailure(kNotFound.toStdString());
    const qint64 balance = balanceFrom(*reply);
    diagLine(QStringLiteral("[RECOVERY] Relay confirmed enrolled: seeds=%1").arg(balance));
    // From here on the new identity stays. A later failure, such as in opening the wallet, still
    // shows the failure view but no longer puts the old identity back.
    confirmed = true;
    // Automatic reconnection stayed off during the attempts, so that the loop alone opened
    // connections. The failure branch turns it on again as well.
    s.suppressReconnect(false);

    // Finishing: the device now holds this citizen.
    if (alive) {
      _restoredCitizenId = citizenId;
      _restoredBalance = static_cast<double>(balance);
      _balanceKnown = true;
    }
    s.markEnrolled(citizenId);
    diagLine(QStringLiteral("[RECOVERY] Recovery complete — prefs written"));
    auto opening = s.initialiseWallet();
    co_await std::move(opening);
    auto recording = s.updateBalance(static_cast<double>(balance));
    co_await std::move(recording);
    // Ends at the success phase and, unlike the file and guardian ways, does not open the PIN step
    // itself.
    if (alive) _setPhase(RecoveryPhase::success);
  } catch (const std::exception& error) {
    // Only the text is kept here: C++ allows no co_await inside a handler, and undoing the install
    // has to wait.
    failure = messageOf(error);
  }
  if (failure) {
    s.suppressReconnect(false);
    bool restored = false;
    // Undone only when an identity was set aside and the node had not confirmed the new one. If
    // setting it aside failed, putBack is empty and the device was not changed by this run.
    if (!confirmed && putBack) {
      // The device keeps the identity it had.
      std::optional<QString> problem;
      try {
        auto restoring = putBack();
        co_await std::move(restoring);
        restored = true;
      } catch (const std::exception& e) {
        problem = QString::fromUtf8(e.what());
      }
      if (problem)
        diagLine(QStringLiteral("[RECOVERY] Earlier identity not put back: ") + *problem);
    }
    // Shown before the connection is renewed, so the citizen does not wait for the network to
    // learn of the failure.
    if (alive) {
      _failureMessage = *failure;
      _setPhase(RecoveryPhase::failed);
    }
    // Without a successful undo the connection is left alone, since no earlier identity came back
    // for it to present.
    if (restored) {
      // ... and greets with it again.
      auto closing = s.disconnect();
      co_await std::move(closing);
      auto connecting = s.connect();
      co_await std::move(connecting);
    }
  }
  if (alive) {
    // Released only after the undo and the reconnection; until then canRestore() stays false and
    // another run cannot store keys over them.
    _phraseRunning = false;
    Q_EMIT changed();
  }
}

// ---- PIN, synchronisation and hand-over

QCoro::Task<void> RecoveryLogic::enforcePinAndGoHome(QString citizenId) {
  const auto alive = _lifeline.token();
  // The PIN hash and palm template on the device belong to whoever used it before, so both go
  // before a new PIN is chosen, even if none is chosen now.
  Preferences::remove(kPinHash);
  Preferences::remove(kPalmEmbedding);
  if (!_ui.choosePin) co_return;
  // Copied for the store callable, which may be called when the logic has gone.
  const auto pinChanged = _services.pinChanged;
  const auto store = [pinChanged](QString hash) -> QCoro::Task<bool> {
    Preferences::setString(kPinHash, hash);
    // A new PIN for the restored identity: counts of wrong PINs typed for the old one end.
    PinAttempts::recordSuccess();
    // Told after the hash is stored, so whoever keeps the PIN in memory switches to a value that
    // already stands in the preferences.
    if (pinChanged) pinChanged(hash);
    co_return true;
  };
  auto choosing =
      _ui.choosePin(QStringLiteral("Secure Your Restored Wallet"),
                    QStringLiteral("Set a PIN to protect your wallet on this device."), store);
  const bool stored = co_await std::move(choosing);
  // Without a new PIN there is no synchronisation and no hand-over; the phase stays as it was.
  if (!stored || !alive) co_return;
  // Set before the phase, whose changed() would otherwise show the new view with an old text.
  _syncStatus = QStringLiteral("Connecting to MOX Network…");
  _setPhase(RecoveryPhase::syncing);
  co_await _runRestoreSync(citizenId);
}

QCoro::Task<void> RecoveryLogic::_runRestoreSync(QString citizenId) {
  // The synchronisation is a best effort: a timeout and an error both end in handOver(), like a
  // full run, because the identity and the PIN are already in place. Only a logic that has gone
  // hands nothing over.
  const auto alive = _lifeline.token();
  const RecoveryServices s = _services;
  const RecoveryTimings t = _timings;
  const RecoveryUi ui = _ui;
  auto status = _lifeline.guard([this](const QString& text) {
    _syncStatus = text;
    Q_EMIT changed();
  });
  std::optional<QString> failure;
  try {
    // Whether connect succeeded is not checked; without a connection the ledger request brings no
    // reply or throws, and both cases are handled.
    if (!s.isConnected()) {
      status(QStringLiteral("Reconnecting to relay…"));
      auto connecting = s.connect();
      co_await std::move(connecting);
    }
    status(QStringLiteral("Requesting transaction history…"));
    auto asking = s.ledgerSync(citizenId, t.ledgerWait);
    const std::optional<Json> reply = co_await std::move(asking);
    // No reply ends the run early: nothing is saved, and the values from the recovery itself stay.
    if (!reply) {
      status(QStringLiteral("Relay timeout — proceeding…"));
      auto pause = s.sleep(t.timeoutPause);
      co_await std::move(pause);
      if (alive && ui.handOver) ui.handOver();
      co_return;
    }
    status(QStringLiteral("Saving transactions…"));
    qint64 balance = 0;
    if (const auto seeds = numberIn(*reply, "balance_seeds")) {
      balance = static_cast<qint64>(std::trunc(*seeds));
    } else if (const auto coins = numberIn(*reply, "balance")) {
      // "balance" counts coins of 1,000,000 seeds, so 1.5 gives 1500000. It is rounded, since a
      // product of doubles can fall just short of the whole number. "balance_seeds" needs no
      // conversion and wins when both are there.
      balance = std::llround(*coins * 1'000'000.0);
    }
    const Json* list = json::find(*reply, "transactions");
    // An empty or missing list skips the merge and leaves the stored transactions untouched.
    if (list && list->is_array() && !list->empty()) {
      auto merging = s.mergeTransactions(std::vector<Json>(list->begin(), list->end()), citizenId);
      co_await std::move(merging);
    }
    // A reply without a positive balance does not overwrite the one recorded during the recovery.
    if (balance > 0) {
      auto recording = s.updateBalance(static_cast<double>(balance));
      co_await std::move(recording);
      Preferences::setInt(kCachedBalance, balance);
    }
    const QString replyName = QString::fromStdString(json::getString(*reply, "palm_name"));
    if (!replyName.isEmpty()) {
      Preferences::setString(kPalmName, replyName);
      s.forgetOwnPalmName();
      diagLine(QStringLiteral("[RECOVERY SYNC] Palm name restored: ") + replyName);
    } else {
      // A handler of its own, so that a failed name query is only logged and the history below is
      // still fetched.
      try {
        auto querying = s.palmName(citizenId);
        const QString fetched = co_await std::move(querying);
        if (!fetched.isEmpty()) {
          Preferences::setString(kPalmName, fetched);
          s.forgetOwnPalmName();
          diagLine(QStringLiteral("[RECOVERY SYNC] Palm name fetched via query: ") + fetched);
        }
      } catch (const std::exception& e) {
        diagLine(QStringLiteral("[RECOVERY SYNC] Palm name query skipped: ") +
                 QString::fromUtf8(e.what()));
      }
    }
    status(QStringLiteral("Syncing history…"));
    auto syncing = s.syncHistory(citizenId);
    co_await std::move(syncing);
    // Both signs of an account must be missing: a balance of 0 with a name in the reply, or 1 seed
    // without a name, passes without this message.
    if (balance < 1 && replyName.isEmpty()) {
      Preferences::setString(kPalmName, QString());
      if (alive && ui.inform) {
        auto informing = ui.inform(
            QStringLiteral("Account Not Found"),
            QStringLiteral("Your seed phrase is valid and your keys have been restored to this "
                           "device.\n\nHowever, this Quendal ID (") +
                citizenId +
                QStringLiteral(") has no history on the network — it was either never "
                               "enrolled or was enrolled on a relay that no longer has "
                               "records.\n\nYou will need to re-enroll with your palm scan to "
                               "activate this account."),
            QStringLiteral("Understood"));
        co_await std::move(informing);
      }
    }
    status(QStringLiteral("Sync complete!"));
    auto pause = s.sleep(t.syncedPause);
    co_await std::move(pause);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  // Handled after the handler because the pause has to be awaited. The pause keeps the text on
  // screen long enough to be read before the hand-over.
  if (failure) {
    diagLine(QStringLiteral("[RECOVERY SYNC] Error: ") + *failure);
    status(QStringLiteral("Sync skipped — proceeding…"));
    auto pause = s.sleep(t.syncedPause);
    co_await std::move(pause);
  }
  if (alive && ui.handOver) ui.handOver();
}

// ---- guardians

void RecoveryLogic::startGuardianRecovery() {
  _failureMessage.clear();
  // Ends an earlier wait first. That also clears _requestInFlight, which would otherwise turn away
  // the request sent at the end of this method.
  _stopGuardianWait();
  _recoveryCode = _services.newRecoveryCode();
  // A key of its own for this recovery, in memory only: the node makes it the citizen's once
  // enough guardians approve.
  crypto::Bytes fresh = crypto::randomBytes(32);
  _guardianSeed = crypto::SecretBytes::copyOf(fresh);
  // SecretBytes has its own copy by now, so the plain buffer is wiped.
  crypto::wipe(fresh);
  _requestAcknowledged = false;
  // Left true from an earlier run, it would make _onGuardianFrame() drop every frame of this one.
  _approved = false;
  _approvals = 0;
  // Set directly, because changed() should go out only when timer and listener are ready. It must
  // come before listening, since frames are dropped in other phases.
  _phase = RecoveryPhase::guardianWait;
  _listener = new QObject(this);
  // Listening starts before the request goes out, so that an early frame from the node is not
  // missed.
  _services.listen(_listener, _lifeline.guard([this](const Json& frame) { _onGuardianFrame(frame); }));
  _poll.start();
  Q_EMIT changed();
  // The first request goes at once; the timer would bring it only after a full interval.
  _openGuardianRecovery(_recoveryCode);
}

void RecoveryLogic::leaveGuardianWait() {
  // _setPhase() stops the timer and drops the listener and the key on the way out.
  _setPhase(RecoveryPhase::methodSelect);
}

void RecoveryLogic::_stopGuardianWait() {
  // May be called repeatedly and without a wait running: stopping an idle timer, deleting a null
  // pointer and resetting an empty key do nothing.
  _poll.stop();
  delete _listener.data();
  _listener = nullptr;
  _guardianSeed.reset();
  // A request may still be under way. Its late result is turned away by the code comparison in
  // _openGuardianRecovery() or by the phase test in _onGuardianFrame().
  _requestInFlight = false;
}

QCoro::Task<void> RecoveryLogic::_openGuardianRecovery(QString code) {
  // One request at a time, as polls can come faster than a slow answer. Without a key there is no
  // wait left to open.
  if (_requestInFlight || !_guardianSeed) co_return;
  _requestInFlight = true;
  const auto alive = _lifeline.token();
  const RecoveryServices s = _services;
  // The bytes are copied out now, because leaving the wait can reset _guardianSeed while the
  // connection is still being made.
  const auto view = _guardianSeed->view();
  QByteArray seed(reinterpret_cast<const char*>(view.data()), static_cast<qsizetype>(view.size()));
  std::optional<Json> reply;
  try {
    // A new device has no connection yet; the request needs no handshake.
    auto connecting = connectFirst(s.isConnected, s.connect);
    co_await std::move(connecting);
    auto asking = s.requestGuardianRecovery(code, seed);
    reply = co_await std::move(asking);
  } catch (const std::exception& e) {
    diagLine(QStringLiteral("[RECOVERY] Guardian request not sent: ") +
             QString::fromUtf8(e.what()));
  }
  seed.fill('\0');
  // If another recovery has begun, the flag now belongs to its request, so this one leaves without
  // clearing it.
  if (!alive || _recoveryCode != code) co_return;
  // Cleared after a failure too, which lets the next poll send the request again.
  _requestInFlight = false;
  // The direct answer takes the same way as a pushed frame, with the same tests of type, code and
  // success.
  if (reply) _onGuardianFrame(*reply);
}

void RecoveryLogic::_pollGuardians() {
  if (_phase != RecoveryPhase::guardianWait) return;
  // Until the node has taken the request, each poll asks again: a device that was offline at
  // the start opens its recovery as soon as it can.
  if (!_requestAcknowledged) {
    _openGuardianRecovery(_recoveryCode);
    return;
  }
  // Polling goes on beside the pushed updates, so an approval sent while the device was offline is
  // still noticed.
  _askGuardianStatus(_recoveryCode);
}

QCoro::Task<void> RecoveryLogic::_askGuardianStatus(QString code) {
  // Needs no in-flight flag: answers that overlap or come late are sorted out by
  // _onGuardianFrame(), which tests the code, the phase and _approved.
  const auto alive = _lifeline.token();
  const RecoveryServices s = _services;
  std::optional<Json> reply;
  try {
    auto connecting = connectFirst(s.isConnected, s.connect);
    co_await std::move(connecting);
    // Asking also tells the node which connection is the device's, after a reconnection.
    auto asking = s.recoveryStatus(code);
    reply = co_await std::move(asking);
  } catch (const std::exception& e) {
    diagLine(QStringLiteral("[RECOVERY] Guardian status not asked: ") +
             QString::fromUtf8(e.what()));
  }
  if (alive && reply) _onGuardianFrame(*reply);
}

void RecoveryLogic::_onGuardianFrame(const Json& frame) {
  // The completion can arrive twice, pushed and as a status answer. The first sets _approved, and
  // the second stops here instead of starting the key's installation again.
  if (_approved || _phase != RecoveryPhase::guardianWait) return;
  const std::string type = json::getString(frame, "type");
  const bool opened = type == "GUARDIAN_RECOVERY_INIT_RESULT";
  const bool update = type == "GUARDIAN_APPROVAL_UPDATE";
  const bool complete = type == "GUARDIAN_RECOVERY_COMPLETE";
  if (!opened && !update && !complete) return;
  // Only this recovery's news counts: an update for another code is someone else's.
  if (QString::fromStdString(json::getString(frame, "recovery_session_id")) != _recoveryCode) {
    return;
  }
  if (opened) {
    // A refused request shows nothing and leaves _requestAcknowledged false, so the next poll
    // sends it again.
    if (!json::getBool(frame, "success")) return;
    _requestAcknowledged = true;
  }
  if (!complete) {
    const auto count = numberIn(frame, "approvals_received");
    // Openings and updates carry a count that replaces the old one; a frame without it shows 0.
    _approvals = count ? static_cast<int>(std::trunc(*count)) : 0;
  } else if (const Json* by = json::find(frame, "approved_by"); by && by->is_array()) {
    // A completion carries the list of approvers. The larger value stays, so the number shown does
    // not fall: 2 counted and a list of 1 still shows 2.
    _approvals = std::max(_approvals, static_cast<int>(by->size()));
  }
  Q_EMIT changed();
  const QString citizenId = QString::fromStdString(json::getString(frame, "citizen_id"));
  // Either the completion frame or another accepted type with status "complete" finishes the wait.
  // Without a citizen ID there is nothing to store the key for, so polling goes on.
  if ((complete || json::getString(frame, "status") == "complete") && !citizenId.isEmpty()) {
    _guardiansApproved(citizenId);
  }
}

QCoro::Task<void> RecoveryLogic::_guardiansApproved(QString citizenId) {
  // Set before the first wait, so that a frame arriving while the message is open cannot start
  // this a second time.
  _approved = true;
  // The wait ends here; the key it made stays until it is stored.
  _poll.stop();
  // Done by hand, as _stopGuardianWait() would also reset the key that is needed below.
  delete _listener.data();
  _listener = nullptr;
  const auto alive = _lifeline.token();
  if (_ui.inform) {
    auto informing =
        _ui.inform(QStringLiteral("Guardians Approved"),
                   QStringLiteral("2 of your guardians have approved recovery.\n\nYou can now set "
                                  "up a new palm registration."),
                   QStringLiteral("Continue"));
    co_await std::move(informing);
  }
  if (!alive) co_return;
  co_await _finishGuardianRecovery(citizenId);
}

QCoro::Task<void> RecoveryLogic::_finishGuardianRecovery(QString citizenId) {
  const auto alive = _lifeline.token();
  // Leaving the wait while the approval message was open has dropped the key; nothing is installed
  // then.
  if (!_guardianSeed) co_return;
  const RecoveryServices s = _services;
  QString seedHex = QString::fromStdString(crypto::toHex(_guardianSeed->view()));
  try {
    auto storing = s.installIdentity(seedHex, citizenId);
    co_await std::move(storing);
    seedHex.fill(QChar(0));
    s.markEnrolled(citizenId);
    auto opening = s.initialiseWallet();
    co_await std::move(opening);
    diagLine(QStringLiteral("[RECOVERY] Guardian-approved key stored for ") + citizenId);
    // The connection greets again, as the citizen with the new key.
    s.suppressReconnect(true);
    auto closing = s.disconnect();
    co_await std::move(closing);
    s.suppressReconnect(false);
    // Not awaited, so the PIN step need not wait for the network. _runRestoreSync() connects by
    // itself if there is still no connection.
    connectInBackground(s.connect);
  } catch (const std::exception& error) {
    seedHex.fill(QChar(0));
    // The exception may have come from the close, with the suppression still on; without this line
    // automatic reconnection would stay off.
    s.suppressReconnect(false);
    if (!alive) co_return;
    _failureMessage = messageOf(error);
    _setPhase(RecoveryPhase::failed);
    co_return;
  }
  if (!alive) co_return;
  _restoredCitizenId = citizenId;
  // The balance comes with the synchronisation.
  _balanceKnown = false;
  // Leaving guardianWait here also drops the key held in memory, which by now is stored as the
  // citizen's.
  _setPhase(RecoveryPhase::success);
  co_await enforcePinAndGoHome(citizenId);
}

}  // namespace mox::screens
