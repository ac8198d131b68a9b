#pragma once
// Fixture of the connection tests: a fresh app-data root, an in-memory secure store, the
// connection's state reset, short time limits, captured diagnostic lines, and helpers to run
// the event loop until something happened.

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

#include "common/crypto/crypto.h"
#include "keys/key_manager.h"
#include "messaging/message_key_manager.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "relay/relay_connector.h"
#include "relay/relay_connector_access.h"
#include "support/qt_coro_test.h"

namespace mox::relaytest {

using namespace std::chrono_literals;
using sdk::RelayConnector;
using sdk::RelayConnectorTestAccess;

inline const QString kCitizenId = QStringLiteral("MOX-AB99912345678901");

class RelayFixture : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    _store = std::make_shared<platform::MemorySecureStore>();
    _scopedStore = std::make_unique<platform::ScopedSecureStore>(_store);
    _assetPath = root() + QStringLiteral("/relay_pool.json");
    writeAsset(R"({"relays": []})");
    RelayConnectorTestAccess::setPoolAssetPath(_assetPath);
    RelayConnectorTestAccess::setTimings(shortTimings());
    _sink = std::make_unique<platform::ScopedDiagSink>(
        [this](const QString& line) { _lines.push_back(line); });
  }

  void TearDown() override {
    // Let sockets that were closed finish before the next test begins.
    pump(50ms);
    _sink.reset();
    _scopedStore.reset();
    AppDataFixture::TearDown();
  }

  static sdk::RelayTimings shortTimings() {
    sdk::RelayTimings t;
    t.reconnectDelay = 300ms;
    t.raceLimit = 4s;
    t.attemptOpen = 3s;
    t.hopOpen = 1s;
    t.keyVerifyDelay = 60s;  // the key check needs the messaging engine; keep it out of the way
    t.resilienceShortPause = 100ms;
    t.resilienceLongPause = 100ms;
    t.closeWait = 1s;
    return t;
  }

  void writeAsset(const QByteArray& text) {
    QFile file(_assetPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }

  // Installs an identity with a fixed seed; returns its public key hex.
  QString installIdentity(const QString& citizenId = kCitizenId, char seedByte = '1') {
    const QString seed = QString(64, QLatin1Char(seedByte));
    mox::testing::runTask(sdk::KeyManager::storeRestoredKeys(seed, citizenId));
    platform::Preferences::setString(QStringLiteral("quendal_id"), citizenId);
    return mox::testing::runTask(sdk::KeyManager::getPublicKey()).value_or(QString());
  }

  void pinNode(const QString& hostPort) {
    platform::Preferences::setString(QStringLiteral("custom_node"), hostPort);
  }

  // Runs the event loop for `duration`.
  static void pump(std::chrono::milliseconds duration) {
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
  }

  // Runs the event loop until `done` holds or `limit` passed; whether it held.
  static bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    QDeadlineTimer deadline(limit);
    while (!done()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  bool connect() { return mox::testing::runTask(RelayConnector::connect(), 30s); }

  int countLines(const QString& text) const {
    int n = 0;
    for (const auto& line : _lines) n += line.contains(text);
    return n;
  }
  bool hasLine(const QString& text) const { return countLines(text) > 0; }
  const QStringList& lines() const { return _lines; }

 private:
  std::shared_ptr<platform::MemorySecureStore> _store;
  std::unique_ptr<platform::ScopedSecureStore> _scopedStore;
  std::unique_ptr<platform::ScopedDiagSink> _sink;
  QString _assetPath;
  QStringList _lines;
};

}  // namespace mox::relaytest
