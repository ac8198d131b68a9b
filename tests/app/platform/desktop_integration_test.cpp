// The app's place on the Linux desktop: one windowed instance per data folder that takes the
// links of later starts, and the .desktop entry that makes it the handler of its link schemes.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <gtest/gtest.h>

#include "platform/desktop_entry.h"
#include "platform/process_runner.h"
#include "platform/single_instance.h"
#include "support/qt_coro_test.h"

namespace mox::platform {
namespace {

using mox::testing::runTask;

TEST(SingleInstance, ALaterStartHandsItsMessageOverAndTheLockOutlivesNoOne) {
  mox::testing::ensureApp();
  QTemporaryDir dir;
  const QString key = SingleInstance::keyForDataRoot(dir.path());
  EXPECT_NE(key, SingleInstance::keyForDataRoot(dir.path() + "/other"));

  auto primary = SingleInstance::acquire(key, SingleInstance::kActivate);
  ASSERT_EQ(primary.outcome, SingleInstance::Outcome::primary);
  QStringList received;
  QObject::connect(primary.instance.get(), &SingleInstance::messageReceived,
                   [&received](const QString& m) { received << m; });

  // The later start blocks while it hands over, so it runs beside this thread's event loop.
  auto later = QtConcurrent::run([&key] {
    return SingleInstance::acquire(key, QStringLiteral("moxid://MOX-0123456789ABCDEF")).outcome;
  });
  while (!later.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(later.result(), SingleInstance::Outcome::handedOver);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && received.isEmpty(); ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return !received.isEmpty();
  }());
  EXPECT_EQ(received.first(), "moxid://MOX-0123456789ABCDEF");

  // Once the primary is gone the next start becomes primary, socket leftovers or not.
  primary.instance.reset();
  auto next = SingleInstance::acquire(key, SingleInstance::kActivate);
  EXPECT_EQ(next.outcome, SingleInstance::Outcome::primary);
  next.instance.reset();
  QFile::remove(QDir::tempPath() + QLatin1Char('/') + key + QStringLiteral(".lock"));
}

// Another process holding the lock keeps this start from running beside it; once that process
// is gone (killed, not ended cleanly) the lock is free again at once.
TEST(SingleInstance, ALockHeldElsewhereBlocksUntilItsHolderDies) {
  QTemporaryDir dir;
  const QString key = SingleInstance::keyForDataRoot(dir.path());
  const QString lockPath = QDir::tempPath() + QLatin1Char('/') + key + QStringLiteral(".lock");
  // One process that takes the lock as the app does and holds it until it is killed.
  QProcess holder;
  holder.start(QStringLiteral("python3"),
               {QStringLiteral("-c"),
                QStringLiteral("import fcntl, sys, time\n"
                               "f = open(sys.argv[1], 'a')\n"
                               "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                               "print('held', flush=True)\n"
                               "time.sleep(30)\n"),
                lockPath});
  ASSERT_TRUE(holder.waitForReadyRead(10'000)) << "the holder could not take the lock";
  ASSERT_TRUE(holder.readAllStandardOutput().contains("held"));
  EXPECT_EQ(SingleInstance::acquire(key, SingleInstance::kActivate, std::chrono::milliseconds(200))
                .outcome,
            SingleInstance::Outcome::busy);
  holder.kill();
  holder.waitForFinished(5000);
  auto next = SingleInstance::acquire(key, SingleInstance::kActivate);
  EXPECT_EQ(next.outcome, SingleInstance::Outcome::primary);
  next.instance.reset();
  QFile::remove(lockPath);
}

TEST(DesktopEntry, QuotesAnExecArgumentForBothEscapingLayers) {
  const struct {
    const char* path;
    const char* quoted;
  } cases[] = {
      {"/opt/mox/Mox", R"("/opt/mox/Mox")"},
      {"/opt/a b/$x`y", R"("/opt/a b/\\$x\\`y")"},
      {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
      {"/opt/50%/Mox", R"("/opt/50%%/Mox")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DesktopEntry::quoteExec(QString::fromUtf8(c.path)), QString::fromUtf8(c.quoted))
        << c.path;
}

TEST(DesktopEntry, RegistersTheLinkSchemesWithAQuotedExecutable) {
  mox::testing::ensureApp();
  QTemporaryDir dir;
  const QByteArray previous = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", dir.path().toUtf8());
  auto runner = std::make_shared<FakeProcessRunner>();
  ScopedProcessRunner scoped(runner);

  const QString exe = QStringLiteral("/opt/Mox Node/bin/Mox\"Node$");
  ASSERT_TRUE(runTask(DesktopEntry::install(exe)));
  QFile file(dir.path() + "/applications/mox-node.desktop");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  // What a key-file reader (GLib's) needs to hand the program its own path back.
  EXPECT_TRUE(text.contains(R"(Exec="/opt/Mox Node/bin/Mox\\"Node\\$" %u)" "\n"))
      << text.toStdString();
  EXPECT_TRUE(text.contains(
      "MimeType=x-scheme-handler/moxid;x-scheme-handler/moxlogin;x-scheme-handler/moxreq;\n"));
  const auto modified = QFileInfo(file).lastModified();
  file.close();

  // The same text is not written again.
  ASSERT_TRUE(runTask(DesktopEntry::install(exe)));
  EXPECT_EQ(QFileInfo(file).lastModified(), modified);
  qputenv("XDG_DATA_HOME", previous);
}

}  // namespace
}  // namespace mox::platform
