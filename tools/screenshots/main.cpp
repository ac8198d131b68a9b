// mox-screenshots: renders every screen of the app in each of its states to PNG files, offscreen,
// for people to look at.
//
//   mox-screenshots --out DIR [--only SCREEN] [--size default|min|wide|all]
//   mox-screenshots --list
//   mox-screenshots --tour-pictures DIR [FILE...]
//
// Files are named <screen>-<state>.png at the default window size (1280 × 720),
// <screen>-<state>-min.png at the minimum size and <screen>-<state>-wide.png at a wide one
// (1600 × 1000). Settings the screens read live in a temporary
// data folder, never in the citizen's own. --list names every screen and state; --tour-pictures
// writes the academy tour's pictures (JPEG, at each picture's width and ratio) into DIR, or only
// the files named.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

#include <qcoro/qcorotimer.h>

#include "common/util/help.h"
#include "platform/preferences.h"
#include "runtime/app_runtime.h"
#include "shell/window_context.h"
#include "shots.h"
#include "ui_kit/desktop_frame.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/theme/theme.h"

namespace mox::shots {

QWidget* stage(QSize size, QWidget* screen) {
  auto* host = new QWidget;
  host->setObjectName(QStringLiteral("stage_host"));
  ui::setModalHost(host);
  auto* fill = new QVBoxLayout(host);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(screen);
  auto* window = new ui::DesktopFrame(host);
  window->setWide(ui::DesktopFrame::isWideScreen(screen));
  window->resize(size);
  return window;
}

void settleFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

QWidget* stageHost(QWidget* stage) {
  auto* frame = qobject_cast<ui::DesktopFrame*>(stage);
  return frame ? frame->content() : stage;
}

namespace {
// Fires once, as the tool ends; until then it runs a day.
QPointer<QTimer> endOfWaits;
// The tool's window context, while main runs.
screens::WindowContext* context = nullptr;
}  // namespace

screens::WindowContext& windowContext() {
  return *context;
}

QCoro::Task<void> never() {
  const QPointer<QTimer> end = endOfWaits;
  if (end && end->isActive()) co_await *end;
}

}  // namespace mox::shots

namespace {

void pump(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

constexpr const char* kUsage =
    "usage: mox-screenshots --out DIR [--only SCREEN] [--size default|min|wide|all]\n"
    "       mox-screenshots --list | --tour-pictures DIR [FILE...]\n"
    "Renders every screen in each of its states offscreen to PNG files in DIR, at the default\n"
    "(1280x720), minimum and wide (1600x1000) window sizes (all by default).\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (mox::util::answerHelp(argc, argv, kUsage)) return 0;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir data;
  qputenv("MOX_APP_DATA_DIR", data.path().toUtf8());
  QApplication app(argc, argv);
  QTimer endOfWaits;
  endOfWaits.setSingleShot(true);
  endOfWaits.start(std::chrono::hours(24));
  mox::shots::endOfWaits = &endOfWaits;
  // The screens call the services, whose state the app's start-up makes; so does this tool.
  mox::sdk::AppRuntime runtime;
  mox::screens::WindowContext window(runtime.services());
  mox::shots::context = &window;
  // At the end the waits that never answer return first; the runtime, which goes next, then
  // lets the work that waited on them finish at once.
  const auto ending = qScopeGuard([&endOfWaits] { endOfWaits.start(0); });
  mox::ui::Theme::apply(app);

  QString out;
  QString only;
  QString sizes = QStringLiteral("all");
  const QStringList args = app.arguments();
  if (args.size() == 2 && args[1] == QLatin1String("--list")) {
    for (const auto& shot : mox::shots::allShots()) {
      std::printf("%s %s\n", qPrintable(shot.screen), qPrintable(shot.state));
    }
    return 0;
  }
  if (args.size() >= 3 && args[1] == QLatin1String("--tour-pictures")) {
    return mox::shots::captureTourPictures(args[2], args.mid(3));
  }
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--out") && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i] == QLatin1String("--only") && i + 1 < args.size()) {
      only = args[++i];
    } else if (args[i] == QLatin1String("--size") && i + 1 < args.size()) {
      sizes = args[++i];
    } else {
      return usage();
    }
  }
  if (out.isEmpty()) return usage();
  QDir().mkpath(out);

  struct Size {
    QSize size;
    QString suffix;
  };
  const bool all = sizes == QLatin1String("all");
  if (!all && sizes != QLatin1String("default") && sizes != QLatin1String("min") &&
      sizes != QLatin1String("wide")) {
    return usage();
  }
  std::vector<Size> wanted;
  if (all || sizes == QLatin1String("default")) {
    wanted.push_back({{mox::ui::window::defaultWidth, mox::ui::window::defaultHeight}, {}});
  }
  if (all || sizes == QLatin1String("min")) {
    wanted.push_back(
        {{mox::ui::window::minimumWidth, mox::ui::window::minimumHeight}, QStringLiteral("-min")});
  }
  if (all || sizes == QLatin1String("wide")) {
    wanted.push_back({{1600, 1000}, QStringLiteral("-wide")});
  }

  int written = 0;
  bool known = only.isEmpty();
  for (const auto& shot : mox::shots::allShots()) {
    if (!only.isEmpty() && shot.screen != only) continue;
    known = true;
    for (const auto& size : wanted) {
      mox::platform::Preferences::clear();
      QWidget* window = shot.make(size.size);
      window->resize(size.size);
      window->show();
      pump(60);
      if (shot.settle) shot.settle(window);
      pump(60);
      const QString file =
          out + '/' + shot.screen + '-' + shot.state + size.suffix + QStringLiteral(".png");
      if (!window->grab().save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return 1;
      }
      std::printf("%s\n", qPrintable(file));
      ++written;
      window->close();
      delete window;
      pump(10);
    }
  }
  if (!known) {
    std::fprintf(stderr, "no screen named %s\n", qPrintable(only));
    return 1;
  }
  return written > 0 ? 0 : 1;
}
