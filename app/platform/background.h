#pragma once
// Work the services start without waiting for it: a greeting to the node, filing a pushed
// notice, a background refresh. Every such coroutine is handed to the owner of the services'
// state (`detach`), which counts what still runs, reports what fails, and lets whoever ends the
// services wait exactly until the work has settled instead of guessing how long it takes.

#include <chrono>
#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/owned_state.h"

namespace mox::platform {

namespace background_detail {
struct State;
}  // namespace background_detail

extern template class Owned<background_detail::State>;

class Background {
 public:
  using Instance = Owned<background_detail::State>;

  // Takes a started coroutine; its failure becomes a diagnostic line under `tag`.
  static void detach(QCoro::Task<void> task, const char* tag = "APP");
  template <class T>
  static void detach(QCoro::Task<T> task, const char* tag = "APP") {
    detach(discardResult(std::move(task)), tag);
  }
  // How many detached coroutines have not finished.
  static int running();
  // Runs the event loop until every detached coroutine has finished (those started meanwhile
  // included) or `limit` has passed; true when nothing runs any more.
  static bool settle(std::chrono::milliseconds limit);

 private:
  template <class T>
  static QCoro::Task<void> discardResult(QCoro::Task<T> task) {
    co_await std::move(task);
  }
};

}  // namespace mox::platform
