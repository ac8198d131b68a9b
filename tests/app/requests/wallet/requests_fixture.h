#pragma once
// Fixture of the request-family tests: one real mox-node per test suite on free loopback ports,
// citizens made from fresh 12-word phrases and enrolled with the mox-probe tool, and per test a
// fresh app-data root, an in-memory secure store and the app's connection signed in as one of
// those citizens.

#include <stdio.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../node/support/node_process.h"
#include "../node/support/probe_run.h"
#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "common/json/json.h"
#include "discovery/node_discovery.h"
#include "keys/key_manager.h"
#include "messaging/contacts_db.h"
#include "messaging/message_encryptor.h"
#include "messaging/message_key_manager.h"
#include "messaging/palm_name_engine.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "relay/pool_sockets.h"
#include "relay/relay_connector.h"
#include "relay/relay_connector_access.h"
#include "requests/messaging_requests.h"
#include "requests/wallet_requests.h"
#include "runtime/app_runtime.h"
#include "support/qt_coro_test.h"
#include "wallet/wallet_engine.h"

namespace mox::requeststest {

using json::Json;
using mox::test::freePort;
using mox::test::NodePorts;
using mox::test::NodeProcess;
using mox::test::TempDir;
using namespace std::chrono_literals;
using sdk::RelayConnector;
using sdk::RelayConnectorTestAccess;

inline constexpr qint64 kCoin = 1'000'000;
inline constexpr qint64 kReward = 1000 * kCoin;  // the enrollment reward

struct Citizen {
  std::string phrase;
  QString id;
  QString seedHex;

  static Citizen make() {
    Citizen c;
    c.phrase = ids::Bip39::entropyToMnemonic(crypto::randomBytes(16));
    std::vector<std::string> words;
    std::istringstream in(c.phrase);
    for (std::string w; in >> w;) words.push_back(w);
    c.id = QString::fromStdString(ids::Bip39::mnemonicToQuendalId(words));
    c.seedHex = QString::fromStdString(ids::Bip39::mnemonicToMasterKeyHash(words));
    return c;
  }
  std::string sid() const { return id.toStdString(); }
};

using mox::test::ofType;
using mox::test::ProbeRun;
using mox::test::shellQuote;

// One computer's copy of the app: what stays between its starts.
struct Installation {
  QTemporaryDir root;
  std::shared_ptr<platform::MemorySecureStore> keys =
      std::make_shared<platform::MemorySecureStore>();
};

// The app's side: fresh app data, an in-memory secure store, the connection and the request
// families reset, short connection time limits, and the diagnostic lines captured.
class AppRequestsFixture : public mox::testing::AppDataFixture {
 protected:
  // One start of an installation: its data folder, its secure store and a runtime of its own
  // are the app's from construction to destruction, with the connection configured as in
  // every test (not yet signed in). The end lets started work finish in that folder.
  class InstallationStart {
   public:
    InstallationStart(AppRequestsFixture& test, Installation& home) {
      _previousRoot = qgetenv("MOX_APP_DATA_DIR");
      qputenv("MOX_APP_DATA_DIR", home.root.path().toUtf8());
      _store = std::make_unique<platform::ScopedSecureStore>(home.keys);
      _runtime = std::make_unique<sdk::AppRuntime>();
      test.configureServices(home.root.path());
    }
    ~InstallationStart() {
      RelayConnector::setSuppressReconnect(true);
      pump(std::chrono::milliseconds(300));
      run(sdk::ContactsDb::closeDb());
      run(sdk::WalletEngine::closeDb());
      _runtime.reset();
      _store.reset();
      qputenv("MOX_APP_DATA_DIR", _previousRoot);
    }
    InstallationStart(const InstallationStart&) = delete;
    InstallationStart& operator=(const InstallationStart&) = delete;

    sdk::AppRuntime& runtime() { return *_runtime; }

   private:
    QByteArray _previousRoot;
    std::unique_ptr<platform::ScopedSecureStore> _store;
    std::unique_ptr<sdk::AppRuntime> _runtime;
  };

  void SetUp() override {
    AppDataFixture::SetUp();
    _store = std::make_shared<platform::MemorySecureStore>();
    _scopedStore = std::make_unique<platform::ScopedSecureStore>(_store);
    configureServices(root());
    _sink = std::make_unique<platform::ScopedDiagSink>([this](const QString& line) {
      _lines.push_back(line);
      if (onLine) onLine(line);
    });
  }

  // The connection as these tests want it (no pool list, short time limits, the request
  // families' handlers), for the services' state current now; `dataRoot` holds the pool list.
  void configureServices(const QString& dataRoot) {
    const QString asset = dataRoot + QStringLiteral("/relay_pool.json");
    QFile file(asset);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"relays": []})");
    file.close();
    RelayConnectorTestAccess::setPoolAssetPath(asset);
    sdk::RelayTimings t;
    t.reconnectDelay = 300ms;
    t.raceLimit = 4s;
    t.attemptOpen = 3s;
    t.keyVerifyDelay = 60s;  // the key check is another service's business
    t.resilienceShortPause = 100ms;
    t.resilienceLongPause = 100ms;
    t.closeWait = 1s;
    RelayConnectorTestAccess::setTimings(t);
    sdk::RelayHooks hooks;
    sdk::WalletRequests::fillHooks(hooks);
    sdk::MessagingRequests::fillHooks(hooks);
    RelayConnector::setHooks(std::move(hooks));
    auto settings = sdk::NodeDiscovery::settings();
    _previousDiscovery = settings;
    if (ports) settings.nodeHttpPort = ports->httpPort;
    sdk::NodeDiscovery::setSettings(settings);
  }

  void TearDown() override {
    // A test's hook captures the test's locals, which are gone by now; the lines the teardown
    // writes must not reach it.
    onLine = nullptr;
    RelayConnector::setSuppressReconnect(true);
    pump(50ms);
    mox::testing::runTask(sdk::WalletEngine::closeDb());
    sdk::NodeDiscovery::setSettings(_previousDiscovery);
    _sink.reset();
    _scopedStore.reset();
    AppDataFixture::TearDown();
  }

  // ---- the app as a citizen
  // Installs the citizen's identity, pins the node at `hostPort` and waits for the handshake.
  void signInAt(const Citizen& c, const QString& hostPort) {
    mox::testing::runTask(sdk::KeyManager::storeRestoredKeys(c.seedHex, c.id));
    mox::testing::runTask(sdk::MessageKeyManager::initialise());  // published in the handshake
    platform::Preferences::setString(QStringLiteral("quendal_id"), c.id);
    platform::Preferences::setString(QStringLiteral("custom_node"), hostPort);
    ASSERT_TRUE(mox::testing::runTask(RelayConnector::connect(), 30s)) << output();
    ASSERT_TRUE(pumpUntil([] { return RelayConnector::helloDone(); })) << output();
  }
  static std::string output() { return node ? node->output() : std::string(); }

  // How many times longer a wait may last in a sanitizer build, whose code (and the node's,
  // built the same way) runs several times slower, key derivations above all. A wait's limit
  // guards against a hang; it measures no speed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr int kWaitScale = 4;
#else
  static constexpr int kWaitScale = 1;
#endif

  template <class T>
  static T run(QCoro::Task<T> task) {
    return mox::testing::runTask(std::move(task), 90s * kWaitScale);
  }

  static void pump(std::chrono::milliseconds duration) {
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  static bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    QDeadlineTimer deadline(limit * kWaitScale);
    while (!done()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  int countLines(const QString& text) const {
    int n = 0;
    for (const auto& line : _lines) n += line.contains(text);
    return n;
  }
  bool hasLine(const QString& text) const { return countLines(text) > 0; }

  // Runs on every diagnostic line as it is written (inside the code that writes it).
  std::function<void(const QString&)> onLine;

  // The suite's node, when the suite runs one.
  static inline std::unique_ptr<TempDir> dir;
  static inline std::unique_ptr<NodePorts> ports;
  static inline std::unique_ptr<NodeProcess> node;

 private:
  std::shared_ptr<platform::MemorySecureStore> _store;
  std::unique_ptr<platform::ScopedSecureStore> _scopedStore;
  std::unique_ptr<platform::ScopedDiagSink> _sink;
  sdk::NodeDiscovery::Settings _previousDiscovery;
  QStringList _lines;
};

// Adds one real node per test suite, and citizens enrolled on it with the probe.
class RequestsNodeFixture : public AppRequestsFixture {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    ports = std::make_unique<NodePorts>();
    node = std::make_unique<NodeProcess>(
        MOX_NODE_EXECUTABLE, NodeProcess::defaultEnv(dir->path() / "data", *ports), dir->path());
    ASSERT_TRUE(node->waitForLine("Node running", 60s)) << node->output();
  }
  static void TearDownTestSuite() {
    node.reset();
    ports.reset();
    dir.reset();
  }

  // ---- citizens through the probe
  static std::string probeCommand(const Citizen& c, const std::vector<std::string>& args) {
    return probeAt(c, ports->moxPort, args);
  }
  // The same against the gateway on another port.
  static std::string probeAt(const Citizen& c, std::uint16_t moxPort,
                             std::vector<std::string> args) {
    // The probe's own wait for its answer stretches like the test's waits.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--wait") args[i + 1] = std::to_string(std::stoll(args[i + 1]) * kWaitScale);
    }
    return test::probeCommand(MOX_NODE_EXECUTABLE, moxPort, c.phrase, args) + " 2>/dev/null";
  }
  static std::vector<Json> probe(const Citizen& c, const std::vector<std::string>& args) {
    return ProbeRun(probeCommand(c, args)).join();
  }
  // A citizen with a wallet holding the enrollment reward and a valid palm name.
  static Citizen enrolled() {
    static std::mt19937 rng(std::random_device{}());
    std::normal_distribution<double> normal;
    Json palm = Json::array();
    for (int i = 0; i < 128; ++i) palm.push_back(std::round(normal(rng) * 10000) / 10000);
    auto c = Citizen::make();
    const auto key = *crypto::ed25519FromSeed(*crypto::fromHex(c.seedHex.toStdString()));
    const Json reg{{"type", "ENROLLMENT_REGISTER"},
                   {"quendal_id", c.sid()},
                   {"public_key", crypto::toHex(key.publicKey)}};
    const Json emb{{"type", "PALM_EMBEDDING_REGISTER"},
                   {"quendal_id", c.sid()},
                   {"embedding", json::compact(palm)},
                   {"helper_data", "aGVscGVy"},
                   {"threshold", 0.5},
                   {"key_hash", "00ff00ff"},
                   {"hand_type", "LEFT"},
                   {"palm_name", sdk::PalmNameEngine::fallbackName(c.id).toStdString()}};
    const auto lines =
        probe(c, {"--hello", "none", "--wait", "5000", "--until", "PALM_EMBEDDING_RESULT", "--send",
                  json::compact(reg), "--send", json::compact(emb)});
    const auto result = ofType(lines, "PALM_EMBEDDING_RESULT");
    EXPECT_EQ(result.size(), 1u);
    if (!result.empty()) {
      EXPECT_EQ(result[0]["success"], true) << result[0];
    }
    return c;
  }

  // ---- guardians through the probe
  // The citizen's own app greets the node with its messaging key at least once (which the
  // app's check of a guardian ID looks for).
  static void greetWithMessagingKey(const Citizen& c) {
    probe(c, {"--messaging-key", crypto::randomHex(32), "--until", "HELLO_ACK"});
  }
  // `c` names each of `guardians`; every answer must be a success.
  static void nameGuardians(const Citizen& c, const std::vector<Citizen>& guardians) {
    std::vector<std::string> args{"--until", "GUARDIAN_ADD_RESULT", "--until-count",
                                  std::to_string(guardians.size())};
    for (const auto& g : guardians) {
      args.push_back("--send");
      args.push_back(json::compact(Json{{"type", "GUARDIAN_ADD"}, {"guardian_id", g.sid()}}));
    }
    for (const auto& r : ofType(probe(c, args), "GUARDIAN_ADD_RESULT")) {
      EXPECT_EQ(r["success"], true) << r;
    }
  }
  // `guardian` approves the recovery of `c` opened under `code`: GUARDIAN_APPROVE_RESULT.
  static Json approveByProbe(const Citizen& guardian, const QString& code, const Citizen& c) {
    const auto replies =
        ofType(probe(guardian, {"--approve-recovery", code.toStdString(), "--citizen", c.sid(),
                                "--until", "GUARDIAN_APPROVE_RESULT"}),
               "GUARDIAN_APPROVE_RESULT");
    return replies.empty() ? Json() : replies.front();
  }

  void signIn(const Citizen& c) { signInAt(c, nodeAddress()); }
  // Signed in with the wallet started, once the handshake's own answers are in.
  void signInWithWallet(const Citizen& c) {
    signIn(c);
    run(sdk::WalletEngine::initialise());
    pump(std::chrono::milliseconds(300));
  }
  static QString nodeAddress() { return QStringLiteral("127.0.0.1:%1").arg(ports->moxPort); }
};

}  // namespace mox::requeststest
