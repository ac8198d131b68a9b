#pragma once
// The screens the root and the splash open, as factories. Each area's screens install their
// own factory when they exist; until then a route opens a plain page that says the screen is
// not available yet, so every path of the root can be walked.

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "lock/pin_lock_overlay.h"
#include "shell/root_controller.h"

namespace mox::screens {

struct RecoveryStart {
  enum class Step { first, fileInterrupted };
  Step step = Step::first;
  // Bytes of a file the system opened the app with.
  std::optional<QByteArray> file;
};

struct Routes {
  std::function<QWidget*()> mainShell;
  std::function<QWidget*()> enrollmentRecovery;
  std::function<QWidget*(const RecoveryStart&)> recovery;
  std::function<QWidget*(const SendRequest&)> send;
  std::function<QWidget*(const QString& sessionId, const QString& challenge, const QString& host)>
      loginConfirm;
  // The content of the citizen-ID card sheet.
  std::function<QWidget*(const QString& citizenId)> idCard;
  // Empty while no palm unlock exists: the lock then offers the PIN only.
  PinLockOverlay::PalmUnlock palmUnlock;

  // The app's routes (placeholders until the screens are installed).
  static Routes& current();
  static Routes placeholders();
};

// A page with a back arrow and a note that the screen is not available yet.
QWidget* placeholderPage(const QString& objectName, const QString& title);

}  // namespace mox::screens
