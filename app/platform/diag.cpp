/*
 * Converts the app's lines to UTF-8 for the shared sink and back; a ScopedDiagSink restores the
 * sink it replaced, so nested guards have to end in reverse order.
 */
#include "platform/diag.h"

#include "common/util/diag.h"

namespace mox::platform {

void diagLine(const QString& line) {
  mox::util::diag(line.toStdString());
}

void diag(const QString& tag, const QString& message) {
  diagLine(QStringLiteral("[%1] %2").arg(tag, message));
}

ScopedDiagSink::ScopedDiagSink(DiagSink sink) {
  _previous = mox::util::setDiagSink([sink = std::move(sink)](std::string_view line) {
    sink(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
  });
}

ScopedDiagSink::~ScopedDiagSink() {
  mox::util::setDiagSink(std::move(_previous));
}

}  // namespace mox::platform
