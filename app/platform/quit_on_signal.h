#pragma once
// A request to end the process (SIGTERM, SIGINT or SIGHUP: a logout, a service manager, Ctrl+C)
// ends the app's event loop as its own Quit does, so that everything its end does still runs;
// above all, a node the app started as its child is stopped instead of being left running on
// its own. The signal handler only writes to a pipe; the loop reads it and quits.
//
// After the first such signal the default action is back: a second one ends the process at
// once, should the orderly end hang.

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

  // False when the pipe or the handlers could not be set up (the signals then keep their
  // default action).
  bool installed() const { return _notifier != nullptr; }

 Q_SIGNALS:
  // The signal's number, just before the event loop is told to end.
  void received(int signalNumber);

 private:
  void _onReadable();

  QSocketNotifier* _notifier = nullptr;
};

}  // namespace mox::platform
