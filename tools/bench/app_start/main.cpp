// mox_bench_app_start: how long the windowed app takes from process start to the first painted
// frame of its splash screen, offscreen, beside the same measure for a bare QApplication with
// one empty window, taken in the same run.
//
//   mox_bench_app_start [--runs N]
//
// Each run starts a fresh process (this executable in a child mode) and times it from the
// moment the process is started until the child reports its first painted frame; the app's
// runs each get an empty data folder, so they measure a first start. Prints the median of
// each, their ratio and the targets (at most 2 × the bare window, and under one second).

#include <sqlite3.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/util/help.h"
#include "runtime/app_runtime.h"
#include "shell/windowed_start.h"
#include "ui_kit/theme/theme.h"

namespace {

constexpr const char* kPainted = "painted";
constexpr const char* kUsage =
    "usage: mox_bench_app_start [--runs N]\n"
    "Times process start to the first painted frame of the app's splash, offscreen, beside a\n"
    "bare Qt window; prints the median of N runs of each (7) and their ratio.\n";

// Reports the first paint of a widget that `match` accepts, then ends the process at once.
class FirstPaint : public QObject {
 public:
  explicit FirstPaint(std::function<bool(QWidget*)> match) : _match(std::move(match)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget && _match(widget)) {
        std::printf("%s\n", kPainted);
        std::fflush(stdout);
        ::_exit(0);
      }
    }
    return false;
  }

 private:
  std::function<bool(QWidget*)> _match;
};

bool insideSplash(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    if (w->objectName() == QLatin1String("splash_screen")) return true;
  }
  return false;
}

int child(int argc, char** argv, bool bare) {
  // As the app's entry does before its application object.
  if (!bare) mox::ui::Theme::beginFontSetup();
  QApplication app(argc, argv);
  if (bare) {
    QWidget window;
    FirstPaint filter([&window](QWidget* w) { return w == &window; });
    app.installEventFilter(&filter);
    window.resize(1280, 720);
    window.show();
    return app.exec();
  }
  FirstPaint filter(insideSplash);
  app.installEventFilter(&filter);
  // As the app's entry does before its window: SQLite loaded, the services' state made.
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) == SQLITE_OK || db) sqlite3_close(db);
  mox::sdk::AppRuntime runtime;
  runtime.wire();
  mox::screens::WindowedStartOptions options;
  options.registerLinkHandler = false;
  return mox::screens::runWindowedApp(app, runtime.services(), {app.applicationFilePath()},
                                      options);
}

// Milliseconds from starting the child until it reports its first frame; -1 on failure.
double timeChild(const QString& program, const QString& mode) {
  QTemporaryDir data;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("MOX_APP_DATA_DIR"), data.path());
  QProcess process;
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::SeparateChannels);
  QElapsedTimer timer;
  timer.start();
  process.start(program, {QStringLiteral("--child"), mode});
  QByteArray out;
  while (!out.contains(kPainted) && timer.elapsed() < 30'000) {
    if (!process.waitForReadyRead(100) && process.state() == QProcess::NotRunning) break;
    out += process.readAllStandardOutput();
  }
  const double ms = timer.nsecsElapsed() / 1e6;
  process.kill();
  process.waitForFinished(5'000);
  return out.contains(kPainted) ? ms : -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (mox::util::answerHelp(argc, argv, kUsage)) return 0;
  if (argc == 3 && std::string(argv[1]) == "--child") {
    return child(argc, argv, std::string(argv[2]) == "bare");
  }
  int runs = 7;
  if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::max(1, std::atoi(argv[2]));

  QCoreApplication app(argc, argv);
  const QString self = QCoreApplication::applicationFilePath();
  std::vector<double> bare;
  std::vector<double> splash;
  for (int i = 0; i < runs; ++i) {
    // Alternating, so that a busy moment of the machine weighs on both alike.
    const double b = timeChild(self, QStringLiteral("bare"));
    const double s = timeChild(self, QStringLiteral("app"));
    if (b < 0 || s < 0) {
      std::fprintf(stderr, "a child did not paint within 30 s\n");
      return 1;
    }
    bare.push_back(b);
    splash.push_back(s);
  }
  const double b = median(bare);
  const double s = median(splash);
  std::printf("bare window, first frame:   %7.1f ms (median of %d)\n", b, runs);
  std::printf("app splash, first frame:    %7.1f ms (median of %d)\n", s, runs);
  std::printf("ratio:                      %7.2f  (target <= 2.00)\n", s / b);
  std::printf("under one second:           %s\n", s < 1000 ? "yes" : "no");
  return 0;
}
