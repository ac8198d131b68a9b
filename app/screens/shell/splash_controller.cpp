/*
 * Boots the node core, holds the splash for a moment and then chooses where the app starts.
 * bootAndNavigate runs the boot and the pause and hands over to determineStartRoute, which tries
 * the pending file, the checkpoint and the stored preferences in that order and stops at the first
 * match. The choice leaves as one signal, with the route recorded beforehand; with no match the
 * choice view is shown instead. Both coroutines hold a lifeline token and check it after waits,
 * because the controller may be destroyed meanwhile.
 */
#include "shell/splash_controller.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "keys/mox_checkpoint.h"
#include "node_core/mox_node.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "shell/app_links.h"

namespace mox::screens {
namespace {

using platform::diagLine;
using platform::Preferences;

// A text field of a stored object, or "" when it is absent or not text.
std::string textField(const mox::json::Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

QString boolText(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

SplashServices SplashServices::real(MoxFileIntent& file) {
  SplashServices s;
  s.boot = sdk::MOXNode::boot;
  s.listenStatus = [](QObject* context, std::function<void(const QString&)> onStatus) {
    auto* stream = sdk::MOXNode::statusStream();
    if (!stream) return false;
    QObject::connect(stream, &sdk::NodeStatusStream::status, context,
                     [onStatus = std::move(onStatus)](const sdk::NodeStatus& status) {
                       onStatus(status.label);
                     });
    return true;
  };
  // The intent is captured by reference and must outlive the services.
  s.pendingFile = [&file]() -> QCoro::Task<std::optional<QByteArray>> {
    co_return file.takePendingFile();
  };
  s.readCheckpoint = [] { return sdk::MoxCheckpoint::read(); };
  s.clearCheckpoint = [] { return sdk::MoxCheckpoint::clear(); };
  return s;
}

SplashController::SplashController(SplashServices services, QObject* parent)
    : QObject(parent), _services(std::move(services)) {}

void SplashController::start() {
  // The returned task is dropped on purpose: a QCoro task starts at once and keeps running without
  // its handle.
  bootAndNavigate();
}

void SplashController::chooseRecover() {
  _take(Route::recover);
}

QString SplashController::idForLog(const QString& id) {
  if (id.isEmpty()) return QStringLiteral("EMPTY");
  return id.left(12) + QStringLiteral("...");
}

void SplashController::_take(Route route) {
  // Recorded before the signal, so a slot that asks routeTaken() already sees the new route.
  _route = route;
  switch (route) {
    case Route::home:
      Q_EMIT goHome();
      break;
    case Route::enrollmentRecovery:
      Q_EMIT goEnrollmentRecovery();
      break;
    case Route::recover:
      Q_EMIT goRecover();
      break;
    case Route::recoverFilePicker:
      Q_EMIT goRecoverFilePicker();
      break;
    case Route::restorePin:
      Q_EMIT goRestorePin();
      break;
    // recoverWithFile emits nothing here because its signal carries the file's bytes;
    // determineStartRoute records and emits it itself.
    case Route::recoverWithFile:
    case Route::none:
      break;
  }
}

QCoro::Task<void> SplashController::bootAndNavigate() {
  const auto alive = _lifeline.token();
  diagLine(QStringLiteral("[SPLASH] _bootAndNavigate called — process may have been recreated"));
  // The result is ignored: without a stream the status text simply stays at its initial value.
  _services.listenStatus(this, [this](const QString& label) {
    _statusText = label;
    Q_EMIT changed();
  });
  // The node core's start makes and stores keys before its first wait: begun once the event
  // loop has come round, it lets the splash draw its first frame first.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  if (!alive) co_return;
  co_await _services.boot();
  if (!alive) co_return;
  // The pause is added to the boot time rather than overlapping it: a boot of 800 ms and the
  // default 2200 ms make about 3 seconds. Zero skips the timer.
  if (_services.pause.count() > 0) {
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(_services.pause);
    co_await pause;
  }
  if (!alive) co_return;
  co_await determineStartRoute();
}

QCoro::Task<void> SplashController::determineStartRoute() {
  const auto alive = _lifeline.token();

  std::optional<QByteArray> file;
  try {
    file = co_await _services.pendingFile();
  } catch (const std::exception&) {
    // A failure to read the file counts as no file, so the start goes on with the checkpoint.
    file.reset();
  }
  if (!alive) co_return;
  if (file) {
    diagLine(QStringLiteral("[SPLASH] Launched via \"Open With\" — routing to recovery with file "
                            "(%1 bytes)")
                 .arg(file->size()));
    // Returning here leaves the checkpoint unread and uncleared, so it still applies at the next
    // start.
    _route = Route::recoverWithFile;
    Q_EMIT goRecoverWithFile(*file);
    co_return;
  }

  const auto checkpoint = co_await _services.readCheckpoint();
  if (!alive) co_return;
  if (checkpoint) {
    // Whatever it holds, a checkpoint is used once.
    co_await _services.clearCheckpoint();
    if (!alive) co_return;
    // A checkpoint that is not an object gives an empty type. Like an unknown type, it matches
    // neither case and falls through to the preferences.
    const std::string type = checkpoint->is_object() ? textField(*checkpoint, "type") : "";
    if (type == "recovery_file_picker") {
      diagLine(QStringLiteral(
          "[SPLASH] Recovery file picker interrupted — routing to recovery (file step)"));
      _take(Route::recoverFilePicker);
      co_return;
    }
    if (type == "enrollment_share") {
      diagLine(QStringLiteral("[SPLASH] Enrollment share interrupted — routing to home"));
      // Written to the preferences because the checkpoint is already cleared, and later starts
      // have only these to go by. A missing or empty ID in the data leaves the stored one
      // untouched.
      Preferences::setBool(QStringLiteral("enrollment_complete"), true);
      const auto data = checkpoint->find("data");
      if (data != checkpoint->end() && data->is_object()) {
        const std::string id = textField(*data, "quendal_id");
        if (!id.empty())
          Preferences::setString(QStringLiteral("quendal_id"), QString::fromStdString(id));
      }
      _take(Route::home);
      co_return;
    }
  }

  const bool complete = Preferences::getBool(QStringLiteral("enrollment_complete"), false);
  const bool pending = Preferences::getBool(QStringLiteral("enroll_pending"), false);
  const QString id = Preferences::getString(QStringLiteral("quendal_id"));
  diagLine(QStringLiteral("[SPLASH] _determineStartRoute: enrollment_complete=") +
           boolText(complete) + QStringLiteral("  enroll_pending=") + boolText(pending) +
           QStringLiteral("  quendal_id=") + idForLog(id));
  // All three conditions count: a pending flag left beside a completed enrollment, or one without
  // an ID, does not lead to enrollment recovery.
  if (pending && !complete && !id.isEmpty()) {
    diagLine(QStringLiteral("[SPLASH] enroll_pending detected — routing to enrollment recovery"));
    _take(Route::enrollmentRecovery);
    co_return;
  }
  // A wallet whose PIN was removed for a new one that never came (a restore left at its PIN
  // step, a command-line restore) must not open unguarded.
  const bool pinMissing = Preferences::getBool(QStringLiteral("pin_enabled"), true) &&
                          Preferences::getString(QStringLiteral("pin_hash")).isEmpty();
  // Must stay ahead of the plain home check below, which would match the same wallet. pin_enabled
  // counts as true when unset, so only a PIN that was explicitly switched off lets an empty hash
  // pass.
  if (complete && !id.isEmpty() && pinMissing) {
    diagLine(QStringLiteral("[SPLASH] enrolled without a PIN — routing to the restore's PIN step"));
    _take(Route::restorePin);
    co_return;
  }
  if (complete && !id.isEmpty()) {
    diagLine(QStringLiteral("[SPLASH] enrollment_complete=true → routing to home (no relay gate)"));
    _take(Route::home);
    co_return;
  }
  diagLine(QStringLiteral("[SPLASH] Case E: not enrolled → showing join/restore choices"));
  // Both flags change before the single signal, so the view never sees a half-updated state. The
  // route stays none until the user chooses. A completed enrollment with an empty ID ends here
  // too.
  _booting = false;
  _showChoices = true;
  Q_EMIT changed();
}

}  // namespace mox::screens
