// The app's entry. `MoxNode --cli <command> …` runs the command line and ends the process with
// its exit code; any other start is the windowed app.

#include <sqlite3.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/util/diag.h"
#include "host/host_start.h"
#include "mox_cli/mox_cli.h"
#include "platform/app_paths.h"
#include "platform/quit_on_signal.h"
#include "runtime/app_runtime.h"
#include "shell/windowed_start.h"
#include "ui_kit/theme/theme.h"

namespace {

constexpr auto kFlushLimit = std::chrono::milliseconds(300);

// Flushes one stream on a helper thread and waits at most kFlushLimit: a reader that stopped
// reading must not keep the process alive.
void flushBounded(void (*flush)()) {
  std::packaged_task<void()> job(flush);
  auto done = job.get_future();
  std::thread(std::move(job)).detach();
  done.wait_for(kFlushLimit);
}

// Ends the process at once with `code`, after both streams had their chance to drain. Nothing
// else that is pending (timers, sockets, the SQLite worker) runs after this.
[[noreturn]] void _cliHardExit(int code) {
  flushBounded([] {
    std::cout.flush();
    std::fflush(stdout);
  });
  flushBounded([] {
    std::cerr.flush();
    std::fflush(stderr);
  });
  ::_exit(code);
}

// Loads the SQLite library before the first store needs it.
void initialiseSqlite() {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) == SQLITE_OK || db) sqlite3_close(db);
}

// Binds and releases a loopback port; a failure does not matter.
void touchLoopback() {
  QTcpServer probe;
  if (probe.listen(QHostAddress::LocalHost, 0)) probe.close();
}

// Standard error belongs to the commands' warnings and failures, which scripts read: the
// services' diagnostic lines go to a file in the app's folder (or to standard error with
// MOX_CLI_DIAG=1).
void routeDiagnostics() {
  if (const char* wanted = std::getenv("MOX_CLI_DIAG"); wanted && std::string(wanted) == "1") {
    return;
  }
  const std::string path =
      (mox::platform::AppPaths::appSupportDir() + QStringLiteral("/cli_diagnostics.log"))
          .toStdString();
  mox::util::setDiagSink([path](std::string_view line) {
    static std::mutex writing;
    std::lock_guard lock(writing);
    std::ofstream file(path, std::ios::app);
    file << line << '\n';
  });
}

QCoro::Task<void> runCommandLine(mox::sdk::AppServices& services, QStringList arguments,
                                 int* code) {
  try {
    mox::cli::MoxCLI cli(services);
    auto running = cli.run(std::move(arguments));
    const int result = co_await std::move(running);
    *code = result;
  } catch (const std::exception& e) {
    std::cerr << "error: Unexpected error: " << e.what() << '\n';
    *code = 1;
  }
  QCoreApplication::exit(0);
}

void reportNoDisplay() {
  std::fprintf(stderr,
               "MoxNode: no display found for the window; use the command line: MoxNode --cli "
               "--help\n");
}

QtMessageHandler qtMessages = nullptr;

// While the application object starts: Qt ends a start whose display cannot be reached (a
// DISPLAY left over from an ended session) with an abort; end it like a start without any.
void messageWhileStarting(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtFatalMsg) {
    if (qtMessages) qtMessages(type, context, text);
    return;
  }
  reportNoDisplay();
  std::fflush(stderr);
  std::_Exit(1);
}

// The windowed app. Media go through GStreamer: Qt's other backend crashes on machines without
// an audio device.
int runWindow(int argc, char** argv) {
  // Without a display Qt would abort in its constructor; say what to do instead.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    reportNoDisplay();
    return 1;
  }
  if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
      Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  mox::ui::Theme::beginFontSetup();
  qtMessages = qInstallMessageHandler(messageWhileStarting);
  QApplication app(argc, argv);
  qInstallMessageHandler(qtMessages);
  initialiseSqlite();
  // Made before the runtime so that it outlives the runtime's end: a signal then changes
  // nothing, and the node the app started is still stopped.
  mox::platform::QuitOnSignal quitOnSignal;
  // The services' state for this run, joined as the running app needs them; it goes before the
  // application object, once the work it started has settled.
  mox::sdk::AppRuntime runtime;
  runtime.wire();
  return mox::screens::runWindowedApp(app, runtime.services(), app.arguments());
}

constexpr const char* kUsage =
    "usage: MoxNode                          the window (one per data folder; a second start\n"
    "                                        hands its link to the running one)\n"
    "       MoxNode moxid://MOX-… | moxlogin://… | moxreq://…\n"
    "                                        a link for the running window\n"
    "       MoxNode --cli <command> [options] the command line (MoxNode --cli --help lists its\n"
    "                                        commands)\n"
    "\n"
    "MOX_APP_DATA_DIR                        the wallet's data folder\n"
    "MOX_PORT, SYNC_PORT, MOX_HTTP_PORT,     the ports of the node this app starts beside it\n"
    "DASHBOARD_PORT                          (443, 7771, 80, 8080)\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The host's start-up rules come first. Only "--cli" as the very first argument selects the
  // command line, for the host and the app alike; on Windows a second windowed start with
  // nothing to hand over only brings the running window forward.
  const mox::host::HostStart host(std::vector<std::string>(argv + 1, argv + argc));
  if (host.endNow()) return 0;
  if (!host.consoleMode()) return runWindow(argc, argv);
  QCoreApplication app(argc, argv);
  const QStringList arguments = app.arguments();
  initialiseSqlite();
  touchLoopback();
  routeDiagnostics();
  // The services' state for this run; the process ends without tearing it down.
  mox::sdk::AppRuntime runtime;
  int code = 1;
  std::optional<QCoro::Task<void>> task;
  // Started from inside the loop, so that a command that finishes without waiting can still
  // end the loop.
  QTimer::singleShot(0, &app, [&] {
    task.emplace(runCommandLine(runtime.services(), arguments.mid(2), &code));
  });
  app.exec();
  _cliHardExit(code);
}
