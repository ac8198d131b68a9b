/*
 * Counts detached coroutines in a shared integer: detach() raises it, the wrapping coroutine
 * lowers it when the work ends, and settle() runs an event loop until it reaches zero or time is
 * up. Exceptions stop in the wrapper and become diagnostic lines, so the count falls after a
 * failure too.
 */
#include "platform/background.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <exception>

#include "platform/diag.h"
#include "platform/owned_state_impl.h"

namespace mox::platform {

namespace background_detail {
struct State {
  // Shared with the coroutines, which may outlive the state they were started under.
  std::shared_ptr<int> running = std::make_shared<int>(0);
};
}  // namespace background_detail

template class Owned<background_detail::State>;

namespace {

QCoro::Task<void> watch(QCoro::Task<void> task, std::shared_ptr<int> running, const char* tag) {
  try {
    co_await std::move(task);
  } catch (const std::exception& error) {
    diag(QString::fromLatin1(tag), QStringLiteral("background work failed: ") +
                                       QString::fromUtf8(error.what()));
  } catch (...) {
    diag(QString::fromLatin1(tag), QStringLiteral("background work failed"));
  }
  --*running;
}

}  // namespace

void Background::detach(QCoro::Task<void> task, const char* tag) {
  auto running = Instance::current().running;
  // Raised before the wrapper starts, because work that is already finished lowers it again within
  // the call: 0, 1, 0.
  ++*running;
  watch(std::move(task), std::move(running), tag);
}

int Background::running() {
  return *Instance::current().running;
}

bool Background::settle(std::chrono::milliseconds limit) {
  const auto running = Instance::current().running;
  if (*running == 0) return true;
  const QDeadlineTimer deadline(limit);
  QEventLoop loop;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &loop, [&] {
    // The limit is checked only on these 5 ms ticks, so the wait can run slightly past it.
    if (*running == 0 || deadline.hasExpired()) loop.quit();
  });
  look.start(5);
  loop.exec();
  return *running == 0;
}

}  // namespace mox::platform
