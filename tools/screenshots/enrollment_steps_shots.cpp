// The enrollment wizard after the scan (the PIN pad, its mismatch, the recovery words before and
// after their confirmation, the registration retrying, the welcome and its backup card with a
// refused password and while the file is written, a palm already registered)
// and the page that finishes an interrupted enrollment (waiting, failed, done). The wizard gets
// a made-up palm and a node that answers as scripted.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPushButton>

#include <cmath>

#include <qcoro/qcorotimer.h>

#include "enrollment/enrollment_logic.h"
#include "enrollment/enrollment_recovery_logic.h"
#include "enrollment/enrollment_recovery_screen.h"
#include "enrollment/enrollment_screen.h"
#include "platform/background.h"
#include "platform/devices/fake_camera_service.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "shots.h"

namespace mox::shots {
namespace {

using namespace std::chrono_literals;
using json::Json;
using screens::EnrollmentLogic;
using screens::EnrollmentScreen;
using screens::EnrollmentServices;
using screens::EnrollStep;

// Shows the wizard from a captured palm onwards, and the page that resumes an interrupted
// enrollment. scriptedNode decides how registration ends, wizard() puts it among the other
// scripted services, and stepShot passes the liveness step, hands in a made-up palm and lets a
// callback drive the rest. recoveryShot instead saves a pending enrollment first and opens the
// recovery page on it. Secrets go to one in-memory store shared by the whole process, while
// preferences go through platform::Preferences. Detached coroutines advance only while the event
// loop is being pumped, so each one is followed by a wait.
void pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// A fixed wave of 128 values between -0.1 and 0.1, the same on every run: element 0 is 0, element
// 1 about 0.099, element 2 about -0.026.
std::vector<double> madePalm() {
  std::vector<double> v(128);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<double>(i) * 1.7) * 0.1;
  return v;
}

// How the scripted node answers the registration.
enum class Node { silent, retrying, welcomes };

// The key, wallet and reconnect steps succeed at once, so the way a registration ends is decided
// in send alone.
screens::RegistrationServices scriptedNode(Node node) {
  screens::RegistrationServices r;
  r.initialiseKeys = []() -> QCoro::Task<void> { co_return; };
  r.installIdentity = [](QString, QString) -> QCoro::Task<void> { co_return; };
  r.publicKey = []() -> QCoro::Task<std::optional<QString>> { co_return QString(64, u'c'); };
  r.reconnect = []() -> QCoro::Task<bool> { co_return true; };
  r.ready = [] { return true; };
  r.watchSessions = [](QObject*, std::function<void()>) {};
  r.send = [node](Json frame, QString, std::function<void(const QString&)> status,
                  std::chrono::milliseconds) -> QCoro::Task<std::optional<Json>> {
    if (node == Node::retrying) {
      // The status goes out before the long sleep. Its word "attempt" is what the registering shot
      // waits for, so the two texts must stay in step.
      status(QStringLiteral("Reconnecting to network (attempt 2 of 3)..."));
      // An hour outlasts the waits of the shots, so the page keeps showing the retry.
      co_await QCoro::sleepFor(1h);
    }
    // An empty reply stands for a node that did not answer, which leads to the failed
    // registration.
    if (node == Node::silent) co_return std::nullopt;
    // Registration sends more than one kind of frame: ENROLLMENT_REGISTER gets a bare success, and
    // any other type gets the slot and the 1000 MOX.
    if (json::getString(frame, "type") == "ENROLLMENT_REGISTER") co_return Json{{"success", true}};
    co_return Json{{"success", true}, {"slot_id", 1}, {"enrollment_mox", 1000}};
  };
  // Pauses between attempts take no time, so a failure can arrive within the 3 s the shots wait
  // for it.
  r.sleep = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; };
  r.setEnrollmentInProgress = [](bool) {};
  r.forgetOwnPalmName = [] {};
  r.relayId = [] { return QStringLiteral("shots"); };
  r.initialiseWallet = []() -> QCoro::Task<void> { co_return; };
  r.updateBalance = [](double) -> QCoro::Task<void> { co_return; };
  r.saveTransaction = [](Json) -> QCoro::Task<void> { co_return; };
  r.nowMs = [] { return qint64(1'767'000'000'000); };
  return r;
}

// The detectors find nothing, so the only palm the wizard gets is the one stepShot hands to
// handlePalmCaptured.
EnrollmentLogic* wizard(Node node, bool duplicate = false) {
  auto s = EnrollmentServices::real();
  auto camera = std::make_shared<platform::FakeCameraService>();
  s.existingId = [] { return QString(); };
  s.clearSettings = [] {};
  s.setEnrollmentInProgress = [](bool) {};
  s.camera = [camera] { return camera; };
  s.motionSensor = [] { return std::make_unique<platform::FakeMotionSensor>(); };
  s.keepAwake = [] { return std::unique_ptr<platform::KeepAwake>(); };
  s.detectFrame = [](platform::CameraFrame, int) -> QCoro::Task<std::optional<sdk::DetectionResult>> {
    co_return std::nullopt;
  };
  s.detectPicture = [](QByteArray) -> QCoro::Task<std::optional<sdk::DetectionResult>> {
    co_return std::nullopt;
  };
  // Both are cleared, so whatever real() put there cannot run.
  s.processBurst = nullptr;
  s.saveLocalRecord = nullptr;
  s.duplicateCheck = [duplicate](QString) -> QCoro::Task<std::optional<bool>> { co_return duplicate; };
  // The PIN itself is returned as its hash, and storePinHash drops it, so nothing of it is kept.
  s.hashPin = [](QString pin, QString) -> QCoro::Task<QString> { co_return pin; };
  s.storePinHash = [](QString) {};
  s.registration = scriptedNode(node);
  // The file is written nowhere and handed to nobody: the card keeps showing its progress.
  s.saveWalletFile = [](sdk::backup::WalletFileInput, QString) { return never<QString>(); };
  return new EnrollmentLogic(s);
}

QWidget* blankLiveness(const QString&) { return new QWidget; }

// The made-up device keeps its secrets in memory, with a pending enrollment in place.
platform::MemorySecureStore& deviceStore() {
  // Function statics: the store and its seat are made on the first call and shared by all later
  // shots. The seat is never deleted, so the memory store stays in place.
  static auto memory = std::make_shared<platform::MemorySecureStore>();
  static auto* seat = new platform::ScopedSecureStore(memory);  // for the process's life
  (void)seat;
  return *memory;
}

// The pending enrollment is split: the key hash and helper data go to the secure store, the ID and
// the palm to the preferences. All four are written again for every recovery shot, so what an
// earlier shot removed is back.
void pendingEnrollment() {
  deviceStore().setEntry(QStringLiteral("pending_key_hash"), QString(64, u'd'));
  deviceStore().setEntry(QStringLiteral("pending_helper_data"), QString(44, u'A'));
  platform::Preferences::setString(QStringLiteral("quendal_id"), kOwn);
  platform::Preferences::setString(QStringLiteral("pending_palm_embedding"),
                                   screens::embeddingText(madePalm()));
}

// The wizard with a captured palm; `then` drives it on.
Shot stepShot(const char* state, Node node, std::function<void(EnrollmentLogic*)> then,
              bool duplicate = false) {
  return {QStringLiteral("enrollment"), QString::fromUtf8(state),
          [node, duplicate](QSize size) {
            // Called for its effect alone: the memory store has to be in place before the wizard
            // is built.
            deviceStore();
            return stage(size, new EnrollmentScreen(wizard(node, duplicate), blankLiveness));
          },
          [then](QWidget* window) {
            auto* logic = window->findChild<EnrollmentScreen*>()->logic();
            logic->startEnrollment();
            logic->livenessFinished(QStringLiteral("proof"));
            pumpUntil([logic] { return logic->step() == EnrollStep::scanLeft; }, 3s);
            // The scan loop is stopped before the palm is handed in, so that it does not go on
            // working beside the capture.
            logic->stopLoop();
            platform::Background::detach(logic->handlePalmCaptured(madePalm()), "SHOTS");
            // Waits for any step other than the scan, because a duplicate palm leads to failure
            // where others lead to the PIN.
            pumpUntil([logic] { return logic->step() != EnrollStep::scanLeft; }, 3s);
            if (then) then(logic);
            settleFor(300);
          }};
}

void typePin(EnrollmentLogic* logic, const char* digits) {
  // Turns a character into its value, '4' - '0' = 4, so the string may hold digits only.
  for (const char* d = digits; *d; ++d) logic->pinDigit(*d - '0');
  // The pause gives the pad time to act on a full PIN before a second one is typed.
  settleFor(260);
}

void toWords(EnrollmentLogic* logic) {
  platform::Background::detach(logic->skipPin(), "SHOTS");
  pumpUntil([logic] { return logic->step() == EnrollStep::seedPhrase; }, 3s);
}

Shot recoveryShot(const char* state, std::function<void(screens::EnrollmentRecoveryLogic*)> then) {
  return {QStringLiteral("enrollment"), QString::fromUtf8(state),
          [](QSize size) {
            // Saved before the logic is created, so the page finds the pending enrollment from the
            // start.
            pendingEnrollment();
            return stage(size, new screens::EnrollmentRecoveryScreen(
                                   new screens::EnrollmentRecoveryLogic(scriptedNode(Node::retrying))));
          },
          [then](QWidget* window) {
            auto* screen = window->findChild<screens::EnrollmentRecoveryScreen*>();
            if (then) then(screen->logic());
            settleFor(200);
          }};
}

}  // namespace

void addEnrollmentStepShots(std::vector<Shot>& shots) {
  shots.push_back(stepShot("pin", Node::silent, [](EnrollmentLogic* l) { typePin(l, "48"); }));
  // The second entry answers the request to repeat the PIN, and 111111 differs from 482915.
  shots.push_back(stepShot("pin_mismatch", Node::silent,
                           [](EnrollmentLogic* l) { typePin(l, "482915"); typePin(l, "111111"); }));
  shots.push_back(stepShot("seed_phrase", Node::silent, toWords));
  // Confirms the words but does not continue, so the page stays where it is.
  shots.push_back(stepShot("seed_confirmed", Node::silent, [](EnrollmentLogic* l) {
    toWords(l);
    l->confirmSeed();
  }));
  shots.push_back(stepShot("registering", Node::retrying, [](EnrollmentLogic* l) {
    toWords(l);
    l->confirmSeed();
    l->continueFromSeed();
    pumpUntil([l] { return !l->registerStatus().isEmpty() &&
                           l->registerStatus().contains(QLatin1String("attempt")); }, 3s);
  }));
  shots.push_back(stepShot("success", Node::welcomes, [](EnrollmentLogic* l) {
    toWords(l);
    l->confirmSeed();
    l->continueFromSeed();
    pumpUntil([l] { return l->step() == EnrollStep::success; }, 3s);
  }));
  // The welcome's backup card: the password form with a refused password, and the file being
  // written.
  const auto welcomed = [](EnrollmentLogic* l) {
    toWords(l);
    l->confirmSeed();
    l->continueFromSeed();
    pumpUntil([l] { return l->step() == EnrollStep::success; }, 3s);
    l->openBackupForm();
  };
  // The password typed twice into the card's fields, and Confirm pressed.
  const auto typed = [](EnrollmentLogic* l, const QString& password) {
    // Relies on the screen being the logic's parent; the fields and the button are then found by
    // object name, so renaming them breaks these shots.
    auto* screen = qobject_cast<QWidget*>(l->parent());
    for (const char* field : {"enroll_backup_password", "enroll_backup_confirm"}) {
      screen->findChild<QLineEdit*>(QString::fromLatin1(field))->setText(password);
    }
    // A click on the button itself takes the password through the form's own checks, which a
    // direct call to the logic could pass by.
    screen->findChild<QPushButton*>(QStringLiteral("enroll_backup_submit"))->click();
  };
  // The helpers are captured by copy because the callback runs after this function has returned.
  // "abcde" is the password refused; "sesame" in the next shot is one character longer and reaches
  // saveWalletFile.
  shots.push_back(stepShot("backup_form", Node::welcomes, [=](EnrollmentLogic* l) {
    welcomed(l);
    typed(l, QStringLiteral("abcde"));
  }));
  shots.push_back(stepShot("backup_saving", Node::welcomes, [=](EnrollmentLogic* l) {
    welcomed(l);
    typed(l, QStringLiteral("sesame"));
  }));
  shots.push_back(stepShot("failed_registration", Node::silent, [](EnrollmentLogic* l) {
    toWords(l);
    l->confirmSeed();
    l->continueFromSeed();
    pumpUntil([l] { return l->step() == EnrollStep::failed; }, 3s);
  }));
  // No further steps are needed: stepShot already waits until the duplicate check has moved the
  // wizard on.
  shots.push_back(stepShot("failed_duplicate", Node::silent, {}, true));
  shots.push_back(recoveryShot("recovery_interrupted", {}));
  shots.push_back(recoveryShot("recovery_registering", [](screens::EnrollmentRecoveryLogic* l) {
    // The retry reaches the node that reports a status and then sleeps, so the page is caught
    // while registering.
    platform::Background::detach(l->retry(), "SHOTS");
    settleFor(200);
  }));
  shots.push_back(recoveryShot("recovery_failed", [](screens::EnrollmentRecoveryLogic* l) {
    // Nothing pending was saved on this made-up device.
    platform::Preferences::remove(QStringLiteral("pending_palm_embedding"));
    platform::Background::detach(l->retry(), "SHOTS");
    settleFor(200);
  }));
}

}  // namespace mox::shots
