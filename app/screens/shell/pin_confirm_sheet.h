#pragma once
// A sheet that asks for the current PIN before a protection is switched off: six dots, the
// status line and the pad, counting wrong PINs with the lock's own rules (three in a row pause
// input for 30 s). The answer comes once: true only for the right PIN; a dismissed sheet or too
// many wrong PINs answer false.

#include <QWidget>

#include <functional>

#include "lock/pin_lock_logic.h"

namespace mox::screens {

// Opens the sheet over the screen that holds `over`.
void confirmCurrentPinSheet(QWidget* over, std::function<void(bool)> done,
                            PinLockLogic::Verifier verifier = PinLockLogic::realVerifier());

}  // namespace mox::screens
