#pragma once
// Test support for the app's asynchronous code: a QCoreApplication for the whole test
// executable, a way to run one coroutine to completion on an event loop with a time limit,
// and a fixture that gives each test its own app-data root (MOX_APP_DATA_DIR), an in-memory
// secure store, a fresh state of every service (an AppRuntime of its own) and local-node ports
// of its own.
// Header-only, so this folder builds no executable of its own.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "platform/secure_store.h"
#include "runtime/app_runtime.h"

namespace mox::testing {

inline QCoreApplication& ensureApp() {
  static int argc = 1;
  static char name[] = "mox-app-tests";
  static char* argv[] = {name, nullptr};
  if (auto* existing = QCoreApplication::instance()) return *existing;
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

namespace detail {
template <class T>
struct Outcome {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
  bool done = false;
};

template <class T>
QCoro::Task<void> drive(QCoro::Task<T> task, Outcome<T>* out, QEventLoop* loop) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
  loop->quit();
}
}  // namespace detail

// Runs `task` on a local event loop until it finishes; rethrows what it threw. A task that
// outlives the limit ends the test executable (its frame still points at this stack).
template <class T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ensureApp();
  QEventLoop loop;
  detail::Outcome<T> outcome;
  auto driver = detail::drive(std::move(task), &outcome, &loop);
  if (!outcome.done) {
    QTimer::singleShot(limit, &loop, [&loop] { loop.quit(); });
    loop.exec();
  }
  if (!outcome.done) {
    std::fprintf(stderr, "runTask: coroutine did not finish within the time limit\n");
    std::abort();
  }
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

// Sets environment variables for its lifetime and puts back what was there before.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
      if (it->second) {
        qputenv(it->first.c_str(), *it->second);
      } else {
        qunsetenv(it->first.c_str());
      }
    }
  }
  void set(const char* name, const QByteArray& value) {
    _saved.emplace_back(name, qEnvironmentVariableIsSet(name)
                                  ? std::optional<QByteArray>(qgetenv(name))
                                  : std::nullopt);
    qputenv(name, value);
  }
  void unset(const char* name) {
    _saved.emplace_back(name, qEnvironmentVariableIsSet(name)
                                  ? std::optional<QByteArray>(qgetenv(name))
                                  : std::nullopt);
    qunsetenv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<QByteArray>>> _saved;
};

// A loopback TCP port that was free a moment ago.
inline quint16 freeLoopbackPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// Gives each test a fresh, empty app-data root and fresh services, and removes both afterwards
// (the services first, once the work they started has settled). A local node that the app
// starts during a test (an auto-start, the full-node switch) serves on free ports rather than on
// this machine's real ones, and the app's probe of "a node already running here" asks those
// ports, never a node some other program left on the defaults.
class AppDataFixture : public ::testing::Test {
 protected:
  // No test reaches the machine's keyring unless it asks for it: a store of the derived fixture
  // (a member, made after this) or of the test sits on top of this one.
  AppDataFixture()
      : _store(std::make_unique<platform::ScopedSecureStore>(
            std::make_shared<platform::MemorySecureStore>())) {}

  void SetUp() override {
    ensureApp();
    ASSERT_TRUE(_root.isValid());
    _previous = qgetenv("MOX_APP_DATA_DIR");
    _hadPrevious = qEnvironmentVariableIsSet("MOX_APP_DATA_DIR");
    qputenv("MOX_APP_DATA_DIR", _root.path().toUtf8());
    _ports = std::make_unique<ScopedEnvironment>();
    for (const char* port : {"MOX_PORT", "SYNC_PORT", "MOX_HTTP_PORT", "DASHBOARD_PORT"}) {
      _ports->set(port, QByteArray::number(freeLoopbackPort()));
    }
    _runtime = std::make_unique<sdk::AppRuntime>();
  }
  void TearDown() override {
    _runtime.reset();
    _ports.reset();
    if (_hadPrevious) {
      qputenv("MOX_APP_DATA_DIR", _previous);
    } else {
      qunsetenv("MOX_APP_DATA_DIR");
    }
  }
  QString root() const { return _root.path(); }
  // The test's own runtime and its services context.
  sdk::AppRuntime& runtime() const { return *_runtime; }
  sdk::AppServices& services() const { return _runtime->services(); }

 private:
  QTemporaryDir _root;
  QByteArray _previous;
  bool _hadPrevious = false;
  std::unique_ptr<platform::ScopedSecureStore> _store;
  std::unique_ptr<ScopedEnvironment> _ports;
  std::unique_ptr<sdk::AppRuntime> _runtime;
};

}  // namespace mox::testing
