#include "platform/quit_on_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>

#include "platform/diag.h"

namespace mox::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe the handler writes to; one per process, as the handlers are.
int pipeFds[2] = {-1, -1};

extern "C" void onSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const auto written = ::write(pipeFds[1], &byte, 1);
  errno = saved;
}

}  // namespace

QuitOnSignal::QuitOnSignal(QObject* parent) : QObject(parent) {
  if (pipeFds[0] >= 0) return;  // another one already listens
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipeFds[0] = pipeFds[1] = -1;
    return;
  }
  _notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
  connect(_notifier, &QSocketNotifier::activated, this, &QuitOnSignal::_onReadable);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted calls resume; a second signal finds the default action.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int number : kSignals) {
    // A signal ignored at start stays ignored (a start under nohup ignores the hang-up).
    struct sigaction before {};
    if (::sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(number, &action, nullptr);
  }
}

QuitOnSignal::~QuitOnSignal() {
  if (!_notifier) return;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (const int number : kSignals) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == onSignal) {
      ::sigaction(number, &fallback, nullptr);
    }
  }
  delete _notifier;
  _notifier = nullptr;
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  pipeFds[0] = pipeFds[1] = -1;
}

void QuitOnSignal::_onReadable() {
  unsigned char byte = 0;
  int number = 0;
  while (::read(pipeFds[0], &byte, 1) == 1) number = byte;
  if (number == 0) return;
  diag(QStringLiteral("APP"),
       QStringLiteral("signal %1 received; ending as Quit does").arg(number));
  // exit, not quit: quit asks the windows first, and a window that hides to the tray would
  // refuse to close.
  QCoreApplication::exit(0);
}

}  // namespace mox::platform
