#pragma once
// Where the app's system notifications go: the desktop's notification area when it has one.
// The notification service owns none until the windowed start gives it one; tests give a fake.

#include <QString>

#include <qcoro/qcorotask.h>

namespace mox::sdk {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Asks for the right to show notifications where the platform wants that asked.
  virtual QCoro::Task<void> requestPermission() = 0;
  // Shows one notification; a later one with the same id replaces it where the platform can.
  virtual QCoro::Task<void> show(int id, QString title, QString body) = 0;
};

}  // namespace mox::sdk
