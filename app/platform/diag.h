#pragma once
// One tagged diagnostic line of the app ("[TAG] message"). The app's Qt-side wrapper over
// mox::util::diag, so that app, command line and shared library write through one sink that
// tests can capture.

#include <QString>

#include <functional>

namespace mox::platform {

// Writes "[tag] message" as one line.
void diag(const QString& tag, const QString& message);
// Writes a line that already carries its tag.
void diagLine(const QString& line);

using DiagSink = std::function<void(const QString& line)>;
// Replaces the shared sink for the life of the guard (tests capture lines with it).
class ScopedDiagSink {
 public:
  explicit ScopedDiagSink(DiagSink sink);
  ~ScopedDiagSink();
  ScopedDiagSink(const ScopedDiagSink&) = delete;
  ScopedDiagSink& operator=(const ScopedDiagSink&) = delete;

 private:
  std::function<void(std::string_view)> _previous;
};

}  // namespace mox::platform
