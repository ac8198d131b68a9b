#pragma once
// Test support for screens: a QApplication (widgets need one) with the app's theme, created
// before anything else asks for a QCoreApplication, and a fixture that adds a fresh app-data
// root and services per test, and the window's context over them when a test asks for it.

#include <QApplication>
#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QElapsedTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

#include "shell/window_context.h"
#include "support/qt_coro_test.h"
#include "ui_kit/theme/theme.h"

namespace mox::testing {

inline QApplication& ensureWidgetApp() {
  static int argc = 1;
  static char name[] = "mox-screen-tests";
  static char* argv[] = {name, nullptr};
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    return *existing;
  }
  static QApplication* app = [] {
    auto* created = new QApplication(argc, argv);
    mox::ui::Theme::apply(*created);
    return created;
  }();
  return *app;
}

// The environment for a run of the real app (MoxNode) whose files all live under `home`:
// no display, and the app's data folder inside it. A sanitizer build's options go along, so
// that the app reads the same suppressions as the test that started it.
inline QProcessEnvironment realAppEnvironment(const QString& home) {
  QProcessEnvironment env;
  env.insert("PATH", qEnvironmentVariable("PATH"));
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (qEnvironmentVariableIsSet(name)) env.insert(name, qEnvironmentVariable(name));
  }
  env.insert("HOME", home);
  env.insert("XDG_DATA_HOME", home + "/share");
  env.insert("XDG_RUNTIME_DIR", home);
  env.insert("MOX_APP_DATA_DIR", home + "/data");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  return env;
}

// Runs the event loop until `done` holds or `limitMs` passed; whether it held.
inline bool waitUntil(const std::function<bool()>& done, int limitMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // deleteLater() waits for a loop level that processEvents() never reaches.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// When MOX_SCREEN_PNG_DIR names a folder, saves `widget` there as <name>.png at the window's
// default size and <name>-min.png at its minimum, each after `settle` of the event loop, and
// leaves it at the default size. Screenshots to look at, not to compare.
inline void saveAtWindowSizes(QWidget* widget, const QString& name,
                              std::chrono::milliseconds settle = std::chrono::milliseconds(150)) {
  const QString dir = qEnvironmentVariable("MOX_SCREEN_PNG_DIR");
  if (dir.isEmpty()) return;
  const QSize defaultSize(ui::window::defaultWidth, ui::window::defaultHeight);
  const QSize minimumSize(ui::window::minimumWidth, ui::window::minimumHeight);
  for (const auto& [size, suffix] : {std::pair{defaultSize, QString()},
                                     std::pair{minimumSize, QStringLiteral("-min")}}) {
    widget->resize(size);
    QDeadlineTimer deadline(settle);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    widget->grab().save(dir + QLatin1Char('/') + name + suffix + QStringLiteral(".png"));
  }
  widget->resize(defaultSize);
}

class WidgetFixture : public AppDataFixture {
 protected:
  void SetUp() override {
    ensureWidgetApp();
    AppDataFixture::SetUp();
  }
  void TearDown() override {
    _window.reset();
    AppDataFixture::TearDown();
  }
  // The window's context over this test's services, made on first use.
  screens::WindowContext& window() {
    if (!_window) _window = std::make_unique<screens::WindowContext>(services());
    return *_window;
  }

 private:
  std::unique_ptr<screens::WindowContext> _window;
};

}  // namespace mox::testing
