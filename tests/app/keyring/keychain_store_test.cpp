// The OS secure store for real: a private session bus with gnome-keyring's Secret Service,
// started by this test and torn down with it. The test re-runs itself inside
// `dbus-run-session`, so the bus address is in its environment before QtKeychain connects.
// Skipped where the bus or the keyring daemon cannot be started.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>
#include <functional>
#include <csignal>

#include "platform/file_secure_store.h"
#include "platform/keychain_secure_store.h"
#include "platform/system_secure_store.h"
#include "support/qt_coro_test.h"

namespace mox::platform {
namespace {

using mox::testing::runTask;

constexpr const char* kInnerVariable = "MOX_KEYRING_TEST_INNER";
constexpr int kOuterLimitMs = 90'000;
constexpr int kServiceWaitMs = 15'000;

// Inside the private session: start the keyring daemon, wait until it answers, exercise the
// store, stop the daemon. Prints one verdict line for the outer test.
int runInner() {
  mox::testing::ensureApp();
  QProcess daemon;
  daemon.setProgram(QStandardPaths::findExecutable("gnome-keyring-daemon"));
  daemon.setArguments({"--foreground", "--unlock", "--components=secrets"});
  daemon.start();
  if (!daemon.waitForStarted(5'000)) {
    std::printf("KEYRING-SKIP: gnome-keyring-daemon did not start\n");
    return 0;
  }
  daemon.write("mox-test-keyring");  // the new login keyring's password
  daemon.waitForBytesWritten(5'000);
  daemon.closeWriteChannel();

  // Ask the store only once the daemon owns its bus name: a first call that finds no Secret
  // Service can leave the client library without one for the rest of the process.
  auto* bus = QDBusConnection::sessionBus().interface();
  bool registered = false;
  for (int waited = 0; bus && waited < kServiceWaitMs && !registered; waited += 100) {
    registered = bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
    if (!registered) {
      QCoreApplication::processEvents();
      QThread::msleep(100);
    }
  }
  KeychainSecureStore keychain(QStringLiteral("MoxKeyringTest"));
  bool answered = false;
  if (registered) {
    try {
      runTask(keychain.write("probe", "1"), std::chrono::seconds(30));
      answered = true;
    } catch (const SecureStoreError& error) {
      std::printf("KEYRING-FAIL: first write: %s\n", error.what());
    }
  }
  int failures = 0;
  if (!registered) {
    std::printf("KEYRING-SKIP: the Secret Service did not come up\n");
  } else if (!answered) {
    ++failures;
  } else {
    auto check = [&failures](bool ok, const char* what) {
      if (!ok) {
        ++failures;
        std::printf("KEYRING-FAIL: %s\n", what);
      }
    };
    runTask(keychain.write("mox_private_key_v2", "00ff"));
    check(runTask(keychain.read("mox_private_key_v2")) == QString("00ff"), "read back");
    runTask(keychain.write("mox_private_key_v2", "ünï"));
    check(runTask(keychain.read("mox_private_key_v2")) == QString("ünï"), "overwrite");
    runTask(keychain.remove("mox_private_key_v2"));
    check(!runTask(keychain.read("mox_private_key_v2")).has_value(), "removed");
    runTask(keychain.remove("never-written"));

    // With the OS store answering, the system store uses it and writes no file.
    QTemporaryDir dir;
    const QString file = dir.path() + "/secure_store.json";
    SystemSecureStore system(std::make_shared<KeychainSecureStore>("MoxKeyringTest"), file);
    runTask(system.write("k", "v"));
    check(system.backendName() == "keychain", "system store chose the keychain");
    check(!QFile::exists(file), "no fallback file");
    check(runTask(keychain.read("k")) == QString("v"), "system store wrote to the keychain");
    if (failures == 0) std::printf("KEYRING-OK\n");
  }
  daemon.terminate();
  if (!daemon.waitForFinished(5'000)) {
    daemon.kill();
    daemon.waitForFinished(5'000);
  }
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}

TEST(KeychainSecureStoreTest, RoundTripThroughARealSecretService) {
  if (qEnvironmentVariableIsSet(kInnerVariable)) {
    qunsetenv(kInnerVariable);
    std::exit(runInner());
  }
  mox::testing::ensureApp();
  const QString session = QStandardPaths::findExecutable("dbus-run-session");
  if (session.isEmpty() || QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString runtime = home.path() + "/run";
  QDir().mkpath(runtime);
  QFile::setPermissions(runtime,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  QProcess outer;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(kInnerVariable, "1");
  env.insert("HOME", home.path());
  env.insert("XDG_DATA_HOME", home.path() + "/data");
  env.insert("XDG_CONFIG_HOME", home.path() + "/config");
  env.insert("XDG_CACHE_HOME", home.path() + "/cache");
  env.insert("XDG_RUNTIME_DIR", runtime);
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  outer.setProcessEnvironment(env);
  // Its own process group, so a stuck run can be ended whole.
  outer.setChildProcessModifier([] { ::setsid(); });
  outer.setProgram(session);
  outer.setArguments({"--", QCoreApplication::applicationFilePath(),
                      "--gtest_filter=KeychainSecureStoreTest.RoundTripThroughARealSecretService"});
  outer.start();
  ASSERT_TRUE(outer.waitForStarted(5'000));
  // Taken now: once the process has ended, QProcess reports 0, and kill(-0) would hit our own
  // process group.
  const auto group = static_cast<pid_t>(outer.processId());
  ASSERT_GT(group, 1);
  if (!outer.waitForFinished(kOuterLimitMs)) {
    ::kill(-group, SIGKILL);
    outer.waitForFinished(5'000);
    FAIL() << "the keyring session did not finish in time";
  }
  // A keyring daemon that the bus started on demand may outlive the bus; it is still in the
  // session's process group, which belongs to this test alone.
  ::kill(-group, SIGTERM);
  const QString output = QString::fromUtf8(outer.readAllStandardOutput());
  if (output.contains("KEYRING-SKIP")) GTEST_SKIP() << output.toStdString();
  EXPECT_TRUE(output.contains("KEYRING-OK"))
      << output.toStdString() << outer.readAllStandardError().toStdString();
  EXPECT_EQ(outer.exitCode(), 0);
}

// A session without a message bus has no OS store to reach: the store says so at once, without
// loading a keyring client to learn it, and a first use settles on the owner-only file.
TEST(KeychainSecureStoreTest, WithoutASessionBusTheStoreRefusesAtOnceAndTheFileIsUsed) {
  mox::testing::ensureApp();
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  mox::testing::ScopedEnvironment env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.unset("DISPLAY");
  env.set("XDG_RUNTIME_DIR", (home.path() + "/run").toUtf8());
  env.set("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
  env.set("MOX_APP_DATA_DIR", (home.path() + "/data").toUtf8());

  KeychainSecureStore keychain(QStringLiteral("MoxKeyringTest"));
  const auto refusal = [&keychain](const std::function<void()>& operation) {
    try {
      operation();
    } catch (const KeychainError& error) {
      return error.code;
    }
    return QKeychain::NoError;
  };
  EXPECT_EQ(refusal([&] { runTask(keychain.read("k"), std::chrono::seconds(2)); }),
            QKeychain::NoBackendAvailable);
  EXPECT_EQ(refusal([&] { runTask(keychain.write("k", "v"), std::chrono::seconds(2)); }),
            QKeychain::NoBackendAvailable);
  EXPECT_EQ(refusal([&] { runTask(keychain.remove("k"), std::chrono::seconds(2)); }),
            QKeychain::NoBackendAvailable);

  const QString file = home.path() + "/secure_store.json";
  SystemSecureStore system(std::make_shared<KeychainSecureStore>("MoxKeyringTest"), file);
  runTask(system.write("k", "v"), std::chrono::seconds(2));
  EXPECT_EQ(system.backendName(), "file");
  FileSecureStore kept(file);
  EXPECT_EQ(runTask(kept.read("k")), QString("v"));
}

}  // namespace
}  // namespace mox::platform
