#pragma once
// The splash's logic: it brings the local core up, waits a moment, then picks where the app
// starts: recovery with a file the system opened the app with, an interrupted step recorded in
// the checkpoint, an unfinished enrolment, the PIN step of a restored wallet that was left
// without a PIN, the main shell, or, on a device without an identity, its own choice view. The
// route runs only while the splash is still shown.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/lifeline.h"

namespace mox::screens {

class MoxFileIntent;

struct SplashServices {
  // Brings the in-app core up; never throws.
  std::function<QCoro::Task<void>()> boot;
  // Subscribes `onStatus` to the core's status labels for the life of `context`; false when the
  // core has no status stream yet (the first start of the process).
  std::function<bool(QObject* context, std::function<void(const QString&)> onStatus)> listenStatus;
  std::function<QCoro::Task<std::optional<QByteArray>>()> pendingFile;
  std::function<QCoro::Task<std::optional<mox::json::Json>>()> readCheckpoint;
  std::function<QCoro::Task<void>()> clearCheckpoint;
  std::chrono::milliseconds pause{2200};

  // The app's services; the pending file is the one the window was opened with.
  static SplashServices real(MoxFileIntent& file);
};

class SplashController : public QObject {
  Q_OBJECT
 public:
  enum class Route {
    none,
    home,
    enrollmentRecovery,
    recover,
    recoverFilePicker,
    recoverWithFile,
    restorePin
  };

  explicit SplashController(SplashServices services, QObject* parent = nullptr);

  // Starts the boot sequence (not awaited).
  void start();
  QCoro::Task<void> bootAndNavigate();
  QCoro::Task<void> determineStartRoute();
  // The choice view's "Recover My Wallet".
  void chooseRecover();

  QString statusText() const { return _statusText; }
  bool booting() const { return _booting; }
  bool showChoices() const { return _showChoices; }
  Route routeTaken() const { return _route; }

  // "EMPTY", the whole ID plus "..." up to 12 characters, else its first 12 plus "...".
  static QString idForLog(const QString& id);

 Q_SIGNALS:
  void changed();
  void goHome();
  void goEnrollmentRecovery();
  void goRecover();
  void goRecoverFilePicker();
  void goRecoverWithFile(const QByteArray& bytes);
  void goRestorePin();

 private:
  void _take(Route route);

  SplashServices _services;
  QString _statusText = QStringLiteral("Initialising...");
  bool _booting = true;
  bool _showChoices = false;
  Route _route = Route::none;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
