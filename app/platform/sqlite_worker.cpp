#include "platform/sqlite_worker.h"

#include <QMetaObject>

namespace mox::platform {

SqliteWorker& SqliteWorker::instance() {
  static SqliteWorker worker;
  return worker;
}

SqliteWorker::SqliteWorker() {
  _thread.setObjectName(QStringLiteral("mox-sqlite"));
  _receiver = new QObject;
  _receiver->moveToThread(&_thread);
  _thread.start();
}

SqliteWorker::~SqliteWorker() {
  // Quit through the queue so every job handed in before runs first.
  QMetaObject::invokeMethod(
      _receiver, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
  _thread.wait();
  delete _receiver;
}

void SqliteWorker::_dispatch(std::function<void()> work, std::coroutine_handle<> handle) {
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
