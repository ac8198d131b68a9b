#include "platform/devices/keep_awake.h"

#include <QCoreApplication>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#endif

namespace mox::platform {

namespace {

#ifdef Q_OS_WIN
class WindowsKeepAwake : public KeepAwake {
 public:
  WindowsKeepAwake() { SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED); }
  ~WindowsKeepAwake() override { SetThreadExecutionState(ES_CONTINUOUS); }
};
#else
const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");

// The inhibition is asked for without waiting (the bus may be slow or absent); its cookie is
// kept by a small object that outlives the holder when the answer comes late, and gives the
// inhibition back as soon as both the answer is in and the holder is gone.
class Cookie : public QObject {
 public:
  void answered(uint cookie) {
    _cookie = cookie;
    _answered = true;
    _finishIfDone();
  }
  void failed() {
    _answered = true;
    _finishIfDone();
  }
  void released() {
    _released = true;
    _finishIfDone();
  }

 private:
  void _finishIfDone() {
    if (!_answered || !_released) return;
    if (_cookie) {
      auto call = QDBusMessage::createMethodCall(kService, kPath, kService,
                                                 QStringLiteral("UnInhibit"));
      call << _cookie;
      QDBusConnection::sessionBus().asyncCall(call);
    }
    deleteLater();
  }
  uint _cookie = 0;
  bool _answered = false;
  bool _released = false;
};

class ScreenSaverKeepAwake : public KeepAwake {
 public:
  explicit ScreenSaverKeepAwake(const QString& reason) : _cookie(new Cookie) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      _cookie->failed();
      return;
    }
    auto call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Inhibit"));
    call << QCoreApplication::applicationName() << reason;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), _cookie);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, _cookie,
                     [cookie = _cookie](QDBusPendingCallWatcher* w) {
                       QDBusPendingReply<uint> reply = *w;
                       if (reply.isValid()) cookie->answered(reply.value());
                       else cookie->failed();
                       w->deleteLater();
                     });
  }
  ~ScreenSaverKeepAwake() override {
    if (_cookie) _cookie->released();
  }

 private:
  QPointer<Cookie> _cookie;
};
#endif

}  // namespace

std::unique_ptr<KeepAwake> keepDisplayAwake(const QString& reason) {
#ifdef Q_OS_WIN
  Q_UNUSED(reason);
  return std::make_unique<WindowsKeepAwake>();
#else
  return std::make_unique<ScreenSaverKeepAwake>(reason);
#endif
}

}  // namespace mox::platform
