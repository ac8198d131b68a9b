/*
 * Forwards accelerometer readings as signals when the build defines MOX_HAVE_QTSENSORS; without
 * it, or when the sensor does not start, start() ends in failed(), emitted later from the event
 * loop.
 */
#include "platform/devices/motion_sensor.h"

#include <QTimer>

#ifdef MOX_HAVE_QTSENSORS
#include <QAccelerometer>
#endif

namespace mox::platform {

namespace {

class SystemMotionSensor : public MotionSensor {
 public:
  void start() override {
#ifdef MOX_HAVE_QTSENSORS
    // Built on the first start() and kept across stop(), so the connections are made once and a
    // restart does not deliver each reading twice.
    if (!_sensor) {
      _sensor = std::make_unique<QAccelerometer>();
      _sensor->setAccelerationMode(QAccelerometer::Combined);
      QObject::connect(_sensor.get(), &QAccelerometer::readingChanged, this, [this] {
        if (const QAccelerometerReading* r = _sensor->reading()) {
          Q_EMIT reading(r->x(), r->y(), r->z());
        }
      });
      QObject::connect(_sensor.get(), &QSensor::sensorError, this,
                       [this](int code) { Q_EMIT failed(QStringLiteral("sensor error %1").arg(code)); });
    }
    if (_sensor->start()) return;
#endif
    // Reported after the caller has connected, as a real sensor's error would be.
    QTimer::singleShot(0, this, [this] { Q_EMIT failed(QStringLiteral("no accelerometer")); });
  }
  void stop() override {
#ifdef MOX_HAVE_QTSENSORS
    if (_sensor) _sensor->stop();
#endif
  }

 private:
#ifdef MOX_HAVE_QTSENSORS
  std::unique_ptr<QAccelerometer> _sensor;
#endif
};

}  // namespace

std::unique_ptr<MotionSensor> systemMotionSensor() {
  return std::make_unique<SystemMotionSensor>();
}

}  // namespace mox::platform
