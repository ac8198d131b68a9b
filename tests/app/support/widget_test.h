#pragma once
// Test support for screens: a QApplication (widgets need one) with the app's theme, created
// before anything else asks for a QCoreApplication, and a fixture that adds a fresh app-data
// root per test.

#include <QApplication>
#include <QElapsedTimer>

#include <functional>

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

class WidgetFixture : public AppDataFixture {
 protected:
  void SetUp() override {
    ensureWidgetApp();
    AppDataFixture::SetUp();
  }
};

}  // namespace mox::testing
