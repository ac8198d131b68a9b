#pragma once
// The one thread on which the app runs its SQLite calls. Jobs run strictly in the order they
// were handed in; the caller awaits the result on its own event loop without blocking it:
//
//   std::function<Json()> job = [&db] { return ...; };  // named: see below
//   auto rows = co_await SqliteWorker::current().run<Json>(std::move(job));
//
// Keep the job in a named object: g++ 12 destroys a capturing lambda that is converted to
// std::function inside the co_await expression twice.
//
// A job that throws rethrows in the awaiting coroutine. Database handles the services keep
// (mox::sqlite::Database) are opened and used only inside jobs, so SQLite always sees one
// thread. The awaiting thread must run a Qt event loop.
//
// The app's worker belongs to the owner of the services' state (AppRuntime), which stops it at
// its end, once the work it started has settled: no job runs after the services are gone.

#include <QObject>
#include <QThread>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "platform/owned_state.h"

namespace mox::platform {

class SqliteWorker;
extern template class Owned<SqliteWorker>;

class SqliteWorker {
 public:
  // The app's worker, owned by the services' owner.
  using Instance = Owned<SqliteWorker>;
  static SqliteWorker& current() { return Instance::current(); }

  SqliteWorker();
  // Runs every job already handed in, then stops the thread.
  ~SqliteWorker();
  // The same, now; a later job starts the thread again. Jobs arrive as Qt events: once the
  // application object is gone, the queue is dropped instead.
  void stop();
  SqliteWorker(const SqliteWorker&) = delete;
  SqliteWorker& operator=(const SqliteWorker&) = delete;

  template <class T>
  QCoro::Task<T> run(std::function<T()> job);

  // True when called from inside a job.
  bool isWorkerThread() const { return QThread::currentThread() == &_thread; }

 private:
  // Queues `work` on the worker thread, then resumes `handle` on the calling thread's loop.
  void _dispatch(std::function<void()> work, std::coroutine_handle<> handle);

  // Holds the job by pointer: the job is a named local of the coroutine, since g++ 12
  // mishandles non-trivial temporaries inside a co_await expression.
  struct Awaiter {
    SqliteWorker* worker;
    std::function<void()>* work;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      worker->_dispatch(std::move(*work), handle);
    }
    void await_resume() const noexcept {}
  };

  QThread _thread;
  QObject* _receiver = nullptr;  // lives on _thread; jobs are queued to it
};

template <class T>
QCoro::Task<T> SqliteWorker::run(std::function<T()> job) {
  struct Outcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  std::function<void()> work = [job = std::move(job), outcome] {
    try {
      if constexpr (std::is_void_v<T>) {
        job();
      } else {
        outcome->value.emplace(job());
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
  };
  co_await Awaiter{this, &work};
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome->value);
}

}  // namespace mox::platform
