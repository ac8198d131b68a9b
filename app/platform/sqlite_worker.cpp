#include "platform/sqlite_worker.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/owned_state_impl.h"

namespace mox::platform {

template class Owned<SqliteWorker>;

SqliteWorker::SqliteWorker() {
  _thread.setObjectName(QStringLiteral("mox-sqlite"));
  _receiver = new QObject;
  _receiver->moveToThread(&_thread);
  _thread.start();
}

SqliteWorker::~SqliteWorker() {
  stop();
  delete _receiver;
}

void SqliteWorker::stop() {
  if (!_thread.isRunning()) return;
  if (QCoreApplication::instance()) {
    // Quit through the queue so every job handed in before runs first.
    QMetaObject::invokeMethod(
        _receiver, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
  } else {
    // Qt delivers no queued call once the application object is gone: a quit sent through the
    // queue would never arrive, and neither would any job still in it.
    _thread.quit();
  }
  _thread.wait();
}

void SqliteWorker::_dispatch(std::function<void()> work, std::coroutine_handle<> handle) {
  if (!_thread.isRunning()) _thread.start();  // stopped with an application that came before
  // A context object on the caller's thread: the worker queues the resumption to it, so the
  // coroutine continues on the loop it awaited from.
  auto* home = new QObject;
  QMetaObject::invokeMethod(
      _receiver,
      [work = std::move(work), handle, home] {
        work();
        QMetaObject::invokeMethod(
            home,
            [handle, home] {
              home->deleteLater();
              handle.resume();
            },
            Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
}

}  // namespace mox::platform
