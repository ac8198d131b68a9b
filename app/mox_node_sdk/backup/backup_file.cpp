/*
 * Moves an identity, its settings and its messaging database into password-encrypted files and
 * back. Writing gathers a bundle from the secure store, the preferences and the database, then
 * seals it on a worker thread. Reading parses the envelope first and decrypts it on a worker.
 * Restoring sets the present identity aside, installs the bundle's identity, messaging keys and
 * database, and puts the earlier identity back if that fails; settings are written once that part
 * has succeeded. A separate pair of functions writes and opens the enrollment wallet file. Workers
 * hand failures back as values, and the awaiting coroutine throws them.
 */
#include "backup/backup_file.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtConcurrent/QtConcurrent>

#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include <qcoro/qcorofuture.h>

#include "keys/key_manager.h"
#include "messaging/contacts_db.h"
#include "messaging/message_key_manager.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "recovery/identity_restore.h"

namespace mox::sdk {

using json::Json;
using platform::Preferences;

namespace {

const QString kTag = QStringLiteral("BACKUP");
const QString kPinHash = QStringLiteral("pin_hash");

// What a worker gives back: the bytes, or why there are none.
struct WorkResult {
  crypto::Bytes bytes;
  // Empty means success; the coroutines that await a worker test this text to decide whether to
  // throw.
  std::string error;
  // Kept apart from the text so that openOnWorker can throw BackupAuthenticationError again and
  // callers can catch it by type.
  bool authentication = false;
  bool format = false;
};

// A view without ownership: the byte array must stay alive and unchanged while the view is in use.
crypto::ByteView viewOf(const QByteArray& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
          static_cast<std::size_t>(bytes.size())};
}

QByteArray toQBytes(crypto::ByteView bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
}

std::string utf8(const QString& text) {
  return text.toStdString();
}

// Overwrites the characters in place. The length stays the same, so a wiped text is not empty and
// must not be tested as if it were.
void wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
}

// A setting's value in its recorded type.
Json settingJson(const QString& key) {
  switch (Preferences::typeOf(key)) {
    case Preferences::Type::boolean:
      return Preferences::getBool(key);
    case Preferences::Type::integer:
      return static_cast<std::int64_t>(Preferences::getInt(key));
    case Preferences::Type::real:
      return Preferences::getDouble(key);
    case Preferences::Type::list: {
      Json list = Json::array();
      for (const QString& item : Preferences::getStringList(key)) list.push_back(utf8(item));
      return list;
    }
    // Text and settings without a recorded type both leave the switch and are read as strings
    // below.
    case Preferences::Type::text:
    case Preferences::Type::untyped:
      break;
  }
  return utf8(Preferences::getString(key));
}

// Writes one bundle setting by its JSON type; objects and nulls are left out.
void restoreSetting(const QString& key, const Json& value) {
  if (value.is_boolean()) {
    Preferences::setBool(key, value.get<bool>());
  } else if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
      Preferences::setInt(key, static_cast<qint64>(number));
    }
  } else if (value.is_number_integer()) {
    Preferences::setInt(key, value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    Preferences::setDouble(key, value.get<double>());
  } else if (value.is_string()) {
    Preferences::setString(key, QString::fromStdString(value.get<std::string>()));
  } else if (value.is_array()) {
    QStringList list;
    for (const Json& item : value) {
      // Items that are not strings are kept as their JSON text, so [1, "a"] becomes the list "1",
      // "a". The replace handler keeps dump from throwing on invalid UTF-8.
      list << QString::fromStdString(item.is_string() ? item.get<std::string>()
                                                      : item.dump(-1, ' ', false,
                                                                  Json::error_handler_t::replace));
    }
    Preferences::setStringList(key, list);
  }
}

// Derives the key and opens the envelope, on a worker.
QCoro::Task<crypto::Bytes> openOnWorker(backup::Envelope envelope, QString password) {
  // The envelope is moved and the password copied into the task, so the worker does not depend on
  // this coroutine's own variables.
  auto work = QtConcurrent::run([envelope = std::move(envelope), password]() {
    WorkResult out;
    std::string secret = utf8(password);
    try {
      crypto::Bytes key = backup::deriveKey(secret, envelope.salt, envelope.cost);
      // Once the key exists the password text is no longer needed, so it is overwritten before the
      // envelope is opened.
      wipe(secret);
      // The inner handler turns a failed authentication into a flag, so control still reaches the
      // wiping of the key below.
      try {
        out.bytes = backup::openEnvelope(envelope, key);
      } catch (const backup::BackupAuthenticationError& e) {
        out.authentication = true;
        out.error = e.what();
      }
      crypto::wipe(key);
    } catch (const std::exception& e) {
      wipe(secret);
      out.error = e.what();
    }
    return out;
  });
  WorkResult result = co_await std::move(work);
  // Checked before the error text, which is set in this case too; the other order would turn the
  // failure into a plain runtime_error.
  if (result.authentication) throw backup::BackupAuthenticationError();
  if (!result.error.empty()) throw std::runtime_error(result.error);
  co_return std::move(result.bytes);
}

}  // namespace

RestoreRefused::RestoreRefused() : std::runtime_error(BackupFile::kMissingIdentity.toStdString()) {}

// The order is part of the contract: restoreBundle finds the two messaging keys at positions 4 and
// 5. An entry put in before them would break the restore of those keys.
const std::array<QString, 6>& BackupFile::carriedEntries() {
  static const std::array<QString, 6> entries = {
      KeyManager::kPrivateKey,
      KeyManager::kPublicKey,
      KeyManager::kQuendalId,
      KeyManager::kNonce,
      QString::fromLatin1(MessageKeyManager::kPrivateKeyEntry),
      QString::fromLatin1(MessageKeyManager::kPublicKeyEntry)};
  return entries;
}

// Filters on the way back in. collectBundle copies all settings, so a bundle can contain these
// names; restoreBundle skips them, and the device's own lock switches and pending-restore markers
// stay as they are.
bool BackupFile::restoresSetting(const QString& key) {
  static const QStringList never = {QStringLiteral("_ext_activity_ts"),
                                    QStringLiteral("pending_db_restore"),
                                    QStringLiteral("pending_db_restore_path"),
                                    KeyManager::kSpendLockEnabled,
                                    KeyManager::kHardwareLockEnabled,
                                    KeyManager::kHardwareLockHello};
  return !key.isEmpty() && !never.contains(key);
}

// ---- writing

QCoro::Task<backup::Bundle> BackupFile::collectBundle(QString quendalId) {
  backup::Bundle bundle;
  bundle.quendalId = utf8(quendalId);
  bundle.createdAt = backup::localIsoTimestamp(std::chrono::system_clock::time_point(
      std::chrono::milliseconds(platform::Clock::nowMs())));

  auto store = platform::secureStore();
  for (const QString& name : carriedEntries()) {
    std::optional<QString> value;
    // A store that does not answer leaves the entry out; an absent one is asked once more.
    for (int attempt = 0; attempt < 2 && (!value || value->isEmpty()); ++attempt) {
      try {
        auto reading = store->read(name);
        value = co_await std::move(reading);
      } catch (const std::exception&) {
        value.reset();
      }
    }
    // Private key, public key and ID have a second source in KeyManager. The nonce and the two
    // messaging keys have none and are left out if the store did not give them.
    if (!value || value->isEmpty()) {
      try {
        if (name == KeyManager::kPrivateKey) {
          value = co_await KeyManager::seedForBackup();
        } else if (name == KeyManager::kPublicKey) {
          value = co_await KeyManager::getPublicKey();
        } else if (name == KeyManager::kQuendalId) {
          value = co_await KeyManager::getQuendalId();
        }
      } catch (const std::exception&) {
        value.reset();
      }
    }
    if (value && !value->isEmpty()) bundle.keys.emplace_back(utf8(name), utf8(*value));
    // The bundle has its own UTF-8 copy by now, so this one can be overwritten.
    if (value) value->fill(QChar(0));
  }

  for (const QString& key : Preferences::keys()) bundle.prefs[utf8(key)] = settingJson(key);

  const QString database = ContactsDb::path();
  // With no database file the bundle's database field stays as it was constructed, and the backup
  // goes on.
  if (QFileInfo::exists(database)) {
    // Closed first, so that no write of the messaging store is half-way through the copy.
    co_await ContactsDb::closeDb();
    QFile file(database);
    if (!file.open(QIODevice::ReadOnly)) {
      throw std::runtime_error(utf8(QStringLiteral("Cannot read the messaging database: ") +
                                    file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    bundle.contactsDbBase64 = crypto::base64Encode(viewOf(bytes));
  }
  co_return bundle;
}

// Collects, encodes, seals on a worker, then writes the file to the temporary directory and
// returns its path. The file is written after sealing has succeeded, so a failure there leaves an
// existing backup of the same name untouched.
QCoro::Task<QString> BackupFile::writeBackup(QString quendalId, QString password) {
  backup::Bundle bundle = co_await collectBundle(quendalId);
  std::string plaintext = backup::encodeBundle(bundle);
  // The keys are now part of the encoded plaintext, which the worker wipes after sealing; these
  // separate copies are cleared here.
  for (auto& entry : bundle.keys) wipe(entry.second);
  // The lambda is mutable because it wipes its captured plaintext; in a const call operator that
  // capture could not be changed.
  auto work = QtConcurrent::run([plaintext = std::move(plaintext), password]() mutable {
    WorkResult out;
    std::string secret = utf8(password);
    try {
      const std::string text =
          backup::sealEnvelope(crypto::asBytes(plaintext), secret);
      out.bytes.assign(text.begin(), text.end());
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    // Placed after the handler so that password and plaintext are overwritten whether sealing
    // worked or threw.
    wipe(secret);
    wipe(plaintext);
    return out;
  });
  WorkResult sealed = co_await std::move(work);
  if (!sealed.error.empty()) throw std::runtime_error(sealed.error);

  const QDate today = platform::Clock::nowLocal().date();
  // The name is built from the ID and the local date. When two backups come to the same name, the
  // later one replaces the earlier.
  const QString name = QString::fromStdString(
      backup::backupFileName(utf8(quendalId), today.year(), today.month(), today.day()));
  const QString path = platform::AppPaths::tempDir() + QLatin1Char('/') + name;
  platform::replaceFileAtomically(path, toQBytes(sealed.bytes));
  platform::diag(kTag, QStringLiteral("Encrypted backup written: ") + name);
  co_return path;
}

// ---- reading

QCoro::Task<crypto::Bytes> BackupFile::open(QByteArray fileBytes, QString password) {
  // Parsed before the slow part: a file that is not a backup fails at once.
  backup::Envelope envelope = backup::parseEnvelope(
      std::string_view(fileBytes.constData(), static_cast<std::size_t>(fileBytes.size())),
      backup::Reader::backupScreen);
  co_return co_await openOnWorker(std::move(envelope), std::move(password));
}

// For a file that is already parsed as JSON. Here the caller chooses the reader, while the
// overload for raw bytes uses backupScreen.
QCoro::Task<crypto::Bytes> BackupFile::open(Json file, QString password, backup::Reader reader) {
  backup::Envelope envelope = backup::parseEnvelopeObject(file, reader);
  co_return co_await openOnWorker(std::move(envelope), std::move(password));
}

// ---- restoring

QCoro::Task<void> BackupFile::replaceContactsDatabase(QByteArray bytes,
                                                      std::function<void()> beforeRename) {
  // The store must let go of the old file before its side files are removed and a new file takes
  // its place.
  co_await ContactsDb::closeDb();
  const QString path = ContactsDb::path();
  // A journal left beside the old file would be replayed into the new one.
  for (const char* side : {"-journal", "-wal", "-shm"}) QFile::remove(path + QLatin1String(side));
  platform::replaceFileAtomically(path, bytes, beforeRename);
}

// First decides whether the bundle may be restored at all, then changes identity, messaging keys
// and database inside one guarded block, and writes settings last. A failure in the block is
// undone before it is thrown on. Settings have no undo, which is why they must stay after it.
QCoro::Task<BackupFile::Restored> BackupFile::restoreBundle(backup::Bundle bundle,
                                                            RestoreOptions options) {
  const QString citizenId = QString::fromStdString(bundle.quendalId);
  std::optional<QString> seed;
  std::vector<std::pair<QString, QString>> messagingKeys;
  for (const auto& [name, value] : bundle.keys) {
    const QString entry = QString::fromStdString(name);
    // An empty value is treated like a missing entry, so an empty private key leaves `seed` unset.
    if (value.empty()) continue;
    // The public key, ID and nonce entries of the bundle are not used here: the identity is
    // installed from the seed and the bundle's own ID.
    if (entry == KeyManager::kPrivateKey) seed = QString::fromStdString(value);
    if (entry == carriedEntries()[4] || entry == carriedEntries()[5]) {
      messagingKeys.emplace_back(entry, QString::fromStdString(value));
    }
  }
  // Without a seed the file can only stand for the identity the device already holds.
  if (citizenId.isEmpty()) throw RestoreRefused();
  // A device without an identity compares as an empty text. The bundle's ID is not empty at this
  // point, so a file without a seed is refused there.
  if (!seed) {
    const std::optional<QString> held = co_await KeyManager::getQuendalId();
    if (held.value_or(QString()) != citizenId) throw RestoreRefused();
  }

  Restored out;
  out.citizenId = citizenId;
  // Must come before the first change, because putBack needs this copy to undo the installation.
  auto kept = co_await IdentityRestore::setAside();
  auto store = platform::secureStore();
  std::vector<std::pair<QString, std::optional<QString>>> earlierMessaging;
  // The exception is carried out of the handler because the undo steps use co_await, which C++
  // does not allow inside a catch block.
  std::exception_ptr failure;
  try {
    if (seed) {
      // A seed that is not a key carries no identity, like a file without one.
      try {
        co_await IdentityRestore::install(*seed, citizenId);
      } catch (const std::invalid_argument&) {
        throw RestoreRefused();
      }
      // Reads the identity back after the installation. If the device now reports another ID than
      // the bundle names, the restore is refused and undone.
      const std::optional<QString> installed = co_await KeyManager::getQuendalId();
      if (installed.value_or(QString()) != citizenId) throw RestoreRefused();
    }
    for (const auto& [entry, value] : messagingKeys) {
      std::optional<QString> earlier;
      try {
        earlier = co_await store->read(entry);
      } catch (const std::exception&) {
        earlier.reset();
      }
      // Recorded before the write, so the undo below also covers an entry whose write failed part
      // of the way.
      earlierMessaging.emplace_back(entry, std::move(earlier));
      try {
        co_await store->write(entry, value);
      } catch (const std::exception& e) {
        // A messaging key that cannot be written is logged and the restore goes on; unlike an
        // identity failure, it does not trigger the undo.
        platform::diag(kTag, QStringLiteral("Restore could not write ") + entry + ": " +
                                 QString::fromUtf8(e.what()));
      }
    }
    // Last step of the block on purpose: the undo below puts back keys and identity but not the
    // database, so a step that can fail must not be added after it.
    if (auto database = backup::contactsDatabase(bundle)) {
      try {
        co_await replaceContactsDatabase(toQBytes(*database));
      } catch (const std::exception& e) {
        // With databaseRequired the failure undoes the whole restore. Otherwise the identity is
        // kept and the caller finds the reason in databaseProblem.
        if (options.databaseRequired) throw;
        out.databaseProblem = QString::fromUtf8(e.what());
      }
      crypto::wipe(*database);
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    // The device keeps the identity it had.
    for (const auto& [entry, earlier] : earlierMessaging) {
      try {
        if (earlier) {
          co_await store->write(entry, *earlier);
        } else {
          co_await store->remove(entry);
        }
      } catch (const std::exception&) {
      }
    }
    co_await IdentityRestore::putBack(kept);
    // Throws the original exception object, so callers can still catch RestoreRefused by its type.
    std::rethrow_exception(failure);
  }

  for (const auto& [key, value] : bundle.prefs.items()) {
    const QString name = QString::fromStdString(key);
    if (restoresSetting(name)) restoreSetting(name, value);
  }
  // A PIN hash belongs to the identity: one the file does not carry is not left in force.
  if (!bundle.prefs.contains("pin_hash")) Preferences::remove(kPinHash);
  // Comes after the settings loop, so these two values win over whatever the bundle holds under
  // the same names.
  if (options.markEnrolled) {
    Preferences::setString(QStringLiteral("quendal_id"), citizenId);
    Preferences::setBool(QStringLiteral("enrollment_complete"), true);
  }
  // The bundle was taken by value, so this clears the coroutine's own copy of the keys.
  for (auto& entry : bundle.keys) wipe(entry.second);
  if (seed) seed->fill(QChar(0));
  co_return out;
}

// ---- enrollment's wallet file

QCoro::Task<QString> BackupFile::writeWalletFile(backup::WalletFileInput input, QString password) {
  // The timestamp and the file name are made before `input` is moved into the worker; after the
  // move its ID could no longer be relied on.
  const std::string created = backup::localIsoTimestamp(std::chrono::system_clock::now());
  const std::string name = backup::walletFileName(input.quendalId);
  auto work = QtConcurrent::run([input = std::move(input), password, created]() mutable {
    WorkResult out;
    std::string secret = utf8(password);
    try {
      const std::string text = backup::writeWalletFile(input, secret, created);
      out.bytes.assign(text.begin(), text.end());
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    wipe(secret);
    // The recovery words are wiped in the worker's own copy, after success and failure alike; this
    // is why the lambda is mutable.
    for (auto& word : input.words) wipe(word);
    return out;
  });
  WorkResult sealed = co_await std::move(work);
  if (!sealed.error.empty()) throw std::runtime_error(sealed.error);
  const QString path =
      platform::AppPaths::documentsDir() + QLatin1Char('/') + QString::fromStdString(name);
  platform::replaceFileAtomically(path, toQBytes(sealed.bytes));
  // Set after the file is in place, so a failed write does not leave the setting pointing to a
  // file that was not created.
  Preferences::setString(QStringLiteral("wallet_backup_path"), path);
  platform::diag(kTag, QStringLiteral("Encrypted backup saved: ") + path);
  co_return path;
}

QCoro::Task<backup::WalletContent> BackupFile::openWalletFile(Json file, QString password) {
  // Parsed before the worker starts, so a malformed file fails without the cost of deriving a key.
  backup::WalletCipher cipher = backup::parseWalletFile(file);
  auto work = QtConcurrent::run([cipher, password]() {
    // A result type of its own, since this worker returns parsed wallet content and not bytes.
    // Missing content marks a failure, even if the error text is empty.
    struct Outcome {
      std::optional<backup::WalletContent> content;
      std::string error;
    } out;
    std::string secret = utf8(password);
    try {
      crypto::Bytes key = backup::walletFileKey(cipher, secret);
      out.content = backup::openWalletFile(cipher, key);
      crypto::wipe(key);
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    wipe(secret);
    return out;
  });
  auto outcome = co_await std::move(work);
  // Failures inside the worker, whether in deriving the key or in opening the content, reach the
  // caller as WalletFileError with the original message.
  if (!outcome.content) throw backup::WalletFileError(outcome.error);
  co_return std::move(*outcome.content);
}

}  // namespace mox::sdk
