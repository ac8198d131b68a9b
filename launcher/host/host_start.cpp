/*
 * Tests the first argument alone for console mode; none means windowed.
 */
#include "host/host_start.h"

namespace mox::host {

bool isConsoleMode(const std::vector<std::string>& arguments) {
  return !arguments.empty() && arguments.front() == kConsoleArgument;
}

}  // namespace mox::host
