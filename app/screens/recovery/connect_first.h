#pragma once
// The requests of these screens go out on an open connection: when none is open one is opened
// first, and the request goes out whatever that attempt gave (unsent, it answers nothing, which
// the screens show like any other missing answer).

#include <functional>

#include <qcoro/qcorotask.h>

namespace mox::screens {

inline QCoro::Task<void> connectFirst(std::function<bool()> isConnected,
                                      std::function<QCoro::Task<bool>()> connect) {
  if (isConnected()) co_return;
  auto connecting = connect();
  co_await std::move(connecting);
}

}  // namespace mox::screens
