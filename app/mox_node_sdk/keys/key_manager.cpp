/*
 * Creates, replaces, copies and deletes the device's signing identity, and signs requests and
 * challenges with it. Both signing calls take their seed from one helper, which turns to the
 * in-memory session while a lock preference is on and to the secure store otherwise; requests then
 * also take a counter value. Operations that change the whole identity hold lockMutex from start
 * to end, while the counter has a mutex of its own. A restore first copies the present identity
 * and writes that copy back if a later step throws.
 */
#include "keys/key_manager.h"

#include <QDate>

#include <charconv>

#include "common/protocol/envelope.h"
#include "keys/key_manager_state.h"
#include "platform/owned_state_impl.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"

// The header declares this instantiation extern; it is made here, where State is a complete type.
template class mox::platform::Owned<mox::sdk::key_manager_detail::State>;

namespace mox::sdk {

namespace key_manager_detail {

void clearSession() {
  state().sessionSeed.reset();
  state().sessionExpiryMs.reset();
}

// The hour runs from this moment and signing does not extend it; opening again replaces the seed
// and starts a new hour.
void openSession(crypto::SecretBytes seed) {
  state().sessionSeed = std::move(seed);
  state().sessionExpiryMs = platform::Clock::nowMs() + KeyManager::kSessionLengthMs;
}

void openSession(const QString& seedHex) {
  QByteArray text = seedHex.toLatin1();
  auto seed = crypto::SecretBytes::fromHex(std::string_view(text.constData(), size_t(text.size())));
  // Blanked before the check, so the text copy is erased for malformed hex too. In that case the
  // throw leaves a session that was already open as it was.
  text.fill('\0');
  if (!seed) throw std::invalid_argument("invalid hex text");
  openSession(std::move(*seed));
}

std::shared_ptr<platform::SecureStore> store() {
  return platform::secureStore();
}

// The default is made on first use, so a runner set beforehand takes its place. Setting a null
// runner brings the default back at the next call.
std::shared_ptr<HardwareScriptRunner> hardwareRunner() {
  auto& runner = state().hardwareRunner;
  if (!runner) runner = defaultHardwareScriptRunner();
  return runner;
}

}  // namespace key_manager_detail

namespace {

using namespace key_manager_detail;
using platform::Preferences;
namespace crypto = mox::crypto;

const QString kTag = QStringLiteral("KEYS");

// The store is asked once whether it answers; where the platform has a second configuration
// of its store the choice would fall here. Ours has one, so a failing first read is only
// noted, and later errors reach the callers.
QCoro::Task<void> resolveStorage() {
  if (state().storageResolved) co_return;
  // Set before the read, so a store that throws is still asked just once.
  state().storageResolved = true;
  try {
    co_await store()->read(KeyManager::kPrivateKey);
  } catch (const std::exception& error) {
    platform::diag(kTag, QStringLiteral("Secure store did not answer the first read: %1")
                             .arg(QString::fromUtf8(error.what())));
  }
}

// A locked identity may have no plain seed, so the blob and the sealed value count as well;
// otherwise initialise() would create a new identity over a locked one. A public key or ID alone
// does not count.
QCoro::Task<bool> holdsIdentity() {
  auto s = store();
  for (const auto& key :
       {KeyManager::kPrivateKey, KeyManager::kSpendLockBlob, KeyManager::kHardwareSealed}) {
    if ((co_await s->read(key)).has_value()) co_return true;
  }
  co_return false;
}

crypto::Ed25519KeyPair keyPairFromSeedHex(const QString& seedHex) {
  auto seed = crypto::fromHex(seedHex.toStdString());
  if (!seed) throw std::invalid_argument("invalid hex text");
  auto pair = crypto::ed25519FromSeed(*seed);
  if (!pair) throw std::invalid_argument("identity seed must be 32 bytes");
  return std::move(*pair);
}

QCoro::Task<void> persistPrivateKey(QString seedHex) {
  co_await store()->write(KeyManager::kPrivateKey, seedHex);
}

QCoro::Task<void> generateAndStore() {
  const auto pair = crypto::ed25519Generate();
  const QString seedHex = QString::fromStdString(crypto::toHex(pair.seed));
  const QString publicHex = QString::fromStdString(crypto::toHex(pair.publicKey));
  // In 2030, a public key beginning a1b2c3 gives "PV-2030-A1B2C3".
  const QString provisionalId = QStringLiteral("PV-%1-%2")
                                    .arg(platform::Clock::nowLocal().date().year())
                                    .arg(publicHex.left(6).toUpper());
  auto s = store();
  // The seed is written last because holdsIdentity() looks for it: if an earlier write fails, the
  // next initialise() finds no identity and starts afresh.
  co_await s->write(KeyManager::kPublicKey, publicHex);
  co_await s->write(KeyManager::kQuendalId, provisionalId);
  co_await s->write(KeyManager::kNonce, QStringLiteral("0"));
  co_await persistPrivateKey(seedHex);
  platform::diag(kTag, QStringLiteral("Provisional identity created: %1").arg(provisionalId));
}

// The seed to sign with, by the read rule: while a lock is on only the unlocked session's, else
// the stored one. Held in guarded memory for as long as the signature takes.
QCoro::Task<std::optional<crypto::SecretBytes>> signingSeed() {
  // With a lock on there is no falling back to the store: a missing or expired session gives
  // nothing, even if a plain seed were stored.
  if (Preferences::getBool(KeyManager::kSpendLockEnabled) ||
      Preferences::getBool(KeyManager::kHardwareLockEnabled)) {
    if (!KeyManager::isSessionUnlocked()) co_return std::nullopt;
    // A copy, because signMessage awaits the store before it signs, and the session may be cleared
    // or replaced meanwhile.
    co_return crypto::SecretBytes::copyOf(state().sessionSeed->view());
  }
  const auto stored = co_await store()->read(KeyManager::kPrivateKey);
  if (!stored) co_return std::nullopt;
  auto seed = crypto::SecretBytes::fromHex(stored->toStdString());
  if (!seed) throw std::invalid_argument("invalid hex text");
  co_return std::move(*seed);
}

// from_chars stops at the first character it cannot use, so the end check is what rejects "12x"; a
// number too large for 64 bits comes back as an error. Throwing, rather than starting again from
// 0, keeps a damaged counter from handing out used values.
std::int64_t parseCounter(const QString& text) {
  const std::string digits = text.toStdString();
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    throw std::invalid_argument("signing counter is not a decimal integer: " + digits);
  }
  return value;
}

// readKept and writeKept follow this order, so the plain seed is put back last. wipeKeys lists the
// same six entries itself; a new identity entry belongs in both places.
const QString* const kIdentityEntries[] = {
    &KeyManager::kSpendLockBlob, &KeyManager::kHardwareSealed, &KeyManager::kPublicKey,
    &KeyManager::kQuendalId,     &KeyManager::kNonce,          &KeyManager::kPrivateKey};
const QString* const kLockFlags[] = {&KeyManager::kSpendLockEnabled,
                                     &KeyManager::kHardwareLockEnabled,
                                     &KeyManager::kHardwareLockHello};

// The identity as stored now; the caller holds the lock mutex.
QCoro::Task<KeyManager::KeptIdentity> readKept() {
  KeyManager::KeptIdentity kept;
  auto s = store();
  for (const QString* entry : kIdentityEntries) {
    // A read that throws ends the copy, so callers get a full set or an exception. An absent entry
    // is kept as nothing, which tells writeKept to remove it.
    auto reading = s->read(*entry);
    std::optional<QString> value = co_await std::move(reading);
    kept.entries.emplace_back(*entry, std::move(value));
  }
  for (const QString* flag : kLockFlags)
    kept.flags.emplace_back(*flag, Preferences::getBool(*flag));
  co_return kept;
}

// Writes every kept entry and flag back, on as far as it gets; the caller holds the lock mutex.
QCoro::Task<void> writeKept(const KeyManager::KeptIdentity& kept) {
  auto s = store();
  for (const auto& [entry, value] : kept.entries) {
    // Each entry has its own try, so one failure does not stop the rest. The error is logged and
    // goes no further, and a caller cannot tell from the return that an entry was missed.
    try {
      if (value) {
        co_await s->write(entry, *value);
      } else {
        co_await s->remove(entry);
      }
    } catch (const std::exception& e) {
      platform::diag(
          kTag,
          QStringLiteral("Could not put %1 back: %2").arg(entry, QString::fromUtf8(e.what())));
    }
  }
  for (const auto& [flag, on] : kept.flags) Preferences::setBool(flag, on);
}

}  // namespace

QCoro::Task<void> KeyManager::initialise() {
  // Held across both the check and the creation, so two calls at once cannot both find the store
  // empty and generate different identities.
  auto guard = co_await state().lockMutex.lock();
  co_await resolveStorage();
  if (co_await holdsIdentity()) co_return;
  co_await generateAndStore();
}

QCoro::Task<void> KeyManager::storeRestoredKeys(QString seedHex, QString quendalId) {
  auto guard = co_await state().lockMutex.lock();
  co_await resolveStorage();
  const auto pair = keyPairFromSeedHex(seedHex);  // malformed seed: nothing is written
  auto s = store();
  // The identity being replaced is kept aside and put back if the new one cannot be written
  // whole: a failing store must not leave a device with half of each, or with neither.
  KeptIdentity kept = co_await readKept();

  // C++ does not allow co_await inside a catch handler, so the exception is carried out of it and
  // the earlier identity is written back afterwards.
  std::exception_ptr failure;
  try {
    // A lock's blob or sealed value still holds the previous seed; left in place, disabling
    // the lock later would bring the old identity back over the new one.
    co_await s->remove(kSpendLockBlob);
    co_await s->remove(kHardwareSealed);
    // All three flags go off, so signingSeed() will read the new seed from the store instead of
    // asking for a session.
    for (const auto& [flag, on] : kept.flags) Preferences::setBool(flag, false);
    clearSession();
    co_await s->write(kPublicKey, _bytesToHex(pair.publicKey));
    co_await s->write(kQuendalId, quendalId);
    // Counting starts over with the new identity: its first signed request carries 1.
    co_await s->write(kNonce, QStringLiteral("0"));
    co_await persistPrivateKey(seedHex.toLower());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Entries and flags return, but a session that was cleared does not: if a lock comes back on, it
  // has to be unlocked again. The caller gets the first failure, not one from the putting back.
  co_await writeKept(kept);
  std::rethrow_exception(failure);
}

QCoro::Task<KeyManager::KeptIdentity> KeyManager::keepIdentity() {
  // Without the mutex the copy could mix entries of two identities while a restore is writing.
  auto guard = co_await state().lockMutex.lock();
  co_await resolveStorage();
  co_return co_await readKept();
}

QCoro::Task<void> KeyManager::putBack(KeptIdentity kept) {
  auto guard = co_await state().lockMutex.lock();
  co_await resolveStorage();
  // Cleared before the first write, so that once a lock flag is back on, the session seed of the
  // replaced identity cannot sign under the returning one.
  clearSession();
  co_await writeKept(kept);
  platform::diag(kTag, QStringLiteral("Earlier identity put back"));
}

// The texts held so far are blanked before the new ones move in; a plain member-wise move would
// release them unblanked.
KeyManager::KeptIdentity& KeyManager::KeptIdentity::operator=(KeptIdentity&& other) noexcept {
  if (this != &other) {
    _wipe();
    entries = std::move(other.entries);
    flags = std::move(other.flags);
  }
  return *this;
}

KeyManager::KeptIdentity::~KeptIdentity() {
  _wipe();
}

void KeyManager::KeptIdentity::_wipe() {
  for (auto& [key, value] : entries) {
    // QString shares its buffer between copies and fill() detaches first, so a copy taken from
    // entries keeps its text and is its holder's to blank.
    if (value) value->fill(QChar(0));
  }
  entries.clear();
}

QCoro::Task<std::optional<QString>> KeyManager::getPublicKey() {
  co_return co_await store()->read(kPublicKey);
}

QCoro::Task<std::optional<QString>> KeyManager::getQuendalId() {
  co_return co_await store()->read(kQuendalId);
}

// Follows the same read rule as signing, so it gives nothing while a lock is on without an open
// session.
QCoro::Task<std::optional<QString>> KeyManager::_getPrivateKey() {
  auto seed = co_await signingSeed();
  if (!seed) co_return std::nullopt;
  co_return _bytesToHex(seed->view());
}

// The end is exclusive: a session opened at 1,000 ms holds at 3,600,999 and is over at 3,601,000.
bool KeyManager::isSessionUnlocked() {
  const auto& s = state();
  return s.sessionSeed.has_value() && s.sessionExpiryMs.has_value() &&
         platform::Clock::nowMs() < *s.sessionExpiryMs;
}

QCoro::Task<std::int64_t> KeyManager::_nextNonce() {
  // Covers the read, the addition and the write; two signatures at once would otherwise read the
  // same number.
  auto guard = co_await state().nonceMutex.lock();
  auto s = store();
  const auto stored = co_await s->read(kNonce);
  const std::int64_t next = parseCounter(stored.value_or(QStringLiteral("0"))) + 1;
  // Stored before it is handed out, so a failure after this point leaves a gap in the count, not a
  // repeat. A stored "41" becomes "42" and 42 is returned; an absent entry counts as "0" and gives
  // 1.
  co_await s->write(kNonce, QString::number(next));
  co_return next;
}

QCoro::Task<mox::json::Json> KeyManager::signMessage(mox::json::Json request,
                                                     std::optional<QString> signerId) {
  const auto seed = co_await signingSeed();
  std::optional<QString> quendalId = std::move(signerId);
  if (!quendalId) quendalId = co_await getQuendalId();
  // Checked before the counter is touched, so a call without a seed or ID uses up no number.
  if (!seed || !quendalId || quendalId->isEmpty()) {
    throw KeyManagerError("KeyManager not initialised");
  }
  const std::int64_t nonce = co_await _nextNonce();
  const auto signed_ = mox::protocol::signFrame(request, quendalId->toStdString(), nonce,
                                                seed->view(), platform::Clock::nowMs());
  if (!signed_) throw std::invalid_argument("identity seed must be 32 bytes");
  mox::json::Json result = mox::json::Json::object();
  result["nonce"] = signed_->nonce;
  result["signature"] = signed_->signature;
  co_return result;
}

// Needs neither ID nor counter. Ed25519 is deterministic, so the same text and seed give the same
// signature each time.
QCoro::Task<QString> KeyManager::signChallenge(QString text) {
  const auto seed = co_await signingSeed();
  if (!seed) throw KeyManagerError("Node not initialised");
  const QByteArray utf8 = text.toUtf8();
  const auto signature = crypto::ed25519Sign(
      seed->view(), crypto::asBytes(std::string_view(utf8.constData(), utf8.size())));
  if (!signature) throw std::invalid_argument("identity seed must be 32 bytes");
  co_return _bytesToHex(*signature);
}

// Signs with the seed it is given and does not consult the locks or the session.
QString KeyManager::_sign(const QString& seedHex, const QString& text) {
  const auto seed = _hexToBytes(seedHex);
  const QByteArray utf8 = text.toUtf8();
  const auto signature =
      crypto::ed25519Sign(seed, crypto::asBytes(std::string_view(utf8.constData(), utf8.size())));
  if (!signature) throw std::invalid_argument("identity seed must be 32 bytes");
  return _bytesToHex(*signature);
}

QCoro::Task<void> KeyManager::wipeKeys() {
  // Shared with initialise() and storeRestoredKeys(), so a wipe cannot fall between their writes.
  // Once the entries are gone holdsIdentity() answers no, and the next initialise() makes a new
  // identity.
  auto guard = co_await state().lockMutex.lock();
  auto s = store();
  for (const auto& key :
       {kPrivateKey, kPublicKey, kQuendalId, kNonce, kSpendLockBlob, kHardwareSealed}) {
    co_await s->remove(key);
  }
  clearSession();
}

QString KeyManager::_bytesToHex(crypto::ByteView bytes) {
  return QString::fromStdString(crypto::toHex(bytes));
}

crypto::Bytes KeyManager::_hexToBytes(const QString& hex) {
  auto bytes = crypto::fromHex(hex.toStdString());
  if (!bytes) throw std::invalid_argument("invalid hex text");
  return std::move(*bytes);
}

void KeyManager::setHardwareScriptRunner(std::shared_ptr<HardwareScriptRunner> runner) {
  // Takes effect at the next hardwareRunner() call; code already holding the former runner keeps
  // it alive through its own shared pointer.
  state().hardwareRunner = std::move(runner);
}

}  // namespace mox::sdk
