#pragma once
// Handing a file to the system, as a double click in the file manager would: an installer runs,
// an archive opens. It is a program path and arguments for the process runner (never a line for
// a shell), so a file name cannot become a second command.

#include <QString>

#include "platform/process_runner.h"

namespace mox::platform {

// The request that opens `path` with this system's handler for its kind.
ProcessRequest systemOpenRequest(const QString& path);

}  // namespace mox::platform
