// The SQLite worker, the async mutex and the waits on timers and answers: order, threads, errors.

#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotimer.h>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/sqlite/sqlite.h"
#include "platform/answer.h"
#include "platform/app_paths.h"
#include "platform/async_mutex.h"
#include "platform/sqlite_worker.h"
#include "platform/timer_wait.h"
#include "support/qt_coro_test.h"

namespace mox::platform {
namespace {

using mox::testing::runTask;
using AsyncTest = mox::testing::AppDataFixture;

QCoro::Task<void> sleepMs(int ms) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(ms);
  co_await timer;
}

QCoro::Task<void> criticalSection(AsyncMutex& mutex, std::vector<int>& trace, int id, int ms) {
  auto guard = co_await mutex.lock();
  trace.push_back(id);
  co_await sleepMs(ms);
  trace.push_back(-id);
}

QCoro::Task<void> contend(AsyncMutex& mutex, std::vector<int>& trace) {
  // Started together; the first sleeps longest, so without the lock they would interleave.
  auto a = criticalSection(mutex, trace, 1, 30);
  auto b = criticalSection(mutex, trace, 2, 10);
  auto c = criticalSection(mutex, trace, 3, 0);
  co_await std::move(a);
  co_await std::move(b);
  co_await std::move(c);
}

TEST(AsyncMutexTest, HoldersRunOneAtATimeInArrivalOrder) {
  mox::testing::ensureApp();
  AsyncMutex mutex;
  std::vector<int> trace;
  runTask(contend(mutex, trace));
  EXPECT_EQ(trace, (std::vector<int>{1, -1, 2, -2, 3, -3}));
  EXPECT_FALSE(mutex.isLocked());
}

// How a wait on a timer's next timeout ended: "fired", "limit" or "still waiting".
QCoro::Task<void> waitOn(QTimer& timer, std::chrono::milliseconds limit, QString& outcome) {
  outcome = QStringLiteral("still waiting");
  co_await nextTimeout(timer, limit);
  outcome = timer.property("fired").toBool() ? QStringLiteral("fired") : QStringLiteral("limit");
}

TEST(NextTimeoutTest, EndsOnTheTimersNextTimeoutOrAtTheLimitAndOnlyOnce) {
  using namespace std::chrono_literals;
  mox::testing::ensureApp();
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, [&timer] { timer.setProperty("fired", true); });
  QString outcome;

  // An idle timer that something starts later: the wait ends on its timeout.
  QTimer::singleShot(10ms, &timer, [&timer] { timer.start(0); });
  runTask(waitOn(timer, -1ms, outcome));
  EXPECT_EQ(outcome, "fired");

  // An idle timer that nothing starts: the limit ends the wait.
  timer.setProperty("fired", false);
  runTask(waitOn(timer, 30ms, outcome));
  EXPECT_EQ(outcome, "limit");

  // The timeout and the limit both due at once: the wait resumes once (a second resume would
  // run a finished coroutine's freed frame, which the address checker reports).
  timer.start(0);
  auto pending = waitOn(timer, 0ms, outcome);
  runTask(QCoro::sleepFor(30ms));
  EXPECT_NE(outcome, "still waiting");
  runTask(std::move(pending));
}

QCoro::Task<void> awaitAnswer(Answer<int>::Wait wait, std::optional<int>& got) {
  got = co_await std::move(wait);
}

TEST(AnswerTest, TheFirstAnswerCountsAndAnAnswererThatGoesGivesTheFallbackFromTheLoop) {
  mox::testing::ensureApp();
  struct Case {
    const char* what;
    std::function<void(std::unique_ptr<Answer<int>>&)> end;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"answered twice", [](auto& a) { a->give(7); a->give(8); }, 7},
      {"gone unanswered", [](auto& a) { a.reset(); }, -1},
      {"answered, then gone", [](auto& a) { a->give(3); a.reset(); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = std::make_unique<Answer<int>>(-1);
    std::optional<int> got;
    auto waiting = awaitAnswer(answer->wait(), got);
    c.end(answer);
    // Never inside the call that answered nor inside the destructor.
    EXPECT_FALSE(got.has_value());
    runTask(std::move(waiting));
    EXPECT_EQ(got, c.expected);
  }
  // Answered before anyone waits: the wait does not suspend.
  Answer<int> early(-1);
  early.give(5);
  std::optional<int> got;
  runTask(awaitAnswer(early.wait(), got));
  EXPECT_EQ(got, 5);
}

QCoro::Task<std::vector<int>> runInParallel(SqliteWorker& worker,
                                            std::vector<Qt::HANDLE>& threads) {
  std::vector<int> order;
  std::vector<QCoro::Task<int>> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(worker.run<int>([i, &order, &threads] {
      order.push_back(i);  // only the worker thread touches it
      threads.push_back(QThread::currentThreadId());
      return i * i;
    }));
  }
  for (int i = 0; i < 20; ++i) {
    const int square = co_await std::move(tasks[i]);
    if (square != i * i) throw std::logic_error("wrong result");
  }
  co_return order;
}

TEST(SqliteWorkerTest, RunsJobsInCallOrderOnOneOtherThread) {
  mox::testing::ensureApp();
  SqliteWorker worker;
  std::vector<Qt::HANDLE> threads;
  const auto order = runTask(runInParallel(worker, threads));
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  ASSERT_EQ(threads.size(), 20u);
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), QThread::currentThreadId());
}

TEST(SqliteWorkerTest, AJobsExceptionReachesTheAwaiter) {
  mox::testing::ensureApp();
  SqliteWorker worker;
  EXPECT_THROW(runTask(worker.run<void>([] { throw std::runtime_error("boom"); })),
               std::runtime_error);
  EXPECT_EQ(runTask(worker.run<int>([] { return 5; })), 5);
}

// A worker used under an application object that ends before it; the program's exit code.
[[noreturn]] void outliveTheApplicationObject() {
  ::alarm(30);  // a hang ends this process by its alarm, not with code 0
  auto worker = std::make_unique<SqliteWorker>();
  {
    int argc = 1;
    char name[] = "worker-test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    std::function<int()> job = [] { return 7; };
    if (runTask(worker->run<int>(std::move(job))) != 7) std::_Exit(2);
  }
  worker.reset();
  std::_Exit(0);
}

// Jobs reach the worker as Qt events, which Qt no longer delivers once the application object is
// gone: a worker that outlives it must still end rather than wait for a quit that never arrives.
TEST(SqliteWorkerDeathTest, AWorkerThatOutlivesTheApplicationObjectStillEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(outliveTheApplicationObject(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AsyncTest, SqliteWorkerDrivesARealDatabaseFile) {
  SqliteWorker worker;
  const std::string path = (AppPaths::moxDatabasesDir() + "/worker_test.db").toStdString();
  auto db = std::make_shared<mox::sqlite::Database>();
  runTask(worker.run<void>([db, path] {
    *db = mox::sqlite::Database::open(path);
    db->exec("CREATE TABLE t (n INTEGER)");
  }));
  std::vector<QCoro::Task<void>> inserts;
  for (int i = 0; i < 10; ++i) {
    inserts.push_back(
        worker.run<void>([db, i] { db->execute("INSERT INTO t (n) VALUES (?)", i); }));
  }
  for (auto& task : inserts) runTask(std::move(task));
  const auto count = runTask(worker.run<std::int64_t>([db] {
    auto statement = db->prepare("SELECT COUNT(*) FROM t");
    statement.step();
    return statement.columnInt64(0);
  }));
  EXPECT_EQ(count, 10);
  runTask(worker.run<void>([db] { *db = mox::sqlite::Database(); }));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(path)));
}

}  // namespace
}  // namespace mox::platform
