#pragma once
// Diagnostic lines: one "[TAG] ..." line per call, to stderr unless a sink is installed (the
// node routes them to its log, tests capture them).

#include <functional>
#include <string_view>

namespace mox::util {

using DiagSink = std::function<void(std::string_view line)>;

// Writes one line. Carriage returns and line feeds inside `line` become spaces, so text from
// outside can never forge a second line. Thread-safe; never throws (a throwing sink is ignored).
void diag(std::string_view line) noexcept;

// Replaces the sink and returns the previous one; an empty sink restores the default (stderr).
// The sink gets the line without a trailing newline and may be called from any thread.
DiagSink setDiagSink(DiagSink sink);

}  // namespace mox::util
