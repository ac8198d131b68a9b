// The real app asked to end by a signal (a logout, a service manager, Ctrl+C) ends as its Quit
// does: the node it started as its child stops with it instead of running on alone.

#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "../../../node/support/node_process.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using namespace std::chrono_literals;

// The child of `parent` that runs mox-node, if any.
std::optional<qint64> nodeChildOf(qint64 parent) {
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    if (!number) continue;
    std::ifstream stat("/proc/" + entry.toStdString() + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid …; the name may hold blanks, the last ")" ends it.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    qint64 ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == "mox-node") return pid;
  }
  return std::nullopt;
}

bool alive(qint64 pid) {
  return QFile::exists(QStringLiteral("/proc/%1").arg(pid));
}

TEST(AppSignals, TheNodeTheAppStartedEndsWithIt) {
  mox::testing::ensureWidgetApp();
  const QString app = QCoreApplication::applicationDirPath() + "/MoxNode";
  ASSERT_TRUE(QFile::exists(app)) << app.toStdString();
  QTemporaryDir home;
  QProcessEnvironment env = mox::testing::realAppEnvironment(home.path());
  // The node the app starts: its own ports, and nothing asked of the outside world.
  env.insert("MOX_PORT", QString::number(mox::test::freePort()));
  env.insert("SYNC_PORT", QString::number(mox::test::freePort()));
  env.insert("MOX_HTTP_PORT", QString::number(mox::test::freePort()));
  env.insert("DASHBOARD_PORT", QString::number(mox::test::freePort()));
  for (const char* off : {"MOX_IP_ECHO_URLS", "MOX_STUN_SERVER", "MOX_UPNP_URL",
                          "MOX_NATPMP_GATEWAY", "MOX_DHT_ROUTERS"}) {
    env.insert(off, "off");
  }

  // A wallet, so that the window goes on to its shell, which starts the node.
  QProcess restore;
  restore.setProcessEnvironment(env);
  restore.start(app, {"--cli", "restore"});
  ASSERT_TRUE(restore.waitForStarted(10'000));
  restore.write(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon about\n");
  restore.closeWriteChannel();
  ASSERT_TRUE(restore.waitForFinished(60'000));
  ASSERT_EQ(restore.exitCode(), 0) << restore.readAllStandardError().toStdString();
  // Without a PIN the window would first ask for one; this wallet has the lock switched off.
  {
    QSettings preferences(home.path() + "/data/app-support/preferences.ini", QSettings::IniFormat);
    preferences.setValue("pin_enabled", false);
  }

  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    QProcess window;
    window.setProcessEnvironment(env);
    window.setStandardOutputFile(QProcess::nullDevice());
    // Kept for the failure message: a checker's report (under a sanitizer build) or a crash
    // says there why the app did not end cleanly.
    const QString errors = home.filePath(QStringLiteral("window-%1.err").arg(number));
    window.setStandardErrorFile(errors);
    window.start(app, {});
    ASSERT_TRUE(window.waitForStarted(10'000));
    std::optional<qint64> node;
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (!node && std::chrono::steady_clock::now() < until &&
           window.state() == QProcess::Running) {
      window.waitForFinished(200);
      node = nodeChildOf(window.processId());
    }
    ASSERT_TRUE(node) << "the app started no node";

    ::kill(static_cast<pid_t>(window.processId()), number);
    const bool ended = window.waitForFinished(60'000);
    const bool nodeLeft = alive(*node);
    if (!ended) window.kill();
    if (nodeLeft) ::kill(static_cast<pid_t>(*node), SIGKILL);
    const auto tail = [&errors] {
      QFile file(errors);
      if (!file.open(QIODevice::ReadOnly)) return std::string();
      const QByteArray all = file.readAll();
      return all.right(6000).toStdString();
    };
    ASSERT_TRUE(ended) << tail();
    EXPECT_EQ(window.exitStatus(), QProcess::NormalExit) << tail();
    EXPECT_EQ(window.exitCode(), 0) << tail();
    EXPECT_FALSE(nodeLeft) << "the node outlived the app";
    window.waitForFinished(1000);
  }
}

}  // namespace
}  // namespace mox::screens
