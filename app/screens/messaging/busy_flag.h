#pragma once
// A "work is running" flag of a screen's logic (sending, posting) that cannot stay stuck: it is
// raised and announced at once, and lowered and announced again when the returned guard goes
// out of scope, however the work ended, unless the logic is gone by then.

#include <QScopeGuard>

#include <functional>

#include "platform/lifeline.h"

namespace mox::screens {

[[nodiscard]] inline auto busyWhile(bool& flag, platform::Lifeline::Token alive,
                                    std::function<void()> changed) {
  flag = true;
  changed();
  return qScopeGuard([&flag, alive = std::move(alive), changed = std::move(changed)] {
    if (!alive) return;
    flag = false;
    changed();
  });
}

}  // namespace mox::screens
