/*
 * Records only the mode and whether arguments exist; endNow therefore stays false here.
 */
#include "host/host_start.h"

namespace mox::host {

struct HostStart::Instance {};

HostStart::HostStart(const std::vector<std::string>& arguments)
    : _consoleMode(isConsoleMode(arguments)), _hasArguments(!arguments.empty()) {}

HostStart::~HostStart() = default;

}  // namespace mox::host
