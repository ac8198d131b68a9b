#pragma once
// Fixture for tests of the app's requests against a scripted node: a fresh app-data root, an
// in-memory secure store with an installed identity, the connection's state reset, waits of
// the request families capped, and the app connected to a ScriptedNode.

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>

#include <chrono>
#include <functional>
#include <memory>

#include "discovery/node_discovery.h"
#include "fakenode/fake_node.h"
#include "keys/key_manager.h"
#include "messaging/message_key_manager.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "relay/relay_connector.h"
#include "relay/relay_connector_access.h"
#include "requests/request_family_kit.h"
#include "support/qt_coro_test.h"

namespace mox::fakenode {

using namespace std::chrono_literals;

inline const QString kCitizenId = QStringLiteral("MOX-AB99912345678901");

class FakeNodeFixture : public mox::testing::AppDataFixture {
 protected:
  // A scripted answer on loopback comes well within the first; the second keeps a table of
  // time-outs short.
  static constexpr std::chrono::milliseconds kAnswerCap{5'000};
  static constexpr std::chrono::milliseconds kSilenceCap{250};

  // Derived fixtures may hold Qt objects (a ScriptedNode) as members: the application object
  // must exist before they are made.
  FakeNodeFixture() { mox::testing::ensureApp(); }

  void SetUp() override {
    AppDataFixture::SetUp();
    _scopedStore = std::make_unique<platform::ScopedSecureStore>(
        std::make_shared<platform::MemorySecureStore>());
    sdk::RelayTimings timings;
    timings.keyVerifyDelay = 60s;  // the messaging key check is not what these tests are about
    timings.reconnectDelay = 60s;  // a dropped connection stays dropped
    sdk::RelayConnectorTestAccess::setTimings(timings);
    // No shipped node list: the app reaches only the node a test points it at.
    const QString asset = root() + QStringLiteral("/relay_pool.json");
    QFile file(asset);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"relays": []})");
    file.close();
    sdk::RelayConnectorTestAccess::setPoolAssetPath(asset);
    expectAnswers();
  }

  void TearDown() override {
    sdk::RequestKit::setWaitCap(std::nullopt);
    pump(50ms);  // let closed sockets finish before the next test
    _scopedStore.reset();
    AppDataFixture::TearDown();
  }

  // Waits long enough for an answer, or short ones for tests of silence.
  static void expectAnswers() { sdk::RequestKit::setWaitCap(kAnswerCap); }
  static void expectSilence() { sdk::RequestKit::setWaitCap(kSilenceCap); }

  // Installs an identity with a fixed seed; its public key (hex).
  QString installIdentity(const QString& citizenId = kCitizenId) {
    mox::testing::runTask(
        sdk::KeyManager::storeRestoredKeys(QString(64, QLatin1Char('1')), citizenId));
    platform::Preferences::setString(QStringLiteral("quendal_id"), citizenId);
    return mox::testing::runTask(sdk::KeyManager::getPublicKey()).value_or(QString());
  }

  // Points the app at `node` and connects; with an identity, until the handshake is done.
  bool connectTo(const ScriptedNode& node, bool handshake = true) {
    platform::Preferences::setString(QStringLiteral("custom_node"), node.hostPort());
    if (!mox::testing::runTask(sdk::RelayConnector::connect(), 30s)) return false;
    return !handshake || pumpUntil([] { return sdk::RelayConnector::helloDone(); });
  }

  template <class T>
  static T run(QCoro::Task<T> task) {
    return mox::testing::runTask(std::move(task), 30s);
  }

  static void pump(std::chrono::milliseconds duration) {
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  static bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    QDeadlineTimer deadline(limit);
    while (!done()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

 private:
  std::unique_ptr<platform::ScopedSecureStore> _scopedStore;
};

}  // namespace mox::fakenode
