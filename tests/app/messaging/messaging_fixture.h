#pragma once
// Shared set-up of the messaging tests: a fresh app-data root per test, the services' state
// reset around it, the messaging database closed before the root goes away, and a way to let
// the event loop run until a condition holds.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>
#include <optional>
#include <ostream>

#include "messaging/contacts_db.h"
#include "messaging/draft_manager.h"
#include "messaging/message_encryptor.h"
#include "messaging/message_key_manager.h"
#include "messaging/outbox_manager.h"
#include "support/qt_coro_test.h"

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace mox::sdk {

// The messaging database's own handle, for the statements a test inspects the file with.
struct ContactsDbTestAccess {
  template <class T>
  static T run(std::function<T(sqlite::Database&)> job) {
    std::optional<T> out;
    std::function<void(sqlite::Database&)> bound = [&](sqlite::Database& d) {
      out.emplace(job(d));
    };
    mox::testing::runTask(ContactsDb::_withDatabase(std::move(bound)));
    return std::move(*out);
  }
  static void exec(std::function<void(sqlite::Database&)> job) {
    mox::testing::runTask(ContactsDb::_withDatabase(std::move(job)));
  }
};

}  // namespace mox::sdk

namespace mox::sdk::testing {

using mox::testing::runTask;

// Runs the loop until `done` holds or `limitMs` passes; false on the limit.
inline bool waitUntil(const std::function<bool()>& done, int limitMs = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Lets pending events run for `ms` (for asserting that something did not happen).
inline void spin(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

class MessagingFixture : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    mox::testing::AppDataFixture::SetUp();
    resetServices();
  }
  void TearDown() override {
    resetServices();
    runTask(ContactsDb::closeDb());
    mox::testing::AppDataFixture::TearDown();
  }

 private:
  static void resetServices() {
  }
};

}  // namespace mox::sdk::testing
