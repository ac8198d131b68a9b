#pragma once
// Finishing an enrollment cut short after the palm was bound and before a node confirmed it: the
// pending state repeats the two registration requests ("Complete Enrollment"), or is erased so
// the wizard starts over ("Start Fresh").

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "enrollment/enrollment_registration.h"
#include "platform/lifeline.h"

namespace mox::screens {

class EnrollmentRecoveryLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kConnectWait{3'000};

  explicit EnrollmentRecoveryLogic(RegistrationServices services = RegistrationServices::real(),
                                   RegistrationTimings timings = {}, QObject* parent = nullptr);

  bool registering() const { return _registering; }
  bool success() const { return _success; }
  QString progress() const { return _progress; }
  QString error() const { return _error; }
  QString pendingId() const { return _pendingId; }

  static QString explanation();
  static QString startFreshQuestion();

 public Q_SLOTS:
  // "Complete Enrollment".
  QCoro::Task<void> retry();
  // "Start Fresh", once confirmed: the interrupted enrollment is erased.
  QCoro::Task<void> startFresh();
  // "Enter MOX Network".
  void goHome();

 Q_SIGNALS:
  void changed();
  void homeRequested();
  void wizardRequested();

 private:
  void _setProgress(const QString& text);

  RegistrationServices _services;
  RegistrationTimings _timings;
  bool _registering = false;
  bool _success = false;
  QString _progress;
  QString _error;
  QString _pendingId;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
