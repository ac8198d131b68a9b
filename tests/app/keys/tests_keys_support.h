#pragma once
// Shared fixture of the key tests: a fresh app-data root, an in-memory secure store, a clean
// KeyManager, and a stand-in for the OS key store that seals with its own RSA-2048 OAEP key.

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "common/crypto/crypto.h"
#include "keys/hardware_lock.h"
#include "keys/key_manager.h"
#include "platform/secure_store.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {

// The key manager's building blocks, for the tests that check them one by one.
struct KeyManagerTestAccess {
  static crypto::Bytes hexToBytes(const QString& hex) { return KeyManager::_hexToBytes(hex); }
  static QString bytesToHex(crypto::ByteView bytes) { return KeyManager::_bytesToHex(bytes); }
  static QCoro::Task<QString> encryptPriv(QString seedHex, QString password) {
    return KeyManager::_encryptPriv(std::move(seedHex), std::move(password));
  }
  static QCoro::Task<std::optional<QString>> decryptPriv(QString blob, QString password) {
    return KeyManager::_decryptPriv(std::move(blob), std::move(password));
  }
  static QString stripHwPrefix(const QString& stored) { return KeyManager::_stripHwPrefix(stored); }
  static QCoro::Task<std::optional<QString>> getPrivateKey() { return KeyManager::_getPrivateKey(); }
};

}  // namespace mox::sdk

namespace mox::sdk::testing {

// Seals and unseals the way the CNG scripts do (RSA-OAEP SHA-256, base64 out, hex in and out),
// and can be told to misbehave.
class FakeTpmRunner : public HardwareScriptRunner {
 public:
  FakeTpmRunner() : _key(sharedKey()) {}

  QCoro::Task<HardwareScriptResult> run(HardwareScriptMode mode, bool hello, QString,
                                        std::optional<QString> input, bool interactive) override {
    ++runs;
    lastInteractive = interactive;
    HardwareScriptResult result;
    if (!available) {
      result.output = "NO";
      result.exitCode = 1;
      co_return result;
    }
    switch (mode) {
      case HardwareScriptMode::Probe:
        result.exitCode = 0;
        result.output = "OK " + provider;
        break;
      case HardwareScriptMode::Seal: {
        const auto seed = crypto::fromHex(input.value_or("").trimmed().toStdString());
        const auto sealed = crypto::rsaOaepEncrypt(_key.publicKeyPem, *seed);
        sealedWithHello = hello;
        result.exitCode = 0;
        result.output = QString::fromStdString(crypto::base64Encode(*sealed));
        break;
      }
      case HardwareScriptMode::Unseal: {
        if (refuseUnseal || hello != sealedWithHello) {
          result.exitCode = 1;
          result.error = "cancelled";
          break;
        }
        const auto cipher = crypto::base64Decode(input.value_or("").trimmed().toStdString());
        const auto plain =
            cipher ? crypto::rsaOaepDecrypt(_key.privateKeyPem, *cipher) : std::nullopt;
        if (!plain) {
          result.exitCode = 1;
          break;
        }
        result.exitCode = 0;
        result.output =
            unsealOutputOverride.value_or(QString::fromStdString(crypto::toHex(*plain)));
        break;
      }
    }
    co_return result;
  }

  bool available = true;
  bool refuseUnseal = false;
  bool sealedWithHello = false;
  bool lastInteractive = false;
  int runs = 0;
  QString provider = "Microsoft Software Key Storage Provider";
  std::optional<QString> unsealOutputOverride;

 private:
  // One RSA-2048 key for the whole executable: generating one per test costs a fifth of a second.
  static const crypto::PemKeyPair& sharedKey() {
    static const crypto::PemKeyPair key = crypto::rsaGenerate(2048);
    return key;
  }
  const crypto::PemKeyPair& _key;
};

// Answers every operation after a short timer, so concurrent callers really interleave.
class SlowSecureStore : public platform::SecureStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    co_await pause();
    co_return co_await _inner.read(key);
  }
  QCoro::Task<void> write(QString key, QString value) override {
    co_await pause();
    co_await _inner.write(key, value);
  }
  QCoro::Task<void> remove(QString key) override {
    co_await pause();
    co_await _inner.remove(key);
  }
  QString backendName() const override { return "slow"; }

 private:
  static QCoro::Task<void> pause() {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
  }
  platform::MemorySecureStore _inner;
};

class KeyFixture : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    tpm = std::make_shared<FakeTpmRunner>();
    KeyManager::setHardwareScriptRunner(tpm);
  }
  void TearDown() override {
    AppDataFixture::TearDown();
  }
  std::optional<QString> stored(const QString& key) const {
    if (!store->entries().contains(key)) return std::nullopt;
    return store->entries().value(key);
  }

  std::shared_ptr<platform::MemorySecureStore> store =
      std::make_shared<platform::MemorySecureStore>();
  platform::ScopedSecureStore scopedStore{store};
  std::shared_ptr<FakeTpmRunner> tpm;
};

// A fixed identity: seed 0x01..0x20.
inline QString fixedSeed() {
  crypto::Bytes seed(32);
  for (int i = 0; i < 32; ++i) seed[i] = std::uint8_t(i + 1);
  return QString::fromStdString(crypto::toHex(seed));
}

}  // namespace mox::sdk::testing
