#pragma once
// The device's accelerometer, for telling a steady hand from a moving one. On the desktop it is
// QtSensors' QAccelerometer, which most computers lack: then the sensor reports an error once
// it is started, and the callers take that as "steady".

#include <QObject>
#include <QString>

#include <memory>

namespace mox::platform {

class MotionSensor : public QObject {
  Q_OBJECT
 public:
  virtual void start() = 0;
  virtual void stop() = 0;

 Q_SIGNALS:
  // Acceleration in m/s² along the device's axes (gravity included).
  void reading(double x, double y, double z);
  // The sensor is missing or stopped working; no further readings come.
  void failed(const QString& reason);
};

// The system's accelerometer.
std::unique_ptr<MotionSensor> systemMotionSensor();

// Readings and failures the test pushes.
class FakeMotionSensor : public MotionSensor {
  Q_OBJECT
 public:
  void start() override { _started = true; }
  void stop() override { _started = false; }
  bool started() const { return _started; }
  void push(double x, double y, double z) { Q_EMIT reading(x, y, z); }
  void fail(const QString& reason = QStringLiteral("no sensor")) { Q_EMIT failed(reason); }

 private:
  bool _started = false;
};

}  // namespace mox::platform
