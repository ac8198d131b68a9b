#pragma once
// A request to end the process (SIGTERM, SIGINT or SIGHUP: a logout, a service manager, Ctrl+C)
// ends the app's event loop as its own Quit does, so that everything its end does still runs;
// above all, a node the app started as its child is stopped instead of being left running on
// its own. The signal handler only writes to a pipe; the loop reads it and quits.
//
// After the first such signal the default action is back: a second one ends the process at
// once, should the orderly end hang. A signal ignored at start (a start under nohup) stays
// ignored.

#include <QObject>

class QSocketNotifier;

namespace mox::platform {

class QuitOnSignal : public QObject {
  Q_OBJECT
 public:
  explicit QuitOnSignal(QObject* parent = nullptr);
  ~QuitOnSignal() override;
  QuitOnSignal(const QuitOnSignal&) = delete;
  QuitOnSignal& operator=(const QuitOnSignal&) = delete;

 private:
  void _onReadable();

  // None when the pipe could not be made: the signals then keep their default action.
  QSocketNotifier* _notifier = nullptr;
};

}  // namespace mox::platform
